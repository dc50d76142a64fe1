/*
 * Converts between steps and user units, and words the reasons for refusing a parameter.
 */
#include "coordinates.h"

#include <cmath>
#include <cstdint>

namespace pelta_tango {

double coordinates::dial(std::int64_t steps) const { return static_cast<double>(steps) / steps_per_unit; }

double coordinates::user(std::int64_t steps) const { return sign * dial(steps) + offset; }

std::optional<std::int32_t> coordinates::steps_of(double user_position) const {
  // The inverse of user(): dividing by a sign of 1 or -1 equals multiplying by it. With offset 10,
  // sign -1 and 200 steps per unit, position 7.5 gives 500 steps.
  const double steps = sign * (user_position - offset) * steps_per_unit;
  // A NaN would pass the range test below, since its comparisons are false, and reach the cast.
  if (!std::isfinite(steps)) return std::nullopt;
  const double nearest = std::round(steps);  // halfway cases away from zero
  if (nearest < INT32_MIN || nearest > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(nearest);
}

std::string sign_refusal(long sign) {
  return sign == 1 || sign == -1 ? "" : "Sign is 1 or -1, not " + std::to_string(sign);
}

std::string steps_per_unit_refusal(double steps_per_unit) {
  if (!std::isfinite(steps_per_unit)) return "Step_per_unit must be a finite number";
  return steps_per_unit == 0 ? "Step_per_unit must not be 0" : "";
}

std::string offset_refusal(double offset) { return std::isfinite(offset) ? "" : "Offset must be a finite number"; }

}  // namespace pelta_tango
