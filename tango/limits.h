// The limits that whoever starts the server gives a stage (--limits), in the
// stage's own steps.
#pragma once

#include <cstdint>

namespace pelta_tango {

struct position_limits {
  std::int32_t minimum;
  std::int32_t maximum;
};

}  // namespace pelta_tango
