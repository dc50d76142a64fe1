// A typed view of one exchange, and of position files on a descriptor, for
// C++ callers such as a device server that act on outcomes rather than on
// messages. It shares the twelve functions' port, timings and interruption
// check, and prints nothing.
#pragma once

#include "pelta_detail.h"

#include <cstdint>
#include <vector>

namespace pelta {

enum class exchange_status {
  done,            // the frame went out and the reply, or its absence, is in
  not_configured,  // fd is not a configured port: nothing was sent
  stopped,         // the interruption check said stop
};

struct exchange_outcome {
  exchange_status status;
  reply_kind kind;  // no reply, Error reply or answer; none unless done
  frame reply;      // the reply taken, zeros when none came
};

// Which frame counts as the reply to a request. The stages' protocol carries
// no request number, so a late, stray or partial frame would otherwise pass
// for the answer.
enum class reply_match {
  same_command,  // from the addressed device, with the request's command number or 255 (Error)
  any_command,   // from the addressed device, with any command number but 0
  any_device,    // from any stage (a request to device 0), with any command number but 0
};

bool matches(const frame &request, const frame &reply, reply_match rule);

// configure() for the port at `path` instead of the one built in: for a
// server that serves the chain of whichever port it is given.
int configure_device(const char *path);

// The strict exchange: drops what waits on the line, writes the frame, then
// takes the first six bytes in a row that match, within one reply timeout
// from the write. Whatever else arrives is dropped and the wait goes on; a
// reply that came in pieces or too late is no reply.
exchange_outcome exchange_matching(const frame &request, reply_match rule);

// Makes the exchanges made while it lives one call, as a public function's
// are: the interruption check is asked before each frame but the first, and
// once it said stop, every later exchange in it is stopped at once.
class exchange_scope {
 public:
  exchange_scope();
  ~exchange_scope();
  exchange_scope(const exchange_scope &) = delete;
  exchange_scope &operator=(const exchange_scope &) = delete;
};

// Reads the first `count` lines of the position file open on `descriptor`
// (which stays the caller's), as recall_position and index_position do.
positions_read read_positions_from(int descriptor, int count, std::vector<std::int32_t> &positions);

// Writes one line per position, as save_position does; gives 0 or the errno
// of the write that failed.
int write_positions_to(int descriptor, const std::int32_t *positions, int count);

}  // namespace pelta
