// Any bytes as a position file, of any length and with or without its last
// newline: the reader stays within its input, converts every line as strtol
// does in base 10 on that line's own characters, within 32 bits, and stops at
// the first line longer than 4096 characters. Read strictly, it takes a line
// only when it is an optional sign and digits within 32 bits, and stops at
// the first that is not.
#include "position_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::int32_t as_strtol_reads(const std::string &line) {
  const long value = std::strtol(line.c_str(), nullptr, 10);  // stops at a zero byte, as a C string does
  return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(value);
}

bool is_whole_number(const std::string &line) {
  std::size_t at = line.size() > 0 && (line[0] == '+' || line[0] == '-') ? 1 : 0;
  if (at == line.size()) return false;
  long long magnitude = 0;
  for (; at < line.size(); ++at) {
    if (line[at] < '0' || line[at] > '9') return false;
    magnitude = std::min(magnitude * 10 + (line[at] - '0'), 1LL << 40);
  }
  return line[0] == '-' ? magnitude <= 1LL << 31 : magnitude < 1LL << 31;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const std::vector<std::string> lines = lines_of(text);

  for (const std::string &line : lines) {
    if (pelta::position_from_text(line.data(), line.size()) != as_strtol_reads(line)) std::abort();
  }
  if (size == 0) return 0;  // fmemopen wants at least one byte

  std::FILE *file = fmemopen(text.data(), text.size(), "r");
  if (!file) std::abort();
  std::vector<std::int32_t> positions;
  pelta::line reader;  // for its interruption rule alone
  const auto outcome = pelta::read_positions(reader, file, static_cast<int>(lines.size()) + 1, positions);
  std::fclose(file);
  std::size_t usable = 0;
  while (usable < lines.size() && lines[usable].size() <= pelta::longest_position_line) ++usable;
  const auto expected = usable < lines.size() ? pelta::positions_read::too_long : pelta::positions_read::too_few;
  if (outcome != expected || positions.size() != usable) std::abort();
  for (std::size_t index = 0; index < usable; ++index) {
    if (positions[index] != as_strtol_reads(lines[index])) std::abort();
  }

  file = fmemopen(text.data(), text.size(), "r");
  if (!file) std::abort();
  std::vector<std::int32_t> strict;
  const auto strictly = pelta::read_positions(reader, file, static_cast<int>(lines.size()) + 1, strict,
                                              pelta::position_reading::whole_number);
  std::fclose(file);
  std::size_t whole = 0;
  while (whole < usable && is_whole_number(lines[whole])) ++whole;
  const auto expected_strictly = whole < usable ? pelta::positions_read::not_a_number : expected;
  if (strictly != expected_strictly || strict.size() != whole) std::abort();
  for (std::size_t index = 0; index < whole; ++index) {
    if (strict[index] != as_strtol_reads(lines[index])) std::abort();
  }
  return 0;
}
