// A PeltaStage device: one stage of the chain as a Tango motor (Position;
// Home, MoveRelative, DefinePosition, Refresh, Stop, Abort; ON, MOVING,
// ALARM, FAULT).
#pragma once

#include "device_base.h"
#include "events.h"
#include "views.h"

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

  // The stage this device shows; refuses with DevFailed when it has none.
  int stage(const char *operation) const;
  void read_position(Tango::Attribute &attribute);
  void write_position(Tango::WAttribute &attribute);
  void publish() override;
  const std::string &shown_name() override { return get_name(); }
  void log_outcome(const ended_operation &ended) override;

 protected:
  void settings_changed() override;

 private:
  // The stage shown, if it is one that the chain serves now.
  int served_stage() const;
  std::string why_no_stage() const;
  stage_view view() const;
  void describe_position();
  void keep_position_within_limits();
  void note_listeners();

  int stage_ = 0;  // 0: none, for the reason in problem_
  std::string problem_;
  Tango::Attribute *state_attribute_ = nullptr;
  Tango::Attribute *position_attribute_ = nullptr;
  Tango::DevLong position_value_ = 0;
  std::string status_;
  stage_shown pushed_{};
};

}  // namespace pelta_tango
