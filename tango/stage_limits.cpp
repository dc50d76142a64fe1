/*
 * Keeps, for each stage number, a step range, a user range and the coordinates that relate the
 * two, and judges targets against them. Both ranges are stored as given and are converted or
 * compared only when asked for, so new coordinates take effect at the next call without touching
 * either range. One mutex guards the whole table, and a stage number outside 0 to 255 throws
 * std::out_of_range.
 */
#include "stage_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelta_tango {

// Ten significant digits hide binary rounding: 0.1 + 0.2 reads as "0.3".
std::string user_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

void stage_limits::set_given(int stage, std::optional<position_limits> given) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).given = given;
}

void stage_limits::set_asked(int stage, const user_range &asked) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).asked = asked;
}

user_range stage_limits::asked(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage)).asked;
}

void stage_limits::set_coordinates(int stage, const coordinates &chosen) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).chosen = chosen;
}

coordinates stage_limits::coordinates_of(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage)).chosen;
}

user_range stage_limits::in_force(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const limits &found = stages_.at(static_cast<std::size_t>(stage));
  user_range shown = found.asked;
  if (found.given) {
    double low = found.chosen.user(found.given->minimum), high = found.chosen.user(found.given->maximum);
    // A negative sign reverses the ends: if the minimum step reads as 10 and the maximum as -5,
    // the range runs from -5 to 10.
    if (low > high) std::swap(low, high);
    // The tighter bound wins: asked -5 and given 0 yield 0. A side the client left open takes the
    // given bound.
    shown.minimum = shown.minimum ? std::max(*shown.minimum, low) : low;
    shown.maximum = shown.maximum ? std::min(*shown.maximum, high) : high;
  }
  return shown;
}

bool stage_limits::limited(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const limits &found = stages_.at(static_cast<std::size_t>(stage));
  return found.given || found.asked.minimum || found.asked.maximum;
}

std::string stage_limits::refusal(int stage, std::int64_t steps, const std::string &doing) const {
  // Working on a copy lets the checks see one consistent set of limits while the lock is held only
  // briefly.
  limits found;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    found = stages_.at(static_cast<std::size_t>(stage));
  }
  const std::string refused = "Stage " + std::to_string(stage) + " may not " + doing + ": ";
  // Checked while `steps` still has 64 bits, before a caller narrows it for a frame.
  if (steps < INT32_MIN || steps > INT32_MAX) return refused + "that is beyond the frame's 32 bits.";
  if (found.given && steps < found.given->minimum) {
    return refused + "its minimum is step " + std::to_string(found.given->minimum) + " (--limits).";
  }
  if (found.given && steps > found.given->maximum) {
    return refused + "its maximum is step " + std::to_string(found.given->maximum) + " (--limits).";
  }
  // A bound in user units may not fall on a step exactly: what a step reads
  // as within rounding of the bound is at the bound.
  const double user = found.chosen.user(steps);
  // The slack grows with the bound but never drops below 1e-9: for a maximum of 1000 it is 1e-6,
  // so a step that reads 1000.0000005 still passes.
  const auto slack = [](double bound) { return 1e-9 * std::max(1.0, std::fabs(bound)); };
  if (found.asked.minimum && user < *found.asked.minimum - slack(*found.asked.minimum)) {
    return refused + "its minimum is " + user_text(*found.asked.minimum) + " (Position's min_value).";
  }
  if (found.asked.maximum && user > *found.asked.maximum + slack(*found.asked.maximum)) {
    return refused + "its maximum is " + user_text(*found.asked.maximum) + " (Position's max_value).";
  }
  return "";
}

}  // namespace pelta_tango
