// What the worker does for one stage: a move, a position setting or Home,
// then the question where the stage is now; or that question alone.
#include "chain_control.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
using pelta::exchange_status;
using pelta::reply_kind;
using pelta::reply_match;

// A stage that did not answer is asked by the idle refresh after one period,
// then two, four, ... up to this many.
constexpr int most_periods_between_questions = 64;

operation for_stage(operation_kind kind, int stage, std::int32_t value = 0) {
  operation work;
  work.kind = kind;
  work.owner = work.stage = stage;
  work.value = value;
  return work;
}

}  // namespace

// Where an operation would bring the stage, in steps, checked against its
// limits: a move's target, or what a position setting calls the stage's
// current position.
std::string chain_control::target_refusal(int stage, operation_kind kind, std::int64_t steps) const {
  switch (kind) {
    case operation_kind::move_absolute:
    case operation_kind::move_relative:
      return limits_.refusal(stage, steps, "go to step " + std::to_string(steps));
    case operation_kind::define_position:
      return limits_.refusal(stage, steps, "be called step " + std::to_string(steps));
    default:
      return "";
  }
}

// The step nearest a user target in the coordinates `chosen`, in `steps`;
// or why the stage may not be `doing` that: a step beyond the frame's 32
// bits, or beyond its limits.
std::string chain_control::step_of_target(int stage, const coordinates &chosen, double target, const std::string &doing,
                                          std::int32_t &steps) const {
  const std::optional<std::int32_t> nearest = chosen.steps_of(target);
  if (!nearest) return "Stage " + std::to_string(stage) + " may not " + doing + ": its step would lie beyond the frame's 32 bits.";
  steps = *nearest;
  return limits_.refusal(stage, steps, doing);
}

// A user target to the step nearest it, checked; queued as `kind`.
request chain_control::queue_target(int stage, operation_kind kind, double target, const std::string &doing) {
  std::int32_t steps = 0;
  if (std::string refusal = step_of_target(stage, limits_.coordinates_of(stage), target, doing, steps); !refusal.empty()) {
    return {posted::queued, refusal, refused_for::limits};
  }
  operation work = for_stage(kind, stage, steps);
  work.asked = target;
  return queue(std::move(work));
}

std::string chain_control::move_refusal(int stage, double target) const {
  std::int32_t steps = 0;
  return step_of_target(stage, limits_.coordinates_of(stage), target, "go to " + user_text(target), steps);
}

request chain_control::move_absolute(int stage, double target) {
  return queue_target(stage, operation_kind::move_absolute, target, "go to " + user_text(target));
}

// Where a relative move from the stage's last known position would end, in
// steps, or why it may not.
std::string chain_control::relative_target(int stage, double distance, const coordinates &in,
                                           std::int32_t &steps) const {
  const std::optional<std::int32_t> known = chain_control::stage(stage).position;
  if (!known) return unknown_position_refusal(stage);
  const double target = in.user(*known) + distance;
  return step_of_target(stage, in, target, "move by " + user_text(distance) + " to " + user_text(target), steps);
}

// The target is the position shown plus the distance; relative moves add
// up, each from where the stage stands when it runs, in the coordinates it
// was asked in (new ones meanwhile move no queued target).
request chain_control::move_relative(int stage, double distance) {
  std::int32_t steps = 0;
  const coordinates in = limits_.coordinates_of(stage);
  if (std::string refusal = relative_target(stage, distance, in, steps); !refusal.empty()) {
    return {posted::queued, refusal,
            chain_control::stage(stage).position ? refused_for::limits : refused_for::unknown_position};
  }
  operation work = for_stage(operation_kind::move_relative, stage, steps);
  work.asked = distance;
  work.asked_in = in;
  return queue(std::move(work));
}

request chain_control::define_position(int stage, double value) {
  return queue_target(stage, operation_kind::define_position, value, "be called " + user_text(value));
}

request chain_control::home(int stage) { return queue(for_stage(operation_kind::home, stage)); }

request chain_control::refresh(int stage) { return queue(for_stage(operation_kind::refresh, stage)); }

// Return Current Position, with the position or why there is none. A stage
// that does not answer is asked again by the idle line less and less often.
pelta::exchange_outcome chain_control::ask_position(int stage) {
  const auto outcome = exchange(pelta::make_frame(stage, commands::return_position, 0), reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return outcome;
  update_stage(stage, [&](stage_view &view) {
    const bool judged = record_outcome(view, stage, outcome, error_reply_means::no_position, reply_wait(), nullptr);
    const bool placed = outcome.kind == reply_kind::answer && record_position(view, pelta::data_field(outcome.reply));
    return judged || placed;
  });
  const auto index = static_cast<std::size_t>(stage);
  if (outcome.status == exchange_status::done && outcome.kind == reply_kind::none) {
    silences_[index] = std::min(silences_[index] + 1, 8);
    std::chrono::milliseconds period;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      period = chosen_.refresh;
    }
    int periods = 1;
    for (int silence = 0; silence < silences_[index] && periods < most_periods_between_questions; ++silence) periods *= 2;
    next_idle_question_[index] = std::chrono::steady_clock::now() + period * periods;
  } else {
    silences_[index] = 0;
    next_idle_question_[index] = {};
  }
  return outcome;
}

// A move, a position setting or Home: true when the stage answered, so that
// it can be asked where it is now. An Error reply is its refusal; a frame
// that went out in an exchange that was cut leaves the stage uncertain.
bool chain_control::exchange_with_stage(int stage, const pelta::frame &request, const char *refusal) {
  const auto outcome = exchange(request, reply_match::same_command);
  if (outcome.status == exchange_status::stopped) {
    if (outcome.sent) after_cut(stage);
    return false;
  }
  update_stage(stage, [&](stage_view &view) {
    return record_outcome(view, stage, outcome, error_reply_means::refusal, reply_wait(), refusal);
  });
  return outcome.status == exchange_status::done && outcome.kind == reply_kind::answer;
}

// Home's reply comes when the stage is home, within the reply time; with no
// reply there is no position to ask for either. The limits are checked again
// here, where the stage's last position is the one the move starts from.
void chain_control::change_stage(const operation &work) {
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
    beyond = relative_target(work.stage, work.asked, work.asked_in, target);
    data = std::int64_t{target} - chain_control::stage(work.stage).position.value_or(0);
    if (data < INT32_MIN || data > INT32_MAX) {
      command = commands::move_absolute;
      data = target;
    }
  } else {
    beyond = target_refusal(work.stage, work.kind, work.value);
  }
  if (!beyond.empty()) {
    update_stage(work.stage, [&](stage_view &view) { return set_trouble(view, stage_trouble::refused, beyond); });
    return;
  }
  const pelta::frame request = pelta::make_frame(work.stage, command, static_cast<long>(data));
  if (!exchange_with_stage(work.stage, request, refusal)) return;
  // It stands or counts elsewhere now: what it says next is its position.
  if (ask_position(work.stage).status == exchange_status::stopped) after_cut(work.stage);
}

}  // namespace pelta_tango
