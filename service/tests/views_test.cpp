// The rules behind what the devices show.
#include "views.h"
#include "case_names.h"
#include "status_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace pelta_service;

// Pairs the number of operations still pending with the trouble left by the last exchange.
struct state_case {
  const char *what;
  int pending;
  stage_trouble trouble;
  shown_state state;
};

class StageState : public testing::TestWithParam<state_case> {};

// Pending work is looked at first: with two operations waiting, a silent stage still shows as
// moving. Its trouble decides the state once nothing is pending.
TEST_P(StageState, MovingWhileBusyThenWhatTheLastExchangeSaid) {
  stage_view view;
  view.pending = GetParam().pending;
  view.trouble = GetParam().trouble;
  EXPECT_EQ(state_of(view), GetParam().state);
}

// A refusal is an alarm, as the stage did answer; the other troubles listed are faults.
INSTANTIATE_TEST_SUITE_P(Views, StageState,
                         testing::Values(state_case{"idle", 0, stage_trouble::none, shown_state::on},
                                         state_case{"busy", 1, stage_trouble::none, shown_state::moving},
                                         state_case{"busy_though_silent", 2, stage_trouble::silent,
                                                    shown_state::moving},
                                         state_case{"refused", 0, stage_trouble::refused, shown_state::alarm},
                                         state_case{"silent", 0, stage_trouble::silent, shown_state::fault},
                                         state_case{"no_port", 0, stage_trouble::unconfigured, shown_state::fault},
                                         state_case{"error_reply", 0, stage_trouble::error_reply, shown_state::fault},
                                         state_case{"bad_number", 0, stage_trouble::bad_number, shown_state::fault}),
                         named_by_what());

struct quality_case {
  const char *what;
  std::optional<std::int32_t> position;
  int pending;
  shown_quality quality;
};

class PositionQuality : public testing::TestWithParam<quality_case> {};

// The order is the reverse of the state's: an unknown position is invalid even while the stage is
// busy, because there is no value that could be called changing.
TEST_P(PositionQuality, InvalidWhileUnknownElseChangingWhileBusy) {
  stage_view view;
  view.position = GetParam().position;
  view.pending = GetParam().pending;
  EXPECT_EQ(quality_of(view), GetParam().quality);
}

INSTANTIATE_TEST_SUITE_P(Views, PositionQuality,
                         testing::Values(quality_case{"known", 5, 0, shown_quality::valid},
                                         quality_case{"unknown", std::nullopt, 0, shown_quality::invalid},
                                         quality_case{"known_and_busy", 5, 1, shown_quality::changing},
                                         quality_case{"unknown_and_busy", std::nullopt, 2, shown_quality::invalid}),
                         named_by_what());

struct outcome_case {
  const char *what;
  pelta::exchange_status status;
  pelta::reply_kind kind;
  // What an Error reply says depends on what was asked: a refused command leaves the known
  // position standing, while an Error in place of a position means there is none.
  error_reply_means error_reply;
  stage_trouble trouble;
  std::string failure;
  // Expected after the outcome, starting from 40.
  std::optional<std::int32_t> position;
};

class RecordOutcome : public testing::TestWithParam<outcome_case> {};

TEST_P(RecordOutcome, TurnsAnOutcomeIntoTroubleStatusAndPosition) {
  stage_view view;
  // The view starts with older values so that a field left unwritten shows up. "earlier" matches
  // no row's failure text, which is also why each row must report a change.
  view.position = 40;
  view.trouble = stage_trouble::silent;
  view.failure = "earlier";
  // The 2 is the stage number, put in place of %i, so a refusal reads "Stage 2 refused."; the 10
  // seconds appear in the text for a silent stage.
  EXPECT_TRUE(record_outcome(view, 2, {GetParam().status, GetParam().kind, {}}, GetParam().error_reply,
                             std::chrono::seconds(10), "Stage %i refused."));
  EXPECT_EQ(view.trouble, GetParam().trouble);
  EXPECT_EQ(view.failure, GetParam().failure);
  EXPECT_EQ(view.position, GetParam().position);
}

const auto done = pelta::exchange_status::done;

// Silence and a missing position clear the 40; an answer, a refusal and an unconfigured port keep
// it. Without a port nothing was asked of the stage, so nothing new is known about where it
// stands.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordOutcome,
    testing::Values(
        outcome_case{"answer", done, pelta::reply_kind::answer, error_reply_means::refusal, stage_trouble::none, "",
                     40},
        outcome_case{"no_reply", done, pelta::reply_kind::none, error_reply_means::refusal, stage_trouble::silent,
                     "Stage 2 did not answer within 10 s: check its cable and power, then Refresh.", std::nullopt},
        outcome_case{"refusal", done, pelta::reply_kind::error, error_reply_means::refusal, stage_trouble::refused,
                     "Stage 2 refused.", 40},
        outcome_case{"no_position", done, pelta::reply_kind::error, error_reply_means::no_position,
                     stage_trouble::error_reply,
                     "Stage 2 answered with an Error reply instead of its position: check the stage, then Refresh.",
                     std::nullopt},
        outcome_case{"no_port", pelta::exchange_status::not_configured, pelta::reply_kind::none,
                     error_reply_means::refusal, stage_trouble::unconfigured,
                     "Stage 2 has no port: Please configure serial port first with configure()", 40}),
    named_by_what());

// Escaping goes byte by byte with two hex digits each, so a two-byte UTF-8 letter gives two
// escapes and a lone \xe9, which is not valid UTF-8, gives one. The backslash is printable but is
// escaped too, as \x5c; otherwise a name holding the characters \x0a would look the same as one
// holding a newline.
TEST(PrintableName, EscapesWhatIsNotPrintableAscii) {
  EXPECT_EQ(printable_name("saved.txt"), "saved.txt");
  EXPECT_EQ(printable_name("\xc3\xa9t\xc3\xa9.txt"), "\\xc3\\xa9t\\xc3\\xa9.txt");
  EXPECT_EQ(printable_name("\xe9"), "\\xe9");
  EXPECT_EQ(printable_name(std::string("a\nb\\c")), "a\\x0ab\\x5cc");
}

// An outcome that changes nothing of what the stage shows is no change.
TEST(RecordOutcome, SaysWhetherTheViewChanged) {
  // One view goes through all four calls, so each result depends on the one before. The first
  // answer finds nothing to change, silence brings a trouble, a second silence repeats it, and the
  // next answer clears it.
  stage_view view;
  view.position = 40;
  view.trouble = stage_trouble::none;
  const pelta::exchange_outcome answered{pelta::exchange_status::done, pelta::reply_kind::answer, {}};
  EXPECT_FALSE(record_outcome(view, 1, answered, error_reply_means::refusal, std::chrono::seconds(10), "%i"));
  const pelta::exchange_outcome silent{pelta::exchange_status::done, pelta::reply_kind::none, {}};
  EXPECT_TRUE(record_outcome(view, 1, silent, error_reply_means::refusal, std::chrono::seconds(10), "%i"));
  EXPECT_FALSE(record_outcome(view, 1, silent, error_reply_means::refusal, std::chrono::seconds(10), "%i"));
  EXPECT_TRUE(record_outcome(view, 1, answered, error_reply_means::refusal, std::chrono::seconds(10), "%i"));
}

TEST(ChainState, RunningWhileBusyThenAlarmOrFaultAfterWhatWentWrong) {
  chain_view view;
  EXPECT_EQ(state_of(view), shown_state::on);
  view.outcome = chain_outcome::partial;
  EXPECT_EQ(state_of(view), shown_state::alarm);
  view.outcome = chain_outcome::failed;
  EXPECT_EQ(state_of(view), shown_state::fault);
  // The outcome is still failed here, so this shows that pending work hides an earlier failure.
  view.pending = 1;
  EXPECT_EQ(state_of(view), shown_state::running);
}

}  // namespace
