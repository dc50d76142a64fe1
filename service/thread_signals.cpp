/*
 * Blocks the four signals in the calling thread's mask, which the threads it starts afterwards
 * inherit.
 */
#include "thread_signals.h"

#include <initializer_list>

#include <pthread.h>
#include <signal.h>

namespace pelta_service {

void block_shutdown_signals() {
  sigset_t theirs;
  sigemptyset(&theirs);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&theirs, signal);
  pthread_sigmask(SIG_BLOCK, &theirs, nullptr);
}

}  // namespace pelta_service
