// The range each stage may stand in: what whoever started the server gave
// (--limits, the hardware's range, in the stage's own steps), narrowed by
// what clients asked for (Position's min_value and max_value, in user
// units, through the stage's coordinates). Every operation that moves a
// stage or redefines its position is checked against both before a frame
// goes out.
#pragma once

#include "coordinates.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_tango {

// A stage's range as given on the command line, in steps.
struct position_limits {
  std::int32_t minimum;
  std::int32_t maximum;
};

// A range in user units; a side without a bound is none.
struct user_range {
  std::optional<double> minimum, maximum;
};

class stage_limits {
 public:
  void set_given(int stage, std::optional<position_limits> given);
  // A client's range, in user units.
  void set_asked(int stage, const user_range &asked);
  user_range asked(int stage) const;
  void set_coordinates(int stage, const coordinates &chosen);
  coordinates coordinates_of(int stage) const;

  // The range in force, in user units: the client's, narrowed by --limits
  // through the coordinates in force (a negative sign flips nothing: the
  // minimum stays the smaller user value).
  user_range in_force(int stage) const;
  // Whether anything narrows the stage's range beyond the frame's 32 bits.
  bool limited(int stage) const;

  // Why the stage may not stand at `steps`, or an empty text; `doing` says
  // what would bring it there ("go to 12.5").
  std::string refusal(int stage, std::int64_t steps, const std::string &doing) const;

 private:
  struct limits {
    std::optional<position_limits> given;
    user_range asked;
    coordinates chosen;
  };
  mutable std::mutex mutex_;
  std::array<limits, 256> stages_{};
};

// A user value as messages show it: "12.5", "1000".
std::string user_text(double value);

}  // namespace pelta_tango
