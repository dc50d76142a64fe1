/*
 * Carries a call's messages to a replaceable sink and its stop question to a replaceable check.
 * After each message the line asks again whether to stop, since the sink may run foreign code.
 */
#include "module_line.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace pelta_module {

void write_to_stdout(void *, const char *text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void module_line::set_message_sink(message_sink sink, void *context) {
  sink_ = sink ? sink : write_to_stdout;
  sink_context_ = sink ? context : nullptr;
}

void module_line::set_interruption_check(interruption_check check, void *context) {
  check_ = check;
  check_context_ = context;
}

// With no check set this is false, so a signal alone stops nothing.
bool module_line::interrupted() { return check_ && check_(check_context_); }

void module_line::say(const char *format, ...) {
  if (stopped()) return;
  char text[256];
  std::va_list args;
  va_start(args, format);
  std::va_list args_again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(args_again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The terminating NUL needs room too: 255 characters fit, 256 take the heap path. A negative
  // length, a formatting failure, sends nothing.
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    sink_(sink_context_, text, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    std::vector<char> long_text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(long_text.data(), long_text.size(), format, args_again);
    sink_(sink_context_, long_text.data(), static_cast<std::size_t>(length));
  }
  va_end(args_again);
  stop_requested();  // a sink may have run what stops the call
}

module_line &the_module_line() {
  static module_line *const the_line = new module_line();  // never destroyed: a call may come while the process ends
  return *the_line;
}

}  // namespace pelta_module
