// What the worker does for one stage: a move, a position setting or Home,
// then the question where the stage is now; or that question alone.
#include "chain_runner.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>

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
pelta::exchange_outcome chain_runner::ask_position(int stage) {
  const auto outcome = exchange(pelta::make_frame(stage, commands::return_position, 0), reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return outcome;
  state_.update_stage(stage, [&](stage_view &view) {
    const bool judged = record_outcome(view, stage, outcome, error_reply_means::no_position, reply_wait_, nullptr);
    const bool placed = outcome.kind == reply_kind::answer && record_position(view, pelta::data_field(outcome.reply));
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

// A move, a position setting or Home: true when the stage answered, so that
// it can be asked where it is now. An Error reply is its refusal; a frame
// that went out in an exchange that was cut leaves the stage uncertain.
bool chain_runner::exchange_with_stage(int stage, const pelta::frame &request, const char *refusal) {
  const auto outcome = exchange(request, reply_match::same_command);
  if (outcome.status == exchange_status::stopped) {
    if (outcome.sent) after_cut(stage);
    return false;
  }
  state_.update_stage(stage, [&](stage_view &view) {
    return record_outcome(view, stage, outcome, error_reply_means::refusal, reply_wait_, refusal);
  });
  return outcome.status == exchange_status::done && outcome.kind == reply_kind::answer;
}

// Home's reply comes when the stage is home, within the reply time; with no
// reply there is no position to ask for either. The limits are checked again
// here, where the stage's last position is the one the move starts from.
void chain_runner::change_stage(const operation &work) {
  std::uint8_t command = commands::home;
  const char *refusal = "Stage %i refused to home.";
  switch (work.kind) {
    case operation_kind::move_absolute:
      command = commands::move_absolute;
      refusal = pelta::messages::move_out_of_range;
      break;
    case operation_kind::move_relative:
      command = commands::move_relative;
      refusal = pelta::messages::move_out_of_range;
      break;
    case operation_kind::define_position:
      command = commands::set_position;
      refusal = pelta::messages::setting_out_of_range;
      break;
    default:
      break;
  }
  std::string beyond;
  std::int64_t data = work.value;
  if (work.kind == operation_kind::move_relative) {
    // From where the stage last said it stood, as a Move Relative frame; a
    // distance beyond the frame's 32 bits goes as the target it reaches.
    std::int32_t target = 0;
    beyond = checks_.relative_target(work.stage, work.asked, work.asked_in, target);
    data = std::int64_t{target} - state_.stage(work.stage).position.value_or(0);
    if (data < INT32_MIN || data > INT32_MAX) {
      command = commands::move_absolute;
      data = target;
    }
  } else {
    beyond = checks_.target_refusal(work.stage, work.kind, work.value);
  }
  if (!beyond.empty()) {
    state_.update_stage(work.stage,
                        [&](stage_view &view) { return set_trouble(view, stage_trouble::refused, beyond); });
    return;
  }
  const pelta::frame request = pelta::make_frame(work.stage, command, static_cast<long>(data));
  if (!exchange_with_stage(work.stage, request, refusal)) return;
  // It stands or counts elsewhere now: what it says next is its position.
  if (ask_position(work.stage).status == exchange_status::stopped) after_cut(work.stage);
}

}  // namespace pelta_service
