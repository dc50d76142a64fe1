// What the worker does for one stage: a move, a position setting or Home,
// then the question where the stage is now; or that question alone.
#include "chain_control.h"

#include "messages.h"

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
using pelta::exchange_status;
using pelta::reply_kind;
using pelta::reply_match;

operation for_stage(operation_kind kind, int stage, std::int32_t value = 0) {
  operation work;
  work.kind = kind;
  work.owner = work.stage = stage;
  work.value = value;
  return work;
}

}  // namespace

posted chain_control::move_absolute(int stage, std::int32_t target) {
  return queue(for_stage(operation_kind::move_absolute, stage, target));
}

posted chain_control::move_relative(int stage, std::int32_t distance) {
  return queue(for_stage(operation_kind::move_relative, stage, distance));
}

posted chain_control::define_position(int stage, std::int32_t value) {
  return queue(for_stage(operation_kind::define_position, stage, value));
}

posted chain_control::home(int stage) { return queue(for_stage(operation_kind::home, stage)); }

posted chain_control::refresh(int stage) { return queue(for_stage(operation_kind::refresh, stage)); }

// Return Current Position, with the position or why there is none.
pelta::exchange_outcome chain_control::ask_position(int stage) {
  const auto outcome = exchange(pelta::make_frame(stage, commands::return_position, 0), reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return outcome;
  update_stage(stage, [&](stage_view &view) {
    const bool judged = record_outcome(view, stage, outcome, error_reply_means::no_position, reply_wait(), nullptr);
    const bool placed = outcome.kind == reply_kind::answer && set_position(view, pelta::data_field(outcome.reply));
    return judged || placed;
  });
  return outcome;
}

// A move, a position setting or Home: true when the stage answered, so that
// it can be asked where it is now. An Error reply is its refusal.
bool chain_control::exchange_with_stage(int stage, const pelta::frame &request, const char *refusal) {
  const auto outcome = exchange(request, reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return false;
  update_stage(stage, [&](stage_view &view) {
    return record_outcome(view, stage, outcome, error_reply_means::refusal, reply_wait(), refusal);
  });
  return outcome.status == exchange_status::done && outcome.kind == reply_kind::answer;
}

// Home's reply comes when the stage is home, within the reply time; with no
// reply there is no position to ask for either.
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
  if (exchange_with_stage(work.stage, pelta::make_frame(work.stage, command, work.value), refusal)) {
    ask_position(work.stage);
  }
}

}  // namespace pelta_tango
