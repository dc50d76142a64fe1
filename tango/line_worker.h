// The one thread that owns the stage library and the line. Operations from
// any number of clients wait in one queue and run in order, one at a time,
// so that two exchanges never overlap on the line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace pelta_tango {

class line_worker {
 public:
  using operation = std::function<void()>;

  line_worker();
  ~line_worker();
  line_worker(const line_worker &) = delete;
  line_worker &operator=(const line_worker &) = delete;

  // Queues an operation behind those already waiting; refused once stopping.
  bool post(operation work);

  // Ends the worker: what waits in the queue is dropped, and the operation on
  // the line is stopped by the library's interruption check, which says stop
  // from now on. The thread is signalled (SIGUSR1, which Tango leaves alone)
  // every 50 ms until it has left the library, so that a wait the signal
  // missed is cut short too.
  void stop();

  bool stopping() const { return stopping_.load(); }

  // Sleeps up to `span` on the worker, less when stopping.
  void pause(std::chrono::milliseconds span);

  // The number of operations queued or running.
  std::size_t backlog() const;

 private:
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<operation> queue_;
  std::size_t running_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whether the current process's worker is stopping: the library's check.
bool worker_stopping();

// The signals that end the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are the
// server's to handle, in the thread that waits for them: every thread of our
// own blocks them, or one of them would die of it.
void block_shutdown_signals();

}  // namespace pelta_tango
