// The chain as the server runs it, without Tango: a virtual chain on a
// pseudo-terminal, the line's times shortened, and the frames that reached
// the chain as the truth. The port is the pseudo-terminal's slave, named by
// its own path: these tests never open a real one.
#include "chain_service.h"
#include "case_names.h"
#include "eventually.h"
#include "frame_bytes.h"
#include "line_server.h"
#include "rig.h"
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
using namespace pelta_service;
using bytes = vchain::bytes;

// Whoever asks, in these tests: nobody in particular.
const client tester{};

// The chain on the far end of a pseudo-terminal, served until the test ends.
class virtual_line {
 public:
  explicit virtual_line(vchain::chain stages) : line_(vchain::open_pseudo_terminal()), stages_(std::move(stages)) {
    if (pipe(stop_) != 0) std::abort();
    live_ = std::tmpfile();
    server_ = std::thread([this] { trace_ = vchain::serve(line_.master, stop_[0], stages_, timing(), {}, live_); });
  }
  ~virtual_line() {
    finish();
    close(stop_[0]);
    close(stop_[1]);
    std::fclose(live_);
  }
  const std::string &device() const { return line_.slave_path; }
  // Waits until `count` frames have reached the chain.
  bool reached(std::size_t count) {
    return eventually([&] {
      std::ifstream live("/proc/self/fd/" + std::to_string(fileno(live_)));
      std::size_t frames = 0;
      for (std::string entry; std::getline(live, entry);) frames += entry.find("\t→\t") != std::string::npos;
      return frames >= count;
    });
  }
  // The frames that reached the chain since the server settled.
  std::vector<bytes> sent() {
    finish();
    std::vector<bytes> frames;
    for (const auto &entry : trace_) {
      if (entry.to_chain) frames.push_back(entry.data);
    }
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(std::min(settled_after_, frames.size())));
    return frames;
  }
  // What the server sent on its own so far is left out of sent().
  void settled(std::size_t frames) { settled_after_ = frames; }

 private:
  static vchain::line_timing timing() {
    vchain::line_timing fast;
    fast.byte_seconds = 0;
    fast.turnaround_seconds = 0.001;
    return fast;
  }
  void finish() {
    if (!server_.joinable()) return;
    std::this_thread::sleep_for(20ms);  // what is on its way arrives
    (void)!write(stop_[1], "x", 1);
    server_.join();
  }
  vchain::pseudo_terminal line_;
  int stop_[2] = {-1, -1};
  vchain::chain stages_;
  std::vector<vchain::trace_entry> trace_;
  std::FILE *live_ = nullptr;  // the trace as it grows
  std::thread server_;
  std::size_t settled_after_ = 0;
};

class ChainService : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelta-server-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { (void)!std::system(("rm -rf " + folder_).c_str()); }
  bool idle(chain_service &server) {
    return eventually([&] { return server.quiet(); });
  }
  // The stages served, 1 to `stages`, on the line's pseudo-terminal, with the
  // test's folder for files and short waits.
  chain_configuration serving(int stages, const virtual_line &line) const {
    chain_configuration chosen;
    chosen.stages = stages;
    chosen.files = folder_;
    chosen.device = line.device();
    chosen.timings = {300ms, 50ms};
    return chosen;
  }
  // Starts the server and waits until it has asked every stage where it is,
  // as it does at start; those questions are left out of line.sent().
  void start(chain_service &server, virtual_line &line) {
    server.start();
    ASSERT_TRUE(line.reached(static_cast<std::size_t>(server.stages())));
    ASSERT_TRUE(eventually([&] {
      for (int stage = 1; stage <= server.stages(); ++stage) {
        const stage_view view = server.stage(stage);
        if (!view.position && view.trouble == stage_trouble::not_asked) return false;
      }
      return true;
    }));
    line.settled(static_cast<std::size_t>(server.stages()));
  }
  std::string folder_;
};

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Counts what a listener is told of.
struct counting_listener : change_listener {
  std::atomic<int> stages{0}, chains{0}, ended{0};
  void stage_changed(int) override { ++stages; }
  void chain_changed() override { ++chains; }
  void operation_ended(const ended_operation &) override { ++ended; }
};

TEST_F(ChainService, TakesOnlyTheAddressedStagesReplyAndTellsOfEachChange) {
  virtual_line line(vchain::chain_builder()
                        .stages(2)
                        .position(2, 22)
                        .script(1, {bytes{1, 60, 1, 0, 0, 0}, bytes{7, 60, 57, 48, 0, 0, 1, 60, 100, 0, 0, 0}})
                        .build());
  chain_service server(serving(2, line));
  start(server, line);
  counting_listener told;
  server.listen(&told);
  ASSERT_TRUE(server.refresh(1, tester).queued());
  ASSERT_TRUE(server.move_absolute(2, 500, tester).queued());
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(server.stage(1).position, 100);
  EXPECT_EQ(server.stage(2).position, 500);
  EXPECT_EQ(state_of(server.stage(1)), shown_state::on);
  // Stage 1's new position; stage 2 busy when queued, then idle with its new position.
  EXPECT_EQ(told.stages, 3);
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame_bytes(1, 60, 0), frame_bytes(2, 20, 500), frame_bytes(2, 60, 0)}));
}

struct outcome_case {
  const char *what;
  std::function<void(vchain::chain_builder &)> stage_1;
  std::function<queue_result(chain_service &)> operation;
  shown_state state;
  std::string status;
  std::vector<bytes> sent;
};

std::ostream &operator<<(std::ostream &out, const outcome_case &c) { return out << c.what; }

class Outcomes : public ChainService, public testing::WithParamInterface<outcome_case> {};

// The first scripted reply answers the server's own question at start.
TEST_P(Outcomes, ShowTheLastExchangeTruthfully) {
  vchain::chain_builder builder;
  builder.stages(1).position(1, 40);
  GetParam().stage_1(builder);
  virtual_line line(builder.build());
  chain_service server(serving(1, line));
  start(server, line);
  ASSERT_TRUE(GetParam().operation(server).queued());
  ASSERT_TRUE(idle(server));
  const stage_view view = server.stage(1);
  EXPECT_EQ(state_of(view), GetParam().state);
  EXPECT_EQ(shown(view).failure, GetParam().status);
  if (GetParam().state == shown_state::fault) {
    EXPECT_EQ(quality_of(view), shown_quality::invalid);
  }
  EXPECT_EQ(line.sent(), GetParam().sent);
}

const std::string silent_1 = "Stage 1 did not answer within 300 ms: check its cable and power, then Refresh.";

INSTANTIATE_TEST_SUITE_P(StageOperations, Outcomes,
                         testing::Values(outcome_case{"move",
                                                      [](auto &) {},
                                                      [](chain_service &s) { return s.move_absolute(1, 9, tester); },
                                                      shown_state::on,
                                                      "",
                                                      {frame_bytes(1, 20, 9), frame_bytes(1, 60, 0)}},
                                         outcome_case{"refused_move",
                                                      [](auto &b) { b.range(1, 0, 100); },
                                                      [](chain_service &s) { return s.move_absolute(1, 500, tester); },
                                                      shown_state::alarm,
                                                      "Requested move of stage 1 is out of range.",
                                                      {frame_bytes(1, 20, 500)}},
                                         outcome_case{"silent_after_an_answer",
                                                      [](auto &b) {
                                                        b.script(1, {bytes{1, 60, 40, 0, 0, 0}, std::nullopt});
                                                      },
                                                      [](chain_service &s) { return s.refresh(1, tester); },
                                                      shown_state::fault,
                                                      silent_1,
                                                      {frame_bytes(1, 60, 0)}},
                                         outcome_case{"home_without_a_reply",
                                                      [](auto &b) {
                                                        b.script(1, {bytes{1, 60, 40, 0, 0, 0}, std::nullopt});
                                                      },
                                                      [](chain_service &s) { return s.home(1, tester); },
                                                      shown_state::fault,
                                                      silent_1,
                                                      {frame_bytes(1, 1, 0)}},
                                         outcome_case{"late_reply",
                                                      [](auto &b) {
                                                        b.script(1, {bytes{1, 60, 40, 0, 0, 0}}).late(1, 0.35);
                                                      },
                                                      [](chain_service &s) { return s.refresh(1, tester); },
                                                      shown_state::fault,
                                                      silent_1,
                                                      {frame_bytes(1, 60, 0)}}),
                         named_by_what());

// A client's operation cuts the server's own question; a stage's next
// exchange waits for the reply it still owes, and Abort ends that wait too.
TEST_F(ChainService, StopDropsAStagesWaitingWorkAndAbortEndsItsWait) {
  virtual_line line(vchain::chain_builder().stages(2).silent(1).late(2, 0.5).build());
  chain_configuration chosen = serving(2, line);
  chosen.timings.reply = 5s;
  chain_service server(chosen);
  server.start();
  ASSERT_TRUE(line.reached(1));                               // the question to stage 1 at start, for 5 s
  ASSERT_TRUE(server.move_absolute(2, 1, tester).queued());   // cuts it
  ASSERT_TRUE(line.reached(2));                               // and is on the line: stage 2 answers 0.5 s late
  ASSERT_TRUE(server.move_absolute(1, 10, tester).queued());  // goes out at once: its reply is no answer to a question
  ASSERT_TRUE(server.move_absolute(2, 2, tester).queued());
  ASSERT_TRUE(server.move_absolute(2, 3, tester).queued());
  ASSERT_TRUE(server.move_absolute(1, 11, tester).queued());
  server.stop_stage(2);
  EXPECT_EQ(server.stage(2).pending, 1);  // the move on the line goes on
  EXPECT_EQ(server.stage(1).pending, 2);
  ASSERT_TRUE(eventually([&] { return server.stage(2).pending == 0; }));  // moved, and asked where it is
  ASSERT_TRUE(line.reached(4));                                           // stage 1's move, for 5 s
  const auto aborted = std::chrono::steady_clock::now();
  server.abort_stage(1);
  ASSERT_TRUE(eventually([&] { return server.stage(1).pending == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 100ms);
  EXPECT_EQ(server.stage(2).position, 1);
  const std::vector<bytes> sent = line.sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<bytes>(sent.begin(), sent.begin() + 4),
            (std::vector<bytes>{frame_bytes(1, 60, 0), frame_bytes(2, 20, 1), frame_bytes(2, 60, 0),
                                frame_bytes(1, 20, 10)}));
  // Nothing more of clients', nor the dropped moves: at most the server's own
  // question to stage 2 (the cut one to stage 1 waits for what stage 1 owes).
  for (std::size_t at = 4; at < sent.size(); ++at) EXPECT_EQ(sent[at], frame_bytes(2, 60, 0));
  server.stop();
}

TEST_F(ChainService, ASaveReplacesTheFileOnlyWhenEveryStageAnswered) {
  virtual_line line(
      vchain::chain_builder().stages(3).position(1, 5).script(2, {bytes{2, 60, 0, 0, 0, 0}, std::nullopt}).build());
  chain_service server(serving(3, line));
  start(server, line);
  std::ofstream(folder_ + "/saved.txt") << "1000\n2000\n3000\n";
  ASSERT_TRUE(server.use_file(file_use::save, "saved.txt", tester).queued());
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(state_of(server.chain()), shown_state::fault);
  EXPECT_EQ(server.chain().message, "Positions not saved: stage 2 did not answer; 'saved.txt' keeps what it held.");
  EXPECT_EQ(read_file(folder_ + "/saved.txt"), "1000\n2000\n3000\n");
  ASSERT_TRUE(server.use_file(file_use::save, "saved.txt", tester).queued());
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(server.chain().message, "Kestrin positions have been saved to saved.txt.");
  EXPECT_EQ(read_file(folder_ + "/saved.txt"), "5\n0\n0\n");
  struct stat saved;
  ASSERT_EQ(stat((folder_ + "/saved.txt").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 07777, 0660u);
  EXPECT_EQ(line.sent().size(), 6u);
}

TEST_F(ChainService, ACommandsReplyIsKeptAndACommandThatMovesAsksWhereTheStageIs) {
  virtual_line line(vchain::chain_builder().stages(1).build());
  chain_service server(serving(1, line));
  start(server, line);
  const auto moved = server.command(1, 20, 777, tester);
  const auto unanswered = server.command(9, 60, 0, tester);
  std::vector<std::int32_t> words;
  EXPECT_EQ(server.reply(unanswered.operation, words), command_replies::known::waiting);
  ASSERT_TRUE(idle(server));
  ASSERT_EQ(server.reply(moved.operation, words), command_replies::known::reply);
  EXPECT_EQ(words, (std::vector<std::int32_t>{moved.operation, 1, 20, 777}));
  ASSERT_EQ(server.reply(unanswered.operation, words), command_replies::known::reply);
  EXPECT_EQ(words, (std::vector<std::int32_t>{unanswered.operation}));
  EXPECT_EQ(server.reply(unanswered.operation + 1, words), command_replies::known::unknown);
  EXPECT_EQ(server.stage(1).position, 777);
  EXPECT_EQ(state_of(server.chain()), shown_state::fault);
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame_bytes(1, 20, 777), frame_bytes(1, 60, 0), frame_bytes(9, 60, 0)}));
}

// A stage that answers 0 where it stood elsewhere, with no operation of ours
// that put it there, may have lost its position; one that an operation of
// ours brought to 0 has not. The stage stands at 500 and answered so at start.
struct lost_case {
  const char *what;
  bool reset_under_the_server;  // its position becomes 0 once it answered the server's first question
  queue_result (*operation)(chain_service &);
  bool lost;
  bool homed;
};

class LostPositions : public ChainService, public testing::WithParamInterface<lost_case> {};

TEST_P(LostPositions, AreNoticedOnlyWhereNothingOfOursPutTheStageThere) {
  vchain::chain_builder built;
  built.stages(1).position(1, 500);
  if (GetParam().reset_under_the_server) built.reset_after(1, 1);
  virtual_line line(built.build());
  chain_service server(serving(1, line));
  start(server, line);
  ASSERT_TRUE(GetParam().operation(server).queued());
  ASSERT_TRUE(idle(server));
  const stage_view view = server.stage(1);
  EXPECT_EQ(view.position, 0);
  EXPECT_EQ(state_of(view), GetParam().lost ? shown_state::alarm : shown_state::on);
  EXPECT_EQ(view.lost, GetParam().lost ? lost_position_status(1, 500) : "");
  EXPECT_EQ(view.homed, GetParam().homed);
}

INSTANTIATE_TEST_SUITE_P(
    StageOperations, LostPositions,
    testing::Values(
        lost_case{"a_power_cycle", true, [](chain_service &server) { return server.refresh(1, tester); }, true, false},
        lost_case{"a_move_of_ours", false, [](chain_service &server) { return server.move_absolute(1, 0, tester); },
                  false, false},
        lost_case{"a_relative_move_of_ours", false,
                  [](chain_service &server) { return server.move_relative(1, -500, tester); }, false, false},
        lost_case{"home", false, [](chain_service &server) { return server.home(1, tester); }, false, true},
        lost_case{"a_position_set", false, [](chain_service &server) { return server.define_position(1, 0, tester); },
                  false, false},
        lost_case{"a_command_that_sets_it", false,
                  [](chain_service &server) { return server.command(1, 45, 0, tester); }, false, false}),
    named_by_what());

// A refresh alone leaves a lost position shown; a Home makes it good.
TEST_F(ChainService, ALostPositionStaysUntilAHome) {
  virtual_line line(vchain::chain_builder().stages(1).position(1, 500).reset_after(1, 1).build());
  chain_service server(serving(1, line));
  start(server, line);
  ASSERT_TRUE(server.refresh(1, tester).queued());
  ASSERT_TRUE(idle(server));
  ASSERT_TRUE(server.refresh(1, tester).queued());
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(failure_of(server.stage(1)), lost_position_status(1, 500));
  ASSERT_TRUE(server.home(1, tester).queued());
  ASSERT_TRUE(idle(server));
  EXPECT_EQ(state_of(server.stage(1)), shown_state::on);
  EXPECT_TRUE(server.stage(1).homed);
  EXPECT_EQ(line.sent(), (std::vector<bytes>{frame_bytes(1, 60, 0), frame_bytes(1, 60, 0), frame_bytes(1, 1, 0),
                                             frame_bytes(1, 60, 0)}));
}

}  // namespace
