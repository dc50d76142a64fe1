/*
 * Converts between motor steps and user positions, and refuses coordinates with which a position
 * could not be a finite number. coordinates_refusal checks each value alone and then all together;
 * offset_reading derives an Offset and puts it through the same check. stage_coordinates keeps one
 * set for each stage behind its own mutex.
 */
#include "coordinates.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace pelta_service {

double coordinates::dial(std::int64_t steps) const { return static_cast<double>(steps) / steps_per_unit; }

double coordinates::user(std::int64_t steps) const { return sign * dial(steps) + offset; }

// Undoes user(): sign is 1 or -1, so multiplying by it again takes it away. With sign -1, 200
// steps per unit and offset 5, 1000 steps read as 0, and -1 × (0 - 5) × 200 is 1000 again.
double coordinates::exact_steps(double user_position) const { return sign * (user_position - offset) * steps_per_unit; }

std::optional<std::int32_t> coordinates::steps_of(double user_position) const {
  const double steps = exact_steps(user_position);
  if (!std::isfinite(steps)) return std::nullopt;
  const double nearest = std::round(steps);  // halfway cases away from zero
  // Compared after rounding: 2147483647.4 still fits, while 2147483647.5 becomes 2147483648 and
  // does not. The cast below would be undefined beyond the range.
  if (nearest < INT32_MIN || nearest > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(nearest);
}

std::string offset_reading(coordinates in, std::int64_t steps, double value, double &offset) {
  // With no offset, user() gives what the step alone reads: 5 there and 12 wanted make an Offset
  // of 7. `offset` is written even when the result is a refusal.
  in.offset = 0;
  offset = value - in.user(steps);
  in.offset = offset;
  return coordinates_refusal(in, "Offset");
}

std::string user_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string sign_refusal(long sign) {
  return sign == 1 || sign == -1 ? "" : "Sign is 1 or -1, not " + std::to_string(sign);
}

std::string steps_per_unit_refusal(double steps_per_unit) {
  if (!std::isfinite(steps_per_unit)) return "Step_per_unit must be a finite number";
  return steps_per_unit == 0 ? "Step_per_unit must not be 0" : "";
}

std::string offset_refusal(double offset) { return std::isfinite(offset) ? "" : "Offset must be a finite number"; }

std::string coordinates_refusal(const coordinates &chosen, const char *changed) {
  for (const std::string &refusal :
       {sign_refusal(chosen.sign), steps_per_unit_refusal(chosen.steps_per_unit), offset_refusal(chosen.offset)}) {
    if (!refusal.empty()) return refusal;
  }
  // A subnormal number has lost digits: its text does not read back as itself.
  bool finite = std::isnormal(chosen.steps_per_unit);
  // Position is linear in the steps, so finite values at both ends mean finite values between.
  // With 1e-300 steps per unit, 2147483647 steps come to about 2e309, beyond a double.
  for (const std::int64_t steps : {std::int64_t{INT32_MIN}, std::int64_t{INT32_MAX}}) {
    finite = finite && std::isfinite(chosen.dial(steps)) && std::isfinite(chosen.user(steps));
  }
  if (finite) return "";
  const double value = std::string(changed) == "Offset" ? chosen.offset : chosen.steps_per_unit;
  return std::string(changed) + " " + user_text(value) + " is refused: with it, Position would be no finite number " +
         "at some step within the frame's 32 bits (Step_per_unit " + user_text(chosen.steps_per_unit) + ", Offset " +
         user_text(chosen.offset) + ")";
}

void stage_coordinates::set(int stage, const coordinates &chosen) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // at() throws std::out_of_range for a stage outside 0 to 255.
  stages_.at(static_cast<std::size_t>(stage)) = chosen;
}

coordinates stage_coordinates::of(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stages_.at(static_cast<std::size_t>(stage));
}

}  // namespace pelta_service
