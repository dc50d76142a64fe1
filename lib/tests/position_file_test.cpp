/*
 * Pins down how text becomes 32-bit positions at three levels: a single piece of text, one line
 * taken from a stream, and a list of lines taken from a stream. The first two levels are lenient,
 * turning text without a leading number into 0 and clamping values out of range, while the list is
 * tested both that way and in the strict whole_number reading. Apart from one test that opens a
 * folder, the streams are built in memory from each case's own bytes, and the stream reads share
 * one line object.
 */
#include "case_names.h"
#include "position_files.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using pelta::line_read;
using pelta::positions_read;

// A line only for its interruption rule, which a FIFO's wait follows.
pelta::line reader;

struct line_case {
  const char *what;
  // A std::string, not a C string, so that a case can carry zero bytes and its exact length.
  std::string text;
  std::int32_t value;
};

class PositionFromText : public testing::TestWithParam<line_case> {};

TEST_P(PositionFromText, ConvertsAsStrtolInBaseTenWithinThirtyTwoBits) {
  EXPECT_EQ(pelta::position_from_text(GetParam().text.data(), GetParam().text.size()), GetParam().value);
}

// Out-of-range values clamp instead of wrapping: 3000000000 gives INT32_MAX. The zero-byte cases
// pass an explicit length, since a string built from the bare literal would end at the zero. Their
// literals are split because "\05" would be one octal escape, and "\xa05" one hexadecimal escape
// too large for a char.
INSTANTIATE_TEST_SUITE_P(
    Lines, PositionFromText,
    testing::Values(line_case{"blanks_sign_and_unit", "  +42mm", 42}, line_case{"carriage_return", "1234\r", 1234},
                    line_case{"leading_zeros", "0099", 99}, line_case{"empty", "", 0}, line_case{"letters", "abc", 0},
                    line_case{"hexadecimal", "0x1F", 0}, line_case{"beyond_the_largest", "3000000000", INT32_MAX},
                    line_case{"beyond_the_smallest", "-3000000000", INT32_MIN},
                    line_case{"largest", "2147483647", INT32_MAX}, line_case{"smallest", "-2147483648", INT32_MIN},
                    line_case{"one_beyond_the_largest", "2147483648", INT32_MAX},
                    line_case{"far_beyond", "99999999999999999999999", INT32_MAX}, line_case{"minus_zero", "-0", 0},
                    line_case{"two_signs", "+-5", 0}, line_case{"blank_after_sign", "- 5", 0},
                    line_case{"sign_alone", "-", 0}, line_case{"all_c_blanks", " \t\v\f\r-17 and more", -17},
                    line_case{"two_numbers", "12 34", 12},
                    line_case{"zero_byte_after_digit",
                              std::string("7\0"
                                          "99",
                                          4),
                              7},
                    line_case{"zero_byte_first",
                              std::string("\0"
                                          "5",
                                          2),
                              0},
                    line_case{"non_ascii_blank",
                              "\xa0"
                              "5",
                              0},
                    line_case{"long_blank_run", "7" + std::string(100000, ' ') + "8", 7}),
    named_by_what());

// A stream over the given bytes, as a file would give them.
std::unique_ptr<std::FILE, int (*)(std::FILE *)> stream_of(std::string &bytes) {
  // The stream reads straight from the string's own buffer, so the string must outlive the stream
  // and stay unchanged meanwhile. Its end is the given size, so a zero byte inside is read like
  // any other.
  return {fmemopen(bytes.data(), bytes.size(), "r"), std::fclose};
}

TEST(ReadPositionLine, ReadsLineByLineAndCountsALastLineWithoutItsNewline) {
  // The third line is 1 + 4095 = 4096 characters, the longest accepted, without counting its
  // newline.
  std::string bytes = "12345\n\n7" + std::string(4095, '#') + "\n-8";
  auto file = stream_of(bytes);
  std::int32_t value = 99;
  const std::int32_t expected[] = {12345, 0, 7, -8};
  for (const std::int32_t position : expected) {
    ASSERT_EQ(pelta::read_position_line(reader, file.get(), value), line_read::line);
    EXPECT_EQ(value, position);
  }
  // The end is reported only by the call after the last line, even when that line had no newline.
  EXPECT_EQ(pelta::read_position_line(reader, file.get(), value), line_read::end);
}

TEST(ReadPositionLine, StopsAtTheFirstCharacterBeyondTheLongestLine) {
  std::string bytes = std::string(4097, '1') + "\n5\n";
  auto file = stream_of(bytes);
  std::int32_t value = 99;
  EXPECT_EQ(pelta::read_position_line(reader, file.get(), value), line_read::too_long);
  // A refused line leaves the caller's value untouched.
  EXPECT_EQ(value, 99);
  // That is the 4096 characters allowed plus the one that broke the limit. The stream now stands
  // inside the refused line, before its newline, so a further read would not start at the 5.
  EXPECT_EQ(std::ftell(file.get()), 4097);  // nothing read beyond it
}

TEST(ReadPositionLine, ReportsAStreamThatCannotBeRead) {
  // On Linux a folder opens for reading but each read from it fails, which tells failure apart
  // from a plain end.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> folder(std::fopen("/", "r"), std::fclose);
  ASSERT_TRUE(folder);
  std::int32_t value = 0;
  EXPECT_EQ(pelta::read_position_line(reader, folder.get(), value), line_read::failure);
}

struct file_case {
  const char *what;
  std::string bytes;
  int count;
  positions_read outcome;
  // Compared whatever the outcome: lines read before a failure stay, so "1\n2\n" with 3 asked
  // leaves {1, 2}.
  std::vector<std::int32_t> positions;
};

class ReadPositions : public testing::TestWithParam<file_case> {};

TEST_P(ReadPositions, ReadsTheLinesAskedForAndNoMore) {
  // A copy, because GetParam() is const and stream_of needs a string it may modify.
  file_case c = GetParam();
  auto file = stream_of(c.bytes);
  std::vector<std::int32_t> positions;
  EXPECT_EQ(pelta::read_positions(reader, file.get(), c.count, positions), c.outcome);
  EXPECT_EQ(positions, c.positions);
}

// A negative count acts like 0: complete, with nothing read. An overlong line matters only if it
// is reached, so the last case, asking for 1, is complete although 4097 characters follow.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadPositions,
    testing::Values(
        file_case{"more_lines_than_asked", "1\n2\n3\n4\n5\n", 3, positions_read::complete, {1, 2, 3}},
        file_case{"last_line_without_newline", "1\n2\n3", 3, positions_read::complete, {1, 2, 3}},
        file_case{"too_few", "1\n2\n", 3, positions_read::too_few, {1, 2}},
        file_case{"empty_file", "", 1, positions_read::too_few, {}},
        file_case{"none_asked", "", 0, positions_read::complete, {}},
        file_case{"negative_count", "5\n", -4, positions_read::complete, {}},
        file_case{"blank_line_is_0", "1\n" + std::string(4096, ' ') + "\n3\n", 3, positions_read::complete, {1, 0, 3}},
        file_case{"too_long", "1\n" + std::string(4097, '0') + "\n3\n", 3, positions_read::too_long, {1}},
        file_case{"too_long_beyond_what_is_asked", "1\n" + std::string(4097, '0'), 1, positions_read::complete, {1}}),
    named_by_what());

// Read as whole numbers, a line is a position only when it is one: an
// optional sign, digits, the line's end, within 32 bits.
struct whole_case {
  const char *what;
  std::string bytes;
  positions_read outcome;
  std::vector<std::int32_t> positions;  // the lines before the one that failed
};

class WholeNumbers : public testing::TestWithParam<whole_case> {};

TEST_P(WholeNumbers, TakeOnlyWholeDecimalNumbersWithinThirtyTwoBits) {
  whole_case c = GetParam();
  auto file = stream_of(c.bytes);
  std::vector<std::int32_t> positions;
  // Three lines are asked for in each case, so a single bad line such as "1e3" must be reported as
  // not_a_number before the missing lines could make it too_few.
  EXPECT_EQ(pelta::read_positions(reader, file.get(), 3, positions, pelta::position_reading::whole_number), c.outcome);
  EXPECT_EQ(positions, c.positions);
}

// Several texts the lenient reading accepts are refused here: 2147483648 is no longer clamped, a
// blank line is no longer 0, and "5\r" fails because the carriage return counts as part of the
// line.
INSTANTIATE_TEST_SUITE_P(
    Files, WholeNumbers,
    testing::Values(
        whole_case{"numbers", "5\n-1000\n+7", positions_read::complete, {5, -1000, 7}},
        whole_case{"limits", "2147483647\n-2147483648\n0007\n", positions_read::complete, {INT32_MAX, INT32_MIN, 7}},
        whole_case{"beyond_32_bits", "1\n99999999999\n3\n", positions_read::not_a_number, {1}},
        whole_case{"just_beyond", "2147483648\n", positions_read::not_a_number, {}},
        whole_case{"just_below", "1\n2\n-2147483649\n", positions_read::not_a_number, {1, 2}},
        whole_case{"blank_line", "1\n\n3\n", positions_read::not_a_number, {1}},
        whole_case{"exponent", "1e3\n", positions_read::not_a_number, {}},
        whole_case{"hexadecimal", "0x10\n", positions_read::not_a_number, {}},
        whole_case{"unit_behind", "5mm\n", positions_read::not_a_number, {}},
        whole_case{"blank_before", " 5\n", positions_read::not_a_number, {}},
        whole_case{"carriage_return", "5\r\n", positions_read::not_a_number, {}},
        whole_case{"sign_alone", "-\n", positions_read::not_a_number, {}},
        whole_case{"zero_byte", std::string("1\n\0\n", 4), positions_read::not_a_number, {1}},
        whole_case{"binary", "1\n2\n\x89PNG\n", positions_read::not_a_number, {1, 2}},
        whole_case{"too_few", "1\n2\n", positions_read::too_few, {1, 2}}),
    named_by_what());

}  // namespace
