/*
 * Turns ranges from user units into steps and back, and checks a step against two sets of bounds:
 * the one given and the one clients asked for. Both are stored in steps under one mutex, while the
 * coordinates come with each call. Readers copy a stage's limits through of() and work on the copy
 * after the lock is released, so both sets in one answer come from the same moment.
 */
#include "stage_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelta_service {
namespace {

// How far a bound computed in floating point may lie from the step it
// means: a few units in the last place of the numbers it came from, far
// below one step.
double rounding_of(const coordinates &chosen, double user, double steps) {
  // Large offset and user terms can cancel to a small step count yet leave their own rounding
  // error in it, so all three magnitudes count.
  const double scale =
      std::fabs(steps) + std::fabs(chosen.offset * chosen.steps_per_unit) + std::fabs(user * chosen.steps_per_unit);
  return 8 * std::numeric_limits<double>::epsilon() * std::max(1.0, scale);
}

constexpr double beyond_every_step = 4.0e9;  // past the frame's 32 bits either way

std::optional<std::int64_t> bound_step(const coordinates &chosen, const std::optional<double> &user, bool upper) {
  if (!user) return std::nullopt;
  const double steps = chosen.exact_steps(*user);
  const double rounding = rounding_of(chosen, *user, steps);
  // Rounds inward, so that no step outside the bound gets in: 99.7 becomes 99 as a maximum and 100
  // as a minimum. The slack lets a maximum computed a hair below 100 still be 100.
  const double step = upper ? std::floor(steps + rounding) : std::ceil(steps - rounding);
  // A huge bound is held at 4.0e9, which the cast can take and which still lies beyond every
  // 32-bit step.
  return static_cast<std::int64_t>(std::clamp(step, -beyond_every_step, beyond_every_step));
}

}  // namespace

step_range steps_within(const coordinates &chosen, const user_range &range) {
  // A user maximum is a maximum in steps when Position grows with them, else a minimum.
  const bool increasing = chosen.increasing();
  step_range steps;
  // The sides swap where Position falls as steps grow: if it is minus the steps over 100, user 1
  // to 2 is steps -200 to -100.
  steps.maximum = bound_step(chosen, increasing ? range.maximum : range.minimum, true);
  steps.minimum = bound_step(chosen, increasing ? range.minimum : range.maximum, false);
  return steps;
}

user_range in_user_units(const coordinates &chosen, const step_range &range) {
  user_range user;
  const auto user_of = [&](const std::optional<std::int64_t> &step) -> std::optional<double> {
    if (!step) return std::nullopt;
    return chosen.user(*step);
  };
  user.minimum = user_of(chosen.increasing() ? range.minimum : range.maximum);
  user.maximum = user_of(chosen.increasing() ? range.maximum : range.minimum);
  return user;
}

void stage_limits::set_given(int stage, std::optional<position_limits> given) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).given = given;
}

void stage_limits::set_asked(int stage, const step_range &asked) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).asked = asked;
}

step_range stage_limits::asked(int stage) const { return of(stage).asked; }

stage_limits::limits stage_limits::of(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage));
}

user_range stage_limits::in_force(int stage, const coordinates &chosen) const {
  const limits found = of(stage);
  step_range steps = found.asked;
  if (found.given) {
    // A side the client left open stands at the 64-bit extreme, so the given bound wins there.
    // Asked 0 to 500 and given 100 to 1000 leave 100 to 500.
    steps.minimum = std::max<std::int64_t>(steps.minimum.value_or(INT64_MIN), found.given->minimum);
    steps.maximum = std::min<std::int64_t>(steps.maximum.value_or(INT64_MAX), found.given->maximum);
  }
  return in_user_units(chosen, steps);
}

bool stage_limits::limited(int stage) const {
  const limits found = of(stage);
  return found.given || found.asked.minimum || found.asked.maximum;
}

std::string stage_limits::refusal(int stage, std::int64_t steps, const std::string &doing,
                                  const coordinates &chosen) const {
  const limits found = of(stage);
  const std::string refused = "Stage " + std::to_string(stage) + " may not " + doing + ": ";
  // Applies even to a stage without limits. `steps` is 64 bits wide so that a leg past the 32-bit
  // range arrives here whole and is refused.
  if (steps < INT32_MIN || steps > INT32_MAX) return refused + "that is beyond the frame's 32 bits.";
  // The given range is checked before the client's, so a step that breaks both is refused in the
  // name of the given one.
  if (found.given && steps < found.given->minimum) {
    return refused + "its minimum is step " + std::to_string(found.given->minimum) + " (" + names_.given + ").";
  }
  if (found.given && steps > found.given->maximum) {
    return refused + "its maximum is step " + std::to_string(found.given->maximum) + " (" + names_.given + ").";
  }
  // A client's bound in steps is its minimum or maximum in user units, as
  // the coordinates turn it.
  const bool increasing = chosen.increasing();
  const auto beyond = [&](std::int64_t bound, bool user_minimum) {
    return refused + (user_minimum ? "its minimum is " : "its maximum is ") + user_text(chosen.user(bound)) + " (" +
           (user_minimum ? names_.minimum : names_.maximum) + ").";
  };
  // With falling coordinates, a step under the step minimum is above the user's maximum, and the
  // text names that one. A step equal to a bound passes.
  if (found.asked.minimum && steps < *found.asked.minimum) return beyond(*found.asked.minimum, increasing);
  if (found.asked.maximum && steps > *found.asked.maximum) return beyond(*found.asked.maximum, !increasing);
  return "";
}

}  // namespace pelta_service
