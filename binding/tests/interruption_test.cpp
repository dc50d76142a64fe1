// The interruption check decides what a signal does to a wait: with none set,
// or one that says go on, the wait keeps its own deadline; one that says stop
// ends the call at once, with nothing more sent or said.
#include "case_names.h"
#include "module_line.h"
#include "pelta.h"
#include "test_port.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int checks_asked = 0;
bool go_on(void *) { return ++checks_asked, false; }
bool stop(void *) { return ++checks_asked, true; }

std::string said;
void keep_message(void *, const char *text, std::size_t length) { said.append(text, length); }

pelta_module::module_line &module() { return pelta_module::the_module_line(); }

void ignore_signal(int) {}

struct interruption_case {
  const char *what;
  std::function<int()> call;
  pelta_module::interruption_check check;
  std::chrono::milliseconds at_least, below;
  int result;
};

std::ostream &operator<<(std::ostream &out, const interruption_case &c) { return out << c.what; }

// A line whose far end never answers, and a signal 200 ms into the call.
class Interruption : public testing::TestWithParam<interruption_case> {
 protected:
  void SetUp() override {
    fd = line_.slave();
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // and no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    said.clear();
    checks_asked = 0;
    module().set_message_sink(keep_message, nullptr);
    // Long enough for the signal 200 ms in to find every wait under way.
    module().set_timings({std::chrono::milliseconds(800), std::chrono::milliseconds(600)});
  }
  void TearDown() override {
    module().set_timings({});
    module().set_interruption_check(nullptr, nullptr);
    module().set_message_sink(nullptr, nullptr);
    sigaction(SIGUSR1, &previous_, nullptr);
    fd = 0;
  }

  // Runs the call with a signal sent to this thread 200 ms in.
  std::pair<int, std::chrono::steady_clock::duration> signalled(const std::function<int()> &call) {
    const pthread_t caller = pthread_self();
    std::thread signaller([caller] {
      std::this_thread::sleep_for(200ms);
      pthread_kill(caller, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    const int result = call();
    const auto took = std::chrono::steady_clock::now() - start;
    signaller.join();
    return {result, took};
  }

  test_port line_;
  struct sigaction previous_ {};
};

TEST_P(Interruption, DecidesWhetherTheWaitGoesOnToItsDeadline) {
  const interruption_case &c = GetParam();
  module().set_interruption_check(c.check, nullptr);
  const auto [result, took] = signalled(c.call);
  EXPECT_EQ(result, c.result);
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.below);
  EXPECT_EQ(checks_asked > 0, c.check != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Waits, Interruption,
                         testing::Values(interruption_case{"pause_without_check", restart, nullptr, 600ms, 900ms, 1},
                                         interruption_case{"pause_going_on", restart, go_on, 600ms, 900ms, 1},
                                         interruption_case{"pause_stopped", restart, stop, 200ms, 500ms, -1},
                                         interruption_case{"home_stopped", [] { return home(1); }, stop, 200ms, 500ms,
                                                           -1}),
                         named_by_what());

TEST_F(Interruption, AStoppedCallSaysNothingMoreAndTheNextStartsAfresh) {
  module().set_interruption_check(stop, nullptr);
  const auto [result, took] = signalled([] { return absolute_position(1); });
  EXPECT_EQ(result, -1);
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(said, "");  // no "did not reply" for a wait that was cut short

  module().set_interruption_check(nullptr, nullptr);
  EXPECT_EQ(restart(), 1);
}

// A line that takes frames and ends every read at once: each stage of a save
// goes unanswered without a wait, so only the asks before frames and after
// messages can stop it.
int stop_at_ask = 0;
bool stop_at_nth_ask(void *) { return ++checks_asked >= stop_at_ask; }

struct ask_case {
  const char *what;
  int ask;             // the ask that says stop
  std::size_t frames;  // sent by then
};

class AskedBetweenFrames : public testing::TestWithParam<ask_case> {};

TEST_P(AskedBetweenFrames, AfterEachMessageAndBeforeEachFrameButTheFirst) {
  const auto &[what, ask, frames] = GetParam();
  (void)what;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
  char name[] = "/tmp/pelta-positions-XXXXXX";
  const int kept = mkstemp(name);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(write(kept, "1\n2\n3\n", 6), 6);
  close(kept);

  fd = ends[0];
  said.clear();
  checks_asked = 0;
  stop_at_ask = ask;
  module().set_message_sink(keep_message, nullptr);
  module().set_interruption_check(stop_at_nth_ask, nullptr);
  const int result = save_position(name, 3);
  module().set_interruption_check(nullptr, nullptr);
  module().set_message_sink(nullptr, nullptr);
  fd = 0;

  char sent[64];
  const ssize_t length = recv(ends[1], sent, sizeof sent, MSG_DONTWAIT);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(static_cast<std::size_t>(length), frames * 6);
  std::string messages;
  for (std::size_t n = 0; n < frames; ++n) messages += "Requested actuator did not reply\n";
  EXPECT_EQ(said, messages);
  char content[16] = {};
  const int file = open(name, O_RDONLY);
  EXPECT_EQ(read(file, content, sizeof content), 6);
  EXPECT_STREQ(content, "1\n2\n3\n");  // a stopped save leaves the file as it was
  close(file);
  unlink(name);
  close(ends[0]);
  close(ends[1]);
}

// Ask 1 follows stage 1's message, ask 2 precedes frame 2, ask 3 follows stage 2's message.
INSTANTIATE_TEST_SUITE_P(Asks, AskedBetweenFrames,
                         testing::Values(ask_case{"after_the_first_message", 1, 1},
                                         ask_case{"before_the_second_frame", 2, 1},
                                         ask_case{"after_the_second_message", 3, 2}),
                         named_by_what());

}  // namespace
