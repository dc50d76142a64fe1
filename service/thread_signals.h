// The signal policy of the server's own threads, in one place. SIGINT,
// SIGTERM and SIGQUIT end the server, and SIGHUP is left without effect:
// they are Tango's to handle, in its own signal thread. Every thread of ours
// blocks them, so that none is taken by a thread that would die of it. No
// other signal is used: a wait on the line ends through the line's own cancel
// handle, never through a signal.
#pragma once

namespace pelta_service {

void block_shutdown_signals();

}  // namespace pelta_service
