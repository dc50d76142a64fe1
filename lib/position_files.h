// Position files: one decimal number per line, line n for stage n; their
// lines in, read two ways, and out.
#pragma once

#include "line.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace pelta {

// How a line becomes a position.
enum class position_reading {
  // As strtol does in base 10: white space, one sign, digits; the first other
  // character ends the number and the rest is ignored; no digit gives 0, and
  // a number beyond 32 bits its nearest limit. Scripts have always read
  // files so.
  as_strtol,
  // A whole decimal number within 32 bits and nothing else: an optional
  // sign, digits, the line's end. Anything else is no position.
  whole_number,
};

// Reads one line's characters as either way does, one at a time, so that a
// line of any length needs no buffer.
class position_parser {
 public:
  void take(char character);
  std::int32_t value() const;
  // Whether the characters taken are a whole number within 32 bits.
  bool whole_number() const;

 private:
  enum class part { blanks, sign, digits, rest };
  part part_ = part::blanks;
  bool negative_ = false;
  bool only_number_ = true;      // no blank before it, nothing after it
  std::uint64_t magnitude_ = 0;  // held at a bound just past the 32-bit range
};

// The characters of one line, without its newline, as strtol reads them.
std::int32_t position_from_text(const char *text, std::size_t length);

// A position line is a number: a longer one is no position file at all (and
// a stream such as /dev/zero would otherwise be read for ever).
constexpr std::size_t longest_position_line = 4096;

enum class line_read { line, end, too_long, not_a_number, failure };

// Reads and converts the next line. Only a newline ends a line, but a last
// line without one still counts; at the end of the stream nothing is read.
// Reading stops at the first character beyond the longest line. A FIFO's
// wait ends when a signal comes and `on`'s call is to stop.
line_read read_position_line(line &on, std::FILE *file, std::int32_t &value,
                             position_reading reading = position_reading::as_strtol);

enum class positions_read { complete, too_few, too_long, not_a_number, failure };

// Reads the first `count` lines, or what there is of them: on anything but
// complete, `positions` holds the lines read before the one that failed.
positions_read read_positions(line &on, std::FILE *file, int count, std::vector<std::int32_t> &positions,
                              position_reading reading = position_reading::as_strtol);

// The same on a descriptor, which stays the caller's.
positions_read read_positions_from(line &on, int descriptor, int count, std::vector<std::int32_t> &positions,
                                   position_reading reading = position_reading::as_strtol);

// Writes one line per position ("%li\n", one write each); gives 0 or the
// errno of the write that failed. A short write goes on with the rest.
int write_positions_to(line &on, int descriptor, const std::int32_t *positions, int count);

}  // namespace pelta
