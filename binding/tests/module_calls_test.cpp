// A module call's exchange runs on the stack: these tests count the heap
// allocations that the twelve functions make on the calling thread while
// they talk to a stage on a pseudo-terminal, on success and on every failure.
#include "allocation_counter.h"
#include "case_names.h"
#include "far_end.h"
#include "pelta.h"
#include "test_line.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using pelta::frame;
using namespace std::chrono_literals;

// A stage that answers each frame with the next reply of its script
// (nothing for an empty entry), after the host has had time to flush.
std::vector<std::vector<piece>> answering(const std::vector<std::optional<frame>> &replies) {
  std::vector<std::vector<piece>> answers;
  for (const auto &reply : replies) {
    answers.push_back(reply ? std::vector<piece>{{20ms, {reply->begin(), reply->end()}}} : std::vector<piece>{});
  }
  return answers;
}

struct exchange_case {
  const char *what;
  std::function<int()> call;
  std::vector<std::optional<frame>> replies;
  int result;
  bool configured = true;
};

std::ostream &operator<<(std::ostream &out, const exchange_case &c) { return out << c.what; }

class Exchange : public testing::TestWithParam<exchange_case> {
 protected:
  void SetUp() override {
    master_ = line_.master();
    slave_ = line_.slave();
  }
  test_line line_;
  int master_ = -1;
  int slave_ = -1;
};

// Without this, a counter that stopped counting would pass every case below.
TEST(AllocationCounter, SeesAnAllocation) {
  if (!allocation_counter::available()) GTEST_SKIP() << "allocations are not counted under the sanitizer";
  // Through volatile pointers, so that the compiler cannot elide the pair.
  void *(*volatile allocate)(std::size_t) = std::malloc;
  void *(*volatile allocate_object)(std::size_t) = ::operator new;
  allocation_counter::start();
  void *block = allocate(16);
  void *object = allocate_object(16);
  const std::size_t counted = allocation_counter::stop();
  std::free(block);
  ::operator delete(object);
  EXPECT_EQ(counted, 2u);
}

// Under the sanitizer the exchanges still run; only the count is left out.
TEST_P(Exchange, MakesNoHeapAllocation) {
  const exchange_case &c = GetParam();
  far_end peer(master_, answering(c.replies));
  fd = c.configured ? slave_ : 0;
  allocation_counter::start();
  const int result = c.call();
  const std::size_t allocations = allocation_counter::stop();
  if (allocation_counter::available()) {
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(result, c.result);
}

const frame answer{1, 60, 24, 252, 255, 255};
const frame error{1, 255, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Commands, Exchange,
    testing::Values(exchange_case{"move_absolute", [] { return move_absolute(1, 5000); }, {answer}, 1},
                    exchange_case{"move_relative_error", [] { return move_relative(1, -1); }, {error}, -1},
                    exchange_case{"set_position", [] { return set_position(1, 7); }, {answer}, 1},
                    exchange_case{"set_position_error", [] { return set_position(1, 7); }, {error}, -1},
                    exchange_case{"set_position_stage_0", [] { return set_position(0, 7); }, {}, -1},
                    exchange_case{"absolute_position", [] { return absolute_position(1); }, {answer}, -1000},
                    exchange_case{"command", [] { return command(1, 99, 5); }, {answer}, 1},
                    exchange_case{"home", [] { return home(1); }, {answer}, 1},
                    exchange_case{"restart", [] { return restart(); }, {}, 1},
                    exchange_case{"renumber_one_stage", [] { return renumber(); }, {std::nullopt, answer}, 1},
                    exchange_case{"no_reply", [] { return absolute_position(2); }, {}, -1},
                    exchange_case{"not_configured", [] { return move_absolute(1, 5); }, {}, -1, false}),
    named_by_what());

TEST_F(Exchange, AFailedWriteAndReadMakeNoHeapAllocationEither) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  fd = ends[0];  // a write fails, a flush fails, a read finds the end at once
  allocation_counter::start();
  const int result = move_absolute(1, 5000);
  const std::size_t allocations = allocation_counter::stop();
  if (allocation_counter::available()) {
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(result, -1);
  close(ends[0]);
}

}  // namespace
