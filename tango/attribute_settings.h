// What both device kinds share: attribute settings that take effect without
// a database too. libtango alone would write a client's settings to the
// database that is not there, and die.
#pragma once

#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

// Applies the settings to the attribute for the life of the process; what a
// database would have been told of them is left out.
template <typename Settings>
void apply_for_this_process(Tango::Attribute &attribute, const Settings &settings, std::string device) {
  std::vector<Tango::Attribute::AttPropDb> for_database;
  attribute.set_properties(settings, device, false, for_database);
}

class device_base : public Tango::Device_4Impl {
 public:
  device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description);
  void set_attribute_config(const Tango::AttributeConfigList &settings) override;
  void set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) override;
  void set_attribute_config_4(const Tango::AttributeConfigList_3 &settings, const Tango::ClntIdent &client) override;

 private:
  template <typename Settings>
  void apply_settings(const Settings &list);
};

}  // namespace pelta_tango
