// The one thread that owns the stage library and the line. Operations from
// any number of clients wait in one bounded queue and run in order, one at a
// time, so that two exchanges never overlap on the line. Each operation
// belongs to a device, whose Stop drops what it has waiting and whose Abort
// also cuts short the wait of its operation on the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelta_tango {

// Whose an operation is: a stage's number, or the chain's.
using owner_id = int;
constexpr owner_id chain_owner = 0;
// Stop and Abort of the chain reach every operation, whoever's it is.
constexpr owner_id every_owner = -1;

enum class posted { queued, queue_full, stopping };

// A client's operation, or one the server makes on its own (asking where the
// stages are), which gives way: it runs only when no client's op waits.
enum class priority { client, background };

class line_worker {
 public:
  using operation = std::function<void()>;
  static constexpr std::size_t most_waiting = 1000;

  // One worker per process: it installs the library's interruption check,
  // and takes it away again when it goes.
  line_worker();
  ~line_worker();
  line_worker(const line_worker &) = delete;
  line_worker &operator=(const line_worker &) = delete;

  // Queues `work` behind those already waiting. `dropped` runs instead, on
  // the thread that drops it, when a Stop or Abort takes it off the queue.
  posted post(owner_id owner, operation work, operation dropped, priority kind = priority::client);

  // Whether a background operation of `owner` waits already.
  bool background_waits(owner_id owner) const;

  // Has the worker run `idle` whenever the line was idle for `period`.
  void when_idle(std::chrono::milliseconds period, operation idle);

  // Drops the waiting operations of `owner` (every_owner: all of them).
  void drop(owner_id owner);
  // Drops them, and stops the library's wait of the operation on the line if
  // it is the owner's, through the interruption check. A frame already sent
  // stays sent.
  void abort(owner_id owner);
  // Whether the operation on the line was aborted: asked by that operation.
  bool aborted() const;
  // Whether it is to stop at all: aborted, or the worker stopping.
  bool interrupted() const { return interrupted_.load(); }

  // Ends the worker for good: what waits is dropped, the operation on the
  // line is stopped, and the thread is joined. Safe to call more than once.
  void stop();
  bool stopping() const;

  // Sleeps up to `span` on the worker, less when its operation is stopped.
  void pause(std::chrono::milliseconds span);

 private:
  struct entry {
    owner_id owner;
    operation work;
    operation dropped;
  };
  void serve();
  void nudge();
  void set_interrupted_locked();
  static bool interruption_check();

  mutable std::mutex mutex_;
  std::condition_variable wake_;        // the worker: work, or stop
  std::condition_variable nudge_wake_;  // the nudger: an interruption, or the end
  std::deque<entry> queue_;             // clients' operations, in order
  std::deque<entry> background_;        // the server's own, after them
  std::chrono::milliseconds idle_period_{0};
  operation idle_;
  bool running_ = false;
  owner_id running_owner_ = chain_owner;
  bool abort_running_ = false;
  bool stopping_ = false;
  bool finished_ = false;  // the worker has left its loop
  std::atomic<bool> interrupted_{false};  // stopping_ or abort_running_, for the check
  std::mutex joining_;  // one caller of stop() joins, another waits for it
  std::thread thread_;
  std::thread nudger_;
};

// The signals that Tango's own thread waits for (SIGINT, SIGTERM and SIGQUIT,
// which end the server, and SIGHUP, which Tango leaves without effect) are
// Tango's to handle: every thread of our own blocks them, so that none of
// them is taken by a thread that would die of it.
void block_shutdown_signals();

}  // namespace pelta_tango
