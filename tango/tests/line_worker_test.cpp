// The worker runs operations in order, one at a time, and its stop ends even
// a wait in the middle of the library.
#include "line_worker.h"
#include "pelta.h"
#include "pseudo_terminal.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using pelta_tango::line_worker;

TEST(LineWorker, RunsOperationsInOrderAndNeverTwoAtOnce) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    line_worker worker;
    for (int n = 0; n < 50; ++n) {
      ASSERT_TRUE(worker.post([&, n] {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(1ms);
        order.push_back(n);
        --running;
        ++done;
      }));
    }
    while (done < 50) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker.backlog(), 0u);
  }
  std::vector<int> expected(50);
  for (int n = 0; n < 50; ++n) expected[n] = n;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
}

TEST(LineWorker, AnOperationThatThrowsLeavesTheWorkerServing) {
  line_worker worker;
  std::atomic<bool> after{false};
  worker.post([] { throw std::runtime_error("a failing operation"); });
  worker.post([&] { after = true; });
  for (int tick = 0; tick < 1000 && !after; ++tick) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after);
}

// A pty whose far end never answers: the library waits its 10 s there.
TEST(LineWorker, StopEndsTheLibrarysWaitAndDropsWhatIsQueued) {
  pseudo_terminal line;
  ASSERT_TRUE(line.open());
  fd = line.slave;
  std::atomic<int> result{0};
  std::atomic<bool> second{false};
  const auto start = std::chrono::steady_clock::now();
  {
    line_worker worker;
    worker.post([&] { result = absolute_position(1); });
    worker.post([&] { second = true; });
    std::this_thread::sleep_for(200ms);
    worker.stop();
    EXPECT_FALSE(worker.post([] {}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(second);
  pelta_set_interruption_check(nullptr);
  fd = 0;
  line.close();
}

}  // namespace
