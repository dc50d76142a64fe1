// The limits' judgement of what an operation would do to a stage: where it
// would bring it, in steps, and why it may not. Asked by the front when an
// operation comes and by the worker again before its frame goes out, each
// in the stage's state at its own time. Any thread.
#pragma once

#include "chain_state.h"
#include "coordinates.h"
#include "motion.h"
#include "operation_queue.h"
#include "stage_limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelta_service {

// Why an operation was refused, other than the queue's.
enum class refused_for : std::uint8_t {
  none,
  limits,            // it would take a stage beyond its range, or beyond the frame's 32 bits
  unknown_position,  // a relative move needs the stage's position, which is not known
};

// What queueing an operation gave: queued, or refused, by the queue or for
// the reason given; a Renumber's or a Command's number.
struct queue_result {
  posted how = posted::queued;
  std::string refusal;  // why it was refused, when it was not for the queue
  refused_for cause = refused_for::none;
  std::int32_t operation = 0;
  bool queued() const { return how == posted::queued && refusal.empty(); }
};

class chain_checks {
 public:
  chain_checks(const chain_state &state, const stage_limits &limits, const stage_coordinates &coordinates,
               const stage_motion &motion)
      : state_(state), limits_(limits), coordinates_(coordinates), motion_(motion) {}
  // For a face whose stages move straight, with no backlash.
  chain_checks(const chain_state &state, const stage_limits &limits, const stage_coordinates &coordinates)
      : chain_checks(state, limits, coordinates, straight_moves()) {}

  // Where an operation of `kind` would bring the stage, checked: a move's
  // target, or what a position setting calls its current position.
  std::string target_refusal(int stage, operation_kind kind, std::int64_t steps) const;
  // The step nearest a user target in the coordinates `in`, in `steps`; or
  // why the stage may not be `doing` that: a step beyond the frame's 32
  // bits, or beyond its limits.
  std::string step_of_target(int stage, const coordinates &in, double target, const std::string &doing,
                             std::int32_t &steps) const;
  // Why the stage may not go to the user target in its coordinates now, or an empty text.
  std::string move_refusal(int stage, double target) const;
  // Where a relative move from the stage's last known position would end,
  // in steps, in the coordinates it was asked in; or why it may not.
  std::string relative_target(int stage, double distance, const coordinates &in, std::int32_t &steps) const;
  // The legs of a move of the stage to `target`, from the position it shows
  // now, with its backlash in the coordinates in force.
  move_legs legs(int stage, std::int32_t target) const;
  // Why a move's pre-leg may not go (`doing` names the move), or an empty
  // text; its last leg is the target, checked as any target is.
  std::string legs_refusal(int stage, const move_legs &legs, const std::string &doing) const;
  // A Command that moves a stage or sets its position is held to the
  // stage's limits as the stage's own operations are.
  queue_result command_refusal(int stage, int number, std::int32_t data) const;
  // Every line of a recall or an index within its stage's limits, or the first that is not.
  std::string positions_refusal(file_use use, const std::string &name,
                                const std::vector<std::int32_t> &positions) const;

 private:
  static const stage_motion &straight_moves();
  const chain_state &state_;
  const stage_limits &limits_;
  const stage_coordinates &coordinates_;
  const stage_motion &motion_;
};

}  // namespace pelta_service
