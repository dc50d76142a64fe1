// The library's own exchange from C++, with no interpreter around it: its
// CPU time and its heap allocations per absolute_position().
//
//   library_exchange COUNT   prints {"cpu_s": ..., "wall_s": ..., "allocations": ...} per exchange

#include "allocation_counter.h"
#include "pelta.h"
#include "seconds.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: library_exchange COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  if (configure() != 1) return 1;
  for (int warm_up = 0; warm_up < 10; ++warm_up) absolute_position(1);

  const bool counted = allocation_counter::available();
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  const double wall = seconds_of(CLOCK_MONOTONIC);
  allocation_counter::start();
  for (int round = 0; round < count; ++round) absolute_position(1);
  const std::size_t allocations = allocation_counter::stop();
  const double cpu_per_exchange = (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu) / count;
  const double wall_per_exchange = (seconds_of(CLOCK_MONOTONIC) - wall) / count;
  std::printf("{\"cpu_s\": %.9f, \"wall_s\": %.9f, \"allocations\": %s}\n", cpu_per_exchange, wall_per_exchange,
              counted ? std::to_string(static_cast<double>(allocations) / count).c_str() : "null");
  return 0;
}
