// The one thread that owns the line. Operations from any number of clients
// wait in one bounded queue and run in order, one at a time, so that two
// exchanges never overlap on the line; the server's own questions wait
// behind them and give way. Each operation belongs to a device, whose Stop
// drops what it has waiting and whose Abort also cancels the line's wait of
// its operation on the line.
#pragma once

#include "line.h"
#include "operation_queue.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelta_service {

// What the worker does with its operations.
class operation_runner {
 public:
  // On the worker, one at a time.
  virtual void run(const operation &work) = 0;
  // On the thread that took it off the queue (Stop, Abort, the end).
  virtual void dropped(const operation &work) = 0;
  // On the worker, whenever the line was idle for the period asked for.
  virtual void idle() = 0;
  // On the worker, under the worker's lock: whether the operation would
  // wait on the line for a reply that a stage still owes. It must not block,
  // nor take a lock of the runner's (a caller of post() may hold one).
  virtual bool would_wait_for_an_owed_reply(const operation &work) = 0;
  // On the worker, when every operation that waits is held up: waits on the
  // line until an owed reply came or its time is over, or the line is
  // cancelled (post() does, for new work).
  virtual void wait_for_owed_replies() = 0;

 protected:
  ~operation_runner() = default;
};

class line_worker {
 public:
  static constexpr std::size_t most_waiting = 1000;
  // A client that moves a stage back to back sends its next move within
  // this of the last one's end: a question of the server's own in between
  // would be cut by each move, and its late reply delay the next one.
  static constexpr std::chrono::milliseconds own_question_gap{50};

  // The line must be cancellable; the runner lives as long as the worker.
  line_worker(pelta::line &line, operation_runner &runner);
  ~line_worker();
  line_worker(const line_worker &) = delete;
  line_worker &operator=(const line_worker &) = delete;

  // The thread starts here, once the runner is whole.
  void start();

  // Queues `work` behind those already waiting. A client's operation that
  // comes while one of the server's own waits on the line cuts that wait.
  posted post(operation work, priority kind = priority::client);
  // Queues `work` to run as soon as the operation on the line ends.
  posted post_first(operation work);

  // Whether nothing waits or runs.
  bool quiet() const;

  // Whether a background operation of that kind for `owner` waits already.
  bool background_waits(owner_id owner, operation_kind kind) const;

  // Has the runner's idle() run whenever the line was idle for `period` (0: never).
  void when_idle(std::chrono::milliseconds period);
  // How long after a client's operation the server's own questions wait
  // for the client's next one (default own_question_gap).
  void keep_own_questions_back(std::chrono::milliseconds gap);

  // What a Stop or an Abort did: how many operations of each owner it
  // dropped, and the owner's operation that was on the line, if one was.
  struct stopped {
    std::array<std::uint16_t, 256> dropped{};  // by owner: the chain's, then each stage's
    std::optional<operation> on_the_line;
  };
  // Drops the waiting operations of clients of `owner` (every_owner: all of
  // them); the server's own questions stay, to be asked.
  stopped drop(owner_id owner);
  // Drops them, and cancels the line's wait of the operation on the line if
  // it is the owner's, at one take of the lock: no other operation of the
  // owner's starts in between. A frame already sent stays sent.
  stopped abort(owner_id owner);
  // Whether the operation on the line was aborted by a client: asked by it.
  bool aborted() const;

  // Ends the worker for good: what waits is dropped, the operation on the
  // line is cancelled, and the thread is joined. Safe to call more than once.
  void stop();

 private:
  void serve();
  stopped take_out_clients(owner_id owner, std::vector<operation> &dropped);

  pelta::line &line_;
  operation_runner &runner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  operation_ring clients_{most_waiting};
  operation_ring background_{most_waiting};
  std::chrono::milliseconds idle_period_{0};
  std::chrono::milliseconds own_question_gap_{own_question_gap};
  std::chrono::steady_clock::time_point client_ended_{};  // when the last client's operation ended
  std::uint64_t clients_posted_ = 0;                      // counts each client's operation queued
  bool running_ = false;
  operation running_work_;  // while running_
  owner_id running_owner_ = chain_owner;
  priority running_kind_ = priority::client;
  bool abort_running_ = false;
  bool waiting_for_owed_replies_ = false;  // new work cancels that wait
  bool stopping_ = false;
  std::mutex joining_;  // one caller of stop() joins, another waits for it
  std::thread thread_;
};

}  // namespace pelta_service
