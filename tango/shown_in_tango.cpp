#include "shown_in_tango.h"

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

std::string status_shown(Tango::DevState state, const std::string &message, const std::string &note) {
  const std::string said =
      message.empty() ? std::string("The device is in ") + Tango::DevStateName[state] + " state." : message;
  return note.empty() ? said : said + " " + note;
}

timeval as_timeval(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  return {static_cast<time_t>(since / 1000000), static_cast<suseconds_t>(since % 1000000)};
}

}  // namespace pelta_tango
