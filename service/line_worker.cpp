/*
 * Runs queued operations one at a time on a thread of its own, clients' before the server's
 * background ones. The posting methods queue work and wake serve(), which picks an operation under
 * mutex_, lets the lock go while the runner works, and takes it again to note the end. mutex_
 * guards the queues and the record of what is running, so other threads can drop, abort or outrank
 * work meanwhile; line_.cancel() is how they cut short what is on the line.
 */
#include "line_worker.h"

#include "thread_signals.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace pelta_service {

line_worker::line_worker(pelta::line &line, operation_runner &runner) : line_(line), runner_(runner) {}

line_worker::~line_worker() { stop(); }

void line_worker::start() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { serve(); });
}

posted line_worker::post(operation work, priority kind) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return posted::stopping;
    operation_ring &waiting = kind == priority::client ? clients_ : background_;
    if (!waiting.push(std::move(work))) return posted::queue_full;
    if (kind == priority::client) ++clients_posted_;
    // The server's own question gives way: it is asked again later.
    if (kind == priority::client && running_ && running_kind_ == priority::background) line_.cancel();
    // Work of either kind ends the wait for owed replies, so that serve() looks through the queues
    // again and may find something that can run at once.
    if (waiting_for_owed_replies_) line_.cancel();
  }
  wake_.notify_one();
  return posted::queued;
}

// Goes ahead of the clients' operations already queued. Unlike post(), it lets a background
// operation that is running finish.
posted line_worker::post_first(operation work) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return posted::stopping;
    if (!clients_.push_first(std::move(work))) return posted::queue_full;
    ++clients_posted_;
    if (waiting_for_owed_replies_) line_.cancel();
  }
  wake_.notify_one();
  return posted::queued;
}

bool line_worker::quiet() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !running_ && clients_.empty() && background_.empty();
}

bool line_worker::background_waits(owner_id owner, operation_kind kind) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return background_.holds(owner, kind);
}

void line_worker::keep_own_questions_back(std::chrono::milliseconds gap) {
  const std::lock_guard<std::mutex> lock(mutex_);
  own_question_gap_ = gap;
}

void line_worker::when_idle(std::chrono::milliseconds period) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_period_ = period;
  }
  wake_.notify_one();
}

// Under the lock: the clients' operations of `owner`, taken out.
line_worker::stopped line_worker::take_out_clients(owner_id owner, std::vector<operation> &dropped) {
  stopped what;
  clients_.take_out(owner, [&](operation &&work) {
    ++what.dropped[static_cast<std::size_t>(work.owner)];
    dropped.push_back(std::move(work));
  });
  if (running_ && running_kind_ == priority::client && owned_by(owner, running_owner_))
    what.on_the_line = running_work_;
  return what;
}

// The runner hears of each dropped operation outside the lock.
line_worker::stopped line_worker::drop(owner_id owner) {
  std::vector<operation> dropped;
  stopped what;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    what = take_out_clients(owner, dropped);
  }
  for (const operation &work : dropped) runner_.dropped(work);
  return what;
}

// Drops what waits, as drop() does, but also cuts short the owner's running operation, of either
// priority. The flag and the cancel are set under one lock, so they meet the same operation.
line_worker::stopped line_worker::abort(owner_id owner) {
  std::vector<operation> dropped;
  stopped what;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    what = take_out_clients(owner, dropped);
    if (running_ && owned_by(owner, running_owner_)) {
      abort_running_ = true;
      line_.cancel();
    }
  }
  for (const operation &work : dropped) runner_.dropped(work);
  return what;
}

// Tells an abort from the other cancels, those of post() and stop(), which leave this flag alone.
// It holds only until the running operation ends.
bool line_worker::aborted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return abort_running_;
}

void line_worker::serve() {
  block_shutdown_signals();
  operation next;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto work_waits = [this] { return stopping_ || !clients_.empty() || !background_.empty(); };
    if (idle_period_.count() > 0) {
      if (!wake_.wait_for(lock, idle_period_, work_waits)) {
        // post() takes mutex_, so work queued from idle() with the lock held would deadlock.
        lock.unlock();
        try {
          runner_.idle();  // queues what the idle line is to do
        } catch (...) {
          std::fprintf(stderr, "pelta-tango: the idle line's work was not queued\n");
        }
        lock.lock();
        continue;
      }
    } else {
      wake_.wait(lock, work_waits);
    }
    if (stopping_) break;
    // What would wait for a reply owed gives way to what would not; when
    // all would, the worker waits for the replies, or for new work.
    const auto would_wait_for_an_owed_reply = [this](const operation &work) {
      return runner_.would_wait_for_an_owed_reply(work);
    };
    // Background work is held back until this moment: with a gap of 200 ms, a client's operation
    // that ended at 1000 ms keeps it waiting until 1200 ms.
    const auto clients_may_come = client_ended_ + own_question_gap_;
    if (clients_.pop_first_ready(next, would_wait_for_an_owed_reply)) {
      running_kind_ = priority::client;
    } else if (!background_.empty() && std::chrono::steady_clock::now() < clients_may_come) {
      // The count, not an empty queue, shows that a client came: clients_ may already hold
      // operations that would wait for owed replies, and testing for those would end the wait at
      // once, over and over.
      const std::uint64_t seen = clients_posted_;
      wake_.wait_until(lock, clients_may_come, [&] { return stopping_ || clients_posted_ != seen; });
      continue;
    } else if (background_.pop_first_ready(next, would_wait_for_an_owed_reply)) {
      running_kind_ = priority::background;
    } else {
      // Set before the lock is let go, so that a post from then on sees it and cancels the wait.
      // Rearming after the unlock could wipe out such a cancel.
      waiting_for_owed_replies_ = true;
      line_.rearm();
      lock.unlock();
      try {
        runner_.wait_for_owed_replies();
      } catch (...) {
        std::fprintf(stderr, "pelta-tango: the wait for owed replies failed\n");
      }
      lock.lock();
      waiting_for_owed_replies_ = false;
      continue;
    }
    running_ = true;
    // A copy for drop() and abort() to report under the lock, while the runner uses `next` without
    // it.
    running_work_ = next;
    running_owner_ = next.owner;
    abort_running_ = false;
    line_.rearm();  // under the lock: an Abort now reaches this operation only
    lock.unlock();
    // Nothing may leave the thread: an operation that throws is reported.
    try {
      runner_.run(next);
    } catch (const std::exception &problem) {
      std::fprintf(stderr, "pelta-tango: an operation failed: %s\n", problem.what());
    } catch (...) {
      std::fprintf(stderr, "pelta-tango: an operation failed\n");
    }
    lock.lock();
    // The server's own settings (the port, a reconfiguration) keep nothing back.
    const bool clients_own = next.kind != operation_kind::open_port && next.kind != operation_kind::reconfigure;
    if (running_kind_ == priority::client && clients_own) client_ended_ = std::chrono::steady_clock::now();
    running_ = false;
    abort_running_ = false;
  }
}

void line_worker::stop() {
  std::vector<operation> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      // serve() tests this under the same lock before it rearms the line, so it either leaves its
      // loop or has already rearmed, and the cancel below is not lost.
      stopping_ = true;
      line_.cancel();
      const auto out = [&dropped](operation &&work) { dropped.push_back(std::move(work)); };
      clients_.take_out(every_owner, out);
      background_.take_out(every_owner, out);
    }
  }
  wake_.notify_all();
  // Done without mutex_, which the worker still needs to finish. stop() must not be called on the
  // worker's own thread, as a thread cannot join itself.
  for (const operation &work : dropped) runner_.dropped(work);
  // One caller joins; another that comes meanwhile waits for the same end.
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelta_service
