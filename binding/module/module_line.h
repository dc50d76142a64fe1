// The one line that the module's twelve functions share, for the binding
// that hooks its interpreter into it and for tests of those functions: a
// line that also says what went wrong, as scripts have always read it, and
// that a script's signal handler may stop.
#pragma once

#include "line.h"

#include <cstddef>

namespace pelta_module {

// Where the line's messages go. The default writes them to standard output and flushes.
using message_sink = void (*)(void *context, const char *text, std::size_t length);
void write_to_stdout(void *context, const char *text, std::size_t length);

// Asked whenever a signal cuts a wait short, before each frame after a call's
// first, and after each message: true stops the call at once (no further
// frame or message), false lets every wait go on to its own deadline. It must
// cost no more than a function call.
using interruption_check = bool (*)(void *context);

class module_line final : public pelta::line {
 public:
  // nullptr restores the default sink, or takes the check away.
  void set_message_sink(message_sink sink, void *context);
  void set_interruption_check(interruption_check check, void *context);

  // Formats a message as printf would and hands it to the sink in one piece;
  // a stopped call says nothing more.
  [[gnu::format(printf, 2, 3)]] void say(const char *format, ...);

 protected:
  bool interrupted() override;

 private:
  message_sink sink_ = write_to_stdout;
  void *sink_context_ = nullptr;
  interruption_check check_ = nullptr;
  void *check_context_ = nullptr;
};

// It lives as long as the process; its port is whatever fd holds at the
// start of each call.
module_line &the_module_line();

}  // namespace pelta_module
