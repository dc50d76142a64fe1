// A stage in user units, as motor servers and their clients share them: the
// stage's own register in steps, its dial in user units, and the position
// that users see, shifted by an offset and turned by a sign.
//
//   DialPosition = Steps / Step_per_unit
//   Position     = Sign × DialPosition + Offset
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_service {

struct coordinates {
  double offset = 0;
  int sign = 1;               // 1 or -1
  double steps_per_unit = 1;  // a normal number, not 0

  double dial(std::int64_t steps) const;
  double user(std::int64_t steps) const;
  // Where a user position lies in steps, unrounded.
  double exact_steps(double user_position) const;
  // The step nearest the user position (ties away from zero), or none when
  // it lies beyond the frame's 32 bits or is no number.
  std::optional<std::int32_t> steps_of(double user_position) const;
  // Whether a user position grows with the steps.
  bool increasing() const { return (sign > 0) == (steps_per_unit > 0); }
  bool operator==(const coordinates &other) const {
    return offset == other.offset && sign == other.sign && steps_per_unit == other.steps_per_unit;
  }
  bool operator!=(const coordinates &other) const { return !(*this == other); }
};

// Why a value is no coordinate, or an empty text.
std::string sign_refusal(long sign);
std::string steps_per_unit_refusal(double steps_per_unit);
std::string offset_refusal(double offset);
// Why coordinates, each a coordinate, are refused together: Position,
// DialPosition and every limit must be finite numbers at every step the
// frame carries, so that what is accepted now reads the same and is
// accepted again at the next start. `changed` names the coordinate to blame.
std::string coordinates_refusal(const coordinates &chosen, const char *changed);

// Calibration by the position a person reads: the Offset with which the
// step reads as `value` in these coordinates, or why there is none.
std::string offset_reading(coordinates in, std::int64_t steps, double value, double &offset);

// A user value as messages show it: "12.5", "1000".
std::string user_text(double value);

// Each stage's coordinates, for any thread: the defaults until set.
class stage_coordinates {
 public:
  void set(int stage, const coordinates &chosen);
  coordinates of(int stage) const;

 private:
  mutable std::mutex mutex_;
  std::array<coordinates, 256> stages_{};
};

}  // namespace pelta_service
