// The door of every client's call that acts, on every device of ours, the
// admin device too: a caller whose address Tango's access control gives read
// access only is refused whatever its client library says (SUPER_TANGO),
// and every call that acts, accepted or refused, goes to the device's audit
// log with the client as Tango identifies it.
#pragma once

#include "audit.h"
#include "refusals.h"
#include "service.h"

#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

// The client whose call this thread serves now: Tango tells a call's client
// on the thread that serves it, and the face hands it to the service with
// each operation. Nobody in particular on a thread that serves no call.
const client &served_client();
// Makes `who` the client this thread serves, for as long as it lives.
class serving_client {
 public:
  explicit serving_client(const client &who);
  ~serving_client();
  serving_client(const serving_client &) = delete;
  serving_client &operator=(const serving_client &) = delete;

 private:
  client before_;
};

// The client of the call that this thread serves for `device`, as Tango
// identifies it; a command that Tango's polling runs is its client's, who set
// the polling up. `pid` is the process a newer client names itself.
client calling_client(Tango::DeviceImpl &device, const std::string &command, int pid);

// Refuses, with DevFailed PELTA_ReadOnly and a WARN entry in `device`'s log,
// a caller that may not write to each of `devices`.
void refuse_unless_writer(Tango::DeviceImpl &device, const client &who, const std::vector<std::string> &devices,
                          const std::string &what, const std::string &origin);

// What an operation done within its call did, logged after its "accepted"
// (the outcome follows the acceptance, as for an operation of the line's).
void note_done_within_call(const std::string &outcome);
// The outcome noted by the call this thread serves, taken: empty without one.
std::string taken_done_within_call();

// Runs `call` for `who` as the operation that `describe` tells of: refused
// for a caller that may only read `devices`, and logged, accepted or refused.
template <typename Describe, typename Call>
auto judged_call(Tango::DeviceImpl &device, const client &who, const std::vector<std::string> &devices,
                 const std::string &origin, Describe describe, Call call) {
  refuse_unless_writer(device, who, devices, describe(), origin);
  const serving_client serving(who);
  const auto refused = [&](const std::string &why) {
    audit(device, audit_level::warn, describe() + " from " + client_text(who) + ": refused, " + why);
  };
  try {
    auto result = call();
    const std::string done = taken_done_within_call();
    if (who.successes_logged) {
      audit(device, audit_level::info, describe() + " from " + client_text(who) + ": accepted");
      if (!done.empty()) audit(device, audit_level::info, done);
    }
    return result;
  } catch (const Tango::DevFailed &failure) {
    taken_done_within_call();
    refused(refusal_text(failure.errors));
    throw;
  } catch (const Tango::MultiDevFailed &failure) {
    taken_done_within_call();
    refused(failure.errors.length() ? refusal_text(failure.errors[0].err_list) : "MultiDevFailed");
    throw;
  }
}

}  // namespace pelta_tango
