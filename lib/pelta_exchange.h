// A typed view of one exchange, for C++ callers such as a device server that
// act on outcomes rather than on messages. It shares the twelve functions'
// port, rules and interruption check, and prints nothing.
#pragma once

#include "pelta_detail.h"

namespace pelta {

enum class exchange_status {
  done,            // the frame went out and the reply, or its absence, is in
  not_configured,  // fd is not a configured port: nothing was sent
  stopped,         // the interruption check said stop
};

struct exchange_outcome {
  exchange_status status;
  reply_kind kind;  // no reply, Error reply or answer; none unless done
  frame reply;      // as read, zeros where nothing arrived
};

// The exchange of the single-stage commands: write the frame, flush the input,
// collect the reply within 10 s. It asks the interruption check before its
// frame, too: a caller that makes one exchange after another sends nothing
// once the check says stop.
exchange_outcome exchange_frame(const frame &request);

}  // namespace pelta
