/*
 * Brings each request down to a step and lets the stage's limits judge it; an empty text means it
 * may go. User targets are first turned into the nearest step, and moves given by target or from a
 * file then have their backlash pre-leg checked as well. Position, coordinates and backlash are
 * read anew in each call, so a result holds only for the state it was worked out in.
 */
#include "chain_checks.h"

#include "protocol.h"
#include "status_text.h"

namespace pelta_service {

// One object for the whole run: the checks keep a reference to it, which a temporary would leave
// dangling.
const stage_motion &chain_checks::straight_moves() {
  static const stage_motion none;
  return none;
}

// For move_relative too, `steps` is the step where the move ends, not its distance.
std::string chain_checks::target_refusal(int stage, operation_kind kind, std::int64_t steps) const {
  const coordinates in = coordinates_.of(stage);
  switch (kind) {
    case operation_kind::move_absolute:
    case operation_kind::move_relative:
      return limits_.refusal(stage, steps, "go to step " + std::to_string(steps), in);
    case operation_kind::define_position:
      return limits_.refusal(stage, steps, "be called step " + std::to_string(steps), in);
    default:
      return "";
  }
}

std::string chain_checks::step_of_target(int stage, const coordinates &in, double target, const std::string &doing,
                                         std::int32_t &steps) const {
  const std::optional<std::int32_t> nearest = in.steps_of(target);
  if (!nearest)
    return "Stage " + std::to_string(stage) + " may not " + doing + ": its step would lie beyond the frame's 32 bits.";
  // Set before the limits judge it, so a limits refusal still leaves the step here; a target
  // beyond 32 bits leaves `steps` untouched.
  steps = *nearest;
  return limits_.refusal(stage, steps, doing, coordinates_.of(stage));
}

std::string chain_checks::move_refusal(int stage, double target) const {
  std::int32_t steps = 0;
  const std::string doing = "go to " + user_text(target);
  std::string refusal = step_of_target(stage, coordinates_.of(stage), target, doing, steps);
  // The legs need an accepted target: after a 32-bit refusal `steps` is still 0, which nobody
  // asked for.
  return refusal.empty() ? legs_refusal(stage, legs(stage, steps), doing) : refusal;
}

move_legs chain_checks::legs(int stage, std::int32_t target) const {
  return legs_of(state_.stage(stage).position, target, motion_.of(stage).backlash, coordinates_.of(stage));
}

std::string chain_checks::legs_refusal(int stage, const move_legs &legs, const std::string &doing) const {
  if (!legs.first) return "";
  const coordinates in = coordinates_.of(stage);
  return limits_.refusal(stage, *legs.first,
                         doing + " by way of " + user_text(in.user(*legs.first)) + " (Backlash " +
                             user_text(motion_.of(stage).backlash) + ")",
                         in);
}

std::string chain_checks::relative_target(int stage, double distance, const coordinates &in,
                                          std::int32_t &steps) const {
  const std::optional<std::int32_t> known = state_.stage(stage).position;
  if (!known) return unknown_position_refusal(stage);
  // The sum is made in user units and turned into a step once: from 10 a distance of -2.5 aims at
  // 7.5.
  const double target = in.user(*known) + distance;
  const std::string doing = "move by " + user_text(distance) + " to " + user_text(target);
  std::string refusal = step_of_target(stage, in, target, doing, steps);
  return refusal.empty() ? legs_refusal(stage, legs(stage, steps), doing) : refusal;
}

// The stage it names, or with device 0 every stage that has limits.
queue_result chain_checks::command_refusal(int stage, int number, std::int32_t data) const {
  namespace commands = pelta::commands;
  operation_kind kind;
  // Only the low byte selects the case, as in run_command: 276 counts as 20. Numbers not listed,
  // home among them, pass without a limits check.
  switch (number & 0xFF) {
    case commands::move_absolute:
      kind = operation_kind::move_absolute;
      break;
    case commands::move_relative:
      kind = operation_kind::move_relative;
      break;
    case commands::set_position:
      kind = operation_kind::define_position;
      break;
    default:
      return {};
  }
  const int device = stage & 0xFF;
  for (int limited = 1; limited <= state_.stages(); ++limited) {
    if ((device != 0 && limited != device) || !limits_.limited(limited)) continue;
    const std::string command = "Command [" + std::to_string(stage) + ", " + std::to_string(number) + ", " +
                                std::to_string(data) + "] refused. ";
    // Held in 64 bits so that adding the position cannot wrap: 2147483647 from step 1 gives
    // 2147483648, which the limits then see as it is.
    std::int64_t target = data;
    std::string doing =
        (kind == operation_kind::define_position ? "be called step " : "go to step ") + std::to_string(data);
    if (kind == operation_kind::move_relative) {
      const std::optional<std::int32_t> known = state_.stage(limited).position;
      if (!known) return {posted::queued, command + unknown_position_refusal(limited), refused_for::unknown_position};
      target += *known;
      doing = "move by " + std::to_string(data) + " steps to step " + std::to_string(target);
    }
    const std::string refusal = limits_.refusal(limited, target, doing, coordinates_.of(limited));
    // `how` stays posted::queued because the queue did not refuse; the text alone makes queued()
    // false. With device 0 the first stage that may not go refuses the Command for all.
    if (!refusal.empty()) return {posted::queued, command + refusal, refused_for::limits};
  }
  return {};
}

std::string chain_checks::positions_refusal(file_use use, const std::string &name,
                                            const std::vector<std::int32_t> &positions) const {
  const operation_kind kind = use == file_use::recall ? operation_kind::move_absolute : operation_kind::define_position;
  for (std::size_t line = 0; line < positions.size(); ++line) {
    // The first position in the file belongs to stage 1, so the stage is also the line number
    // shown.
    const int stage = static_cast<int>(line) + 1;
    std::string refusal = target_refusal(stage, kind, positions[line]);
    // Only a recall moves the stages and so has legs; otherwise the positions are just given new
    // names.
    if (refusal.empty() && use == file_use::recall) {
      refusal = legs_refusal(stage, legs(stage, positions[line]), "go to step " + std::to_string(positions[line]));
    }
    if (!refusal.empty()) {
      return "Position file " + printable_name(name) + " line " + std::to_string(stage) + " refused. " + refusal +
             " Nothing was sent.";
    }
  }
  return "";
}

}  // namespace pelta_service
