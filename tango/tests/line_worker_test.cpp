// The worker runs operations in order, one at a time, within a bound; Stop
// and Abort take a device's operations off the queue, and Abort and the
// worker's stop end even a wait in the middle of the library.
#include "line_worker.h"
#include "pelta.h"
#include "pseudo_terminal.h"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using pelta_tango::line_worker;
using pelta_tango::posted;

// Holds the worker in its first operation until released.
struct gate {
  // Declared before the future, whose initializer uses it.
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void hold(line_worker &worker) {
    // The operation keeps its own copy of the shared future. Owner 1 holds the line, so dropping
    // another owner's operations leaves the gate in place. A failed ASSERT here returns from
    // hold() but not from the test that called it.
    ASSERT_EQ(worker.post(1, [wait = open] { wait.wait(); }, {}), posted::queued);
  }
};

TEST(LineWorker, RunsOperationsInOrderAndNeverTwoAtOnce) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    line_worker worker;
    for (int n = 0; n < 50; ++n) {
      // Three owners take turns (0, 1, 2, 0, ...), so the order has to hold across owners and not
      // just within one.
      ASSERT_EQ(worker.post(n % 3,
                            [&, n] {
                              // If two operations overlapped, running would reach 2 and most would
                              // keep it; the sleep that follows makes an overlap long enough to be
                              // seen.
                              most = std::max(most.load(), ++running);
                              std::this_thread::sleep_for(1ms);
                              // The vector has no lock: operations append to it one at a time, and
                              // the test reads it after the worker's scope has ended.
                              order.push_back(n);
                              --running;
                              ++done;
                            },
                            {}),
                posted::queued);
    }
    while (done < 50) std::this_thread::sleep_for(1ms);
  }
  std::vector<int> expected(50);
  for (int n = 0; n < 50; ++n) expected[n] = n;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
}

TEST(LineWorker, AnOperationThatThrowsLeavesTheWorkerServing) {
  line_worker worker;
  std::atomic<bool> after{false};
  // An exception that left the worker's thread would end the whole process, so the second
  // operation can run only if the worker caught this one.
  worker.post(1, [] { throw std::runtime_error("a failing operation"); }, {});
  worker.post(1, [&] { after = true; }, {});
  for (int tick = 0; tick < 1000 && !after; ++tick) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after);
}

TEST(LineWorker, RefusesOneMoreThanItsBoundAndLosesNothingQueued) {
  gate held;
  std::atomic<int> ran{0};
  line_worker worker;
  held.hold(worker);
  std::this_thread::sleep_for(20ms);  // the gate is on the line, not waiting
  for (std::size_t n = 0; n < line_worker::most_waiting; ++n) {
    ASSERT_EQ(worker.post(2, [&] { ++ran; }, {}), posted::queued);
  }
  // The held operation is already on the line and does not count, so exactly most_waiting posts
  // fit and the next one is refused.
  EXPECT_EQ(worker.post(2, [&] { ++ran; }, {}), posted::queue_full);
  held.opened.set_value();
  for (int tick = 0; tick < 2000 && ran < static_cast<int>(line_worker::most_waiting); ++tick) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, static_cast<int>(line_worker::most_waiting));
}

TEST(LineWorker, DropTakesOnlyTheOwnersWaitingOperations) {
  gate held;
  std::vector<int> ran, dropped;
  // The worker's thread appends to the lists while the test's thread polls their size.
  std::mutex lock;
  const auto note = [&](std::vector<int> &list, int n) {
    const std::lock_guard<std::mutex> guard(lock);
    list.push_back(n);
  };
  {
    line_worker worker;
    held.hold(worker);
    for (int n = 1; n <= 6; ++n) {
      // Odd numbers belong to owner 2 and even ones to owner 3.
      worker.post(n % 2 ? 2 : 3, [&, n] { note(ran, n); }, [&, n] { note(dropped, n); });
    }
    // The gate is still closed, so none of the six can have started: 1, 3 and 5 go to their drop
    // callbacks, while 2, 4 and 6 stay queued.
    worker.drop(2);
    held.opened.set_value();
    // Posted after the drop by the same owner, 7 must still run: a drop takes what waits at that
    // moment and does not bar the owner.
    worker.post(2, [&] { note(ran, 7); }, {});
    const auto ran_count = [&] {
      const std::lock_guard<std::mutex> guard(lock);
      return ran.size();
    };
    for (int tick = 0; tick < 1000 && ran_count() < 4; ++tick) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, (std::vector<int>{2, 4, 6, 7}));
  EXPECT_EQ(dropped, (std::vector<int>{1, 3, 5}));
}

// A pty whose far end never answers: the library waits its 10 s there.
struct silent_line : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(line.open());
    // absolute_position() is given no descriptor, so the test hands it the line through fd, which
    // is not a member of this fixture.
    fd = line.slave;
  }
  void TearDown() override {
    // Cleared before the close, so fd does not go on naming a closed descriptor.
    fd = 0;
    line.close();
  }
  pseudo_terminal line;
};

using LineWorkerOnALine = silent_line;

TEST_F(LineWorkerOnALine, AbortEndsTheOwnersWaitOnlyAndTheNextOperationRuns) {
  std::atomic<int> result{0};
  std::atomic<bool> next{false};
  line_worker worker;
  worker.post(4, [&] { result = absolute_position(4); }, {});
  worker.post(5, [&] { next = true; }, {});
  std::this_thread::sleep_for(100ms);
  worker.abort(5);  // not the operation on the line: only 5's waiting one goes
  std::this_thread::sleep_for(100ms);
  // 0 means the call has not returned yet; -1, expected below, means it ended without a position.
  EXPECT_EQ(result, 0);
  const auto start = std::chrono::steady_clock::now();
  worker.abort(4);
  for (int tick = 0; tick < 1000 && result == 0; ++tick) std::this_thread::sleep_for(1ms);
  // Far less than the library's own wait, so it was the abort that ended the call and not a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(next);
  std::atomic<bool> after{false};
  // Owner 4 was just aborted, yet its next operation must find aborted() false: the mark belongs
  // to the operation and not to the owner.
  worker.post(4, [&] { after = !worker.aborted(); }, {});
  for (int tick = 0; tick < 1000 && !after; ++tick) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(after);
}

TEST_F(LineWorkerOnALine, StopEndsTheLibrarysWaitAndDropsWhatIsQueued) {
  std::atomic<int> result{0};
  std::atomic<bool> second{false};
  std::atomic<bool> second_dropped{false};
  const auto start = std::chrono::steady_clock::now();
  {
    line_worker worker;
    worker.post(1, [&] { result = absolute_position(1); }, {});
    worker.post(2, [&] { second = true; }, [&] { second_dropped = true; });
    // Gives the first operation time to be waiting inside the library, with the second still
    // queued behind it.
    std::this_thread::sleep_for(200ms);
    worker.stop();
    worker.stop();  // a second stop finds it stopped
    EXPECT_EQ(worker.post(1, [] {}, {}), posted::stopping);
  }
  // Includes the 200 ms sleep and the worker's destruction, and still leaves no room for the
  // library's full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(second);
  // An operation that will not run is reported through its drop callback, so whoever queued it can
  // learn of it.
  EXPECT_TRUE(second_dropped);
}

}  // namespace
