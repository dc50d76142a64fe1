// The server's classes, as Tango asks for them by this one name.
#include "device_classes.h"

void Tango::DServer::class_factory() {
  add_class(new pelta_tango::ChainClass("PeltaChain"));
  add_class(new pelta_tango::StageClass("PeltaStage"));
}
