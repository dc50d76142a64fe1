/*
 * Builds the sentences Status shows. Text from elsewhere is made displayable first: messages lose
 * their trailing newlines and names become printable ASCII. The other functions put stage numbers,
 * waits and counts into fixed wording. Each function works on its arguments alone and keeps no
 * state between calls.
 */
#include "status_text.h"

#include "coordinates.h"

#include <cstdarg>
#include <cstdio>

namespace pelta_service {

std::string as_status(const std::string &message) {
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The buffer holds 511 characters and the terminator; vsnprintf cuts a longer message there.
std::string formatted(const char *message, ...) {
  char text[512];
  std::va_list values;
  va_start(values, message);
  std::vsnprintf(text, sizeof text, message, values);
  va_end(values);
  return as_status(text);
}

void append_escaped(std::string &text, unsigned char byte) {
  // `byte` must be unsigned here: a negative value would index outside `digits`. Byte 0x0a gives
  // \x0a.
  static constexpr char digits[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
  // The array has no terminating zero, so its length is passed.
  text.append(escaped, sizeof escaped);
}

std::string printable_name(const std::string &name) {
  std::string shown;
  for (const char character : name) {
    const auto byte = static_cast<unsigned char>(character);
    // A backslash is escaped too, as \x5c, so one in the result always starts an escape.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += character;
    } else {
      append_escaped(shown, byte);
    }
  }
  return shown;
}

std::string quoted_name(const std::string &name) { return "'" + printable_name(name) + "'"; }

std::string listed(const std::vector<std::string> &parts) {
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    // Index 0 is tested first, so a single part stands alone; two parts give "a and b", and no
    // parts an empty text.
    text += (index == 0 ? "" : index + 1 == parts.size() ? " and " : ", ") + parts[index];
  }
  return text;
}

std::string wait_text(std::chrono::milliseconds wait) {
  const auto count = wait.count();
  // 1500 stays "1500 ms" rather than being rounded; 0 gives "0 s".
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

std::string silent_status(int stage, std::chrono::milliseconds wait) {
  return "Stage " + std::to_string(stage) + " did not answer within " + wait_text(wait) +
         ": check its cable and power, then Refresh.";
}

std::string error_reply_status(int stage) {
  return "Stage " + std::to_string(stage) +
         " answered with an Error reply instead of its position: check the stage, then Refresh.";
}

std::string unknown_position_refusal(int stage) {
  return "Stage " + std::to_string(stage) +
         "'s position is not known, and a relative move needs it: Refresh the stage first.";
}

// `tries` counts the first attempt, so 3 tries read as "Retries 2".
std::string missed_target_status(int stage, double stands, double target, int tries, double deadband) {
  return "Stage " + std::to_string(stage) + " stands at " + user_text(stands) + ", not at its target " +
         user_text(target) + " (Deadband " + user_text(deadband) + "), after " + std::to_string(tries) +
         (tries == 1 ? " try" : " tries") + " (Retries " + std::to_string(tries - 1) +
         "): check the stage, then move it again.";
}

// `on_the_line` may be null, and `cut` then plays no part. "Stop", 2, "the move" and false give
// "Stop dropped 2 waiting operations; the move on the line goes on to its end", then the reason.
std::string stop_note(const char *what, int dropped, const char *on_the_line, bool cut) {
  std::string text =
      std::string(what) + (dropped == 0 ? ": nothing waited"
                                        : " dropped " + std::to_string(dropped) +
                                              (dropped == 1 ? " waiting operation" : " waiting operations"));
  if (!on_the_line) return text + ".";
  const std::string why = " (the stages have no command that stops a move).";
  if (!cut) return text + "; " + on_the_line + " on the line goes on to its end" + why;
  return text + "; the wait for " + on_the_line +
         " on the line was cut, but a frame already sent stays sent: " + "the stage still finishes what it got" + why;
}

}  // namespace pelta_service
