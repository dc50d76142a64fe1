// How a chain is served: its stages, where clients' files are, its port, how
// often an idle line asks the stages, the line's waits and the stages'
// ranges. Given at start, and again when a face reads its settings anew
// (the chain's Init).
#pragma once

#include "line.h"
#include "stage_limits.h"

#include <chrono>
#include <map>
#include <string>

namespace pelta_service {

struct chain_configuration {
  int stages = 3;                         // the stages served: 1 to this
  std::string files;                      // the folder that clients' file names are taken in
  std::string device;                     // the serial device
  std::chrono::milliseconds refresh{0};   // ask every stage when the line was idle this long; 0: never
  pelta::line_timings timings;            // the line's waits; tests shorten them
  std::map<int, position_limits> limits;  // the stages' own ranges, in steps (--limits)
  limit_names limits_named;               // what a refusal calls where a bound comes from
};

}  // namespace pelta_service
