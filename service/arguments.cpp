/*
 * Reports bad input in the result itself: 0 for a stage number, a refusal text for the words of a
 * Command.
 */
#include "arguments.h"

namespace pelta_service {

int stage_number(const std::string &text) {
  // At most three characters keep the number below 1000, so it cannot overflow; leading zeros
  // pass, "007" gives 7.
  if (text.empty() || text.size() > 3) return 0;
  int number = 0;
  for (const char character : text) {
    if (character < '0' || character > '9') return 0;
    number = number * 10 + (character - '0');
  }
  return number >= 1 && number <= 255 ? number : 0;
}

command_words check_command(const std::vector<std::int64_t> &words) {
  command_words checked;
  if (words.size() != 3) {
    checked.refusal = "Command takes [stage, command number, data]";
    return checked;
  }
  if (words[0] < 0 || words[0] > 255) {
    checked.refusal = "A stage is 0 to 255, not " + std::to_string(words[0]);
  } else if (words[1] < 0 || words[1] > 255) {
    checked.refusal = "A command number is 0 to 255, not " + std::to_string(words[1]);
  } else if (words[2] < INT32_MIN || words[2] > UINT32_MAX) {
    checked.refusal = "The data is a 32-bit word, -2147483648 to 4294967295, not " + std::to_string(words[2]);
  } else {
    checked.stage = static_cast<int>(words[0]);
    checked.number = static_cast<int>(words[1]);
    // Signed and unsigned spellings of a word end as the same bits: 4294967295 and -1 both become
    // -1.
    checked.data = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[2]));
  }
  return checked;
}

}  // namespace pelta_service
