// A PeltaStage device: one stage of the chain as a Tango motor, in user
// units (Position, DialPosition, Offset, Sign, Step_per_unit, and the
// stage's own Steps; Home, MoveRelative, DefinePosition, Refresh, Stop,
// Abort; ON, MOVING, ALARM, FAULT, UNKNOWN).
#pragma once

#include "device_base.h"
#include "events.h"
#include "service.h"

#include <optional>
#include <string>

#include <tango.h>

namespace pelta_tango {

class StageDevice : public device_base, public published_device {
 public:
  StageDevice(Tango::DeviceClass *device_class, const std::string &name);
  ~StageDevice() override;
  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;
  static std::string shown_status(const stage_shown &now);

  // The stage this device shows; refuses with DevFailed when it has none.
  int stage(const char *operation) const;

  void read_position(Tango::Attribute &attribute);
  void write_position(Tango::WAttribute &attribute);
  void read_dial(Tango::Attribute &attribute);
  void read_steps(Tango::Attribute &attribute);
  void read_offset(Tango::Attribute &attribute);
  void write_offset(Tango::WAttribute &attribute);
  void read_sign(Tango::Attribute &attribute);
  void write_sign(Tango::WAttribute &attribute);
  void read_steps_per_unit(Tango::Attribute &attribute);
  void write_steps_per_unit(Tango::WAttribute &attribute);
  void read_backlash(Tango::Attribute &attribute);
  void write_backlash(Tango::WAttribute &attribute);
  void read_retries(Tango::Attribute &attribute);
  void write_retries(Tango::WAttribute &attribute);
  void read_deadband(Tango::Attribute &attribute);
  void write_deadband(Tango::WAttribute &attribute);
  void read_readback_after_move(Tango::Attribute &attribute);
  void write_readback_after_move(Tango::WAttribute &attribute);
  void read_homed(Tango::Attribute &attribute);
  // Offset changed so that Position reads `value` now; nothing is sent.
  void set_user_position(double value);

  // Runs `queue`, which queues a client's operation of this stage, and
  // pushes what that changed at once, from this call's own thread.
  template <typename Queue>
  void queue_and_push(Queue queue);

  void publish() override;
  const std::string &shown_name() override { return get_name(); }
  void log_outcome(const ended_operation &ended) override;

 protected:
  void take_client_range(const std::string &attribute, CORBA::String_member &min_value,
                         CORBA::String_member &max_value) override;
  void show_attribute_config() override;
  void keep_shown_attribute_config() override;
  step_range client_range() const override;
  void restore_client_range(const step_range &range) override;
  std::string limits_refusal(const std::string &attribute, double value) override;

 private:
  // What the device shows of the stage, in user units.
  struct shown_values {
    stage_shown stage;
    coordinates chosen;
    bool operator!=(const shown_values &other) const;
  };

  // The stage shown, if it is one that the chain serves now.
  int served_stage() const;
  std::string why_no_stage() const;
  stage_view view() const;
  shown_values values() const;
  void describe_position();
  std::string default_label(Tango::Attribute &attribute) const;
  void restore_kept_settings();
  kept_stage_settings kept_settings_now(const coordinates &chosen, const motion_settings &motion);
  void keep_stage_settings(const coordinates &chosen, const motion_settings &motion);
  void keep_stage_settings(const coordinates &chosen);
  void keep_position_within_limits();
  void set_coordinates(const coordinates &chosen);
  template <typename Value, typename Field, typename Refusal>
  void write_coordinate(Tango::WAttribute &attribute, const char *name, Field coordinates::*field, Refusal refusal);
  // A new value of one motion setting, kept first; the others stay.
  template <typename Value, typename Change>
  void write_motion(Tango::WAttribute &attribute, const char *name, Change change);
  void show_set_point(const std::optional<std::int32_t> &steps, bool busy, const coordinates &chosen);
  template <typename Value>
  void set_read(Tango::Attribute &attribute, Value &value, const stage_view &now);
  void note_listeners();
  event_publisher &publisher() const;
  void publish_here();

  int stage_ = 0;  // 0: none, for the reason in problem_
  std::string problem_;
  Tango::Attribute *state_attribute_ = nullptr;
  Tango::Attribute *status_attribute_ = nullptr;
  std::string pushed_status_;
  Tango::Attribute *position_attribute_ = nullptr;
  Tango::Attribute *dial_attribute_ = nullptr;
  Tango::Attribute *steps_attribute_ = nullptr;
  Tango::WAttribute *position_setting_ = nullptr;
  Tango::WAttribute *offset_setting_ = nullptr;
  Tango::WAttribute *sign_setting_ = nullptr;
  Tango::WAttribute *steps_per_unit_setting_ = nullptr;
  Tango::WAttribute *backlash_setting_ = nullptr;
  Tango::WAttribute *retries_setting_ = nullptr;
  Tango::WAttribute *deadband_setting_ = nullptr;
  Tango::WAttribute *readback_setting_ = nullptr;
  Tango::Attribute *homed_attribute_ = nullptr;
  Tango::DevDouble backlash_value_ = 0, deadband_value_ = 0.5;
  Tango::DevLong retries_value_ = 0;
  Tango::DevBoolean readback_value_ = true, homed_value_ = false;
  Tango::DevDouble position_value_ = 0, dial_value_ = 0, offset_value_ = 0, steps_per_unit_value_ = 1;
  Tango::DevLong steps_value_ = 0;
  Tango::DevShort sign_value_ = 1;
  std::string status_;
  Tango::DevState status_state_ = Tango::UNKNOWN;  // what status_ was made of
  std::string status_failure_, status_note_;
  bool status_made_ = false;
  shown_values pushed_{};
  bool listening_ = false;                  // anyone listened at the last look
  user_range shown_range_;                  // the range last written back into Position's min and max
  std::optional<step_range> client_range_;  // a range to take at the next look at Position's limits
};

template <typename Queue>
void StageDevice::queue_and_push(Queue queue) {
  event_publisher::pushed_by_the_call pushes(publisher(), served_stage() ? stage_ : -1);
  queue();
  if (pushes.take_changes()) publish_here();
}

}  // namespace pelta_tango
