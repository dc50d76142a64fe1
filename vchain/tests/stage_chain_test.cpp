/*
 * Checks the stage model byte by byte, from the frame encoding through single commands to scripted
 * faults and the builder's refusals. Most tests build a small chain, send it frames and compare
 * the raw replies in chain order. A chain keeps its state between frames, so within a test the
 * order of the requests matters.
 */
#include "stage_chain.h"

#include <gtest/gtest.h>

namespace {

using vchain::bytes;
using vchain::chain_builder;
using vchain::frame;

// Keeps only the bytes of each reply. The chain is taken by reference so that moves last into the
// next call.
std::vector<bytes> replies_to(vchain::chain &stages, const frame &request) {
  std::vector<bytes> data;
  for (const auto &answer : stages.receive(request)) data.push_back(answer.data);
  return data;
}

TEST(Frame, RoundTripsItsDataLeastSignificantByteFirst) {
  const bytes wire = vchain::frame_bytes({2, 20, 5000});
  EXPECT_EQ(wire, (bytes{2, 20, 136, 19, 0, 0}));
  // The bytes 24, 252, 255, 255 read as 0xFFFFFC18, which is -1000 as a signed value, so this
  // covers the sign as well as the order.
  const frame back = vchain::parse_frame(bytes{3, 60, 24, 252, 255, 255}.data());
  EXPECT_EQ(back.device, 3);
  EXPECT_EQ(back.command, 60);
  EXPECT_EQ(back.data, -1000);
  EXPECT_EQ(vchain::describe(wire.data(), wire.size()), "2 Move Absolute 5000");
  EXPECT_EQ(vchain::describe(wire.data(), 3), "3 bytes");
}

struct exchange_case {
  const char *what;
  frame request;
  std::vector<bytes> replies;
};

// Lets GoogleTest print a failing case by its label.
std::ostream &operator<<(std::ostream &out, const exchange_case &c) { return out << c.what; }

class StageModel : public testing::TestWithParam<exchange_case> {};

// Each case gets a new chain, so none sees another's moves. Stage 2 starts at 100 with limits of
// -1000 and 1000: a move to -1000 is accepted, while a relative move of 901 would end at 1001 and
// is refused.
TEST_P(StageModel, AnswersAsAStageDoes) {
  auto stages = chain_builder().stages(3).position(2, 100).range(2, -1000, 1000).build();
  EXPECT_EQ(replies_to(stages, GetParam().request), GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StageModel,
    testing::Values(exchange_case{"home", {2, 1, 0}, {{2, 1, 0, 0, 0, 0}}},
                    exchange_case{"position", {2, 60, 0}, {{2, 60, 100, 0, 0, 0}}},
                    exchange_case{"move in range", {2, 20, -1000}, {{2, 20, 24, 252, 255, 255}}},
                    exchange_case{"move beyond range", {2, 20, 1001}, {{2, 255, 20, 0, 0, 0}}},
                    exchange_case{"relative beyond range", {2, 21, 901}, {{2, 255, 21, 0, 0, 0}}},
                    exchange_case{"set position", {2, 45, 7}, {{2, 45, 7, 0, 0, 0}}},
                    exchange_case{"set beyond range", {2, 45, -1001}, {{2, 255, 45, 0, 0, 0}}},
                    exchange_case{"other command echoed", {3, 99, -1}, {{3, 99, 255, 255, 255, 255}}},
                    exchange_case{"nobody has the number", {4, 60, 0}, {}},
                    exchange_case{"device 0 reaches all",
                                  {0, 60, 0},
                                  {{1, 60, 0, 0, 0, 0}, {2, 60, 100, 0, 0, 0}, {3, 60, 0, 0, 0, 0}}},
                    exchange_case{"renumber", {0, 2, 0}, {{1, 2, 1, 0, 0, 0}, {2, 2, 2, 0, 0, 0}, {3, 2, 3, 0, 0, 0}}}),
    [](const auto &info) {
      // GoogleTest wants parameter names of letters, digits and underscores, so "move in range"
      // becomes "move_in_range". The labels must stay distinct after this.
      std::string name = info.param.what;
      for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(StageModel, MovesStayWhereTheyWentAndRelativeMovesAdd) {
  auto stages = chain_builder().stages(1).position(1, 10).build();
  replies_to(stages, {1, 21, -25});
  // 10 - 25 is -15, whose lowest byte is 256 - 15 = 241.
  EXPECT_EQ(replies_to(stages, {1, 60, 0}), (std::vector<bytes>{{1, 60, 241, 255, 255, 255}}));
}

// With the numbers 7 and 0 no stage answers to 1. Device 0 reaches both whatever their numbers,
// and the renumber then gives each its place, so the second answers to 2.
TEST(StageModel, RenumberGivesEveryStageItsPlace) {
  auto stages = chain_builder().stages(2).number(1, 7).number(2, 0).build();
  EXPECT_TRUE(replies_to(stages, {1, 60, 0}).empty());
  replies_to(stages, {0, 2, 0});
  EXPECT_EQ(replies_to(stages, {2, 60, 0}), (std::vector<bytes>{{2, 60, 0, 0, 0, 0}}));
}

TEST(StageModel, FaultModes) {
  auto stages = chain_builder()
                    .stages(4)
                    .silent(1)
                    .errors(2)
                    .late(3, 11)
                    .split(3, 2, 0.5)
                    .script(4, {bytes{0, 0, 5, 0, 0, 0}, std::nullopt})
                    .build();
  // Stages 2, 3 and 4 answer this frame. It uses up the first script entry of stage 4, which
  // leaves the empty one for the next frame.
  const auto replies = stages.receive({0, 60, 0});
  ASSERT_EQ(replies.size(), 3u);  // the silent stage and the scripted "no reply" do not answer
  EXPECT_EQ(replies[0].data, (bytes{2, 255, 60, 0, 0, 0}));
  EXPECT_EQ(replies[1].stage, 3);
  EXPECT_EQ(replies[1].delay_seconds, 11);
  ASSERT_TRUE(replies[1].split);
  EXPECT_EQ(replies[1].split->first_bytes, 2u);
  EXPECT_EQ(replies[2].data, (bytes{0, 0, 5, 0, 0, 0}));
  EXPECT_TRUE(replies_to(stages, {4, 60, 0}).empty());
  EXPECT_EQ(replies_to(stages, {4, 60, 0}), (std::vector<bytes>{{4, 60, 0, 0, 0, 0}}));  // script used up
}

// As a power cycle of its controller: the frames before it are answered
// from where the stage stood, every one after from 0.
TEST(StageModel, AResetStageLosesItsPositionAfterItsFrames) {
  // 500 is 244 + 1 * 256. The second frame reaches the limit but is still answered with 500, and
  // the third finds 0. The later move to 30 stays, since the position is lost only once, and stage
  // 2 keeps its 7 throughout.
  auto stages = chain_builder().stages(2).position(1, 500).position(2, 7).reset_after(1, 2).build();
  EXPECT_EQ(replies_to(stages, {1, 60, 0}), (std::vector<bytes>{{1, 60, 244, 1, 0, 0}}));
  EXPECT_EQ(replies_to(stages, {1, 60, 0}), (std::vector<bytes>{{1, 60, 244, 1, 0, 0}}));
  EXPECT_EQ(replies_to(stages, {1, 60, 0}), (std::vector<bytes>{{1, 60, 0, 0, 0, 0}}));
  replies_to(stages, {1, 20, 30});
  EXPECT_EQ(replies_to(stages, {0, 60, 0}), (std::vector<bytes>{{1, 60, 30, 0, 0, 0}, {2, 60, 7, 0, 0, 0}}));
  EXPECT_THROW(chain_builder().stages(1).reset_after(1, 0), std::invalid_argument);
}

TEST(ChainBuilder, RefusesStagesBeyondTheChain) {
  // A place too high is found only by build(), once the count is settled; place 0 and a reversed
  // range throw in the setter itself.
  EXPECT_THROW(chain_builder().stages(2).position(3, 1).build(), std::invalid_argument);
  EXPECT_THROW(chain_builder().stages(2).position(0, 1), std::invalid_argument);
  EXPECT_THROW(chain_builder().range(1, 5, 4), std::invalid_argument);
}

}  // namespace
