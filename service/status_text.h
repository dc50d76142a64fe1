// What Status says, in words every client can show: messages without their
// closing newline, file names in printable ASCII, and what to do.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelta_service {

// A message as Status shows it: without its closing newline.
std::string as_status(const std::string &message);

// A message formatted as printf would, as Status shows it.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char *message, ...);

// A client's file name as Status shows it: bytes outside printable ASCII as
// \xHH, so that every client can decode Status, whatever its encoding.
std::string printable_name(const std::string &name);
// A byte as every text of ours escapes one: \xHH, two lower-case hex digits.
void append_escaped(std::string &text, unsigned char byte);
// The same, in single quotes.
std::string quoted_name(const std::string &name);

// "stage 1, stage 2 and stage 4".
std::string listed(const std::vector<std::string> &parts);

// "10 s", or "300 ms" where it is no whole number of seconds.
std::string wait_text(std::chrono::milliseconds wait);

// What a stage device's Status says after a failure, and what to do.
std::string silent_status(int stage, std::chrono::milliseconds wait);
std::string error_reply_status(int stage);
// Why a relative move of the stage is refused while its position is unknown.
std::string unknown_position_refusal(int stage);

// A move that left the stage beyond the deadband of its target after its
// last try, in user units.
std::string missed_target_status(int stage, double stands, double target, int tries, double deadband);

// What a Stop or an Abort did: the operations it dropped, and what happens
// to the one on the line (`on_the_line`: "the move", "Home", ..., or none).
// The stages have no command that stops a move: one sent runs to its end.
std::string stop_note(const char *what, int dropped, const char *on_the_line, bool cut);

}  // namespace pelta_service
