#include "stage_limits.h"

#include <cstdint>

namespace pelta_tango {

void stage_limits::set_given(int stage, std::optional<position_limits> given) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stages_.at(static_cast<std::size_t>(stage)).given = given;
}

void stage_limits::set_asked(int stage, std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
  const std::lock_guard<std::mutex> lock(mutex_);
  limits &found = stages_.at(static_cast<std::size_t>(stage));
  found.asked_minimum = minimum;
  found.asked_maximum = maximum;
}

stage_limits::range stage_limits::in_force(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const limits &found = stages_.at(static_cast<std::size_t>(stage));
  range shown{{INT32_MIN, nullptr}, {INT32_MAX, nullptr}};
  if (found.given) {
    shown.minimum = {found.given->minimum, "--limits"};
    shown.maximum = {found.given->maximum, "--limits"};
  }
  if (found.asked_minimum && *found.asked_minimum > shown.minimum.value) {
    shown.minimum = {*found.asked_minimum, "Position's min_value"};
  }
  if (found.asked_maximum && *found.asked_maximum < shown.maximum.value) {
    shown.maximum = {*found.asked_maximum, "Position's max_value"};
  }
  return shown;
}

bool stage_limits::limited(int stage) const {
  const range shown = in_force(stage);
  return shown.minimum.source || shown.maximum.source;
}

std::optional<position_limits> stage_limits::given(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage)).given;
}

std::string stage_limits::refusal(int stage, std::int64_t target, const std::string &doing) const {
  const range shown = in_force(stage);
  const auto beyond = [&](const char *side, const bound &limit) {
    return "Stage " + std::to_string(stage) + " may not " + doing + ": its " + side + " is " +
           std::to_string(limit.value) + " (" + (limit.source ? limit.source : "the frame's 32 bits") + ").";
  };
  if (target < shown.minimum.value) return beyond("minimum", shown.minimum);
  if (target > shown.maximum.value) return beyond("maximum", shown.maximum);
  return "";
}

}  // namespace pelta_tango
