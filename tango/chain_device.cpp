/*
 * Presents the serial chain as a Tango device: reads answer from the chain's current view, and
 * publish() pushes events for what differs from the values last noted as pushed. init_device
 * prepares the event settings, the attribute pointers and those noted values, and only then
 * registers the device; delete_device takes it off the registry again. Reads of State, Status and
 * LastReply also report to the publisher whether anyone listens. File requests are checked, then
 * queued on the chain under the calling client's identity, and their outcome goes to the audit log
 * when they end.
 */
#include "chain_device.h"

#include <chrono>

#include "audit.h"
#include "client_calls.h"
#include "configuration_sources.h"
#include "database_settings.h"
#include "event_pushes.h"
#include "refusals.h"
#include "server_process.h"
#include "service.h"
#include "shown_in_tango.h"

#include <cstdio>
#include <optional>

#include <sys/time.h>

namespace pelta_tango {
namespace {

const char chain_description[] =
    "The chain of stages on one serial port: restart, renumber, position files, raw commands. RUNNING while an "
    "operation of the chain waits or runs, ALARM when it was only partly done, FAULT after a failure.";

}  // namespace

ChainDevice::ChainDevice(Tango::DeviceClass *device_class, const std::string &name)
    : device_base(device_class, name, chain_description) {
  // A settings refusal is thrown only as init_device's last step, so catching it here leaves a
  // fully set up, registered device instead of a failed construction.
  try {
    init_device();
  } catch (const Tango::DevFailed &failure) {
    // Made anew by RestartServer: the chain goes on as it was configured.
    std::fprintf(stderr, "pelta-tango: %s; the chain keeps its settings\n", failure.errors[0].desc.in());
  }
}

ChainDevice::~ChainDevice() {
  delete_device();
  leave_for_good(*this);
}

// At Init (and RestartServer) the chain's settings are read again: the
// command line still wins, then the properties, then the defaults.
void ChainDevice::read_configuration_again() {
  server_process &process = server_process::current();
  try {
    // Without a database the properties stay empty, which leaves the command line and the defaults
    // to decide.
    const chain_properties found = with_database()
                                       ? read_chain_properties(*Tango::Util::instance()->get_database(), get_name())
                                       : chain_properties{};
    const chain_configuration resolved =
        resolve_configuration(process.started_with(), found, Tango::Util::instance()->get_ds_inst_name());
    // Checked before reconfigure, so that a setting beyond the limits throws while the chain still
    // runs on its old ones.
    check_limits(resolved);
    process.chain().reconfigure(resolved);
  } catch (const std::exception &problem) {
    refuse(reasons::bad_setting, problem.what(), "PeltaChain::Init");
  }
}

// Settings refused leave the device whole, and the refusal goes to the caller.
void ChainDevice::init_device() {
  std::optional<Tango::DevFailed> refused;
  try {
    if (server_process::current().devices_were_made()) read_configuration_again();
  } catch (const Tango::DevFailed &failure) {
    // Kept instead of rethrown at once: the attribute pointers below are dereferenced without a
    // null check by the reads and by publish().
    refused = failure;
  }
  // True says the code pushes these events itself, false that Tango need not test the values
  // against change thresholds first.
  set_change_event("State", true, false);
  set_archive_event("State", true, false);
  set_change_event("LastReply", true, false);
  set_change_event("Status", true, false);
  state_attribute_ = &get_device_attr()->get_attr_by_name("State");
  status_attribute_ = &get_device_attr()->get_attr_by_name("Status");
  last_reply_attribute_ = &get_device_attr()->get_attr_by_name("LastReply");
  // A subscriber reads first, so only what changes from now on is pushed.
  const chain_view now = chain().chain();
  pushed_state_ = state_of(now);
  pushed_reply_ = now.last_reply;
  pushed_status_ = shown_status(now);
  // Registered last, since publish() relies on the pointers and noted values set above.
  server_process::current().registry().claim_chain(this);
  if (refused) throw *refused;
}

void ChainDevice::delete_device() {
  if (server_process *process = server_process::running()) process->registry().leave(this);
}

// Each look tells the publisher whether anyone listens: a subscriber reads
// first.
void ChainDevice::note_listeners() {
  const bool anyone = listened(*state_attribute_) || listened(*status_attribute_) || listened(*last_reply_attribute_);
  // Only the step from nobody to somebody resets the noted values. While someone keeps listening
  // they stay as they are, so a change not yet pushed is not swallowed by a read.
  if (anyone && !listening_) {
    const chain_view now = chain().chain();
    pushed_state_ = state_of(now);
    pushed_reply_ = now.last_reply;
    pushed_status_ = shown_status(now);
  }
  listening_ = anyone;
  // A polled device is published too: its polling buffer is kept fresh.
  server_process::current().publisher().listened(chain_place, anyone || is_polled());
}

Tango::DevState ChainDevice::dev_state() {
  note_listeners();
  set_state(as_tango(state_of(chain().chain())));
  return get_state();
}

// publish() and note_listeners() compare this same text, so Status events follow exactly what a
// client would read.
std::string ChainDevice::shown_status(const chain_view &view) {
  return status_shown(as_tango(state_of(view)), chain_message(view), view.note);
}

Tango::ConstDevString ChainDevice::dev_status() {
  note_listeners();
  // The returned pointer refers to this member's buffer; a local string would be gone before Tango
  // sends it.
  status_ = shown_status(chain().chain());
  return status_.c_str();
}

// The period in force, in seconds: --refresh, the property, or the default.
void ChainDevice::read_refresh_period(Tango::Attribute &attribute) {
  // The cast drops fractions: a period of 1500 ms reads as 1.
  refresh_period_ =
      static_cast<Tango::DevLong>(std::chrono::duration_cast<std::chrono::seconds>(chain().refresh_period()).count());
  // Tango keeps the pointer and reads the value after this method returns, hence a member and not
  // a local.
  attribute.set_value(&refresh_period_);
}

void ChainDevice::read_stage_count(Tango::Attribute &attribute) {
  stage_count_ = chain().chain().stage_count;
  attribute.set_value(&stage_count_);
}

void ChainDevice::read_last_reply(Tango::Attribute &attribute) {
  note_listeners();
  const chain_view view = chain().chain();
  last_reply_.assign(view.last_reply.begin(), view.last_reply.end());
  attribute.set_value(last_reply_.data(), static_cast<long>(last_reply_.size()));
}

void ChainDevice::read_last_operation(Tango::Attribute &attribute) {
  last_operation_ = chain().chain().last_operation;
  attribute.set_value(&last_operation_);
}

void ChainDevice::publish() {
  // Client calls that take the device's monitor wait here, so they cannot refill the shared
  // members during a push.
  Tango::AutoTangoMonitor sync(this, true);
  // One snapshot serves the whole pass, so state, status and reply belong to the same moment.
  const chain_view view = chain().chain();
  const shown_state now = state_of(view);
  const Tango::DevState state = as_tango(now);
  set_state(state);
  // Fresh in Tango's polling buffer before any of it is pushed.
  if (is_polled()) {
    timeval when;
    gettimeofday(&when, nullptr);
    stage_count_ = view.stage_count;
    last_operation_ = view.last_operation;
    fill_if_polled("StageCount", stage_count_, Tango::ATTR_VALID, when);
    fill_if_polled("LastOperation", last_operation_, Tango::ATTR_VALID, when);
    fill_state_and_status_if_polled(state, shown_status(view), when);
  }
  if (pushed_state_ != now) {
    push_state(*state_attribute_);
  }
  push_status(*this, *status_attribute_, shown_status(view), pushed_status_);
  // Never an empty spectrum: libtango's clients crash decoding one.
  if (pushed_reply_ != view.last_reply && !view.last_reply.empty() &&
      last_reply_attribute_->change_event_subscribed()) {
    last_reply_.assign(view.last_reply.begin(), view.last_reply.end());
    push_change_event("LastReply", last_reply_.data(), static_cast<long>(last_reply_.size()));
  }
  // Noted even when nothing was pushed, for instance for an empty reply, so that the next pass
  // compares with this view.
  pushed_state_ = now;
  pushed_reply_ = view.last_reply;
  // A subscriber that leaves makes no further read, so its absence is noticed here.
  note_listeners();
}

void ChainDevice::use_checked_file(const Tango::DevString name, file_use use, const char *operation) {
  // A null name becomes an empty one, as a std::string cannot be built from null.
  const checked_name checked = check_file_name(chain().files(), name ? name : "");
  if (!checked.refusal.empty()) refuse(reasons::bad_file_name, "Refused " + checked.refusal, origin(operation));
  // Success means queued, not done: the result shows later in the chain's view.
  refuse_unless_queued(chain().use_file(use, checked.name, served_client()), reasons::bad_file, origin(operation));
}

void ChainDevice::log_outcome(const ended_operation &ended) {
  // The client is taken from the record, because the operation may end long after the call that
  // queued it.
  const std::string what = operation_text(ended) + " from " + client_text(ended.who);
  const std::string status = status_shown(as_tango(ended.state), ended.status);
  audit(*this, ended.done ? audit_level::info : audit_level::warn,
        what + (ended.done ? ": done, " : ": not done, ") + status);
}

}  // namespace pelta_tango
