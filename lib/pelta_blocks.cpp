// The library's building blocks that do no I/O of their own: the line's
// settings, the stage frame, what a reply is, and the reading of position
// lines from a stream that the caller opened.
#include "pelta_call.h"
#include "pelta_detail.h"
#include "pelta_exchange.h"

#include <algorithm>
#include <climits>
#include <cstring>

using pelta::frame;

namespace pelta {

termios stage_line_settings() {
  termios settings;
  // Starts every flag at zero, output flags included, so no output processing alters the bytes of
  // a frame.
  std::memset(&settings, 0, sizeof settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  settings.c_cflag &= ~PARENB;
  settings.c_cflag &= ~CSTOPB;
  settings.c_cflag &= ~CSIZE;
  settings.c_cflag |= CS8;
  settings.c_lflag = 0;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // VTIME counts tenths of a second, so 100 is 10 s. With VMIN 0 a read returns as soon as a byte
  // is there, or with none at the timeout, so one read may bring only part of a frame.
  settings.c_cc[VTIME] = 100;
  settings.c_cc[VMIN] = 0;
  return settings;
}

frame make_frame(int device, int command_number, long data) {
  // Unsigned conversion wraps a negative value modulo 2^32: -2 goes out as FE FF FF FF.
  const auto field = static_cast<std::uint32_t>(data);
  return {static_cast<std::uint8_t>(device),       static_cast<std::uint8_t>(command_number),
          static_cast<std::uint8_t>(field),        static_cast<std::uint8_t>(field >> 8),
          static_cast<std::uint8_t>(field >> 16),  static_cast<std::uint8_t>(field >> 24)};
}

std::int32_t data_field(const frame &reply) {
  // Each byte is widened to unsigned first, since shifting a promoted int by 24 could run into its
  // sign bit.
  return static_cast<std::int32_t>(std::uint32_t{reply[2]} | std::uint32_t{reply[3]} << 8 |
                                   std::uint32_t{reply[4]} << 16 | std::uint32_t{reply[5]} << 24);
}

reply_kind classify(const frame &reply) {
  if (reply[0] == 0 && reply[1] == 0) return reply_kind::none;
  if (reply[1] == commands::error) return reply_kind::error;
  return reply_kind::answer;
}

namespace {

constexpr std::uint64_t beyond_32_bits = std::uint64_t{1} << 32;

bool is_blank(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

bool is_digit(char character) { return character >= '0' && character <= '9'; }

}  // namespace

// part_ only moves forward, so once it is rest nothing changes the number: "12 7" gives 12.
void position_parser::take(char character) {
  switch (part_) {
    case part::blanks:
      if (is_blank(character)) return;
      if (character == '+' || character == '-') {
        negative_ = character == '-';
        part_ = part::sign;
        return;
      }
      // A number without a sign starts here, and its first character is judged as a digit below.
      [[fallthrough]];
    case part::sign:
    case part::digits:
      if (!is_digit(character)) {
        part_ = part::rest;
        return;
      }
      part_ = part::digits;
      // The bound stops overflow on long digit runs: even 2^32 * 10 + 9 fits in 64 bits.
      magnitude_ = std::min(magnitude_ * 10 + static_cast<std::uint64_t>(character - '0'), beyond_32_bits);
      return;
    case part::rest:
      return;
  }
}

std::int32_t position_parser::value() const {
  // A magnitude of 2^31 does not fit the signed type, so it is answered before the cast and
  // negation.
  if (negative_) return magnitude_ >= std::uint64_t{1} << 31 ? INT32_MIN : -static_cast<std::int32_t>(magnitude_);
  return magnitude_ > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude_);
}

std::int32_t position_from_text(const char *text, std::size_t length) {
  position_parser parser;
  for (std::size_t index = 0; index < length; ++index) parser.take(text[index]);
  return parser.value();
}

line_read read_position_line(std::FILE *file, std::int32_t &value) {
  position_parser parser;
  // Tells an empty line, which counts as position 0, from the end of the stream.
  bool any = false;
  std::size_t length = 0;
  for (;;) {
    const int character = std::getc(file);
    if (character == EOF) {
      // A FIFO waits for its writer; a signal asks the check, as every wait does.
      if (!std::ferror(file) || !again_after_signal()) break;
      // Without this the error flag would stay set and turn the finished line into a failure
      // below. The parser and length are kept, so the line resumes where it stopped.
      std::clearerr(file);
      continue;
    }
    any = true;
    if (character == '\n') break;
    // The newline is not counted: 4096 characters pass, the 4097th ends the reading.
    if (++length > longest_position_line) return line_read::too_long;
    parser.take(static_cast<char>(character));
  }
  if (std::ferror(file)) return line_read::failure;
  if (!any) return line_read::end;
  value = parser.value();
  return line_read::line;
}

positions_read read_positions(std::FILE *file, int count, std::vector<std::int32_t> &positions) {
  // Entries already in the vector count towards the total. The signed comparison makes a count of
  // zero or less complete without reading.
  while (static_cast<long>(positions.size()) < count) {
    std::int32_t value = 0;
    switch (read_position_line(file, value)) {
      case line_read::line:
        positions.push_back(value);
        break;
      case line_read::end:
        return positions_read::too_few;
      case line_read::too_long:
        return positions_read::too_long;
      case line_read::failure:
        return positions_read::failure;
    }
  }
  return positions_read::complete;
}

}  // namespace pelta

bool pelta::matches(const frame &request, const frame &reply, reply_match rule) {
  switch (rule) {
    case reply_match::same_command:
      // An Error reply from the same device matches too: a request {3, 20, ...} accepts replies
      // starting 3, 20 or 3, 255.
      return reply[0] == request[0] && (reply[1] == request[1] || reply[1] == commands::error);
    case reply_match::any_command:
      return reply[0] == request[0] && reply[1] != 0;
    case reply_match::any_device:
      return reply[0] != 0 && reply[1] != 0;
  }
  return false;
}

