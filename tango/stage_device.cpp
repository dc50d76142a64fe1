#include "stage_device.h"

#include "arguments.h"
#include "server_process.h"
#include "status_text.h"
#include "tango_adapters.h"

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
    if (!data[0].is_empty()) {
      std::string text;
      data[0] >> text;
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
  if (stage_ && control().started()) control().refresh(stage_);
}

// Position's label names its stage, so that a GUI's rows can be told apart;
// the limits given for it are checked by Tango before a write is queued.
void StageDevice::describe_position() {
  Tango::AttributeConfig_5 settings;
  position_attribute_->get_properties(settings);
  settings.label = (stage_ ? "Stage " + std::to_string(stage_) + " position" : std::string("Position (no stage)")).c_str();
  if (const position_limits *limits = stage_ ? server_process::current().limits_of(stage_) : nullptr) {
    settings.min_value = std::to_string(limits->minimum).c_str();
    settings.max_value = std::to_string(limits->maximum).c_str();
  }
  apply_for_this_process(*position_attribute_, settings, get_name());
}

// Init's first half: the device shows nothing until it has claimed again.
// The line, the worker and the other devices go on.
void StageDevice::delete_device() {
  if (server_process *process = server_process::running()) process->registry().leave(this);
}

int StageDevice::stage(const char *operation) const {
  if (!stage_) refuse(reasons::no_stage, problem_, std::string("PeltaStage::") + operation);
  return stage_;
}

stage_view StageDevice::view() const {
  if (stage_) return control().stage(stage_);
  stage_view none;
  none.trouble = stage_trouble::bad_number;
  none.failure = problem_;
  return none;
}

// Whoever subscribes reads first: each look tells the publisher whether
// anyone listens, so that nothing is pushed, or woken, for nobody.
void StageDevice::note_listeners() {
  if (stage_) server_process::current().publisher().listened(stage_, listened(*state_attribute_) || listened(*position_attribute_));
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

void StageDevice::read_position(Tango::Attribute &attribute) {
  note_listeners();
  const stage_view now = view();
  position_value_ = now.position.value_or(0);
  attribute.set_value(&position_value_);
  attribute.set_quality(as_tango(quality_of(now)));
}

void StageDevice::write_position(Tango::WAttribute &attribute) {
  Tango::DevLong target = 0;
  attribute.get_write_value(target);
  refuse_unless_queued(control().move_absolute(stage("Position"), target), "PeltaStage::Position");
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

}  // namespace pelta_tango
