#include "line_worker.h"

#include "pelta.h"

#include <cstdio>
#include <exception>

#include <signal.h>

namespace pelta_tango {
namespace {

std::atomic<bool> stop_everything{false};

bool check_stopping() { return stop_everything.load(); }

void interrupt_wait(int) {}  // only there to cut the library's wait short

// Without SA_RESTART: the signal ends the wait with EINTR, and the library
// asks its check.
void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = interrupt_wait;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace

bool worker_stopping() { return stop_everything.load(); }

void block_shutdown_signals() {
  sigset_t theirs;
  sigemptyset(&theirs);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&theirs, signal);
  pthread_sigmask(SIG_BLOCK, &theirs, nullptr);
}

line_worker::line_worker() {
  stop_everything = false;
  install_interrupt_handler();
  pelta_set_interruption_check(check_stopping);
  thread_ = std::thread([this] { serve(); });
}

line_worker::~line_worker() { stop(); }

bool line_worker::post(operation work) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

std::size_t line_worker::backlog() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + running_;
}

void line_worker::pause(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, span, [this] { return stopping_.load(); });
}

void line_worker::serve() {
  block_shutdown_signals();
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  for (;;) {
    operation work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      work();
    } catch (const std::exception &problem) {
      std::fprintf(stderr, "pelta-tango: an operation failed: %s\n", problem.what());
    } catch (...) {
      std::fprintf(stderr, "pelta-tango: an operation failed\n");
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  done_ = true;
}

void line_worker::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    stop_everything = true;
    queue_.clear();
  }
  wake_.notify_all();
  // A worker held up elsewhere (waiting for a device's monitor to push an
  // event) sends nothing more either; after 900 ms it is left to end with
  // the process, so that shutdown stays within a second.
  for (int round = 0; round < 18 && !done_; ++round) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    for (int tick = 0; tick < 50 && !done_; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done_) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace pelta_tango
