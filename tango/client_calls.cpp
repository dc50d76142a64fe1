/*
 * Keeps two things per thread: the client whose call the thread serves, and the outcome that call
 * noted. In judged_call, refuse_unless_writer turns away a caller that may only read before
 * serving_client sets the client for the length of the operation. The noted outcome is taken once
 * the operation ends, whether it succeeded or failed.
 */
#include "client_calls.h"

#include "server_process.h"
#include "service.h"

namespace pelta_tango {
namespace {

thread_local client served;
thread_local std::string done_within_call;

}  // namespace

const client &served_client() { return served; }

// The client served before is saved before `who` replaces it, so nested calls on one thread each
// get their own client back, provided that the objects end in reverse order.
serving_client::serving_client(const client &who) : before_(served) { served = who; }

serving_client::~serving_client() { served = before_; }

void note_done_within_call(const std::string &outcome) { done_within_call = outcome; }

// The swap leaves the note empty, so one call's outcome can't be logged under the next call on the
// same thread.
std::string taken_done_within_call() {
  std::string taken;
  taken.swap(done_within_call);
  return taken;
}

client calling_client(Tango::DeviceImpl &device, const std::string &command, int pid) {
  client who;
  if (const Tango::client_addr *ident = device.get_client_ident()) {
    who = client_at(ident->client_ip);
    who.pid = pid ? pid : static_cast<int>(ident->client_pid);
  } else if (server_process *process = server_process::running()) {
    // No client: a thread of Tango's own, such as its polling.
    if (const std::optional<client> setter = process->polling().setter(device.get_name(), command)) {
      who = *setter;
      who.polled = true;
    }
  }
  who.successes_logged_off_the_worker = logs_at(device, audit_level::info) || !plain_outcomes_at_once();
  who.successes_logged = plain_audit_kept() || logs_at(device, audit_level::info);
  return who;
}

void refuse_unless_writer(Tango::DeviceImpl &device, const client &who, const std::vector<std::string> &devices,
                          const std::string &what, const std::string &origin) {
  server_process *process = server_process::running();
  if (!process) return;
  std::vector<std::string> refused = process->access().read_only(who, devices);
  if (refused.empty()) return;
  // Inside this loop `device` is a name and hides the parameter; the audit below uses the Tango
  // device again.
  for (std::string &device : refused) device = printable_name(device);
  const std::string named = listed(refused);
  const std::string whose = who.from == client::origin::unknown ? "a caller of no known address"
                            : who.from == client::origin::local ? "this host"
                                                                : "the host " + address_text(who);
  const std::string why = whose + " has read access only to " + named;
  audit(device, audit_level::warn, what + " from " + client_text(who) + ": refused, " + why);
  refuse(reasons::read_only, why + " (Tango's access control, held by the server too)", origin);
}

}  // namespace pelta_tango
