// The range each stage may stand in: what whoever started the server gave
// (--limits, the hardware's range), narrowed by what clients asked for
// (Position's min_value and max_value). Both are kept in the stage's own
// steps, as a motor keeps its dial limits: new coordinates move the user
// values of the limits with them, never the steps they protect. Every
// operation that moves a stage or redefines its position is checked in
// steps, after rounding to its step, against the limits' own steps.
#pragma once

#include "coordinates.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelta_service {

// A stage's range as given on the command line, in steps.
struct position_limits {
  std::int32_t minimum;
  std::int32_t maximum;
};

// A range in steps or in user units; a side without a bound is none.
struct step_range {
  std::optional<std::int64_t> minimum, maximum;
  bool operator==(const step_range &other) const { return minimum == other.minimum && maximum == other.maximum; }
};
struct user_range {
  std::optional<double> minimum, maximum;
  bool operator==(const user_range &other) const { return minimum == other.minimum && maximum == other.maximum; }
};

// The steps that a range in user units holds in the coordinates `chosen`:
// each bound at its own step, the last one within it (a bound that falls on
// a step within rounding is that step's).
step_range steps_within(const coordinates &chosen, const user_range &range);
// A range in steps in user units, its minimum the smaller.
user_range in_user_units(const coordinates &chosen, const step_range &range);

// Where each bound comes from, as a refusal names it: the range the chain
// was started with, and a client's minimum and maximum, in the words of the
// face that takes them.
struct limit_names {
  std::string given = "the chain's own range";
  std::string minimum = "the stage's minimum";
  std::string maximum = "the stage's maximum";
};

// Each stage's limits, for any thread. What they read in user units, and
// what a refusal says, is in the coordinates given.
class stage_limits {
 public:
  explicit stage_limits(limit_names names = {}) : names_(std::move(names)) {}
  void set_given(int stage, std::optional<position_limits> given);
  // A client's range, in steps.
  void set_asked(int stage, const step_range &asked);
  step_range asked(int stage) const;

  // The range in force, in user units: the client's, narrowed by --limits.
  user_range in_force(int stage, const coordinates &chosen) const;
  // Whether anything narrows the stage's range beyond the frame's 32 bits.
  bool limited(int stage) const;

  // Why the stage may not stand at `steps`, or an empty text; `doing` says
  // what would bring it there ("go to 12.5").
  std::string refusal(int stage, std::int64_t steps, const std::string &doing, const coordinates &chosen) const;

 private:
  struct limits {
    std::optional<position_limits> given;
    step_range asked;
  };
  limits of(int stage) const;
  const limit_names names_;
  mutable std::mutex mutex_;
  std::array<limits, 256> stages_{};
};

}  // namespace pelta_service
