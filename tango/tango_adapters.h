// The small pieces between the server's core and Tango: states and
// qualities in Tango's words, refusals as DevFailed, and commands and
// attributes that call a device's member.
#pragma once

#include "chain_control.h"
#include "line_worker.h"
#include "views.h"

#include <chrono>
#include <functional>
#include <string>

#include <tango.h>

namespace pelta_tango {

Tango::DevState as_tango(shown_state state);
Tango::AttrQuality as_tango(shown_quality quality);

// Status: what went wrong, or Tango's own words for the state; then what a
// Stop or an Abort did, if it did.
std::string status_text(Tango::DevState state, const std::string &message, const std::string &note = "");

bool with_database();

timeval as_timeval(std::chrono::system_clock::time_point when);

// Why an operation was refused, as DevFailed reasons name it.
namespace reasons {
constexpr const char bad_argument[] = "PELTA_BadArgument";          // a value that is no value of its kind
constexpr const char bad_file_name[] = "PELTA_BadFileName";         // a name outside the files folder
constexpr const char bad_setting[] = "PELTA_BadSetting";            // an attribute setting that holds no value
constexpr const char out_of_limits[] = "PELTA_OutOfLimits";         // a stage would leave its range
constexpr const char position_unknown[] = "PELTA_PositionUnknown";  // a relative move needs a position not known
constexpr const char bad_file[] = "PELTA_BadPositionFile";          // a file that no stage may follow
constexpr const char read_only[] = "PELTA_ReadOnly";                // the caller's host may only look
constexpr const char not_kept[] = "PELTA_SettingNotKept";           // the settings file could not be written
constexpr const char no_stage[] = "PELTA_NoStage";                  // the device shows no stage
constexpr const char queue_full[] = "PELTA_QueueFull";
constexpr const char shutting_down[] = "PELTA_ShuttingDown";
constexpr const char reply_waiting[] = "PELTA_ReplyWaiting";        // a Command still waits for the line
constexpr const char unknown_operation[] = "PELTA_UnknownOperation";
}  // namespace reasons

[[noreturn]] void refuse(const char *reason, const std::string &description, const std::string &origin);

// An operation that cannot be queued is refused to its caller, never dropped.
void refuse_unless_queued(posted how, const std::string &origin);
// The same for a request that the core may also refuse for a reason of its own.
void refuse_unless_queued(const request &asked, const char *reason, const std::string &origin);
// The same, its origin made a text only for a refusal.
inline void refuse_unless_queued(const request &asked, const char *reason, const char *origin) {
  if (!asked.queued()) refuse_unless_queued(asked, reason, std::string(origin));
}

// What a GUI shows of a command: its input and output, and who sees it.
struct described {
  const char *input;
  const char *output;
  Tango::DispLevel level = Tango::OPERATOR;
};

constexpr const char nothing_in_or_out[] = "none";
// What Stop and Abort say of a move already sent.
constexpr const char sent_stays_sent[] =
    " A frame already sent stays sent: the stages have no command that stops a move, so a stage that got its "
    "move still finishes it.";

template <typename Device>
class device_command : public Tango::Command {
 public:
  using action = std::function<CORBA::Any *(Device &, Tango::Command &, const CORBA::Any &)>;
  device_command(const char *name, Tango::CmdArgType in, Tango::CmdArgType out, const described &text, action act)
      : Tango::Command(name, in, out, text.input, text.output, text.level), act_(std::move(act)) {}
  CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
    return act_(*static_cast<Device *>(device), *this, in);
  }
  bool is_allowed(Tango::DeviceImpl *, const CORBA::Any &) override { return true; }

 private:
  action act_;
};

// A command without input or output.
template <typename Device>
Tango::Command *plain_command(const char *name, const char *does, std::function<void(Device &)> act,
                              Tango::DispLevel level = Tango::OPERATOR) {
  return new device_command<Device>(name, Tango::DEV_VOID, Tango::DEV_VOID, {does, nothing_in_or_out, level},
                                    [act](Device &device, Tango::Command &self, const CORBA::Any &) {
                                      act(device);
                                      return self.insert();
                                    });
}

// A read-only attribute that a device member reads.
template <typename Device>
class device_attribute : public Tango::Attr {
 public:
  using reader = void (Device::*)(Tango::Attribute &);
  device_attribute(const char *name, long type, reader read) : Tango::Attr(name, type, Tango::READ), read_(read) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    (static_cast<Device *>(device)->*read_)(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }

 private:
  reader read_;
};

// Whether anyone listens to the attribute's change or archive events.
bool listened(Tango::Attribute &attribute);

// State's change and archive events, to whoever listens, of the state that
// the device has set.
void push_state(Tango::Attribute &state);
// Status's change event, when its text is not the one pushed last: Tango
// takes the text from the device's own.
void push_status(Tango::DeviceImpl &device, Tango::Attribute &status, const std::string &text, std::string &pushed);

// An attribute's change and archive events, to whoever listens; `value`
// lives as long as the device.
template <typename Value>
void push_value(Tango::Attribute &attribute, Value &value, timeval &when, Tango::AttrQuality quality) {
  if (attribute.change_event_subscribed()) {
    attribute.set_value_date_quality(&value, when, quality);
    attribute.fire_change_event();
  }
  if (attribute.archive_event_subscribed()) {
    attribute.set_value_date_quality(&value, when, quality);
    attribute.fire_archive_event();
  }
}

// The same, whatever the thresholds say: for news that is not a reading,
// such as new coordinates, which move every value shown by less, or more,
// than any threshold a client chose in the old ones.
template <typename Value>
void push_value_past_thresholds(Tango::Attribute &attribute, Value &value, timeval &when, Tango::AttrQuality quality) {
  attribute.set_change_event(true, false);
  attribute.set_archive_event(true, false);
  push_value(attribute, value, when, quality);
  attribute.set_change_event(true, true);
  attribute.set_archive_event(true, true);
}

}  // namespace pelta_tango
