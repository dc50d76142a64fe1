// How a stage moves: the legs of a move with a backlash, the rule that
// notices a lost position, the deadband in force, and the settings file
// that keeps them.
#include "motion.h"
#include "case_names.h"
#include "kept_settings.h"

#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace pelta_service;

// Positions are in steps, while the backlash is in user units and is converted through the
// coordinates, given as offset, sign and steps per unit.
struct legs_case {
  const char *what;
  // Empty while the position is unknown.
  std::optional<std::int32_t> from;
  std::int32_t target;
  double backlash;
  coordinates in;
  // First the stop before the target, empty when one leg is enough, then the target itself.
  move_legs legs;
};

class MoveLegs : public testing::TestWithParam<legs_case> {};

// The sign of the backlash, once turned into steps, is the direction of the last leg. A move that
// already goes that way needs one leg; one that goes the other way first runs past the target by
// the backlash and comes back.
TEST_P(MoveLegs, LastLegGoesTheBacklashsWay) {
  const legs_case &each = GetParam();
  EXPECT_EQ(legs_of(each.from, each.target, each.backlash, each.in), each.legs);
}

// One step per unit and no offset, so a backlash of 10 is 10 steps.
constexpr coordinates plain{0, 1, 1};

// From 100 to 50 with backlash 10 the stage goes to 50 - 10 = 40, then up to 50; from an unknown
// position it does the same, as the direction cannot be told. At four steps per unit 2.5 is 10
// steps, 0.3 is 1.2 and rounds to 1, and 0.1 is 0.4, rounds to 0 and leaves no first leg. With
// sign -1, 10 becomes -10 steps, so a move up from -100 to -50 overshoots to -40. The last row's
// first leg needs 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Motion, MoveLegs,
    testing::Values(legs_case{"no_backlash", 100, 50, 0, plain, {std::nullopt, 50}},
                    legs_case{"against_a_positive_backlash", 100, 50, 10, plain, {40, 50}},
                    legs_case{"with_a_positive_backlash", 0, 50, 10, plain, {std::nullopt, 50}},
                    legs_case{"against_by_less_than_the_backlash", 52, 50, 10, plain, {40, 50}},
                    legs_case{"staying_put", 50, 50, 10, plain, {std::nullopt, 50}},
                    legs_case{"against_a_negative_backlash", 0, 50, -10, plain, {60, 50}},
                    legs_case{"with_a_negative_backlash", 100, 50, -10, plain, {std::nullopt, 50}},
                    legs_case{"from_an_unknown_position", std::nullopt, 50, 10, plain, {40, 50}},
                    legs_case{"in_user_units_of_four_steps", 400, 200, 2.5, {0, 1, 4}, {190, 200}},
                    legs_case{"rounded_to_a_step", 400, 200, 0.3, {0, 1, 4}, {199, 200}},  // 1.2 steps
                    legs_case{"too_small_for_a_step", 400, 200, 0.1, {0, 1, 4}, {std::nullopt, 200}},
                    // Sign -1: a positive backlash in user units is a negative one in steps.
                    legs_case{"turned_by_the_sign_up_in_user_units", 0, -50, 10, {5, -1, 1}, {std::nullopt, -50}},
                    legs_case{"turned_by_the_sign_down_in_user_units", -100, -50, 10, {5, -1, 1}, {-40, -50}},
                    legs_case{"turned_by_a_negative_step_per_unit_up", 0, -100, 10, {0, 1, -2}, {std::nullopt, -100}},
                    legs_case{"turned_by_a_negative_step_per_unit_down", -200, -100, 10, {0, 1, -2}, {-80, -100}},
                    legs_case{"offset_moves_nothing", 100, 50, 10, {1000, 1, 1}, {40, 50}},
                    // Beyond the frame's 32 bits: the limits refuse such a pre-leg.
                    legs_case{"beyond_the_frame", 0, INT32_MIN, 10, plain, {std::int64_t{INT32_MIN} - 10, INT32_MIN}}),
    named_by_what());

struct lost_case {
  const char *what;
  // Where the stage was last known to stand; empty after an operation of the server's own, when no
  // earlier value can be held against the answer.
  std::optional<std::int32_t> expected;
  std::int32_t answered;
  bool lost;
};

class LostPosition : public testing::TestWithParam<lost_case> {};

// Three things are needed together: an expected position, one other than zero, and an answer of
// exactly zero. An answer of 7 where 500 was expected does not count as lost.
TEST_P(LostPosition, ZeroWhereTheStageStoodElsewhereWithNothingOfOurs) {
  EXPECT_EQ(position_lost(GetParam().expected, GetParam().answered), GetParam().lost);
}

INSTANTIATE_TEST_SUITE_P(Motion, LostPosition,
                         testing::Values(lost_case{"zero_where_it_stood_elsewhere", 500, 0, true},
                                         lost_case{"zero_where_it_stood_below", -3, 0, true},
                                         lost_case{"zero_where_it_stood_at_zero", 0, 0, false},
                                         lost_case{"zero_after_an_operation_of_ours", std::nullopt, 0, false},
                                         lost_case{"where_it_stood", 500, 500, false},
                                         lost_case{"elsewhere_but_not_zero", 500, 7, false},
                                         lost_case{"elsewhere_after_an_operation_of_ours", std::nullopt, 7, false}),
                         named_by_what());

// Half a step is given in user units, 0.5 / 4 = 0.125, and stays positive though the steps per
// unit are -4. A chosen 0 is a real choice and must not fall back to the half step.
TEST(Motion, TheDeadbandIsHalfAStepUntilOneIsChosen) {
  motion_settings chosen;
  EXPECT_EQ(chosen.deadband_in({0, 1, 1}), 0.5);
  EXPECT_EQ(chosen.deadband_in({0, -1, -4}), 0.125);
  chosen.deadband = 0;
  EXPECT_EQ(chosen.deadband_in({0, 1, 4}), 0);
}

// The motor record's SET: the Offset that makes the step read as the value.
struct calibration_case {
  const char *what;
  coordinates in;
  std::int64_t steps;
  double value;
  // Compared only when the value is accepted.
  double offset;
  std::string refusal;
};

class Calibration : public testing::TestWithParam<calibration_case> {};

TEST_P(Calibration, TheOffsetMakesTheStepReadAsTheValue) {
  const calibration_case &given = GetParam();
  double offset = 0;
  // The answer comes in two parts: the text returned, empty on success, and the offset written
  // through the last argument.
  EXPECT_EQ(offset_reading(given.in, given.steps, given.value, offset), given.refusal);
  if (given.refusal.empty()) {
    EXPECT_EQ(offset, given.offset);
    // The way back: with the new offset put in, converting the same step must give the value asked
    // for. Exact comparison works because quotients such as 100 / 400 = 0.25 are exact in binary.
    coordinates now = given.in;
    now.offset = offset;
    EXPECT_EQ(now.user(given.steps), given.value);
  }
}

// The offset is the value less sign * steps / steps per unit: 10 - 100 / 400 = 9.75, and 0 + 10 /
// 2 = 5 with the sign turned. In the last row step 0 would still read as a finite 1.7e308, but a
// step near 2^31 adds about 2.1e307 and passes the largest double, near 1.8e308. The refusal thus
// covers the whole frame, not just the step being set.
INSTANTIATE_TEST_SUITE_P(
    Motion, Calibration,
    testing::Values(calibration_case{"in_millimetres", {3, 1, 400}, 100, 10, 9.75, ""},
                    calibration_case{"against_the_dial", {0, -1, 2}, 10, 0, 5, ""},
                    calibration_case{"the_old_offset_plays_no_part", {-7, 1, 1}, 0, 2, 2, ""},
                    calibration_case{"beyond_what_positions_hold",
                                     {0, 1, 1e-298},
                                     0,
                                     1.7e308,
                                     1.7e308,
                                     "Offset 1.7e+308 is refused: with it, Position would be no finite number at "
                                     "some step within the frame's 32 bits (Step_per_unit 1e-298, Offset 1.7e+308)"}),
    named_by_what());

struct refusal_case {
  const char *what;
  // Already worked out when the table is built, so the test body has just two strings to compare.
  std::string refusal;
  std::string expected;
};

class MotionRefusals : public testing::TestWithParam<refusal_case> {};

TEST_P(MotionRefusals, SayWhatASettingMustBe) { EXPECT_EQ(GetParam().refusal, GetParam().expected); }

// Both sides of the upper bound are tried: 10 retries pass, 11 do not. A negative backlash is
// valid, because its sign chooses a direction, while a deadband is a width and may not go below 0.
INSTANTIATE_TEST_SUITE_P(
    Motion, MotionRefusals,
    testing::Values(
        refusal_case{"backlash_negative", backlash_refusal(-2.5), ""},
        refusal_case{"backlash_infinite", backlash_refusal(std::numeric_limits<double>::infinity()),
                     "Backlash must be a finite number"},
        refusal_case{"retries_most", retries_refusal(10), ""},
        refusal_case{"retries_too_many", retries_refusal(11), "Retries is a whole number from 0 to 10, not 11"},
        refusal_case{"retries_negative", retries_refusal(-1), "Retries is a whole number from 0 to 10, not -1"},
        refusal_case{"deadband_zero", deadband_refusal(0), ""},
        refusal_case{"deadband_negative", deadband_refusal(-0.1), "Deadband must be a finite number, 0 or more"}),
    named_by_what());

// An older file, without motion settings, reads as the defaults; the
// settings written read back as they were, and only those not the defaults
// are written.
TEST(KeptMotion, OlderFilesLoadAndNewOnesReadBack) {
  std::map<int, kept_stage_settings> kept;
  // ASSERT, since the lines below use at(1), which throws if the stage was not read.
  ASSERT_EQ(kept_settings::parse("stage 1 offset 5\nstage 1 sign -1\nstage 1 steps_per_unit 2\n", kept), "");
  EXPECT_EQ(kept.at(1).motion, motion_settings{});
  kept.at(1).motion = {10.5, 2, 0.25, false};
  // Indexing creates stage 2 with default settings, so the backlash is its one setting that
  // differs and the one motion line it should get.
  kept[2].motion.backlash = -1;
  const std::string text = kept_settings::text_of(kept);
  // Searched for as one piece, so the four lines must follow each other in this order with nothing
  // between them.
  EXPECT_NE(text.find("stage 1 backlash 10.5\nstage 1 retries 2\nstage 1 deadband 0.25\n"
                      "stage 1 readback_after_move 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("stage 2 backlash -1\n"), std::string::npos);
  EXPECT_EQ(text.find("stage 2 retries"), std::string::npos);
  // A fresh map, so that what is compared below can come only from the text.
  std::map<int, kept_stage_settings> read;
  ASSERT_EQ(kept_settings::parse(text, read), "");
  EXPECT_EQ(read.at(1).motion, kept.at(1).motion);
  EXPECT_EQ(read.at(2).motion, kept.at(2).motion);
}

struct damage_case {
  const char *what;
  const char *text;
  const char *damage;
};

class KeptMotionDamage : public testing::TestWithParam<damage_case> {};

TEST_P(KeptMotionDamage, IsRefusedNamingItsLine) {
  std::map<int, kept_stage_settings> kept;
  EXPECT_EQ(kept_settings::parse(GetParam().text, kept), GetParam().damage);
}

// The limits are those of the setters' refusals: no infinite backlash, at most 10 retries, no
// negative deadband. The readback flag is a digit in the file, so "yes" is damage.
INSTANTIATE_TEST_SUITE_P(Motion, KeptMotionDamage,
                         testing::Values(damage_case{"backlash", "stage 1 backlash inf\n",
                                                     "line 1 holds a backlash that is no finite number"},
                                         damage_case{"retries", "stage 1 offset 0\nstage 1 retries 11\n",
                                                     "line 2 holds a retries that is no whole number from 0 to 10"},
                                         damage_case{"deadband", "stage 1 deadband -1\n",
                                                     "line 1 holds a deadband that is no finite number, 0 or more"},
                                         damage_case{"readback", "stage 1 readback_after_move yes\n",
                                                     "line 1 holds a readback_after_move that is not 0 or 1"}),
                         named_by_what());

}  // namespace
