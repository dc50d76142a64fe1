#include "pelta_detail.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

using pelta::frame;
using pelta::reply_kind;

struct frame_case {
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

INSTANTIATE_TEST_SUITE_P(
    Examples, MakeFrame,
    testing::Values(frame_case{2, 20, 5000, {2, 20, 136, 19, 0, 0}},
                    frame_case{1, 21, -1, {1, 21, 255, 255, 255, 255}},
                    frame_case{3, 60, -1000, {3, 60, 24, 252, 255, 255}},
                    frame_case{256, 60, 0, {0, 60, 0, 0, 0, 0}},       // all stages
                    frame_case{257, 1, 0, {1, 1, 0, 0, 0, 0}},         // device 1
                    frame_case{-1, 276, 7, {255, 20, 7, 0, 0, 0}},     // low 8 bits of both
                    frame_case{4, 45, INT32_MIN, {4, 45, 0, 0, 0, 128}},
                    frame_case{5, 45, (1L << 32) + 5, {5, 45, 5, 0, 0, 0}}));  // bits beyond 32 dropped

struct field_case {
  frame reply;
  std::int32_t value;
};

class DataField : public testing::TestWithParam<field_case> {};

TEST_P(DataField, IsSignedThirtyTwoBitsLeastSignificantByteFirst) {
  EXPECT_EQ(pelta::data_field(GetParam().reply), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Examples, DataField,
                         testing::Values(field_case{{3, 60, 24, 252, 255, 255}, -1000},
                                         field_case{{1, 60, 255, 255, 255, 255}, -1},
                                         field_case{{1, 60, 0, 0, 0, 128}, INT32_MIN},
                                         field_case{{1, 60, 255, 255, 255, 127}, INT32_MAX},
                                         field_case{{1, 60, 136, 19, 0, 0}, 5000}));

struct kind_case {
  frame reply;
  reply_kind kind;
};

class Classify : public testing::TestWithParam<kind_case> {};

TEST_P(Classify, ComparesSingleBytesAsUnsigned) {
  EXPECT_EQ(pelta::classify(GetParam().reply), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Examples, Classify,
                         testing::Values(kind_case{{0, 0, 0, 0, 0, 0}, reply_kind::none},
                                         kind_case{{0, 0, 5, 0, 0, 0}, reply_kind::none},
                                         kind_case{{0, 0, 255, 255, 255, 255}, reply_kind::none},
                                         kind_case{{0, 255, 0, 0, 0, 0}, reply_kind::error},
                                         kind_case{{3, 255, 20, 0, 0, 0}, reply_kind::error},
                                         kind_case{{1, 0, 0, 0, 0, 0}, reply_kind::answer},
                                         kind_case{{0, 1, 0, 0, 0, 0}, reply_kind::answer},
                                         kind_case{{255, 254, 0, 0, 0, 0}, reply_kind::answer}));

}  // namespace
