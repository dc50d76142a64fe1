// What clients and the database give the server, checked before anything is
// queued: stage numbers and the words of a raw Command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelta_service {

// A stage number written in full as a whole number from 1 to 255 ("2", not
// "2x", "0", "256" or ""); 0 when it is none.
int stage_number(const std::string &text);

// A Command's [stage, command number, data]: stage and number 0 to 255, data
// a 32-bit word given signed or unsigned. Gives the refusal, or an empty text.
struct command_words {
  int stage = 0;
  int number = 0;
  std::int32_t data = 0;
  std::string refusal;
};
command_words check_command(const std::vector<std::int64_t> &words);

}  // namespace pelta_service
