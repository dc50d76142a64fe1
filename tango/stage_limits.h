// The range each stage may stand in, in its own steps: what whoever started
// the server gave (--limits, the hardware's range), narrowed by what clients
// asked for (Position's min_value and max_value). Every operation that moves
// a stage or redefines its position is checked against it before a frame
// goes out.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_tango {

// A stage's range as given on the command line.
struct position_limits {
  std::int32_t minimum;
  std::int32_t maximum;
};

class stage_limits {
 public:
  void set_given(int stage, std::optional<position_limits> given);
  // A client's range, in steps (none: no bound on that side).
  void set_asked(int stage, std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum);

  // The range in force: both bounds, with where each comes from.
  struct bound {
    std::int64_t value;
    const char *source;  // "--limits", "Position's min_value", or nullptr: only the 32 bits of the frame
  };
  struct range {
    bound minimum, maximum;
  };
  range in_force(int stage) const;
  // Whether anything narrows the stage's range beyond the frame's 32 bits.
  bool limited(int stage) const;
  std::optional<position_limits> given(int stage) const;

  // Why the stage may not stand at `target`, or an empty text; `doing` says
  // what would bring it there ("go to 5000", "be called -7000").
  std::string refusal(int stage, std::int64_t target, const std::string &doing) const;

 private:
  struct limits {
    std::optional<position_limits> given;
    std::optional<std::int64_t> asked_minimum, asked_maximum;
  };
  mutable std::mutex mutex_;
  std::array<limits, 256> stages_{};
};

}  // namespace pelta_tango
