#include "device_classes.h"

#include "chain_device.h"
#include "database_settings.h"
#include "device_base.h"
#include "stage_device.h"

namespace pelta_tango {

device_class_base::device_class_base(const std::string &name) : Tango::DeviceClass(const_cast<std::string &>(name)) {}

// Without a database, each device is exported under its own name.
template <typename Device>
void device_class_base::make_and_export(const Tango::DevVarStringArray *names) {
  if (with_database()) allow_read_only_commands();
  for (CORBA::ULong index = 0; index < names->length(); ++index) {
    Tango::DeviceImpl *device = new Device(this, std::string((*names)[index]));
    device_list.push_back(device);
    if (with_database()) {
      export_device(device);
    } else {
      export_device(device, device->get_name().c_str());
    }
  }
}

template void device_class_base::make_and_export<StageDevice>(const Tango::DevVarStringArray *);
template void device_class_base::make_and_export<ChainDevice>(const Tango::DevVarStringArray *);

// Tango's own rule for a read-only client: the commands of this class that
// it may still run. Put by the server, since tango_admin sets no class
// properties: a site writes only its access rules.
void device_class_base::allow_read_only_commands() {
  std::vector<std::string> allowed;
  for (const std::string command : {"State", "Status", "Reply"}) {
    for (Tango::Command *known : get_command_list()) {
      if (known->get_name() == command && read_only_allowed(command)) allowed.push_back(command);
    }
  }
  Tango::DbDatum datum("AllowedAccessCmd");
  datum << allowed;
  Tango::DbData data{datum};
  get_db_class()->put_property(data);
}

void device_class_base::declare(const char *name, const char *description, const std::string &otherwise) {
  std::string property = name, text = description, fallback = otherwise;
  add_wiz_dev_prop(property, text, fallback);
}

}  // namespace pelta_tango
