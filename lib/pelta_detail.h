// The library's building blocks, one idea each, for its own tests and fuzzers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <termios.h>
#include <vector>

namespace pelta {

// The line the stages speak: 9600 baud, 8N1, raw, no flow control, and a
// read that waits at most 10 seconds for its first byte.
termios stage_line_settings();

// How long the library waits: for a reply's first byte, and after a broadcast
// to the whole chain. The module keeps 10 s and 2 s; tests of code built on
// the library shorten them, so that they need not wait out the real times.
struct line_timings {
  std::chrono::milliseconds reply{10000};
  std::chrono::milliseconds chain_pause{2000};
};
const line_timings &timings();
void set_timings_for_tests(const line_timings &chosen);

// The library's messages that a caller such as a device server shows too.
namespace messages {
constexpr const char not_configured[] = "Please configure serial port first with configure()\n";
constexpr const char no_reply[] = "Requested actuator did not reply\n";
constexpr const char move_out_of_range[] = "Requested move of stage %i is out of range.\n";
constexpr const char setting_out_of_range[] = "Requested position setting of stage %i is out of range.\n";
constexpr const char file_invalid[] = "File name invalid\n";
constexpr const char too_few_positions[] = "Position file %s holds %i positions, fewer than the %i stages asked for\n";
constexpr const char line_too_long[] = "Position file %s line %i is longer than 4096 characters\n";
constexpr const char saved[] = "Kestrin positions have been saved to %s.\n";
constexpr const char recalled[] = "Kestrin stages have been moved to the positions specified by %s.\n";
constexpr const char indexed[] =
    "Kestrin stages have been renumbered and programmed \nto the positions specified by %s.\n";
}  // namespace messages

// ------------------------------------------------------------ stage frame

// Six bytes both ways: device number, command number, and a signed 32-bit
// data field, least significant byte first.
using frame = std::array<std::uint8_t, 6>;

namespace commands {
constexpr std::uint8_t reset = 0;
constexpr std::uint8_t home = 1;
constexpr std::uint8_t renumber = 2;
constexpr std::uint8_t move_absolute = 20;
constexpr std::uint8_t move_relative = 21;
constexpr std::uint8_t set_position = 45;
constexpr std::uint8_t return_position = 60;
constexpr std::uint8_t error = 255;  // in a reply only
}  // namespace commands

// The low 8 bits of the device and command numbers and the low 32 bits of
// the data, whatever the host's byte order.
frame make_frame(int device, int command_number, long data);

// The data field of a reply, widened with its sign.
std::int32_t data_field(const frame &reply);

enum class reply_kind { none, error, answer };

// No reply when bytes 0 and 1 are both 0, whatever follows; otherwise an
// Error reply when byte 1 is 255; otherwise an answer.
reply_kind classify(const frame &reply);

// --------------------------------------------------------- position files

// Converts a line as strtol does in base 10, one character at a time, so that
// a line of any length needs no buffer: white space (as in the C locale),
// one sign, decimal digits; the first other character ends the number and the
// rest of the line is ignored. No digit gives 0, and a number beyond 32 bits
// its nearest limit.
class position_parser {
 public:
  void take(char character);
  std::int32_t value() const;

 private:
  enum class part { blanks, sign, digits, rest };
  part part_ = part::blanks;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;  // held at a bound just past the 32-bit range
};

// The characters of one line, without its newline.
std::int32_t position_from_text(const char *text, std::size_t length);

// A position line is a number: a longer one is no position file at all (and
// a stream such as /dev/zero would otherwise be read for ever).
constexpr std::size_t longest_position_line = 4096;

enum class line_read { line, end, too_long, failure };

// Reads and converts the next line. Only a newline ends a line, but a last
// line without one still counts; at the end of the stream nothing is read.
// Reading stops at the first character beyond the longest line.
line_read read_position_line(std::FILE *file, std::int32_t &value);

enum class positions_read { complete, too_few, too_long, failure };

// Reads the first `count` lines, or what there is of them.
positions_read read_positions(std::FILE *file, int count, std::vector<std::int32_t> &positions);

}  // namespace pelta
