#include "stage_device.h"

#include "arguments.h"
#include "attribute_settings.h"
#include "audit.h"
#include "server_process.h"
#include "status_text.h"
#include "tango_adapters.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <sys/time.h>

namespace pelta_tango {
namespace {

const char stage_description[] =
    "One motorised stage of the chain. Position is where the stage says it is, in its own position units; "
    "writing it moves the stage there. ON when idle, MOVING while an operation of the stage waits or runs, "
    "ALARM after a refused move, FAULT after no reply.";

chain_control &control() { return server_process::current().chain(); }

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
      if (!number) problem = "The property Stage is '" + printable_name(text) + "': a stage is a whole number from 1 to 255.";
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

// A device on its way out at shutdown stops the line first, so that nothing
// more goes out once shutdown began.
void leave_for_good(const published_device *device) {
  server_process *process = server_process::running();
  if (!process) return;
  if (Tango::Util::instance(false)->is_svr_shutting_down()) process->stop();
  process->registry().leave_for_good(device);
}

}  // namespace

StageDevice::StageDevice(Tango::DeviceClass *device_class, const std::string &name)
    : device_base(device_class, name, stage_description) {
  init_device();
}

StageDevice::~StageDevice() {
  delete_device();
  leave_for_good(this);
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
  state_attribute_ = &get_device_attr()->get_attr_by_name("State");
  position_attribute_ = &get_device_attr()->get_attr_by_name("Position");
  describe_position();
  pushed_ = shown(view());  // a subscriber reads first: only what changes from now on is pushed
  // At Init, DevRestart and RestartServer; at start the server asks every stage anyway.
  if (stage_ && !Tango::Util::instance()->is_svr_starting()) control().ask(stage_);
}

// Position's label names its stage, so that a GUI's rows can be told apart,
// where nobody (a database, a client) gave it another.
void StageDevice::describe_position() {
  Tango::AttributeConfig_5 settings;
  position_attribute_->get_properties(settings);
  if (std::string(settings.label.in()) == "Position") {
    settings.label = (stage_ ? "Stage " + std::to_string(stage_) + " position" : std::string("Position (no stage)")).c_str();
    apply_for_this_process(*position_attribute_, settings, get_name());
  }
  keep_position_within_limits();
}

// A client may narrow the stage's range with Position's min_value and
// max_value, never widen it beyond --limits: what reads back is the range in
// force, and the server holds every path to it.
void StageDevice::keep_position_within_limits() {
  if (!stage_) return;
  Tango::AttributeConfig_5 settings;
  position_attribute_->get_properties(settings);
  const auto number = [](const char *text) -> std::optional<std::int64_t> {
    const std::string value = text;
    if (value.empty() || value == Tango::AlrmValueNotSpec) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(std::strtod(value.c_str(), nullptr)));
  };
  stage_limits &limits = control().limits();
  limits.set_asked(stage_, number(settings.min_value.in()), number(settings.max_value.in()));
  const stage_limits::range in_force = limits.in_force(stage_);
  const auto shown = [](const stage_limits::bound &bound) {
    return bound.source ? std::to_string(bound.value) : std::string(Tango::AlrmValueNotSpec);
  };
  const std::string minimum = shown(in_force.minimum), maximum = shown(in_force.maximum);
  if (minimum == settings.min_value.in() && maximum == settings.max_value.in()) return;
  settings.min_value = minimum.c_str();
  settings.max_value = maximum.c_str();
  apply_for_this_process(*position_attribute_, settings, get_name());
}

void StageDevice::settings_changed() {
  Tango::AutoTangoMonitor sync(this, true);
  keep_position_within_limits();
}

// Init's first half: the device shows nothing until it has claimed again.
// The line, the worker and the other devices go on.
void StageDevice::delete_device() {
  if (server_process *process = server_process::running()) process->registry().leave(this);
}

// A number that the chain serves: its Stages (or --stages) may change at
// the chain's Init.
int StageDevice::served_stage() const { return stage_ && stage_ <= control().stages() ? stage_ : 0; }

std::string StageDevice::why_no_stage() const {
  if (!stage_) return problem_;
  return "Stage " + std::to_string(stage_) + " is not served: the chain serves stages 1 to " +
         std::to_string(control().stages()) + " (its property Stages, or --stages).";
}

int StageDevice::stage(const char *operation) const {
  const int served = served_stage();
  if (!served) refuse(reasons::no_stage, why_no_stage(), std::string("PeltaStage::") + operation);
  return served;
}

stage_view StageDevice::view() const {
  if (const int served = served_stage()) return control().stage(served);
  stage_view none;
  none.trouble = stage_trouble::bad_number;
  none.failure = why_no_stage();
  return none;
}

// Whoever subscribes reads first: each look tells the publisher whether
// anyone listens, so that nothing is pushed, or woken, for nobody.
void StageDevice::note_listeners() {
  if (stage_ && stage_ <= 255) server_process::current().publisher().listened(stage_, listened(*state_attribute_) || listened(*position_attribute_));
}

Tango::DevState StageDevice::dev_state() {
  note_listeners();
  set_state(as_tango(state_of(view())));
  return get_state();
}

Tango::ConstDevString StageDevice::dev_status() {
  const stage_shown now = shown(view());
  status_ = status_text(as_tango(now.state), now.failure);
  return status_.c_str();
}

// A position is as old as the stage's answer that gave it.
void StageDevice::read_position(Tango::Attribute &attribute) {
  note_listeners();
  const stage_view now = view();
  position_value_ = now.position.value_or(0);
  if (now.position) {
    timeval answered = as_timeval(now.answered);
    attribute.set_value_date_quality(&position_value_, answered, as_tango(quality_of(now)));
  } else {
    attribute.set_value(&position_value_);
    attribute.set_quality(as_tango(quality_of(now)));
  }
}

void StageDevice::write_position(Tango::WAttribute &attribute) {
  Tango::DevLong target = 0;
  attribute.get_write_value(target);
  refuse_unless_queued(control().move_absolute(stage("Position"), target), reasons::out_of_limits,
                       "PeltaStage::Position");
}

// Only what changed since the last push goes out, each to whoever listens.
void StageDevice::publish() {
  Tango::AutoTangoMonitor sync(this, true);
  const stage_shown now = shown(view());
  const Tango::DevState state = as_tango(now.state);
  set_state(state);
  if (pushed_.state != now.state) {
    push_state(*state_attribute_);
  }
  if (pushed_.position != now.position || pushed_.quality != now.quality) {
    position_value_ = now.position.value_or(0);
    timeval when;
    gettimeofday(&when, nullptr);
    if (now.position) when = as_timeval(now.answered);
    const Tango::AttrQuality quality = as_tango(now.quality);
    if (position_attribute_->change_event_subscribed()) {
      position_attribute_->set_value_date_quality(&position_value_, when, quality);
      position_attribute_->fire_change_event();
    }
    if (position_attribute_->archive_event_subscribed()) {
      position_attribute_->set_value_date_quality(&position_value_, when, quality);
      position_attribute_->fire_archive_event();
    }
  }
  pushed_ = now;
  note_listeners();
}

// How a client's operation ended: INFO when it did what was asked, WARN
// with the stage's Status when it did not.
void StageDevice::log_outcome(const ended_operation &ended) {
  const stage_shown now = shown(view());
  const std::string what = operation_text(ended) + " from " + client_text(ended.who);
  if (ended.done) {
    if (!get_logger()->is_info_enabled()) return;
    const std::string at = now.position ? ", at " + std::to_string(*now.position) : "";
    get_logger()->info(what + ": done, " + Tango::DevStateName[as_tango(now.state)] + at);
  } else if (get_logger()->is_warn_enabled()) {
    get_logger()->warn(what + ": not done, " + status_text(as_tango(now.state), now.failure));
  }
}

}  // namespace pelta_tango
