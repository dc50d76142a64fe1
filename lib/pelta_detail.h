// The library's building blocks, one idea each, for its own tests and fuzzers.
#pragma once

#include <termios.h>

namespace pelta {

// The line the stages speak: 9600 baud, 8N1, raw, no flow control, and a
// read that waits at most 10 seconds for its first byte.
termios stage_line_settings();

}  // namespace pelta
