#include "line_worker.h"

#include "pelta.h"

#include <cassert>
#include <cstdio>
#include <exception>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace pelta_tango {
namespace {

std::atomic<line_worker *> the_worker{nullptr};

void interrupt_wait(int) {}  // only there to cut the library's wait short

// Without SA_RESTART: the signal ends the wait with EINTR, and the library
// asks its check.
void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = interrupt_wait;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

// Runs the drop callbacks of operations taken off the queue, outside the lock.
void run_dropped(std::vector<line_worker::operation> &dropped) {
  for (auto &callback : dropped) {
    if (callback) callback();
  }
}

bool owned_by(owner_id owner, owner_id whose) { return owner == every_owner || owner == whose; }

}  // namespace

void block_shutdown_signals() {
  sigset_t theirs;
  sigemptyset(&theirs);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&theirs, signal);
  pthread_sigmask(SIG_BLOCK, &theirs, nullptr);
}

bool line_worker::interruption_check() {
  const line_worker *worker = the_worker.load();
  return worker && worker->interrupted_.load();
}

line_worker::line_worker() {
  line_worker *none = nullptr;
  const bool first = the_worker.compare_exchange_strong(none, this);
  assert(first && "one line worker per process");
  (void)first;
  install_interrupt_handler();
  pelta_set_interruption_check(interruption_check);
  thread_ = std::thread([this] { serve(); });
  nudger_ = std::thread([this] { nudge(); });
}

line_worker::~line_worker() {
  stop();
  pelta_set_interruption_check(nullptr);
  the_worker = nullptr;
}

void line_worker::set_interrupted_locked() { interrupted_ = stopping_ || abort_running_; }

posted line_worker::post(owner_id owner, operation work, operation dropped, priority kind) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return posted::stopping;
    std::deque<entry> &waiting = kind == priority::client ? queue_ : background_;
    if (waiting.size() >= most_waiting) return posted::queue_full;
    waiting.push_back({owner, std::move(work), std::move(dropped)});
  }
  wake_.notify_one();
  return posted::queued;
}

bool line_worker::background_waits(owner_id owner) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const entry &waiting : background_) {
    if (waiting.owner == owner) return true;
  }
  return false;
}

void line_worker::when_idle(std::chrono::milliseconds period, operation idle) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_period_ = period;
    idle_ = std::move(idle);
  }
  wake_.notify_one();
}

void line_worker::drop(owner_id owner) {
  std::vector<operation> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<entry> *waiting : {&queue_, &background_}) {
      for (auto at = waiting->begin(); at != waiting->end();) {
        if (!owned_by(owner, at->owner)) {
          ++at;
          continue;
        }
        dropped.push_back(std::move(at->dropped));
        at = waiting->erase(at);
      }
    }
  }
  run_dropped(dropped);
}

void line_worker::abort(owner_id owner) {
  drop(owner);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !owned_by(owner, running_owner_)) return;
    abort_running_ = true;
    set_interrupted_locked();
  }
  nudge_wake_.notify_all();
  wake_.notify_all();  // a pause of the aborted operation ends too
}

bool line_worker::aborted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Tells an Abort from the other cuts: `post` and `stop` cancel the line too, but leave this
  // false.
  return abort_running_;
}

bool line_worker::stopping() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void line_worker::pause(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, span, [this] { return stopping_ || abort_running_; });
}

void line_worker::serve() {
  block_shutdown_signals();
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto work_waits = [this] { return stopping_ || !queue_.empty() || !background_.empty(); };
    if (idle_ && idle_period_.count() > 0) {
      if (!wake_.wait_for(lock, idle_period_, work_waits)) {
        const operation idle = idle_;
        lock.unlock();
        try {
          idle();  // queues what the idle line is to do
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
    std::deque<entry> &from = queue_.empty() ? background_ : queue_;
    entry next = std::move(from.front());
    from.pop_front();
    running_ = true;
    running_owner_ = next.owner;
    abort_running_ = false;
    set_interrupted_locked();
    lock.unlock();
    // Nothing may leave the thread: an operation that throws is reported.
    try {
      next.work();
    } catch (const std::exception &problem) {
      std::fprintf(stderr, "pelta-tango: an operation failed: %s\n", problem.what());
    } catch (...) {
      std::fprintf(stderr, "pelta-tango: an operation failed\n");
    }
    next = {};  // what the operation held goes before the next one starts
    lock.lock();
    running_ = false;
    abort_running_ = false;
    set_interrupted_locked();
  }
  finished_ = true;
  lock.unlock();
  nudge_wake_.notify_all();
}

// A signal sent just before the worker enters a wait would be missed, so
// while an operation is to be stopped the worker is signalled every 10 ms
// (SIGUSR1, which Tango leaves alone) until it has left the library.
void line_worker::nudge() {
  block_shutdown_signals();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    nudge_wake_.wait(lock, [this] { return finished_ || (running_ && interrupted_.load()); });
    if (finished_) return;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    nudge_wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return finished_; });
  }
}

void line_worker::stop() {
  std::vector<operation> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      set_interrupted_locked();
      for (std::deque<entry> *waiting : {&queue_, &background_}) {
        for (entry &left : *waiting) dropped.push_back(std::move(left.dropped));
        waiting->clear();
      }
    }
  }
  wake_.notify_all();
  nudge_wake_.notify_all();
  run_dropped(dropped);
  // One caller joins; another that comes meanwhile waits for the same end.
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
  if (nudger_.joinable()) nudger_.join();
}

}  // namespace pelta_tango
