/*
 * Translates the core's states, qualities and times into Tango's types, turns refusals into
 * DevFailed, and fires State and Status events. Every refusal here ends in refuse(), which throws,
 * so a caller that gets control back from refuse_unless_queued() knows its operation was queued.
 * Nothing is remembered between calls except the last Status text, which the caller holds and
 * passes to push_status().
 */
#include "tango_adapters.h"

namespace pelta_tango {

Tango::DevState as_tango(shown_state state) {
  switch (state) {
    case shown_state::on:
      return Tango::ON;
    case shown_state::moving:
      return Tango::MOVING;
    case shown_state::running:
      return Tango::RUNNING;
    case shown_state::alarm:
      return Tango::ALARM;
    case shown_state::unknown:
      return Tango::UNKNOWN;
    case shown_state::fault:
      break;
  }
  // Fault shares this return with any value outside the enumeration, so an unexpected state shows
  // as FAULT.
  return Tango::FAULT;
}

Tango::AttrQuality as_tango(shown_quality quality) {
  switch (quality) {
    case shown_quality::valid:
      return Tango::ATTR_VALID;
    case shown_quality::changing:
      return Tango::ATTR_CHANGING;
    case shown_quality::invalid:
      break;
  }
  return Tango::ATTR_INVALID;
}

std::string status_text(Tango::DevState state, const std::string &message, const std::string &note) {
  // A message replaces Tango's sentence, while a note is added to either: ON with no message and
  // the note "Stopped." gives "The device is in ON state. Stopped."
  const std::string said = message.empty() ? std::string("The device is in ") + Tango::DevStateName[state] + " state."
                                           : message;
  return note.empty() ? said : said + " " + note;
}

timeval as_timeval(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // 1500000 microseconds become 1 second and 500000 microseconds.
  return {static_cast<time_t>(since / 1000000), static_cast<suseconds_t>(since % 1000000)};
}

// A file used in place of the database counts as having none.
bool with_database() { return Tango::Util::_UseDb && !Tango::Util::_FileDb; }

void refuse(const char *reason, const std::string &description, const std::string &origin) {
  Tango::Except::throw_exception(reason, description, origin);
}

void refuse_unless_queued(posted how, const std::string &origin) {
  switch (how) {
    case posted::queued:
      return;
    case posted::queue_full:
      // The throw keeps this case from running on into stopping.
      refuse(reasons::queue_full,
             "The queue is full: " + std::to_string(line_worker::most_waiting) +
                 " operations wait for the line. Try again later, or Stop.",
             origin);
    case posted::stopping:
      break;
  }
  refuse(reasons::shutting_down, "The server is shutting down: nothing more is queued", origin);
}

void refuse_unless_queued(const request &asked, const char *reason, const std::string &origin) {
  if (!asked.refusal.empty()) {
    // An unknown position has its own reason, which overrides the one the caller passed.
    refuse(asked.cause == refused_for::unknown_position ? reasons::position_unknown : reason, asked.refusal, origin);
  }
  refuse_unless_queued(asked.how, origin);
}

bool listened(Tango::Attribute &attribute) {
  return attribute.change_event_subscribed() || attribute.archive_event_subscribed();
}

// Tango takes State's value from the device itself (get_state()).
void push_state(Tango::Attribute &state) {
  if (state.change_event_subscribed()) state.fire_change_event();
  if (state.archive_event_subscribed()) state.fire_archive_event();
}

void push_status(Tango::DeviceImpl &device, Tango::Attribute &status, const std::string &text, std::string &pushed) {
  if (text == pushed) return;
  // Remembered even when nobody subscribes, so an unchanged text costs one comparison.
  pushed = text;
  device.set_status(text);
  if (status.change_event_subscribed()) status.fire_change_event();
}

}  // namespace pelta_tango
