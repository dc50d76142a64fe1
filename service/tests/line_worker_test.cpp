// The worker runs operations in order, one at a time, within a bound; Stop
// and Abort take a device's operations off the queue; Abort, the worker's
// stop and a client's operation that comes while one of the server's own
// waits cancel the line's wait at once.
#include "line_worker.h"
#include "case_names.h"
#include "eventually.h"
#include "test_port.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pelta_service::line_worker;
using pelta_service::operation;
using pelta_service::operation_kind;
using pelta_service::posted;
using pelta_service::priority;

operation numbered(int owner, int number, operation_kind kind = operation_kind::refresh) {
  operation work;
  work.kind = kind;
  work.owner = owner;
  work.value = number;
  return work;
}

// Runs each operation by what the test gives it, and notes what ran and what
// was dropped, by the operations' numbers.
class noting_runner : public pelta_service::operation_runner {
 public:
  std::function<void(const operation &)> act = [](const operation &) {};
  void run(const operation &work) override {
    act(work);
    const std::lock_guard<std::mutex> lock(mutex_);
    ran_.push_back(work.value);
  }
  void dropped(const operation &work) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped_.push_back(work.value);
  }
  void idle() override {}
  std::function<bool(const operation &)> held = [](const operation &) { return false; };
  bool would_wait_for_an_owed_reply(const operation &work) override { return held(work); }
  // Waits as the line would for an owed reply, until cut; counts each wait.
  std::function<void()> wait = [] {};
  void wait_for_owed_replies() override {
    ++waits;
    wait();
  }
  std::atomic<int> waits{0};
  std::vector<int> ran() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }
  std::vector<int> dropped() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ran_, dropped_;
};

// A worker on a line of its own, on a pseudo-terminal whose far end never
// answers: a read there waits its whole reply time.
class LineWorker : public testing::Test {
 protected:
  LineWorker() {
    line_.use(port_.slave());
    line_.set_timings({5s, 50ms});
    worker_.start();
  }
  // Holds the worker in operation 0 until released.
  void hold() {
    runner_.act = [this, gate = gate_.get_future().share()](const operation &work) {
      if (work.value != 0) return;
      held_ = true;
      gate.wait();
    };
    ASSERT_EQ(worker_.post(numbered(1, 0)), posted::queued);
    ASSERT_TRUE(eventually([&] { return held_.load(); }));
  }
  void release() { gate_.set_value(); }
  // The line's wait of one reply, as an exchange makes it; true when it was cut.
  bool waited_on_the_line() {
    const pelta::line::call call(line_);
    line_.read_reply();
    return line_.stopped();
  }

  test_port port_;
  pelta::line line_{true};
  noting_runner runner_;
  std::promise<void> gate_;
  std::atomic<bool> held_{false};
  line_worker worker_{line_, runner_};
};

TEST_F(LineWorker, RunsOperationsInOrderAndNeverTwoAtOnce) {
  std::atomic<int> running{0}, most{0};
  runner_.act = [&](const operation &) {
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(1ms);
    --running;
  };
  std::vector<int> expected;
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(worker_.post(numbered(n % 3 + 1, n)), posted::queued);
    expected.push_back(n);
  }
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == 50; }));
  EXPECT_EQ(runner_.ran(), expected);
  EXPECT_EQ(most, 1);
}

TEST_F(LineWorker, AnOperationThatThrowsLeavesTheWorkerServing) {
  runner_.act = [](const operation &work) {
    if (work.value == 1) throw std::runtime_error("a failing operation");
  };
  worker_.post(numbered(1, 1));
  worker_.post(numbered(1, 2));
  ASSERT_TRUE(eventually([&] { return runner_.ran() == std::vector<int>{2}; }));
}

TEST_F(LineWorker, RefusesOneMoreThanItsBoundAndLosesNothingQueued) {
  hold();
  for (std::size_t n = 1; n <= line_worker::most_waiting; ++n) {
    ASSERT_EQ(worker_.post(numbered(2, static_cast<int>(n))), posted::queued);
  }
  EXPECT_EQ(worker_.post(numbered(2, -1)), posted::queue_full);
  release();
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == line_worker::most_waiting + 1; }));
}

TEST_F(LineWorker, DropTakesOnlyTheOwnersWaitingOperations) {
  hold();
  for (int n = 1; n <= 6; ++n) worker_.post(numbered(n % 2 ? 2 : 3, n));
  worker_.drop(2);
  release();
  worker_.post(numbered(2, 7));
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == 5; }));
  EXPECT_EQ(runner_.ran(), (std::vector<int>{0, 2, 4, 6, 7}));
  EXPECT_EQ(runner_.dropped(), (std::vector<int>{1, 3, 5}));
}

TEST_F(LineWorker, AbortCancelsTheOwnersWaitOnlyAndTheNextOperationRunsUncut) {
  std::atomic<int> cut{-1};
  runner_.act = [&](const operation &work) {
    if (work.value == 4) cut = waited_on_the_line();
    if (work.value == 6) cut = cut * 10 + waited_on_the_line();
  };
  worker_.post(numbered(4, 4));
  worker_.post(numbered(5, 5));
  std::this_thread::sleep_for(50ms);
  worker_.abort(5);  // not the operation on the line: only 5's waiting one goes
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cut, -1);
  const auto start = std::chrono::steady_clock::now();
  worker_.abort(4);
  ASSERT_TRUE(eventually([&] { return cut == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(runner_.dropped(), std::vector<int>{5});
  line_.set_timings({100ms, 50ms});
  worker_.post(numbered(4, 6));  // the next one waits its own time: the cancel was taken back
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == 2; }));
  EXPECT_EQ(cut, 10);
}

TEST_F(LineWorker, AClientsOperationCutsTheServersOwnQuestion) {
  std::atomic<bool> cut{false};
  runner_.act = [&](const operation &work) {
    if (work.kind == operation_kind::ask_position) cut = waited_on_the_line();
  };
  worker_.post(numbered(1, 1, operation_kind::ask_position), priority::background);
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  worker_.post(numbered(2, 2));
  ASSERT_TRUE(eventually([&] { return runner_.ran() == std::vector<int>{1, 2}; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(cut);
}

// Back-to-back moves of a client: the server's own question waits for the
// gap after a client's operation, and the client's next one goes first.
TEST_F(LineWorker, TheServersOwnQuestionWaitsForTheClientsNextOperation) {
  worker_.keep_own_questions_back(1s);
  hold();
  worker_.post(numbered(1, 1, operation_kind::ask_position), priority::background);
  release();
  ASSERT_TRUE(eventually([&] { return runner_.ran() == std::vector<int>{0}; }));
  worker_.post(numbered(2, 2));
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == 3; }));
  EXPECT_EQ(runner_.ran(), (std::vector<int>{0, 2, 1}));
}

// What comes next off the queue: the first operation that would not wait
// for a reply owed, none of its owner's nor the chain's before it.
struct ready_case {
  const char *what;
  std::vector<std::pair<int, bool>> queued;  // owner, held up; numbered from 1
  int taken;                                 // 0: none
};

class FirstReady : public testing::TestWithParam<ready_case> {};

TEST_P(FirstReady, ATurnIsTakenOnlyByWhatNeedNotWait) {
  pelta_service::operation_ring ring(10);
  for (std::size_t at = 0; at < GetParam().queued.size(); ++at) {
    ring.push(numbered(GetParam().queued[at].first, static_cast<int>(at) + 1));
  }
  const auto held = [&](const operation &work) {
    return GetParam().queued[static_cast<std::size_t>(work.value) - 1].second;
  };
  operation taken;
  const bool any = ring.pop_first_ready(taken, held);
  EXPECT_EQ(any ? taken.value : 0, GetParam().taken);
  EXPECT_EQ(ring.size(), GetParam().queued.size() - (any ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Queue, FirstReady,
    testing::Values(ready_case{"first", {{3, false}, {1, false}}, 1},
                    ready_case{"another_stage", {{3, true}, {1, false}}, 2},
                    ready_case{"not_past_its_own", {{3, true}, {1, true}, {1, false}, {2, false}}, 4},
                    ready_case{"not_past_the_chain", {{3, true}, {0, false}, {1, false}}, 0},
                    ready_case{"the_chain_held", {{0, true}, {1, false}}, 0},
                    ready_case{"every_one_held", {{3, true}, {3, false}, {1, true}}, 0}, ready_case{"empty", {}, 0}),
    named_by_what());

// While every operation would wait for an owed reply, the worker waits for
// the replies; new work ends that wait at once, and what need not wait runs.
TEST_F(LineWorker, WhatWouldWaitGivesWayAndTheWorkerWaitsForTheReplies) {
  std::atomic<int> owing{3};  // the stage that owes a reply
  runner_.held = [&owing](const operation &work) { return work.owner == owing; };
  runner_.wait = [this] { waited_on_the_line(); };
  worker_.post(numbered(3, 1));
  ASSERT_TRUE(eventually([&] { return runner_.waits > 0; }));
  const auto start = std::chrono::steady_clock::now();
  worker_.post(numbered(1, 2));
  ASSERT_TRUE(eventually([&] { return runner_.ran() == std::vector<int>{2}; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);  // not the wait's 5 s
  owing = 0;                                                   // the reply came
  worker_.post(numbered(2, 3));
  ASSERT_TRUE(eventually([&] { return runner_.ran() == std::vector<int>{2, 1, 3}; }));
}

// Stop drops clients' operations, never the server's own questions.
TEST_F(LineWorker, StopLeavesTheServersOwnQuestions) {
  hold();
  worker_.post(numbered(2, 1));
  worker_.post(numbered(2, 2, operation_kind::ask_position), priority::background);
  worker_.drop(2);
  release();
  ASSERT_TRUE(eventually([&] { return runner_.ran().size() == 2; }));
  EXPECT_EQ(runner_.ran(), (std::vector<int>{0, 2}));
  EXPECT_EQ(runner_.dropped(), std::vector<int>{1});
}

TEST_F(LineWorker, StopCancelsTheWaitAndDropsWhatIsQueued) {
  std::atomic<bool> cut{false};
  runner_.act = [&](const operation &work) {
    if (work.value == 1) cut = waited_on_the_line();
  };
  const auto start = std::chrono::steady_clock::now();
  worker_.post(numbered(1, 1));
  worker_.post(numbered(2, 2));
  std::this_thread::sleep_for(100ms);
  worker_.stop();
  worker_.stop();  // a second stop finds it stopped
  EXPECT_EQ(worker_.post(numbered(1, 3)), posted::stopping);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(cut);
  EXPECT_EQ(runner_.dropped(), std::vector<int>{2});
}

}  // namespace
