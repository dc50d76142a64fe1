// The PeltaChain device: the whole chain on one port (Restart, Renumber,
// position files, raw Commands and their replies; ON, RUNNING, ALARM, FAULT).
#pragma once

#include "device_base.h"
#include "events.h"
#include "service.h"

#include <cstdint>
#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

class ChainDevice : public device_base, public published_device {
 public:
  ChainDevice(Tango::DeviceClass *device_class, const std::string &name);
  ~ChainDevice() override;
  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;
  static std::string shown_status(const chain_view &view);

  void read_stage_count(Tango::Attribute &attribute);
  void read_refresh_period(Tango::Attribute &attribute);
  void read_last_reply(Tango::Attribute &attribute);
  void read_last_operation(Tango::Attribute &attribute);
  void publish() override;
  const std::string &shown_name() override { return get_name(); }
  void log_outcome(const ended_operation &ended) override;

  // Refuses a name outside the files folder with DevFailed, else queues its use.
  void use_checked_file(const Tango::DevString name, file_use use, const char *operation);

 private:
  void read_configuration_again();
  void note_listeners();

  Tango::Attribute *state_attribute_ = nullptr;
  Tango::Attribute *status_attribute_ = nullptr;
  std::string pushed_status_;
  Tango::Attribute *last_reply_attribute_ = nullptr;
  Tango::DevLong stage_count_ = 0;
  Tango::DevLong refresh_period_ = 0;
  Tango::DevLong last_operation_ = 0;
  std::vector<Tango::DevLong> last_reply_;
  std::string status_;
  shown_state pushed_state_ = shown_state::on;
  std::vector<std::int32_t> pushed_reply_;
  bool listening_ = false;  // anyone listened at the last look
};

}  // namespace pelta_tango
