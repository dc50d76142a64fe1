// What the service shows, in Tango's words: states, qualities, Status and
// time stamps.
#pragma once

#include "service.h"

#include <chrono>
#include <string>

#include <tango.h>

namespace pelta_tango {

Tango::DevState as_tango(shown_state state);
Tango::AttrQuality as_tango(shown_quality quality);

// Status: what went wrong, or Tango's own words for the state; then what a
// Stop or an Abort did, if it did.
std::string status_shown(Tango::DevState state, const std::string &message, const std::string &note = "");

timeval as_timeval(std::chrono::system_clock::time_point when);

}  // namespace pelta_tango
