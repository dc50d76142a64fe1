/*
 * Routes clients' attribute settings by whether the server runs with a database: with one, each
 * call goes on to Tango's own version; without one, apply_settings sets the values in this
 * process.
 */
#include "attribute_settings.h"

#include "tango_adapters.h"


namespace pelta_tango {

device_base::device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description)
    : Tango::Device_4Impl(device_class, name.c_str(), description) {}

template <typename Settings>
void device_base::apply_settings(const Settings &list) {
  // Holds the device's monitor until the whole list is applied, so calls that take it cannot run
  // between two entries.
  Tango::AutoTangoMonitor sync(this, true);
  for (CORBA::ULong index = 0; index < list.length(); ++index) {
    apply_for_this_process(get_device_attr()->get_attr_by_name(list[index].name.in()), list[index], get_name());
  }
}

void device_base::set_attribute_config(const Tango::AttributeConfigList &settings) {
  if (with_database()) return Tango::Device_4Impl::set_attribute_config(settings);
  apply_settings(settings);
}

void device_base::set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) {
  if (with_database()) return Tango::Device_4Impl::set_attribute_config_3(settings);
  apply_settings(settings);
}

// The client's identity goes to Tango's version alone; the local path has no use for it.
void device_base::set_attribute_config_4(const Tango::AttributeConfigList_3 &settings,
                                         const Tango::ClntIdent &client) {
  if (with_database()) return Tango::Device_4Impl::set_attribute_config_4(settings, client);
  apply_settings(settings);
}

}  // namespace pelta_tango
