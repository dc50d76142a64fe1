// PeltaStage: its commands, its Position and its property Stage.
#include "device_classes.h"

#include "server_process.h"
#include "stage_device.h"
#include "tango_adapters.h"

namespace pelta_tango {
namespace {

chain_control &control() { return server_process::current().chain(); }

// A stage command that takes one DevLong.
Tango::Command *stage_value_command(const char *name, const char *input,
                                    request (chain_control::*queue)(int, std::int32_t)) {
  return new device_command<StageDevice>(
      name, Tango::DEV_LONG, Tango::DEV_VOID, {input, nothing_in_or_out},
      [queue, name](StageDevice &device, Tango::Command &self, const CORBA::Any &in) {
        Tango::DevLong value = 0;
        self.extract(in, value);
        refuse_unless_queued((control().*queue)(device.stage(name), value), reasons::out_of_limits,
                             std::string("PeltaStage::") + name);
        return self.insert();
      });
}

// A stage command that only queues its operation.
Tango::Command *stage_command(const char *name, const char *does, request (chain_control::*queue)(int)) {
  return plain_command<StageDevice>(name, does, [queue, name](StageDevice &device) {
    refuse_unless_queued((control().*queue)(device.stage(name)), reasons::bad_argument, std::string("PeltaStage::") + name);
  });
}

// The stages count in units of their own (motor steps or encoder counts,
// whatever the stage was set up with): no unit is claimed for them.
class position_attribute : public Tango::Attr {
 public:
  position_attribute() : Tango::Attr("Position", Tango::DEV_LONG, Tango::READ_WRITE) {
    Tango::UserDefaultAttrProp shown;
    shown.set_label("Position");
    shown.set_description(
        "Where the stage says it is, in the stage's own position units (steps or counts, as the stage is set "
        "up; so no unit is given). Writing it moves the stage there. INVALID while not known, CHANGING while an "
        "operation of the stage waits or runs.");
    shown.set_format("%d");
    shown.set_event_abs_change("1");
    shown.set_archive_event_abs_change("1");
    set_default_properties(shown);
    // Pushed by the server, with Tango judging each push by the thresholds in force.
    set_change_event(true, true);
    set_archive_event(true, true);
  }
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<StageDevice *>(device)->read_position(attribute);
  }
  void write(Tango::DeviceImpl *device, Tango::WAttribute &attribute) override {
    static_cast<StageDevice *>(device)->write_position(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

}  // namespace

StageClass::StageClass(const std::string &name) : device_class_base(name) {
  set_type("Motorised stage");
  declare("Stage",
          "The stage's number in the chain: a whole number from 1 to 255, one device's only, and one that the chain "
          "serves. Left empty, the last field of the device's name is the number.",
          "");
}

void StageClass::command_factory() {
  command_list.push_back(stage_command("Home", "none: homes the stage, then asks where it is", &chain_control::home));
  command_list.push_back(stage_command("Refresh", "none: asks the stage where it is", &chain_control::refresh));
  command_list.push_back(stage_value_command(
      "MoveRelative", "the distance to move by, in the stage's position units", &chain_control::move_relative));
  command_list.push_back(stage_value_command("DefinePosition",
                                             "the position that the stage's current one is to be called, in its "
                                             "position units (nothing moves)",
                                             &chain_control::define_position));
  static const std::string stop = std::string("none: drops the stage's waiting operations.") + sent_stays_sent;
  static const std::string abort = std::string("none: drops the stage's waiting operations and ends the wait of "
                                               "its operation on the line.") + sent_stays_sent;
  command_list.push_back(plain_command<StageDevice>(
      "Stop", stop.c_str(), [](StageDevice &device) { control().stop_stage(device.stage("Stop")); }));
  command_list.push_back(plain_command<StageDevice>(
      "Abort", abort.c_str(), [](StageDevice &device) { control().abort_stage(device.stage("Abort")); }));
}

void StageClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(new position_attribute());
}

void StageClass::device_factory(const Tango::DevVarStringArray *names) { make_and_export<StageDevice>(names); }

}  // namespace pelta_tango
