/*
 * A thread of its own counts incoming bytes into requests of six and queues each request's pieces
 * by due time. Each pass of its loop writes what is due before it reads one byte more, so answers
 * can overlap.
 */
#include "far_end.h"

#include <poll.h>
#include <unistd.h>

far_end::far_end(int master, std::vector<std::vector<piece>> answers)
    : master_(master), answers_(std::move(answers)), thread_([this] { serve(); }) {}

far_end::~far_end() {
  // The loop sees the flag after at most one short poll; pieces not yet due are then never
  // written.
  stop_ = true;
  thread_.join();
}

std::vector<std::chrono::milliseconds> far_end::arrivals() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

void far_end::serve() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::vector<std::pair<clock::time_point, std::vector<std::uint8_t>>> due;
  std::size_t received = 0, next = 0;
  while (!stop_) {
    for (auto at = due.begin(); at != due.end();) {
      if (at->first > clock::now()) {
        ++at;
        continue;
      }
      (void)!write(master_, at->second.data(), at->second.size());
      at = due.erase(at);
    }
    pollfd end{master_, POLLIN, 0};
    std::uint8_t byte;
    // The count grows only when a byte was read, as && stops at the first failure.
    if (poll(&end, 1, 1) <= 0 || read(master_, &byte, 1) != 1 || ++received % 6 != 0) continue;
    const auto now = clock::now();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
    }
    // A request beyond the last answer is noted but gets silence.
    if (next < answers_.size()) {
      for (const piece &answer : answers_[next]) due.emplace_back(now + answer.after, answer.bytes);
    }
    ++next;
  }
}
