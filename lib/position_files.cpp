/*
 * Turns lines of text into 32-bit positions and back. Reading wraps a duplicate of the descriptor
 * in a buffered stream and feeds a parser one character at a time; the first line that cannot be
 * used ends the whole read with its reason. Writing formats each position and sends it straight to
 * the descriptor. Both directions ask the same line object whether to go on when a system call
 * fails.
 */
#include "position_files.h"

#include "descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace pelta {
namespace {

// Magnitudes stop growing here, so further digits cannot overflow 64 bits, yet the bound lies
// above both limits, 2147483647 and 2147483648: 99999999999 is held as 4294967296.
constexpr std::uint64_t beyond_32_bits = std::uint64_t{1} << 32;

bool is_blank(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' || character == '\f' ||
         character == '\r';
}

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The whole text reaches the file, or the error that stopped it is given.
int write_whole(line &on, int file, const char *text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(file, text, length);
    if (written < 0 && on.again_after_signal()) continue;
    if (written < 0) return errno;
    // A write of zero bytes sets no errno, and repeating it could loop for ever.
    if (written == 0) return EIO;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

void position_parser::take(char character) {
  switch (part_) {
    case part::blanks:
      if (is_blank(character)) {
        // Skipped for strtol reading, but a leading blank already rules out a whole number.
        only_number_ = false;
        return;
      }
      if (character == '+' || character == '-') {
        negative_ = character == '-';
        part_ = part::sign;
        return;
      }
      [[fallthrough]];
    // After a sign, neither a blank nor a second sign is accepted: "- 5" and "--5" both give 0.
    case part::sign:
    case part::digits:
      if (!is_digit(character)) {
        part_ = part::rest;
        only_number_ = false;
        return;
      }
      part_ = part::digits;
      magnitude_ = std::min(magnitude_ * 10 + static_cast<std::uint64_t>(character - '0'), beyond_32_bits);
      return;
    case part::rest:
      return;
  }
}

std::int32_t position_parser::value() const {
  // The limit is tested before negating, because 2147483648 does not fit the cast's type.
  if (negative_) return magnitude_ >= std::uint64_t{1} << 31 ? INT32_MIN : -static_cast<std::int32_t>(magnitude_);
  return magnitude_ > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude_);
}

bool position_parser::whole_number() const {
  const std::uint64_t largest = negative_ ? std::uint64_t{1} << 31 : std::uint64_t{INT32_MAX};
  // Ending in digits rejects an empty line and a lone sign, which only_number_ alone would let
  // through.
  return only_number_ && part_ == part::digits && magnitude_ <= largest;
}

std::int32_t position_from_text(const char *text, std::size_t length) {
  position_parser parser;
  for (std::size_t index = 0; index < length; ++index) parser.take(text[index]);
  return parser.value();
}

line_read read_position_line(line &on, std::FILE *file, std::int32_t &value, position_reading reading) {
  position_parser parser;
  bool any = false;
  std::size_t length = 0;
  for (;;) {
    const int character = std::getc(file);
    if (character == EOF) {
      // A FIFO waits for its writer; a signal asks the check, as every wait does.
      if (!std::ferror(file) || !on.again_after_signal()) break;
      // The stream's error flag stays set until cleared, and would turn a line finished after the
      // retry into a failure below.
      std::clearerr(file);
      continue;
    }
    any = true;
    if (character == '\n') break;
    if (++length > longest_position_line) return line_read::too_long;
    parser.take(static_cast<char>(character));
  }
  // An error discards a partly read line. The caller's value is written only when a line is
  // returned.
  if (std::ferror(file)) return line_read::failure;
  if (!any) return line_read::end;
  if (reading == position_reading::whole_number && !parser.whole_number()) return line_read::not_a_number;
  value = parser.value();
  return line_read::line;
}

positions_read read_positions(line &on, std::FILE *file, int count, std::vector<std::int32_t> &positions,
                              position_reading reading) {
  // Entries already in the vector count too: with 2 held and a count of 5, three lines are read.
  // The signed comparison makes a negative count complete at once.
  while (static_cast<long>(positions.size()) < count) {
    std::int32_t value = 0;
    switch (read_position_line(on, file, value, reading)) {
      case line_read::line:
        positions.push_back(value);
        break;
      case line_read::end:
        return positions_read::too_few;
      case line_read::too_long:
        return positions_read::too_long;
      case line_read::not_a_number:
        return positions_read::not_a_number;
      case line_read::failure:
        return positions_read::failure;
    }
  }
  return positions_read::complete;
}

positions_read read_positions_from(line &on, int descriptor, int count, std::vector<std::int32_t> &positions,
                                   position_reading reading) {
  // The duplicate lets the stream be closed without closing the caller's descriptor. They share
  // one file offset, so buffering can move the caller's past the last line used.
  const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (own < 0) return positions_read::failure;
  std::FILE *stream = fdopen(own, "r");
  if (!stream) {
    ::close(own);
    return positions_read::failure;
  }
  const owned_stream file(stream);
  return read_positions(on, file.get(), count, positions, reading);
}

int write_positions_to(line &on, int descriptor, const std::int32_t *positions, int count) {
  for (int stage = 1; stage <= count; ++stage) {
    // The longest text, -2147483648 with newline and terminator, takes 13 bytes.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%li\n", long{positions[stage - 1]});
    if (const int error = write_whole(on, descriptor, text, static_cast<std::size_t>(length))) return error;
  }
  return 0;
}

}  // namespace pelta
