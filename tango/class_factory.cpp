// The server's classes, as Tango asks for them by this one name; the admin
// device's own class is guarded here too, before any client reaches it.
#include "admin_device.h"
#include "device_classes.h"

void Tango::DServer::class_factory() {
  pelta_tango::guard_admin_commands(*get_device_class());
  add_class(new pelta_tango::ChainClass("PeltaChain"));
  add_class(new pelta_tango::StageClass("PeltaStage"));
}
