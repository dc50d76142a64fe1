// A clock's reading in seconds, for the benchmark's own programs.
#pragma once

#include <ctime>

inline double seconds_of(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
