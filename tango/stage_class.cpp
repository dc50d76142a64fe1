// PeltaStage: its commands, its Position and its property Stage.
#include "device_classes.h"

#include "client_calls.h"
#include "device_members.h"
#include "refusals.h"
#include "server_process.h"
#include "stage_device.h"

namespace pelta_tango {
namespace {

// A stage command that takes one DevDouble, in user units.
Tango::Command *stage_value_command(const char *name, const char *input,
                                    queue_result (chain_service::*queue)(int, double, const client &)) {
  // The lambda keeps name as a bare pointer, so a caller must pass text that outlives the command;
  // the callers here pass string literals. The origin is built once, when the command is made, for
  // instance "PeltaStage::MoveRelative".
  return new device_command<StageDevice>(
      name, Tango::DEV_DOUBLE, Tango::DEV_VOID, {input, nothing_in_or_out},
      [queue, name, origin = std::string("PeltaStage::") + name](StageDevice &device, Tango::Command &self,
                                                                 const CORBA::Any &in) {
        Tango::DevDouble value = 0;
        self.extract(in, value);
        // Checked before anything is queued: a device with no served stage is refused here, under
        // the command's own name.
        const int stage = device.stage(name);
        // The inner lambda refers to this call's locals, so it has to run before the call returns.
        device.queue_and_push([&] {
          // The value goes to the chain in user units, unconverted; a queue result that is a
          // refusal reaches the client with the reason out_of_limits.
          refuse_unless_queued((device.chain().*queue)(stage, value, served_client()), reasons::out_of_limits, origin);
        });
        return self.insert();
      });
}

// A stage command that only queues its operation.
Tango::Command *stage_command(const char *name, const char *does,
                              queue_result (chain_service::*queue)(int, const client &)) {
  // Unlike stage_value_command, there is no number to be outside a range, so a refusal carries
  // bad_argument.
  return plain_command<StageDevice>(
      name, does, [queue, name, origin = std::string("PeltaStage::") + name](StageDevice &device) {
        const int stage = device.stage(name);
        device.queue_and_push([&] {
          refuse_unless_queued((device.chain().*queue)(stage, served_client()), reasons::bad_argument, origin);
        });
      });
}

using stage_attribute = device_attribute<StageDevice>;

// Position, DialPosition and Steps: INVALID while not known, CHANGING while
// an operation of the stage waits or runs; pushed by the server, each push
// judged by Tango against the thresholds in force.
Tango::Attr *position_like(const char *name, long type, const char *label, const char *description,
                           stage_attribute::reader read, stage_attribute::writer write = nullptr) {
  // Position alone passes a writer; DialPosition and Steps leave it null.
  auto *attribute = new stage_attribute(name, type, read, write);
  Tango::UserDefaultAttrProp shown;
  // The label has to equal the attribute's name: describe_position replaces a label only while the
  // two are equal, and so turns "Position" into "Stage 7 position".
  shown.set_label(label);
  shown.set_description(description);
  // Must stay the same text as default_format: kept_settings_now leaves out a format equal to that
  // one, and would otherwise store this default as a client's choice. Steps, a DEV_LONG, keeps
  // Tango's own integer format.
  if (type == Tango::DEV_DOUBLE) shown.set_format("%.4f");  // the stage device's default_format
  // Counted in the attribute's own unit: one user unit for Position and DialPosition, one step for
  // Steps. With this default a drift of 0.4 is held back and a change of 2 goes out. When the
  // coordinates change, publish goes past the thresholds for Position.
  shown.set_event_abs_change("1");
  shown.set_archive_event_abs_change("1");
  attribute->set_default_properties(shown);
  // The first true says that the server pushes the event itself, so no polling is needed; the
  // second has Tango apply the thresholds.
  attribute->set_change_event(true, true);
  attribute->set_archive_event(true, true);
  return attribute;
}

// Offset, Sign, Step_per_unit and how the stage moves (Backlash, Retries,
// Deadband, ReadbackAfterMove): kept across restarts, where Tango keeps
// memorized attributes, by the server itself, which restores them when the
// device is made (no write at start that a client could be taken for).
Tango::Attr *coordinate(const char *name, long type, const char *description, stage_attribute::reader read,
                        stage_attribute::writer write) {
  // No events are set up here. A subscriber learns of a new Offset, Sign or Step_per_unit through
  // Position, since publish compares the coordinates too.
  auto *attribute = new stage_attribute(name, type, read, write);
  Tango::UserDefaultAttrProp shown;
  shown.set_label(name);
  shown.set_description(description);
  attribute->set_default_properties(shown);
  return attribute;
}

}  // namespace

StageClass::StageClass(const std::string &name) : device_class_base(name) {
  set_type("Motorised stage");
  // Read at each init_device, and only with a database. Left empty, lab/stage/7 is stage 7; a text
  // that is no valid number leaves the device without a stage and does not fall back on the name.
  declare("Stage",
          "The stage's number in the chain: a whole number from 1 to 255, one device's only, and one that the chain "
          "serves. Left empty, the last field of the device's name is the number.",
          "");
}

void StageClass::command_factory() {
  command_list.push_back(stage_command("Home", "none: homes the stage, then asks where it is", &chain_service::home));
  command_list.push_back(stage_command("Refresh", "none: asks the stage where it is", &chain_service::refresh));
  command_list.push_back(stage_value_command("MoveRelative",
                                             "the distance to move by, in user units: to Position plus the distance",
                                             &chain_service::move_relative));
  // Not built by stage_value_command, because the work is the device's: it computes the Offset,
  // keeps it and writes the audit line.
  command_list.push_back(new device_command<StageDevice>(
      "SetUserPosition", Tango::DEV_DOUBLE, Tango::DEV_VOID,
      {"what Position is to read now, in user units: Offset is changed so (nothing is sent; the stage's own "
       "register stays)",
       nothing_in_or_out},
      [](StageDevice &device, Tango::Command &self, const CORBA::Any &in) {
        Tango::DevDouble value = 0;
        self.extract(in, value);
        // With DialPosition 10 and Sign 1, the value 25 gives Offset 15; with Sign -1 it gives 35.
        device.set_user_position(value);
        return self.insert();
      }));
  command_list.push_back(stage_value_command("DefinePosition",
                                             "what Position is to read now, in user units: the stage's own register "
                                             "is set so (nothing moves; Offset stays)",
                                             &chain_service::define_position));
  // Static, so that the pointer from c_str() stays valid after this method returns.
  static const std::string stop = std::string("none: drops the stage's waiting operations.") + sent_stays_sent;
  static const std::string abort = std::string(
                                       "none: drops the stage's waiting operations and ends the wait of "
                                       "its operation on the line.") +
                                   sent_stays_sent;
  command_list.push_back(plain_command<StageDevice>("Stop", stop.c_str(), [](StageDevice &device) {
    const int stage = device.stage("Stop");
    // Dropping operations queues nothing, so there is no queue result to check.
    device.queue_and_push([stage] { device_base::chain().stop_stage(stage); });
  }));
  command_list.push_back(plain_command<StageDevice>("Abort", abort.c_str(), [](StageDevice &device) {
    const int stage = device.stage("Abort");
    device.queue_and_push([stage] { device_base::chain().abort_stage(stage); });
  }));
}

// init_device looks these attributes up by name, and those with a writer as writable ones, so a
// name changed here must change there too, and in publish for the polled ones.
void StageClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(position_like(
      "Position", Tango::DEV_DOUBLE, "Position",
      "Where the stage is, in user units: Sign x DialPosition + Offset. Writing it moves the stage to the step "
      "nearest the value. Its unit, format and limits (min_value, max_value, in user units) are the clients' to "
      "set; --limits, in steps, bounds them.",
      &StageDevice::read_position, &StageDevice::write_position));
  // For example, Steps 200 with Step_per_unit 50 is DialPosition 4; Sign -1 and Offset 10 then
  // make Position 6.
  attributes.push_back(position_like("DialPosition", Tango::DEV_DOUBLE, "DialPosition",
                                     "Where the stage is on its own dial, in user units: Steps / Step_per_unit.",
                                     &StageDevice::read_dial));
  attributes.push_back(position_like("Steps", Tango::DEV_LONG, "Steps",
                                     "The stage's own position register, in its steps, as the stage last said.",
                                     &StageDevice::read_steps));
  attributes.push_back(coordinate("Offset", Tango::DEV_DOUBLE,
                                  "Added to Sign x DialPosition to make Position, in user units: calibrating "
                                  "without touching the stage. A finite number (default 0).",
                                  &StageDevice::read_offset, &StageDevice::write_offset));
  // The type must match the one that write_sign extracts, DevShort; the same holds for each
  // writable attribute here.
  attributes.push_back(coordinate("Sign", Tango::DEV_SHORT,
                                  "1 or -1: whether Position grows with the dial (default 1).", &StageDevice::read_sign,
                                  &StageDevice::write_sign));
  attributes.push_back(coordinate("Step_per_unit", Tango::DEV_DOUBLE,
                                  "The stage's steps in one user unit: a finite number, not 0 (default 1).",
                                  &StageDevice::read_steps_per_unit, &StageDevice::write_steps_per_unit));
  // With Backlash 10, a move from 100 to 50 goes to 40 and then to 50, while one from 0 to 50 goes
  // straight there.
  attributes.push_back(coordinate(
      "Backlash", Tango::DEV_DOUBLE,
      "In user units (default 0: none): a move against its sign first goes to the target less the backlash, then "
      "to the target, so that every move ends going the backlash's own way. A finite number.",
      &StageDevice::read_backlash, &StageDevice::write_backlash));
  // Retries 2 therefore allows three moves at most: the first and two more.
  attributes.push_back(coordinate("Retries", Tango::DEV_LONG,
                                  "How often a move is made again while the stage stands beyond the deadband of its "
                                  "target: 0 to 10 (default 0). Still beyond it then: ALARM.",
                                  &StageDevice::read_retries, &StageDevice::write_retries));
  // At Step_per_unit 50 the default, half a step, reads 0.01.
  attributes.push_back(coordinate("Deadband", Tango::DEV_DOUBLE,
                                  "How far from its target, in user units, a stage may stand after a move: 0 or more "
                                  "(default half a step, as it reads while none was written).",
                                  &StageDevice::read_deadband, &StageDevice::write_deadband));
  attributes.push_back(coordinate(
      "ReadbackAfterMove", Tango::DEV_BOOLEAN,
      "True (default): after a move the stage is asked where it is. False: a move's reply that echoes its target is "
      "taken as the position reached (one exchange a move), which is right only for stages whose Move Absolute "
      "reply holds the position reached.",
      &StageDevice::read_readback_after_move, &StageDevice::write_readback_after_move));
  auto *homed = new stage_attribute("Homed", Tango::DEV_BOOLEAN, &StageDevice::read_homed);
  Tango::UserDefaultAttrProp shown;
  shown.set_label("Homed");
  shown.set_description(
      "True once a Home succeeded; false at start, after Restart, Renumber, DefinePosition, IndexPositions, and "
      "after a position that the stage may have lost.");
  homed->set_default_properties(shown);
  // Without Tango's check each push goes out: a boolean has no threshold to pass, and publish
  // pushes Homed only when it differs from the last one pushed.
  homed->set_change_event(true, false);
  attributes.push_back(homed);
}

// Tango calls this after attribute_factory, which the devices rely on: their constructor runs
// init_device, and that needs the attributes.
void StageClass::device_factory(const Tango::DevVarStringArray *names) { make_and_export<StageDevice>(names); }

}  // namespace pelta_tango
