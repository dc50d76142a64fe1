/*
 * Checks how a frame is encoded, how its data is read back and how a reply is classified, each
 * against bytes written out by hand. Each table of cases feeds one parameterised test, which
 * compares a single library result with the row's expected value. No port or line is opened, so a
 * failure here points at the encoding rules alone.
 */
#include "case_names.h"
#include "protocol.h"

#include <gtest/gtest.h>
#include <climits>

namespace {

using pelta::frame;
using pelta::reply_kind;

// The data is a long so that a row can hold a value wider than the four bytes a frame has for it;
// the last row needs a 64-bit long.
struct frame_case {
  const char *what;
  int device;
  int command_number;
  long data;
  frame wire;
};

class MakeFrame : public testing::TestWithParam<frame_case> {};

TEST_P(MakeFrame, PutsLowBitsOnTheWireLeastSignificantByteFirst) {
  const frame_case &c = GetParam();
  EXPECT_EQ(pelta::make_frame(c.device, c.command_number, c.data), c.wire);
}

// 5000 is 19 * 256 + 136, so its bytes are 136, 19, 0, 0. Device and command keep their low 8
// bits: 276 - 256 gives command 20, and -1 gives device 255.
INSTANTIATE_TEST_SUITE_P(
    Examples, MakeFrame,
    testing::Values(frame_case{"move", 2, 20, 5000, {2, 20, 136, 19, 0, 0}},
                    frame_case{"negative_distance", 1, 21, -1, {1, 21, 255, 255, 255, 255}},
                    frame_case{"negative_position", 3, 60, -1000, {3, 60, 24, 252, 255, 255}},
                    frame_case{"stage_256_is_every_stage", 256, 60, 0, {0, 60, 0, 0, 0, 0}},  // all stages
                    frame_case{"stage_257_is_device_1", 257, 1, 0, {1, 1, 0, 0, 0, 0}},       // device 1
                    frame_case{"low_8_bits_of_both", -1, 276, 7, {255, 20, 7, 0, 0, 0}},      // low 8 bits of both
                    frame_case{"smallest_32_bit_value", 4, 45, INT32_MIN, {4, 45, 0, 0, 0, 128}},
                    frame_case{"bits_beyond_32_dropped", 5, 45, (1L << 32) + 5, {5, 45, 5, 0, 0, 0}}),
    named_by_what());

struct field_case {
  const char *what;
  frame reply;
  std::int32_t value;
};

class DataField : public testing::TestWithParam<field_case> {};

TEST_P(DataField, IsSignedThirtyTwoBitsLeastSignificantByteFirst) {
  EXPECT_EQ(pelta::data_field(GetParam().reply), GetParam().value);
}

// The top byte carries the sign: 128 there gives the smallest value, 127 the largest. 24 + 252 *
// 256 is 64536, and the two 255s above it take off 65536, which leaves -1000.
INSTANTIATE_TEST_SUITE_P(Examples, DataField,
                         testing::Values(field_case{"minus_a_thousand", {3, 60, 24, 252, 255, 255}, -1000},
                                         field_case{"minus_one", {1, 60, 255, 255, 255, 255}, -1},
                                         field_case{"smallest", {1, 60, 0, 0, 0, 128}, INT32_MIN},
                                         field_case{"largest", {1, 60, 255, 255, 255, 127}, INT32_MAX},
                                         field_case{"five_thousand", {1, 60, 136, 19, 0, 0}, 5000}),
                         named_by_what());

struct kind_case {
  const char *what;
  frame reply;
  reply_kind kind;
};

class Classify : public testing::TestWithParam<kind_case> {};

// Read as signed, a command byte of 255 would be -1 and miss a comparison with 255.
TEST_P(Classify, ComparesSingleBytesAsUnsigned) { EXPECT_EQ(pelta::classify(GetParam().reply), GetParam().kind); }

// Device and command both 0 mean no reply, whatever the data holds; one of them nonzero is enough
// for an answer. Command 255 makes an error even from device 0, while 255 as the device does not.
INSTANTIATE_TEST_SUITE_P(Examples, Classify,
                         testing::Values(kind_case{"zeros", {0, 0, 0, 0, 0, 0}, reply_kind::none},
                                         kind_case{"zeros_then_data", {0, 0, 5, 0, 0, 0}, reply_kind::none},
                                         kind_case{"zeros_then_ones", {0, 0, 255, 255, 255, 255}, reply_kind::none},
                                         kind_case{"error_from_device_0", {0, 255, 0, 0, 0, 0}, reply_kind::error},
                                         kind_case{"error", {3, 255, 20, 0, 0, 0}, reply_kind::error},
                                         kind_case{"device_only", {1, 0, 0, 0, 0, 0}, reply_kind::answer},
                                         kind_case{"command_only", {0, 1, 0, 0, 0, 0}, reply_kind::answer},
                                         kind_case{"high_bytes", {255, 254, 0, 0, 0, 0}, reply_kind::answer}),
                         named_by_what());

}  // namespace
