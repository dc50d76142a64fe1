/*
 * Works out in whole steps whether a move needs a leg before its target, and checks the values
 * that shape it. The free functions keep no state; stage_motion hands out copies under its mutex,
 * so a running move keeps the settings it began with.
 */
#include "motion.h"

#include <algorithm>
#include <cmath>

namespace pelta_service {

double motion_settings::deadband_in(const coordinates &in) const {
  // Half a step in user units: at 200 steps per unit it is 0.0025, so a stage one step off is
  // beyond it.
  return deadband ? *deadband : 0.5 / std::abs(in.steps_per_unit);
}

std::string backlash_refusal(double backlash) {
  return std::isfinite(backlash) ? "" : "Backlash must be a finite number";
}

std::string retries_refusal(long retries) {
  if (retries >= 0 && retries <= most_retries) return "";
  return "Retries is a whole number from 0 to " + std::to_string(most_retries) + ", not " + std::to_string(retries);
}

std::string deadband_refusal(double deadband) {
  return std::isfinite(deadband) && deadband >= 0 ? "" : "Deadband must be a finite number, 0 or more";
}

// Ties away from zero, as targets are rounded; beyond what a step count
// holds it is held there, and the limits refuse such a leg.
std::int64_t backlash_steps(double backlash, const coordinates &in) {
  const double steps = std::round(in.sign * backlash * in.steps_per_unit);
  // NaN or infinity has no integer value to cast to.
  if (!std::isfinite(steps)) return 0;
  return static_cast<std::int64_t>(std::clamp(steps, -1e15, 1e15));
}

move_legs legs_of(std::optional<std::int32_t> from, std::int32_t target, double backlash, const coordinates &in) {
  const std::int64_t backlash_in_steps = backlash_steps(backlash, in);
  if (backlash_in_steps == 0) return {std::nullopt, target};
  if (from) {
    const std::int64_t way = std::int64_t{target} - *from;
    if (way == 0 || (way > 0) == (backlash_in_steps > 0)) return {std::nullopt, target};
  }
  // With a backlash of 20 steps, 100 to 50 goes by way of 30, while 100 to 150 goes straight.
  return {std::int64_t{target} - backlash_in_steps, target};
}

bool position_lost(std::optional<std::int32_t> expected, std::int32_t answered) {
  return answered == 0 && expected && *expected != 0;
}

void stage_motion::set(int stage, const motion_settings &chosen) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A negative stage becomes a huge index, so at() throws for it as for one above 255.
  stages_.at(static_cast<std::size_t>(stage)) = chosen;
}

motion_settings stage_motion::of(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage));
}

}  // namespace pelta_service
