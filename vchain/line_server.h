// The serial line between the host and the virtual chain, on the master side
// of a pseudo-terminal: it paces both directions as a real line at the chosen
// baud rate would, hands whole frames to the chain, and keeps a trace.
#pragma once

#include "stage_chain.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vchain {

struct line_timing {
  double byte_seconds = 10.0 / 9600;  // start bit, 8 data bits, stop bit
  double turnaround_seconds = 0.003;  // from a whole frame in to the reply's first bit out
};

// Raw bytes that reach the host at a fixed time, whatever it sent.
struct injection {
  double at_seconds = 0;
  bytes data;
};

struct trace_entry {
  double seconds = 0;  // since the line came up
  bool to_chain = true;
  bytes data;
  std::string note;
};

// A file descriptor whose readiness may end the serving: `ends` is asked
// each time it polls ready (or in error), and ends it by returning true.
struct ending {
  int fd = -1;
  std::function<bool()> ends;
};

// Serves the chain on the pty master until one of the endings says so;
// returns the trace, ordered by time. With `live`, each entry is also
// written and flushed there as it happens, for a watcher while it runs.
std::vector<trace_entry> serve(int master, const std::vector<ending> &endings, chain &stages, const line_timing &timing,
                               const std::vector<injection> &injections, std::FILE *live = nullptr);
// The same until `stop` polls ready: a pidfd when its process ends, a pipe
// when it is written to.
std::vector<trace_entry> serve(int master, int stop, chain &stages, const line_timing &timing,
                               const std::vector<injection> &injections, std::FILE *live = nullptr);

// One line per piece: seconds, arrow, bytes in hex, what they say, tab-separated.
void write_trace(std::FILE *out, const std::vector<trace_entry> &trace);
// The same for a person, aligned.
void show_trace(std::FILE *out, const std::vector<trace_entry> &trace);

}  // namespace vchain
