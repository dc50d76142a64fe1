// What the worker does for one stage: a move, a position setting or Home,
// then the question where the stage is now; or that question alone.
#include "chain_runner.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace pelta_service {
namespace {

namespace commands = pelta::commands;
using pelta::exchange_status;
using pelta::reply_kind;
using pelta::reply_match;

// A stage that did not answer is asked by the idle refresh after one period,
// then two, four, ... up to this many.
constexpr int most_periods_between_questions = 64;

}  // namespace

// Return Current Position, with the position or why there is none. A stage
// that does not answer is asked again by the idle line less and less often.
pelta::exchange_outcome chain_runner::ask_position(int stage, bool own) {
  const auto outcome = exchange(pelta::make_frame(stage, commands::return_position, 0), reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return outcome;
  state_.update_stage(stage, [&](stage_view &view) {
    const bool judged =
        own ? record_own_question(view, stage, outcome, reply_wait_)
            : record_outcome(view, stage, outcome, error_reply_means::no_position, reply_wait_, nullptr);
    const bool placed =
        outcome.kind == reply_kind::answer && answered_at(view, stage, pelta::data_field(outcome.reply));
    return judged || placed;
  });
  const auto index = static_cast<std::size_t>(stage);
  if (outcome.status == exchange_status::done && outcome.kind == reply_kind::none) {
    silences_[index] = std::min(silences_[index] + 1, 8);
    int periods = 1;
    for (int silence = 0; silence < silences_[index] && periods < most_periods_between_questions; ++silence)
      periods *= 2;
    next_idle_question_[index] = std::chrono::steady_clock::now() + state_.refresh() * periods;
  } else {
    silences_[index] = 0;
    next_idle_question_[index] = {};
  }
  return outcome;
}

// A silence or an Error reply leaves what is expected as it was: a stage
// that was powered off is silent first, then answers 0.
bool chain_runner::answered_at(stage_view &view, int stage, std::int32_t position) {
  std::optional<std::int32_t> &expected = expected_[static_cast<std::size_t>(stage)];
  bool changed = false;
  if (position_lost(expected, position)) changed = lose_position(view, lost_position_status(stage, *expected));
  expected = position;
  return record_position(view, position) || changed;
}

void chain_runner::moved_by_us(int stage) {
  if (stage == 0) return expected_.fill(std::nullopt);
  if (stage >= 1 && stage <= 255) expected_[static_cast<std::size_t>(stage)].reset();
}

void chain_runner::unhomed(int stage) {
  moved_by_us(stage);
  for (int each = stage == 0 ? 1 : stage; each <= (stage == 0 ? state_.stages() : stage); ++each) {
    state_.update_stage(each, [](stage_view &view) { return std::exchange(view.homed, false); });
  }
}

// A move, a position setting or Home: true when the stage answered, so that
// it can be asked where it is now. An Error reply is its refusal; a frame
// that went out in an exchange that was cut leaves the stage uncertain.
bool chain_runner::exchange_with_stage(int stage, const pelta::frame &request, const char *refusal,
                                       pelta::frame *reply) {
  moved_by_us(stage);
  const auto outcome = exchange(request, reply_match::same_command);
  if (outcome.status == exchange_status::stopped) {
    if (outcome.sent) after_cut(stage);
    return false;
  }
  state_.update_stage(stage, [&](stage_view &view) {
    return record_outcome(view, stage, outcome, error_reply_means::refusal, reply_wait_, refusal);
  });
  if (reply) *reply = outcome.reply;
  return outcome.status == exchange_status::done && outcome.kind == reply_kind::answer;
}

// Home's reply comes when the stage is home, within the reply time; with no
// reply there is no position to ask for either. A position setting is
// checked again here, against the stage's limits as they are now. Neither
// leaves the stage homed until a Home succeeds.
void chain_runner::change_stage(const operation &work) {
  if (work.kind == operation_kind::move_absolute || work.kind == operation_kind::move_relative) {
    return move_stage(work);
  }
  const bool home = work.kind == operation_kind::home;
  if (!home) {
    if (const std::string beyond = checks_.target_refusal(work.stage, work.kind, work.value); !beyond.empty()) {
      state_.update_stage(work.stage,
                          [&](stage_view &view) { return set_trouble(view, stage_trouble::refused, beyond); });
      return;
    }
  } else {
    state_.update_stage(work.stage, [](stage_view &view) { return std::exchange(view.homed, false); });
  }
  const pelta::frame request =
      pelta::make_frame(work.stage, home ? commands::home : commands::set_position, home ? 0 : work.value);
  if (!exchange_with_stage(work.stage, request,
                           home ? "Stage %i refused to home." : pelta::messages::setting_out_of_range)) {
    return;
  }
  state_.update_stage(work.stage, [home](stage_view &view) { return position_made_good(view, home); });
  // It stands or counts elsewhere now: what it says next is its position.
  if (ask_position(work.stage).status == exchange_status::stopped) after_cut(work.stage);
}

// A move: its legs (the backlash's), the position it reached, and again,
// while it stands beyond the deadband of its target, as often as Retries
// says. The limits are checked again here, where the stage's last position
// is the one the move starts from, for every leg before the first goes out.
void chain_runner::move_stage(const operation &work) {
  const int stage = work.stage;
  const motion_settings how = motion_.of(stage);
  std::int32_t target = work.value;
  std::string beyond;
  if (work.kind == operation_kind::move_relative) {
    beyond = checks_.relative_target(stage, work.asked, work.asked_in, target);  // with its legs
  } else {
    beyond = checks_.target_refusal(stage, work.kind, target);
  }
  move_legs legs = checks_.legs(stage, target);
  const std::string doing = "go to step " + std::to_string(target);
  if (beyond.empty()) beyond = checks_.legs_refusal(stage, legs, doing);
  const coordinates in = coordinates_.of(stage);
  const double deadband = how.deadband_in(in);
  for (int tries = 1; beyond.empty(); ++tries) {
    const std::optional<std::int32_t> reached = run_legs(work, legs, how.readback_after_move);
    if (!reached) return;  // refused, silent or cut: its view says so
    if (std::abs(in.user(*reached) - in.user(target)) <= deadband) return;
    if (tries > how.retries) {
      const std::string missed = missed_target_status(stage, in.user(*reached), in.user(target), tries, deadband);
      state_.update_stage(stage, [&](stage_view &view) { return set_trouble(view, stage_trouble::missed, missed); });
      return;
    }
    legs = checks_.legs(stage, target);  // from where it stands now
    beyond = checks_.legs_refusal(stage, legs, doing);
  }
  state_.update_stage(stage, [&](stage_view &view) { return set_trouble(view, stage_trouble::refused, beyond); });
}

// Each leg of a relative move goes as Move Relative from where the last leg
// took the stage (the first from where it last said it stood); a distance
// beyond the frame's 32 bits goes as the step it reaches. The echo of the
// last leg stands for the position only when it is the target, and only
// where ReadbackAfterMove is off.
std::optional<std::int32_t> chain_runner::run_legs(const operation &work, const move_legs &legs, bool readback) {
  const int stage = work.stage;
  std::optional<std::int32_t> from = state_.stage(stage).position;
  bool moved = false;  // a leg went out and was answered: the stage stands elsewhere
  pelta::frame reply{};
  const auto leg = [&](std::int64_t to) {
    std::uint8_t command = commands::move_absolute;
    std::int64_t data = to;
    if (work.kind == operation_kind::move_relative) {
      const std::int64_t distance = to - from.value_or(0);
      if (distance >= INT32_MIN && distance <= INT32_MAX) command = commands::move_relative, data = distance;
    }
    const pelta::frame request = pelta::make_frame(stage, command, static_cast<long>(data));
    if (!exchange_with_stage(stage, request, pelta::messages::move_out_of_range, &reply)) {
      if (moved && line_.stopped()) after_cut(stage);  // cut before the next leg went out
      return false;
    }
    from = static_cast<std::int32_t>(to);
    moved = true;
    return true;
  };
  if (legs.first && !leg(*legs.first)) return std::nullopt;
  if (!leg(legs.last)) return std::nullopt;
  if (!readback && pelta::data_field(reply) == legs.last) {
    state_.update_stage(stage, [&](stage_view &view) { return answered_at(view, stage, legs.last); });
    return legs.last;
  }
  // It stands or counts elsewhere now: what it says next is its position.
  const pelta::exchange_outcome asked = ask_position(stage);
  if (asked.status == exchange_status::stopped) {
    after_cut(stage);
    return std::nullopt;
  }
  if (asked.status != exchange_status::done || asked.kind != reply_kind::answer) return std::nullopt;
  return pelta::data_field(asked.reply);
}

}  // namespace pelta_service
