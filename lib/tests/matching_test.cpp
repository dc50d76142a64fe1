// The strict exchange takes only the reply that was asked for: the rules,
// one table, and the exchange on a pseudo-terminal whose far end sends
// strays, pieces and late replies.
#include "case_names.h"
#include "far_end.h"
#include "strict_exchange.h"
#include "test_port.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using pelta::frame;
using pelta::reply_match;

struct match_case {
  const char *what;
  frame request;
  frame reply;
  reply_match rule;
  bool matches;
};

class Matches : public testing::TestWithParam<match_case> {};

TEST_P(Matches, OnlyTheAddressedDeviceAndTheRightCommandCount) {
  EXPECT_EQ(pelta::matches(GetParam().request, GetParam().reply, GetParam().rule), GetParam().matches);
}

const frame ask_1{1, 60, 0, 0, 0, 0};
const frame raw_1{1, 99, 5, 0, 0, 0};
const frame broadcast{0, 60, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Rules, Matches,
    testing::Values(match_case{"own_answer", ask_1, {1, 60, 7, 0, 0, 0}, reply_match::same_command, true},
                    match_case{"own_error_reply", ask_1, {1, 255, 0, 0, 0, 0}, reply_match::same_command, true},
                    match_case{"other_device", ask_1, {7, 60, 57, 48, 0, 0}, reply_match::same_command, false},
                    match_case{"other_command", ask_1, {1, 20, 7, 0, 0, 0}, reply_match::same_command, false},
                    match_case{"no_reply", ask_1, {0, 0, 0, 0, 0, 0}, reply_match::same_command, false},
                    match_case{"raw_any_number", raw_1, {1, 17, 0, 0, 0, 0}, reply_match::any_command, true},
                    match_case{"raw_error_reply", raw_1, {1, 255, 0, 0, 0, 0}, reply_match::any_command, true},
                    match_case{"raw_number_0", raw_1, {1, 0, 0, 0, 0, 0}, reply_match::any_command, false},
                    match_case{"raw_other_device", raw_1, {2, 99, 0, 0, 0, 0}, reply_match::any_command, false},
                    match_case{"broadcast_any_stage", broadcast, {3, 60, 0, 0, 0, 0}, reply_match::any_device, true},
                    match_case{"broadcast_device_0", broadcast, {0, 60, 0, 0, 0, 0}, reply_match::any_device, false},
                    match_case{"broadcast_number_0", broadcast, {3, 0, 0, 0, 0, 0}, reply_match::any_device, false}),
    named_by_what());

struct exchange_case {
  const char *what;
  std::vector<piece> pieces;
  pelta::reply_kind kind;
  frame reply;
};

// A line of the test's own on a pseudo-terminal, its waits short.
class StrictExchange : public testing::TestWithParam<exchange_case> {
 protected:
  StrictExchange() {
    own_.set_timings({300ms, 100ms});
    own_.use(port_.slave());
  }
  test_port port_;
  pelta::line own_{true};
  pelta::strict_exchange strict_{own_};
};

TEST_P(StrictExchange, TakesTheReplyAskedForWithinItsTime) {
  const int master = port_.master();
  std::vector<std::uint8_t> request;
  std::thread peer([&] {
    std::uint8_t byte;
    while (request.size() < 6) {
      pollfd end{master, POLLIN, 0};
      if (poll(&end, 1, 1000) <= 0 || read(master, &byte, 1) != 1) return;
      request.push_back(byte);
    }
    for (const piece &next : GetParam().pieces) {
      std::this_thread::sleep_for(next.after);
      (void)!write(master, next.bytes.data(), next.bytes.size());
    }
  });
  const auto outcome = strict_.exchange(ask_1, reply_match::same_command);
  peer.join();
  EXPECT_EQ(request, std::vector<std::uint8_t>(ask_1.begin(), ask_1.end()));
  EXPECT_EQ(outcome.status, pelta::exchange_status::done);
  EXPECT_EQ(outcome.kind, GetParam().kind);
  EXPECT_EQ(outcome.reply, GetParam().reply);
}

const std::vector<std::uint8_t> reply_bytes{1, 60, 100, 0, 0, 0};
const frame reply_frame{1, 60, 100, 0, 0, 0};
const frame nothing{};

INSTANTIATE_TEST_SUITE_P(
    Replies, StrictExchange,
    testing::Values(
        exchange_case{"answer", {{5ms, reply_bytes}}, pelta::reply_kind::answer, reply_frame},
        exchange_case{
            "in_pieces_within_time", {{5ms, {1, 60, 100}}, {50ms, {0, 0, 0}}}, pelta::reply_kind::answer, reply_frame},
        exchange_case{"another_device_first",
                      {{5ms, {7, 60, 57, 48, 0, 0}}, {5ms, reply_bytes}},
                      pelta::reply_kind::answer,
                      reply_frame},
        exchange_case{
            "garbage_first", {{5ms, {0xff, 0xff, 0xff}}, {5ms, reply_bytes}}, pelta::reply_kind::answer, reply_frame},
        exchange_case{"error_reply", {{5ms, {1, 255, 0, 0, 0, 0}}}, pelta::reply_kind::error, {1, 255, 0, 0, 0, 0}},
        exchange_case{
            "only_strays", {{5ms, {7, 60, 57, 48, 0, 0, 2, 60, 0, 0, 0, 0}}}, pelta::reply_kind::none, nothing},
        exchange_case{"rest_too_late", {{5ms, {1, 60, 100}}, {400ms, {0, 0, 0}}}, pelta::reply_kind::none, nothing},
        exchange_case{"too_late", {{400ms, reply_bytes}}, pelta::reply_kind::none, nothing}),
    named_by_what());

// A line whose every call a signal handler would stop.
class stopped_by_a_signal final : public pelta::line {
 protected:
  bool interrupted() override { return stop_; }

 public:
  bool stop_ = false;
};

// The strict exchange gives the outcome itself, and prints nothing, on a
// line of its own; exchanges in one call are one call, which a check that
// says stop ends.
TEST(StrictExchangeOnALine, GivesTheReplyAndItsKind) {
  test_port port;
  const frame answer{1, 60, 24, 252, 255, 255}, error{1, 255, 0, 0, 0, 0};
  far_end stage(port.master(), {{{20ms, {answer.begin(), answer.end()}}},
                                {{20ms, {error.begin(), error.end()}}},
                                {{20ms, {answer.begin(), answer.end()}}}});
  stopped_by_a_signal own;
  own.use(port.slave());
  pelta::strict_exchange strict(own);
  const auto answered = strict.exchange(pelta::make_frame(1, 60, 0), pelta::reply_match::same_command);
  EXPECT_EQ(answered.status, pelta::exchange_status::done);
  EXPECT_EQ(answered.kind, pelta::reply_kind::answer);
  EXPECT_EQ(answered.reply, answer);
  const auto refused = strict.exchange(pelta::make_frame(1, 20, 99), pelta::reply_match::same_command);
  EXPECT_EQ(refused.kind, pelta::reply_kind::error);

  own.use(0);
  EXPECT_EQ(strict.exchange(pelta::make_frame(1, 60, 0), pelta::reply_match::same_command).status,
            pelta::exchange_status::not_configured);

  own.use(port.slave());
  own.stop_ = true;
  {
    const pelta::line::call one_call(own);
    EXPECT_EQ(strict.exchange(pelta::make_frame(1, 60, 0), pelta::reply_match::same_command).status,
              pelta::exchange_status::stopped);
  }
}

// What waited on the line before the request is dropped before it goes out.
TEST_F(StrictExchange, DropsWhatWaitedBeforeTheRequest) {
  const frame stale{1, 60, 9, 0, 0, 0};
  ASSERT_EQ(write(port_.master(), stale.data(), stale.size()), 6);
  std::this_thread::sleep_for(20ms);
  const auto outcome = strict_.exchange(ask_1, reply_match::same_command);
  EXPECT_EQ(outcome.kind, pelta::reply_kind::none);
}

// Cuts the exchange on the line 30 ms in, as another thread would.
pelta::exchange_outcome cut_short(pelta::line &own, pelta::strict_exchange &strict, const frame &request) {
  std::thread canceller([&own] {
    std::this_thread::sleep_for(30ms);
    own.cancel();
  });
  const auto outcome = strict.exchange(request, reply_match::same_command);
  canceller.join();
  own.rearm();
  return outcome;
}

// A reply that a cut exchange still owes, and that could be taken for the
// next request's (the same command and data), is waited for and dropped
// before the next frame goes out.
TEST_F(StrictExchange, AnOwedReplyLikeTheNextOnesIsWaitedForFirst) {
  far_end stage(port_.master(), {{{150ms, {1, 60, 7, 0, 0, 0}}}, {{5ms, {1, 60, 8, 0, 0, 0}}}});
  const auto started = std::chrono::steady_clock::now();
  const auto cut = cut_short(own_, strict_, ask_1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // the wait ended at once
  EXPECT_EQ(cut.status, pelta::exchange_status::stopped);
  EXPECT_TRUE(cut.sent);
  EXPECT_TRUE(strict_.must_wait(ask_1, reply_match::same_command));
  const auto next = strict_.exchange(ask_1, reply_match::same_command);
  EXPECT_EQ(next.status, pelta::exchange_status::done);
  EXPECT_EQ(next.reply, (frame{1, 60, 8, 0, 0, 0}));  // its own, not the first one's
  EXPECT_FALSE(strict_.owes_any());
  const auto arrivals = stage.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 150ms);  // written once the owed reply was in
}

// An owed reply that cannot be taken for the next request's (another
// command, or the same command with other data, which its reply echoes)
// holds nothing back; each reply pays its own, whichever comes first.
TEST_F(StrictExchange, AnOwedReplyUnlikeTheNextOnesHoldsNothingBack) {
  const frame first{1, 99, 0x57, 4, 0, 0}, second{1, 99, 0xae, 8, 0, 0};
  far_end stage(port_.master(), {{{150ms, {first.begin(), first.end()}}}, {{5ms, {second.begin(), second.end()}}}});
  cut_short(own_, strict_, first);
  EXPECT_FALSE(strict_.must_wait(second, reply_match::same_command));
  EXPECT_FALSE(strict_.must_wait(pelta::make_frame(1, 20, 0), reply_match::same_command));
  EXPECT_TRUE(strict_.must_wait(second, reply_match::any_command));  // any reply of the stage's would do
  const auto next = strict_.exchange(second, reply_match::same_command);
  EXPECT_EQ(next.reply, second);
  EXPECT_TRUE(strict_.owes_any());  // the first one's reply is still to come
  EXPECT_TRUE(strict_.wait_for_a_debt());
  EXPECT_FALSE(strict_.owes_any());
  const auto arrivals = stage.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_LT(arrivals[1] - arrivals[0], 100ms);  // written at once
}

// Another stage's exchange goes on meanwhile, and the owed reply that comes
// during it is dropped, paid, and told of.
TEST_F(StrictExchange, AnotherStageIsNotHeldUpByAReplyOwed) {
  const frame first{1, 60, 1, 0, 0, 0}, other{2, 60, 2, 0, 0, 0};
  far_end stages(port_.master(), {{{50ms, {first.begin(), first.end()}}}, {{80ms, {other.begin(), other.end()}}}});
  std::vector<frame> told;
  strict_.on_paid(
      [](void *context, const frame &request, const frame &reply) {
        auto &each = *static_cast<std::vector<frame> *>(context);
        each.push_back(request);
        each.push_back(reply);
      },
      &told);
  cut_short(own_, strict_, pelta::make_frame(1, 60, 0));
  const auto asked = strict_.exchange(pelta::make_frame(2, 60, 0), reply_match::same_command);
  EXPECT_EQ(asked.reply, other);
  EXPECT_FALSE(strict_.owes_any());  // its reply came while stage 2 was asked
  EXPECT_EQ(told, (std::vector<frame>{pelta::make_frame(1, 60, 0), first}));
  const auto arrivals = stages.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_LT(arrivals[1] - arrivals[0], 60ms);  // asked at once, 30 ms after the first
}

// A reply that never comes is owed no longer than its reply time.
TEST_F(StrictExchange, AReplyThatNeverComesIsWaitedForOnlyItsTime) {
  far_end silent(port_.master(), {});
  cut_short(own_, strict_, ask_1);
  own_.set_timings({100ms, 100ms});  // the next one's own wait, short
  strict_.exchange(ask_1, reply_match::same_command);
  const auto arrivals = silent.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 295ms);  // its 300 ms, as the far end notes arrivals (polling each ms)
  EXPECT_LT(arrivals[1] - arrivals[0], 2s);     // not the next one's wait as well, however loaded the host
}

// A frame for every stage is owed by each stage that reaches it, but the one
// whose reply was taken: a late stage's reply is never its answer to the next
// question.
TEST_F(StrictExchange, AFrameForEveryStageIsOwedByEachStage) {
  strict_.set_stages(3);
  const frame moved{1, 20, 0x88, 0x13, 0, 0}, refused{3, 255, 20, 0, 0, 0}, answer{3, 60, 0, 0, 0, 0};
  far_end chain(port_.master(), {{{5ms, {moved.begin(), moved.end()}}, {200ms, {refused.begin(), refused.end()}}},
                                 {{5ms, {answer.begin(), answer.end()}}}});
  const auto command = strict_.exchange(pelta::make_frame(0, 20, 5000), reply_match::any_device);
  EXPECT_EQ(command.reply, moved);
  EXPECT_TRUE(strict_.must_wait(pelta::make_frame(3, 60, 0), reply_match::same_command));
  EXPECT_TRUE(strict_.must_wait(pelta::make_frame(2, 60, 0), reply_match::same_command));
  EXPECT_FALSE(strict_.must_wait(pelta::make_frame(1, 60, 0), reply_match::same_command));
  const auto asked = strict_.exchange(pelta::make_frame(3, 60, 0), reply_match::same_command);
  EXPECT_EQ(asked.reply, answer);
  const auto arrivals = chain.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 200ms);  // asked once stage 3's own reply was in
}

}  // namespace
