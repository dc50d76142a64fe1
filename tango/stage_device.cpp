#include "stage_device.h"

#include "attribute_config.h"
#include "audit.h"
#include "client_calls.h"
#include "database_settings.h"
#include "event_pushes.h"
#include "refusals.h"
#include "server_process.h"
#include "service.h"
#include "shown_in_tango.h"

#include <strings.h>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <sys/time.h>

namespace pelta_tango {
namespace {

const char stage_description[] =
    "One motorised stage of the chain, in user units: Position = Sign x DialPosition + Offset, and "
    "DialPosition = Steps / Step_per_unit, Steps being the stage's own register. Writing Position moves the "
    "stage there. ON when idle, MOVING while an operation of the stage waits or runs, UNKNOWN until the stage "
    "has answered, ALARM after a refused move, FAULT after no reply.";

// The stage number: the device property Stage, else the last field of the
// name; a whole number from 1 to 255, or none, with the reason.
int stage_number_of(Tango::DeviceImpl &device, std::string &problem) {
  if (with_database()) {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Stage"));
    device.get_db_device()->get_property(data);
    std::string text;
    if (!data[0].is_empty() && (data[0] >> text) && !text.empty()) {
      const int number = stage_number(text);
      if (!number)
        problem = "The property Stage is '" + printable_name(text) + "': a stage is a whole number from 1 to 255.";
      return number;
    }
  }
  const std::string &name = device.get_name();
  const int number = stage_number(name.substr(name.rfind('/') + 1));
  if (!number) {
    problem = "The name " + name + " ends in no stage number from 1 to 255: give the device a property Stage.";
  }
  return number;
}

// The format that Position and DialPosition have unless a client sets another.
constexpr const char default_format[] = "%.4f";

std::optional<double> bound_of(const char *text) {
  const std::string value = text;
  if (value.empty() || value == Tango::AlrmValueNotSpec) return std::nullopt;
  char *end = nullptr;
  const double parsed = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || !std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

std::string bound_text(const std::optional<double> &bound) {
  return bound ? user_text(*bound) : std::string(Tango::AlrmValueNotSpec);
}

// A look that differs from Tango's own is kept; Tango's "Not specified" and
// an empty unit are none.
std::optional<std::string> kept_look(const char *value, const char *none) {
  const std::string text = value;
  if (text.empty() || text == none) return std::nullopt;
  return text;
}

// "Offset 5, Sign -1, Step_per_unit 2, range steps -30 to 210, Backlash 10,
// Retries 2": the motion settings that are not the defaults.
std::string kept_text(const coordinates &chosen, const step_range &range, const motion_settings &motion) {
  std::string text = "Offset " + user_text(chosen.offset) + ", Sign " + std::to_string(chosen.sign) +
                     ", Step_per_unit " + user_text(chosen.steps_per_unit);
  if (range.minimum || range.maximum) {
    text += ", range steps " + (range.minimum ? std::to_string(*range.minimum) : std::string("(none)")) + " to " +
            (range.maximum ? std::to_string(*range.maximum) : std::string("(none)"));
  }
  if (motion.backlash != 0) text += ", Backlash " + user_text(motion.backlash);
  if (motion.retries != 0) text += ", Retries " + std::to_string(motion.retries);
  if (motion.deadband) text += ", Deadband " + user_text(*motion.deadband);
  if (!motion.readback_after_move) text += ", ReadbackAfterMove false";
  return text;
}

}  // namespace

StageDevice::StageDevice(Tango::DeviceClass *device_class, const std::string &name)
    : device_base(device_class, name, stage_description) {
  init_device();
}

StageDevice::~StageDevice() {
  delete_device();
  leave_for_good(*this);
}

bool StageDevice::shown_values::operator!=(const shown_values &other) const {
  return stage.position != other.stage.position || stage.quality != other.stage.quality ||
         stage.answered != other.stage.answered || chosen != other.chosen;  // Homed is pushed on its own
}

// Also Init's second half: the settings are read anew, and once the server
// runs, the stage is asked where it is.
void StageDevice::init_device() {
  problem_.clear();
  stage_ = stage_number_of(*this, problem_);
  if (stage_) {
    const std::string holder = server_process::current().registry().claim(stage_, this);
    if (!holder.empty()) {
      problem_ = "Stage " + std::to_string(stage_) + " is shown by " + holder +
                 " already: give this device another property Stage.";
      stage_ = 0;
    }
  }
  set_change_event("State", true, false);
  set_archive_event("State", true, false);
  set_change_event("Status", true, false);
  Tango::MultiAttribute &attributes = *get_device_attr();
  state_attribute_ = &attributes.get_attr_by_name("State");
  status_attribute_ = &attributes.get_attr_by_name("Status");
  position_attribute_ = &attributes.get_attr_by_name("Position");
  dial_attribute_ = &attributes.get_attr_by_name("DialPosition");
  steps_attribute_ = &attributes.get_attr_by_name("Steps");
  position_setting_ = &attributes.get_w_attr_by_name("Position");
  offset_setting_ = &attributes.get_w_attr_by_name("Offset");
  sign_setting_ = &attributes.get_w_attr_by_name("Sign");
  steps_per_unit_setting_ = &attributes.get_w_attr_by_name("Step_per_unit");
  backlash_setting_ = &attributes.get_w_attr_by_name("Backlash");
  retries_setting_ = &attributes.get_w_attr_by_name("Retries");
  deadband_setting_ = &attributes.get_w_attr_by_name("Deadband");
  readback_setting_ = &attributes.get_w_attr_by_name("ReadbackAfterMove");
  homed_attribute_ = &attributes.get_attr_by_name("Homed");
  restore_kept_settings();
  describe_position();
  pushed_ = values();  // a subscriber reads first: only what changes from now on is pushed
  pushed_status_ = shown_status(pushed_.stage);
  // At Init, DevRestart and RestartServer; at start the server asks every stage anyway.
  if (stage_ && server_process::current().devices_were_made()) chain().ask_in_background(stage_);
}

// What clients set before, restored by the server itself: from the settings
// file without a database, from the database with one (where Tango applies
// the looks itself). Logged as the server's restore, never as a client's write.
void StageDevice::restore_kept_settings() {
  if (!stage_) return;
  const std::optional<kept_stage_settings> kept =
      with_database() ? settings_in_database(*this) : server_process::current().kept().of(stage_);
  if (!kept) return;
  chain().set_coordinates(stage_, kept->chosen);
  chain().set_motion(stage_, kept->motion);
  client_range_ = kept->range;
  if (!with_database()) {
    const auto take = [this](Tango::Attribute &attribute, const attribute_look &look) {
      Tango::AttributeConfig_5 settings;
      attribute.get_properties(settings);
      if (look.unit) settings.unit = look.unit->c_str();
      if (look.format) settings.format = look.format->c_str();
      if (look.label) settings.label = look.label->c_str();
      apply_for_this_process(attribute, settings, get_name());
    };
    take(*position_attribute_, kept->position);
    take(*dial_attribute_, kept->dial);
  }
  audit(*this, audit_level::info,
        "The server restored the kept settings of stage " + std::to_string(stage_) + ": " +
            kept_text(kept->chosen, kept->range, kept->motion) + " (" +
            (with_database() ? "the database" : kept_settings_file_name) + ")");
}

// What the settings file keeps of the stage now, with these coordinates and motion settings.
kept_stage_settings StageDevice::kept_settings_now(const coordinates &chosen, const motion_settings &motion) {
  kept_stage_settings kept;
  kept.chosen = chosen;
  kept.motion = motion;
  // Only what differs from the server's own defaults is kept.
  const auto look_of = [this](Tango::Attribute &attribute) {
    Tango::AttributeConfig_5 settings;
    attribute.get_properties(settings);
    attribute_look look;
    look.unit = kept_look(settings.unit.in(), "");
    look.format = kept_look(settings.format.in(), default_format);
    look.label = kept_look(settings.label.in(), default_label(attribute).c_str());
    return look;
  };
  kept.position = look_of(*position_attribute_);
  kept.dial = look_of(*dial_attribute_);
  kept.range = chain().asked_range(stage_);
  return kept;
}

void StageDevice::keep_stage_settings(const coordinates &chosen) {
  if (stage_) keep_stage_settings(chosen, chain().motion_of(stage_));
}

// A setting that cannot be kept is refused, and the caller takes it back.
void StageDevice::keep_stage_settings(const coordinates &chosen, const motion_settings &motion) {
  if (!stage_) return;
  std::string trouble;
  if (with_database()) {
    try {
      keep_in_database(*this, chosen, chain().asked_range(stage_), motion);
    } catch (const Tango::DevFailed &failure) {
      trouble = "The database did not keep it: " + refusal_text(failure.errors);
    }
  } else {
    trouble = server_process::current().kept().keep(stage_, kept_settings_now(chosen, motion));
  }
  if (!trouble.empty()) refuse(reasons::not_kept, trouble + ": nothing was changed", origin("settings"));
}

// Position's label names its stage, so that a GUI's rows can be told apart,
// where nobody (a database, a client) gave it another.
void StageDevice::describe_position() {
  for (Tango::Attribute *attribute : {position_attribute_, dial_attribute_}) {
    Tango::AttributeConfig_5 settings;
    attribute->get_properties(settings);
    if (std::string(settings.label.in()) != attribute->get_name()) continue;
    settings.label = default_label(*attribute).c_str();
    apply_for_this_process(*attribute, settings, get_name());
  }
  keep_position_within_limits();
}

std::string StageDevice::default_label(Tango::Attribute &attribute) const {
  const std::string what = &attribute == position_attribute_ ? " position" : " dial position";
  return stage_ ? "Stage " + std::to_string(stage_) + what : attribute.get_name() + " (no stage)";
}

// A client may narrow the stage's range with Position's min_value and
// max_value (in user units, kept in steps), never widen it beyond --limits
// (in steps): what reads back is the range in force, through the
// coordinates in force, and the server holds every path to it.
void StageDevice::keep_position_within_limits() {
  if (!stage_) return;
  if (client_range_) chain().set_asked_range(stage_, *client_range_);
  client_range_.reset();
  Tango::AttributeConfig_5 settings;
  position_attribute_->get_properties(settings);
  const user_range shown{bound_of(settings.min_value.in()), bound_of(settings.max_value.in())};
  const user_range in_force = chain().range_in_force(stage_);
  shown_range_ = in_force;
  if (shown == in_force) return;
  settings.min_value = bound_text(in_force.minimum).c_str();
  settings.max_value = bound_text(in_force.maximum).c_str();
  apply_for_this_process(*position_attribute_, settings, get_name());
}

std::string StageDevice::limits_refusal(const std::string &attribute, double value) {
  if (attribute != "Position" || !served_stage()) return "";
  return chain().move_refusal(served_stage(), value);
}

// A GUI sends back the whole configuration it read: a bound it did not touch
// is the range in force, perhaps from --limits, and stays what the client
// had asked before (perhaps nothing), to the step. A bound it changed is
// taken at its own step in the coordinates in force.
void StageDevice::take_client_range(const std::string &attribute, CORBA::String_member &min_value,
                                    CORBA::String_member &max_value) {
  if (!stage_ || strcasecmp(attribute.c_str(), "Position") != 0) return;
  const coordinates chosen = chain().coordinates_of(stage_);
  const step_range asked = chain().asked_range(stage_);
  const user_range asked_in_user_units = in_user_units(chosen, asked);
  // Sent back: unset where none is shown, or the very number shown.
  const auto sent_back = [](const char *sent, const std::optional<double> &shown) {
    const std::string text = sent;
    if (text.empty() || text == Tango::AlrmValueNotSpec) return !shown;
    return shown && bound_of(sent) == bound_of(bound_text(shown).c_str());
  };
  const bool minimum_kept = sent_back(min_value.in(), shown_range_.minimum);
  const bool maximum_kept = sent_back(max_value.in(), shown_range_.maximum);
  step_range taken = steps_within(chosen, {minimum_kept ? std::nullopt : bound_of(min_value.in()),
                                           maximum_kept ? std::nullopt : bound_of(max_value.in())});
  // The user minimum is the steps' minimum when Position grows with them.
  const bool increasing = chosen.increasing();
  if (minimum_kept) (increasing ? taken.minimum : taken.maximum) = increasing ? asked.minimum : asked.maximum;
  if (maximum_kept) (increasing ? taken.maximum : taken.minimum) = increasing ? asked.maximum : asked.minimum;
  client_range_ = taken;
  if (minimum_kept) min_value = bound_text(asked_in_user_units.minimum).c_str();
  if (maximum_kept) max_value = bound_text(asked_in_user_units.maximum).c_str();
}

void StageDevice::show_attribute_config() {
  Tango::AutoTangoMonitor sync(this, true);
  describe_position();  // a label given back to Tango's default names its stage again
}

void StageDevice::keep_shown_attribute_config() {
  Tango::AutoTangoMonitor sync(this, true);
  keep_stage_settings(chain().coordinates_of(stage_));
}

step_range StageDevice::client_range() const { return stage_ ? chain().asked_range(stage_) : step_range{}; }

void StageDevice::restore_client_range(const step_range &range) {
  if (!stage_) return;
  client_range_ = range;
  keep_position_within_limits();
}

// Init's first half: the device shows nothing until it has claimed again.
// The line, the worker and the other devices go on.
void StageDevice::delete_device() {
  if (server_process *process = server_process::running()) process->registry().leave(this);
}

// A number that the chain serves: its Stages (or --stages) may change at
// the chain's Init.
int StageDevice::served_stage() const { return stage_ && stage_ <= chain().stages() ? stage_ : 0; }

std::string StageDevice::why_no_stage() const {
  if (!stage_) return problem_;
  return "Stage " + std::to_string(stage_) + " is not served: the chain serves stages 1 to " +
         std::to_string(chain().stages()) + " (its property Stages, or --stages).";
}

int StageDevice::stage(const char *operation) const {
  const int served = served_stage();
  if (!served) refuse(reasons::no_stage, why_no_stage(), std::string("PeltaStage::") + operation);
  return served;
}

stage_view StageDevice::view() const {
  if (const int served = served_stage()) return chain().stage(served);
  stage_view none;
  none.trouble = stage_trouble::bad_number;
  none.failure = why_no_stage();
  return none;
}

StageDevice::shown_values StageDevice::values() const {
  return {shown(view()), stage_ ? chain().coordinates_of(stage_) : coordinates{}};
}

// Whoever subscribes reads first: each look tells the publisher whether
// anyone listens, so that nothing is pushed, or woken, for nobody.
// A first subscriber has just read what the device shows: from then on,
// changes are judged against that.
void StageDevice::note_listeners() {
  if (!stage_ || stage_ > 255) return;
  const bool anyone = listened(*state_attribute_) || listened(*status_attribute_) || listened(*position_attribute_) ||
                      listened(*dial_attribute_) || listened(*steps_attribute_) || listened(*homed_attribute_);
  if (anyone && !listening_) {
    pushed_ = values();
    pushed_status_ = shown_status(pushed_.stage);
  }
  listening_ = anyone;
  // A polled device is published too: its polling buffer is kept fresh.
  server_process::current().publisher().listened(stage_, anyone || is_polled());
}

Tango::DevState StageDevice::dev_state() {
  note_listeners();
  set_state(as_tango(state_of(view())));
  return get_state();
}

std::string StageDevice::shown_status(const stage_shown &now) {
  return status_shown(as_tango(now.state), now.failure, now.note);
}

Tango::ConstDevString StageDevice::dev_status() {
  note_listeners();
  const stage_shown now = shown(view());
  const Tango::DevState state = as_tango(now.state);
  // Written anew only when what it says changes.
  if (!status_made_ || state != status_state_ || now.failure != status_failure_ || now.note != status_note_) {
    status_ = shown_status(now);
    status_state_ = state;
    status_failure_ = now.failure;
    status_note_ = now.note;
    status_made_ = true;
  }
  return status_.c_str();
}

// A value is as old as the stage's answer that gave it.
template <typename Value>
void StageDevice::set_read(Tango::Attribute &attribute, Value &value, const stage_view &now) {
  if (now.position) {
    timeval answered = as_timeval(now.answered);
    attribute.set_value_date_quality(&value, answered, as_tango(quality_of(now)));
  } else {
    attribute.set_value(&value);
    attribute.set_quality(as_tango(quality_of(now)));
  }
}

// The set point is the position shown whenever no operation of the
// stage's waits or runs, so that a GUI's write field never holds a target
// from before.
// Tango's set_write_value would refuse a position outside the range a client
// allows, and with it every read; where the stage stands is shown all the same.
void StageDevice::show_set_point(const std::optional<std::int32_t> &steps, bool busy, const coordinates &chosen) {
  if (busy || !steps) return;
  const double position = chosen.user(*steps);
  const Tango::DevVarDoubleArray &last = *position_setting_->get_last_written_db();
  if (position_setting_->get_user_set_write_value() && last.length() == 1 && last[0] == position) return;
  Tango::DevVarDoubleArray shown(1);
  shown.length(1);
  shown[0] = position;
  CORBA::Any value;
  value <<= shown;
  position_setting_->copy_data(value);
  position_setting_->set_user_set_write_value(true);
}

void StageDevice::read_position(Tango::Attribute &attribute) {
  note_listeners();
  const stage_view now = view();
  const coordinates chosen = stage_ ? chain().coordinates_of(stage_) : coordinates{};
  position_value_ = now.position ? chosen.user(*now.position) : 0;
  show_set_point(now.position, now.pending > 0, chosen);
  set_read(attribute, position_value_, now);
}

void StageDevice::write_position(Tango::WAttribute &attribute) {
  Tango::DevDouble target = 0;
  attribute.get_write_value(target);
  const int served = stage("Position");
  queue_and_push([&] {
    refuse_unless_queued(chain().move_absolute(served, target, served_client()), reasons::out_of_limits,
                         origin("Position"));
  });
}

void StageDevice::read_dial(Tango::Attribute &attribute) {
  note_listeners();
  const stage_view now = view();
  dial_value_ = now.position && stage_ ? chain().coordinates_of(stage_).dial(*now.position) : 0;
  set_read(attribute, dial_value_, now);
}

void StageDevice::read_steps(Tango::Attribute &attribute) {
  note_listeners();
  const stage_view now = view();
  steps_value_ = now.position.value_or(0);
  set_read(attribute, steps_value_, now);
}

// Coordinates that are kept first, then show at once and move the range in
// user units with them; nothing goes out on the line.
void StageDevice::set_coordinates(const coordinates &chosen) {
  keep_stage_settings(chosen);
  chain().set_coordinates(stage("coordinates"), chosen);
  keep_position_within_limits();
}

// A new value of one coordinate, once it is one with the others; the others stay.
template <typename Value, typename Field, typename Refusal>
void StageDevice::write_coordinate(Tango::WAttribute &attribute, const char *name, Field coordinates::*field,
                                   Refusal refusal) {
  Value value{};
  attribute.get_write_value(value);
  if (const std::string why = refusal(value); !why.empty()) refuse(reasons::bad_argument, why, origin(name));
  coordinates chosen = chain().coordinates_of(stage(name));
  chosen.*field = value;
  if (const std::string why = coordinates_refusal(chosen, name); !why.empty())
    refuse(reasons::bad_argument, why, origin(name));
  set_coordinates(chosen);
}

void StageDevice::read_offset(Tango::Attribute &attribute) {
  offset_value_ = values().chosen.offset;
  offset_setting_->set_write_value(offset_value_);
  attribute.set_value(&offset_value_);
}

void StageDevice::write_offset(Tango::WAttribute &attribute) {
  write_coordinate<Tango::DevDouble>(attribute, "Offset", &coordinates::offset, offset_refusal);
}

void StageDevice::read_sign(Tango::Attribute &attribute) {
  sign_value_ = static_cast<Tango::DevShort>(values().chosen.sign);
  sign_setting_->set_write_value(sign_value_);
  attribute.set_value(&sign_value_);
}

void StageDevice::write_sign(Tango::WAttribute &attribute) {
  write_coordinate<Tango::DevShort>(attribute, "Sign", &coordinates::sign, sign_refusal);
}

void StageDevice::read_steps_per_unit(Tango::Attribute &attribute) {
  steps_per_unit_value_ = values().chosen.steps_per_unit;
  steps_per_unit_setting_->set_write_value(steps_per_unit_value_);
  attribute.set_value(&steps_per_unit_value_);
}

void StageDevice::write_steps_per_unit(Tango::WAttribute &attribute) {
  write_coordinate<Tango::DevDouble>(attribute, "Step_per_unit", &coordinates::steps_per_unit, steps_per_unit_refusal);
}

// ------------------------------------------------------ how the stage moves

template <typename Value, typename Change>
void StageDevice::write_motion(Tango::WAttribute &attribute, const char *name, Change change) {
  Value value{};
  attribute.get_write_value(value);
  const int served = stage(name);
  motion_settings chosen = chain().motion_of(served);
  if (const std::string why = change(chosen, value); !why.empty()) refuse(reasons::bad_argument, why, origin(name));
  keep_stage_settings(chain().coordinates_of(served), chosen);
  chain().set_motion(served, chosen);
}

void StageDevice::read_backlash(Tango::Attribute &attribute) {
  backlash_value_ = stage_ ? chain().motion_of(stage_).backlash : 0;
  backlash_setting_->set_write_value(backlash_value_);
  attribute.set_value(&backlash_value_);
}

void StageDevice::write_backlash(Tango::WAttribute &attribute) {
  write_motion<Tango::DevDouble>(attribute, "Backlash", [](motion_settings &chosen, Tango::DevDouble value) {
    chosen.backlash = value;
    return backlash_refusal(value);
  });
}

void StageDevice::read_retries(Tango::Attribute &attribute) {
  retries_value_ = stage_ ? chain().motion_of(stage_).retries : 0;
  retries_setting_->set_write_value(retries_value_);
  attribute.set_value(&retries_value_);
}

void StageDevice::write_retries(Tango::WAttribute &attribute) {
  write_motion<Tango::DevLong>(attribute, "Retries", [](motion_settings &chosen, Tango::DevLong value) {
    chosen.retries = static_cast<int>(value);
    return retries_refusal(value);
  });
}

// The deadband in force: half a step of the coordinates in force, until one is written.
void StageDevice::read_deadband(Tango::Attribute &attribute) {
  const coordinates chosen = stage_ ? chain().coordinates_of(stage_) : coordinates{};
  deadband_value_ = stage_ ? chain().motion_of(stage_).deadband_in(chosen) : motion_settings{}.deadband_in(chosen);
  deadband_setting_->set_write_value(deadband_value_);
  attribute.set_value(&deadband_value_);
}

void StageDevice::write_deadband(Tango::WAttribute &attribute) {
  write_motion<Tango::DevDouble>(attribute, "Deadband", [](motion_settings &chosen, Tango::DevDouble value) {
    chosen.deadband = value;
    return deadband_refusal(value);
  });
}

void StageDevice::read_readback_after_move(Tango::Attribute &attribute) {
  readback_value_ = stage_ ? chain().motion_of(stage_).readback_after_move : true;
  readback_setting_->set_write_value(readback_value_);
  attribute.set_value(&readback_value_);
}

void StageDevice::write_readback_after_move(Tango::WAttribute &attribute) {
  write_motion<Tango::DevBoolean>(attribute, "ReadbackAfterMove", [](motion_settings &chosen, Tango::DevBoolean value) {
    chosen.readback_after_move = value;
    return std::string();
  });
}

void StageDevice::read_homed(Tango::Attribute &attribute) {
  note_listeners();
  homed_value_ = view().homed;
  attribute.set_value(&homed_value_);
}

// The motor's SET mode: Offset is chosen so that Position reads the value,
// kept first, and nothing goes out on the line. The audit log says what it
// did beside the call itself.
void StageDevice::set_user_position(double value) {
  const int served = stage("SetUserPosition");
  if (!std::isfinite(value)) {
    refuse(reasons::bad_argument, "SetUserPosition's value must be a finite number", origin("SetUserPosition"));
  }
  double offset = 0;
  if (const std::string why = chain().offset_for_user_position(served, value, offset); !why.empty()) {
    refuse(reasons::bad_argument, why, origin("SetUserPosition"));
  }
  coordinates chosen = chain().coordinates_of(served);
  const double before = chosen.offset;
  chosen.offset = offset;
  queue_and_push([&] {
    keep_stage_settings(chosen);
    chain().set_user_position(served, chosen);
    keep_position_within_limits();
  });
  audit(*this, audit_level::info,
        "SetUserPosition " + user_text(value) + " from " + client_text(served_client()) + ": done, Offset " +
            user_text(before) + " -> " + user_text(offset) + ", Position reads " + user_text(value) +
            " (nothing sent)");
}

event_publisher &StageDevice::publisher() const { return server_process::current().publisher(); }

// A push that fails here is left to the event thread, which tries again.
void StageDevice::publish_here() {
  try {
    publish();
  } catch (const Tango::DevFailed &) {
    publisher().stage_changed(stage_);
  }
}

// Only what changed since the last push goes out, each to whoever listens;
// Tango judges each push by the thresholds in force.
void StageDevice::publish() {
  Tango::AutoTangoMonitor sync(this, true);
  const shown_values now = values();
  const Tango::DevState state = as_tango(now.stage.state);
  set_state(state);
  const bool values_changed = pushed_ != now;
  timeval when;
  gettimeofday(&when, nullptr);
  if (now.stage.position) when = as_timeval(now.stage.answered);
  const Tango::AttrQuality quality = as_tango(now.stage.quality);
  if (values_changed) {
    const std::int32_t steps = now.stage.position.value_or(0);
    position_value_ = now.stage.position ? now.chosen.user(steps) : 0;
    dial_value_ = now.stage.position ? now.chosen.dial(steps) : 0;
    steps_value_ = steps;
    show_set_point(now.stage.position, now.stage.state == shown_state::moving, now.chosen);
  }
  // Fresh in Tango's polling buffer before any of it is pushed.
  if (is_polled()) {
    fill_if_polled("Position", position_value_, quality, when);
    fill_if_polled("DialPosition", dial_value_, quality, when);
    fill_if_polled("Steps", steps_value_, quality, when);
    homed_value_ = now.stage.homed;
    fill_if_polled("Homed", homed_value_, Tango::ATTR_VALID, when);
    fill_state_and_status_if_polled(state, shown_status(now.stage), when);
  }
  if (pushed_.stage.state != now.stage.state) push_state(*state_attribute_);
  push_status(*this, *status_attribute_, shown_status(now.stage), pushed_status_);
  if (values_changed) {
    if (pushed_.chosen == now.chosen) {
      push_value(*position_attribute_, position_value_, when, quality);
    } else {
      push_value_past_thresholds(*position_attribute_, position_value_, when, quality);
    }
    if (pushed_.chosen.steps_per_unit == now.chosen.steps_per_unit) {
      push_value(*dial_attribute_, dial_value_, when, quality);
    } else {
      push_value_past_thresholds(*dial_attribute_, dial_value_, when, quality);
    }
    push_value(*steps_attribute_, steps_value_, when, quality);
  }
  if (pushed_.stage.homed != now.stage.homed) {
    homed_value_ = now.stage.homed;
    timeval changed;
    gettimeofday(&changed, nullptr);
    push_value(*homed_attribute_, homed_value_, changed, Tango::ATTR_VALID);
  }
  pushed_ = now;
  note_listeners();
}

// How a client's operation ended, as its end left the stage: INFO when it
// did what was asked, WARN with the stage's Status when it did not.
void StageDevice::log_outcome(const ended_operation &ended) {
  const std::string what = operation_text(ended) + " from " + client_text(ended.who);
  const Tango::DevState state = as_tango(ended.state);
  if (ended.done) {
    const std::string at = ended.position ? ", at " + user_text(*ended.position) : "";
    audit(*this, audit_level::info, what + ": done, " + Tango::DevStateName[state] + at);
  } else {
    audit(*this, audit_level::warn, what + ": not done, " + status_shown(state, ended.status));
  }
}

}  // namespace pelta_tango
