// The chain server without Tango: a virtual chain on a pseudo-terminal, the
// library's times shortened, and the frames that reached the chain as the
// truth. The port is the pseudo-terminal's slave, set by hand: these tests
// never configure a real one.
#include "case_names.h"
#include "chain_server.h"
#include "line.h"
#include "pelta.h"
#include "pseudo_terminal.h"
#include "stage_chain.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace pelta_tango;
using bytes = vchain::bytes;

// The data follows the device and the command as four bytes, least significant first: frame(2, 20,
// 500) is 2, 20, 244, 1, 0, 0, as 500 is 1 * 256 + 244.
bytes frame(int device, int command, std::int32_t data) {
  const auto word = static_cast<std::uint32_t>(data);
  return {static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(word),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

// Polls every 2 ms on the caller's thread. The check after the deadline still counts a condition
// that came true during the last sleep.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds within = 3s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// The chain on the far end of a pseudo-terminal, served until the test ends.
class virtual_line {
 public:
  // The thread starts last because it uses the pseudo-terminal, the pipe, the stages and the live
  // file.
  explicit virtual_line(vchain::chain stages) : stages_(std::move(stages)) {
    if (!line_.open() || pipe(stop_) != 0) std::abort();
    fcntl(line_.master, F_SETFL, O_NONBLOCK);  // the chain reads what there is, as on its own pty
    live_ = std::tmpfile();
    // The library talks through this descriptor, so each test builds its line before its server;
    // the server is then destroyed first, while the slave is still open.
    fd = line_.slave;
    server_ = std::thread([this] { trace_ = vchain::serve(line_.master, stop_[0], stages_, timing(), {}, live_); });
  }
  ~virtual_line() {
    // The thread must be joined before the descriptors and the file it uses are closed, and `fd`
    // is reset before the slave behind it goes.
    finish();
    fd = 0;
    line_.close();
    close(stop_[0]);
    close(stop_[1]);
    std::fclose(live_);
  }
  // Waits until `count` frames have reached the chain.
  bool reached(std::size_t count) {
    return eventually([&] {
      // Opening the file anew through /proc gives this reader its own offset and leaves the
      // writer's alone. Each poll counts again from the first line.
      std::ifstream live("/proc/self/fd/" + std::to_string(fileno(live_)));
      std::size_t frames = 0;
      for (std::string entry; std::getline(live, entry);) frames += entry.find("\t→\t") != std::string::npos;
      return frames >= count;
    });
  }
  // The frames that reached the chain.
  std::vector<bytes> sent() {
    // The trace is complete only once the service has ended, so the chain answers nothing after
    // this call: ask for it last.
    finish();
    std::vector<bytes> frames;
    for (const auto &entry : trace_) {
      if (entry.to_chain) frames.push_back(entry.data);
    }
    return frames;
  }

 private:
  static vchain::line_timing timing() {
    vchain::line_timing fast;
    fast.byte_seconds = 0;
    fast.turnaround_seconds = 0.001;
    return fast;
  }
  // Both sent() and the destructor come here; once joined, a second call does nothing. The byte in
  // the pipe ends serve(), and `trace_` may be read only after the join.
  void finish() {
    if (!server_.joinable()) return;
    std::this_thread::sleep_for(20ms);  // what is on its way arrives
    (void)!write(stop_[1], "x", 1);
    server_.join();
  }
  pseudo_terminal line_;
  int stop_[2] = {-1, -1};
  vchain::chain stages_;
  std::vector<vchain::trace_entry> trace_;
  std::FILE *live_ = nullptr;  // the trace as it grows
  std::thread server_;
};

class ChainServer : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelta-server-XXXXXX";
    folder_ = mkdtemp(pattern);
    // The first time is how long a reply is awaited. Both belong to the library, not to one
    // server, and would outlive the test without the call in TearDown.
    pelta::set_timings_for_tests({300ms, 50ms});
  }
  void TearDown() override {
    pelta::set_timings_for_tests({});
    (void)!std::system(("rm -rf " + folder_).c_str());
  }
  bool idle(chain_server &server) {
    return eventually([&] {
      if (server.chain().pending) return false;
      for (int stage = 1; stage <= server.stages(); ++stage) {
        if (server.stage(stage).pending) return false;
      }
      return true;
    });
  }
  // The stages served, 1 to `stages`, with the test's folder for files.
  chain_server::settings serving(int stages) const {
    chain_server::settings chosen;
    chosen.stages = stages;
    chosen.files = folder_;
    return chosen;
  }
  std::string folder_;
};

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The scripted answer to stage 1's question holds two frames: one from device 7 with 57 + 48 * 256
// = 12345, then stage 1's own with 100. A position of 100 shows that the first was passed over.
TEST_F(ChainServer, TakesOnlyTheAddressedStagesReplyAndTellsOfEachChangeOnce) {
  virtual_line line(vchain::chain_builder()
                        .stages(2)
                        .position(2, 22)
                        .script(1, {bytes{7, 60, 57, 48, 0, 0, 1, 60, 100, 0, 0, 0}})
                        .build());
  chain_server server(serving(2));
  std::atomic<int> told{0};
  server.listen([&](int) { ++told; }, [] {});
  ASSERT_EQ(server.refresh(1), posted::queued);
  ASSERT_EQ(server.move_absolute(2, 500), posted::queued);
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(server.stage(1).position, 100);
  EXPECT_EQ(server.stage(2).position, 500);
  EXPECT_EQ(state_of(server.stage(1)), shown_state::on);
  // Each stage: busy, then idle with its position; nothing twice.
  EXPECT_EQ(told, 4);
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame(1, 60, 0), frame(2, 20, 500), frame(2, 60, 0)}));
}

struct outcome_case {
  const char *what;
  std::function<void(vchain::chain_builder &)> stage_1;
  std::function<posted(chain_server &)> operation;
  shown_state state;
  std::string status;
  // Frames of the operation alone; the test puts the opening Refresh's frame before them.
  std::vector<bytes> sent;
};

std::ostream &operator<<(std::ostream &out, const outcome_case &c) { return out << c.what; }

class Outcomes : public ChainServer, public testing::WithParamInterface<outcome_case> {};

TEST_P(Outcomes, ShowTheLastExchangeTruthfully) {
  vchain::chain_builder builder;
  builder.stages(1).position(1, 40);
  GetParam().stage_1(builder);
  virtual_line line(builder.build());
  chain_server server(serving(1));
  // This exchange uses up the first scripted reply, so the operation under test meets the second
  // entry; std::nullopt there is silence.
  ASSERT_EQ(server.refresh(1), posted::queued);
  ASSERT_TRUE(idle(server));
  ASSERT_EQ(GetParam().operation(server), posted::queued);
  ASSERT_TRUE(idle(server));
  const stage_view view = server.stage(1);
  EXPECT_EQ(state_of(view), GetParam().state);
  EXPECT_EQ(shown(view).failure, GetParam().status);
  if (GetParam().state == shown_state::fault) {
    EXPECT_EQ(quality_of(view), shown_quality::invalid);
  }
  std::vector<bytes> sent = {frame(1, 60, 0)};
  sent.insert(sent.end(), GetParam().sent.begin(), GetParam().sent.end());
  EXPECT_EQ(line.sent(), sent);
}

// The 300 ms in the text is the reply time set in SetUp; the two must change together.
const std::string silent_1 = "Stage 1 did not answer within 300 ms: check its cable and power, then Refresh.";

// An accepted move is followed by the server's own question for the position, hence two frames. A
// refused move (500 against a range of 0 to 100) and an unanswered home send just their own. A
// reply 350 ms late misses the 300 ms wait and counts as silence.
INSTANTIATE_TEST_SUITE_P(
    StageOperations, Outcomes,
    testing::Values(
        outcome_case{"move", [](auto &) {}, [](chain_server &s) { return s.move_absolute(1, 9); }, shown_state::on,
                     "", {frame(1, 20, 9), frame(1, 60, 0)}},
        outcome_case{"refused_move", [](auto &b) { b.range(1, 0, 100); },
                     [](chain_server &s) { return s.move_absolute(1, 500); }, shown_state::alarm,
                     "Requested move of stage 1 is out of range.", {frame(1, 20, 500)}},
        outcome_case{"silent_after_an_answer", [](auto &b) { b.script(1, {bytes{1, 60, 40, 0, 0, 0}, std::nullopt}); },
                     [](chain_server &s) { return s.refresh(1); }, shown_state::fault, silent_1, {frame(1, 60, 0)}},
        outcome_case{"home_without_a_reply",
                     [](auto &b) { b.script(1, {bytes{1, 60, 40, 0, 0, 0}, std::nullopt}); },
                     [](chain_server &s) { return s.home(1); }, shown_state::fault, silent_1, {frame(1, 1, 0)}},
        outcome_case{"late_reply", [](auto &b) { b.script(1, {bytes{1, 60, 40, 0, 0, 0}}).late(1, 0.35); },
                     [](chain_server &s) { return s.refresh(1); }, shown_state::fault, silent_1, {frame(1, 60, 0)}}),
    named_by_what());

TEST_F(ChainServer, StopDropsAStagesWaitingWorkAndAbortEndsItsWait) {
  virtual_line line(vchain::chain_builder().stages(2).silent(1).build());
  chain_server server(serving(2));
  // Stage 1 never answers, so its first Refresh would hold the line for 5 s. That is longer than
  // the 3 s idle() allows, so only the abort can let the test pass.
  pelta::set_timings_for_tests({5s, 50ms});
  ASSERT_EQ(server.refresh(1), posted::queued);
  ASSERT_EQ(server.move_absolute(2, 1), posted::queued);
  ASSERT_EQ(server.move_absolute(2, 2), posted::queued);
  ASSERT_EQ(server.refresh(1), posted::queued);
  server.stop_stage(2);
  // Both moves were still queued behind stage 1's Refresh. Dropping them is no failure, so stage 2
  // shows on, and stage 1 keeps its own two operations.
  EXPECT_EQ(server.stage(2).pending, 0);
  EXPECT_EQ(state_of(server.stage(2)), shown_state::on);
  EXPECT_EQ(server.stage(1).pending, 2);
  ASSERT_TRUE(line.reached(1));  // the first Refresh waits on the line
  const auto aborted = std::chrono::steady_clock::now();
  server.abort_stage(1);
  ASSERT_TRUE(idle(server));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 100ms);
  EXPECT_EQ(state_of(server.stage(1)), shown_state::on);
  // The line must be usable again after the abort. The frames below also show that neither move
  // nor stage 1's second Refresh went out.
  ASSERT_EQ(server.refresh(2), posted::queued);
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame(1, 60, 0), frame(2, 60, 0)}));
}

TEST_F(ChainServer, ASaveReplacesTheFileOnlyWhenEveryStageAnswered) {
  // Stage 2 leaves just its first question unanswered, so the same save fails once and then
  // succeeds.
  virtual_line line(vchain::chain_builder().stages(3).position(1, 5).script(2, {std::nullopt}).build());
  chain_server server(serving(3));
  std::ofstream(folder_ + "/saved.txt") << "1000\n2000\n3000\n";
  ASSERT_EQ(server.use_file(chain_server::file_use::save, "saved.txt"), posted::queued);
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(state_of(server.chain()), shown_state::fault);
  EXPECT_EQ(server.chain().message, "Positions not saved: stage 2 did not answer; 'saved.txt' keeps what it held.");
  EXPECT_EQ(read_file(folder_ + "/saved.txt"), "1000\n2000\n3000\n");
  ASSERT_EQ(server.use_file(chain_server::file_use::save, "saved.txt"), posted::queued);
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(server.chain().message, "Kestrin positions have been saved to saved.txt.");
  EXPECT_EQ(read_file(folder_ + "/saved.txt"), "5\n0\n0\n");
  struct stat saved;
  ASSERT_EQ(stat((folder_ + "/saved.txt").c_str(), &saved), 0);
  // The mask drops the file type and keeps the permission bits. With a umask of 022 the file
  // written above would have 0644, so 0660 has to come from the save.
  EXPECT_EQ(saved.st_mode & 07777, 0660u);
  // Three questions for each save: stage 3 is asked even after stage 2 stayed silent.
  EXPECT_EQ(line.sent().size(), 6u);
}

TEST_F(ChainServer, ACommandsReplyIsKeptAndACommandThatMovesAsksWhereTheStageIs) {
  virtual_line line(vchain::chain_builder().stages(1).build());
  chain_server server(serving(1));
  const auto moved = server.command(1, 20, 777);
  // The chain has no device 9, so this command waits out the full reply time, and the check below
  // still finds it waiting.
  const auto unanswered = server.command(9, 60, 0);
  std::vector<std::int32_t> words;
  EXPECT_EQ(server.reply(unanswered.operation, words), chain_server::reply_known::waiting);
  ASSERT_TRUE(idle(server));
  ASSERT_EQ(server.reply(moved.operation, words), chain_server::reply_known::known);
  // A kept reply is the operation number, then device, command and data; without an answer just
  // the number is left.
  EXPECT_EQ(words, (std::vector<std::int32_t>{moved.operation, 1, 20, 777}));
  ASSERT_EQ(server.reply(unanswered.operation, words), chain_server::reply_known::known);
  EXPECT_EQ(words, (std::vector<std::int32_t>{unanswered.operation}));
  EXPECT_EQ(server.reply(unanswered.operation + 1, words), chain_server::reply_known::unknown);
  EXPECT_EQ(server.stage(1).position, 777);
  EXPECT_EQ(state_of(server.chain()), shown_state::fault);
  // The question for stage 1's position goes out ahead of the command to 9, though that was queued
  // straight after the move.
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame(1, 20, 777), frame(1, 60, 0), frame(9, 60, 0)}));
}

}  // namespace
