// The strict exchange takes only the reply that was asked for: the rules,
// one table, and the exchange on a pseudo-terminal whose far end sends
// strays, pieces and late replies.
#include "case_names.h"
#include "pelta.h"
#include "pelta_exchange.h"
#include "test_line.h"

#include <chrono>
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

// The far end: once a whole request is in, sends each piece after its delay.
struct piece {
  std::chrono::milliseconds after;
  std::vector<std::uint8_t> bytes;
};

struct exchange_case {
  const char *what;
  std::vector<piece> pieces;
  pelta::reply_kind kind;
  frame reply;
};

class StrictExchange : public testing::TestWithParam<exchange_case> {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.opened()); }
  test_line line_;
};

TEST_P(StrictExchange, TakesTheReplyAskedForWithinItsTime) {
  const int master = line_.master();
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
  const auto outcome = pelta::exchange_matching(ask_1, reply_match::same_command);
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
        exchange_case{"in_pieces_within_time", {{5ms, {1, 60, 100}}, {50ms, {0, 0, 0}}}, pelta::reply_kind::answer,
                      reply_frame},
        exchange_case{"another_device_first", {{5ms, {7, 60, 57, 48, 0, 0}}, {5ms, reply_bytes}},
                      pelta::reply_kind::answer, reply_frame},
        exchange_case{"garbage_first", {{5ms, {0xff, 0xff, 0xff}}, {5ms, reply_bytes}}, pelta::reply_kind::answer,
                      reply_frame},
        exchange_case{"error_reply", {{5ms, {1, 255, 0, 0, 0, 0}}}, pelta::reply_kind::error, {1, 255, 0, 0, 0, 0}},
        exchange_case{"only_strays", {{5ms, {7, 60, 57, 48, 0, 0, 2, 60, 0, 0, 0, 0}}}, pelta::reply_kind::none,
                      nothing},
        exchange_case{"rest_too_late", {{5ms, {1, 60, 100}}, {400ms, {0, 0, 0}}}, pelta::reply_kind::none, nothing},
        exchange_case{"too_late", {{400ms, reply_bytes}}, pelta::reply_kind::none, nothing}),
    named_by_what());

// What waited on the line before the request is dropped before it goes out.
TEST_F(StrictExchange, DropsWhatWaitedBeforeTheRequest) {
  const frame stale{1, 60, 9, 0, 0, 0};
  ASSERT_EQ(write(line_.master(), stale.data(), stale.size()), 6);
  std::this_thread::sleep_for(20ms);
  const auto outcome = pelta::exchange_matching(ask_1, reply_match::same_command);
  EXPECT_EQ(outcome.kind, pelta::reply_kind::none);
}

}  // namespace
