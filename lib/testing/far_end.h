// The far end of a pseudo-terminal, standing in for the stages: answers
// each request, in order, with its pieces, each due that long after the
// request was whole (answers may overlap), and notes when each request was in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct piece {
  std::chrono::milliseconds after;
  std::vector<std::uint8_t> bytes;
};

class far_end {
 public:
  far_end(int master, std::vector<std::vector<piece>> answers);
  ~far_end();
  far_end(const far_end &) = delete;
  far_end &operator=(const far_end &) = delete;
  // When each request was in, from the far end's start.
  std::vector<std::chrono::milliseconds> arrivals();

 private:
  void serve();
  int master_;
  std::vector<std::vector<piece>> answers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> arrivals_;
  std::thread thread_;
};
