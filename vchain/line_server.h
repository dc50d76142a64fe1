// The serial line between the host and the virtual chain, on the master side
// of a pseudo-terminal: it paces both directions as a real line at the chosen
// baud rate would, hands whole frames to the chain, and keeps a trace.
#pragma once

#include "stage_chain.h"

#include <cstdio>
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

// Serves the chain on the pty master until the process behind pidfd ends;
// returns the trace, ordered by time. With `live`, each entry is also
// written there as it happens, for a watcher of a long-running command.
std::vector<trace_entry> serve(int master, int pidfd, chain &stages, const line_timing &timing,
                               const std::vector<injection> &injections, std::FILE *live = nullptr);

// One line per piece: seconds, arrow, bytes in hex, what they say, tab-separated.
void write_trace(std::FILE *out, const std::vector<trace_entry> &trace);
// The same for a person, aligned.
void show_trace(std::FILE *out, const std::vector<trace_entry> &trace);

}  // namespace vchain
