// What the worker does: every operation on the line, one at a time. Only
// the worker thread touches a runner, so it has no lock of its own: the
// line, the strict exchange and its owed replies, the files folder and the
// silent stages' timers are its alone. What others read, it writes into the
// chain's state, under the state's lock; what it asks, it judges with the
// checks; the server's own questions it leaves to the worker's queue.
#pragma once

#include "chain_checks.h"
#include "chain_state.h"
#include "command_replies.h"
#include "file_names.h"
#include "line.h"
#include "line_worker.h"
#include "motion.h"
#include "own_questions.h"
#include "strict_exchange.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelta_service {

class chain_runner final : public operation_runner {
 public:
  chain_runner(const chain_configuration &chosen, chain_state &state, const chain_checks &checks,
               const stage_coordinates &coordinates, const stage_motion &motion, command_replies &replies,
               own_questions &questions);
  chain_runner(const chain_runner &) = delete;
  chain_runner &operator=(const chain_runner &) = delete;

  // The line, for the worker to cancel and rearm.
  pelta::line &line() { return line_; }
  std::chrono::milliseconds reply_wait() const { return reply_wait_; }

  // operation_runner: on the worker, but dropped().
  void run(const operation &work) override;
  void dropped(const operation &work) override;
  void idle() override;
  bool would_wait_for_an_owed_reply(const operation &work) override;
  void wait_for_owed_replies() override;

 private:
  // An owed reply that answers a position question is that stage's answer.
  static void owed_reply_came(void *context, const pelta::frame &request, const pelta::frame &reply);

  // ----------------------------------------------------------- the port
  pelta::exchange_outcome exchange(const pelta::frame &request, pelta::reply_match rule);
  port_opening open_port();
  bool ensure_port();
  void apply_configuration(const operation &work);
  void finish_chain(chain_outcome outcome, std::string message);
  // The stage may have acted on a frame whose exchange was cut after it went out.
  void after_cut(int stage);
  void after_broadcast_cut(bool sent);
  void let_every_stage_answer();

  // Marks the stages that an operation of the chain moves or sets busy
  // while it runs: `device` 0 is every stage served.
  class stages_busy {
   public:
    stages_busy(chain_runner &runner, int device);
    ~stages_busy();
    stages_busy(const stages_busy &) = delete;
    stages_busy &operator=(const stages_busy &) = delete;

   private:
    void mark(int step);
    chain_runner &runner_;
    int first_, last_;
  };

  // ------------------------------------------- what the stage said of its position
  // The stage answered with its position: a lost one is noticed. In the
  // state's update of the view; true when the view changed.
  bool answered_at(stage_view &view, int stage, std::int32_t position);
  // An operation of ours may move the stage, or reset or set its register
  // (0: every stage): what it answers next is expected, whatever it is.
  void moved_by_us(int stage);
  // Not homed any longer, and nothing more (Restart, Renumber).
  void unhomed(int stage);

  // ------------------------------------------- the operations, each in the room of its kind
  // `own`: the server's own question, whose answer leaves a client's
  // refusal or missed target shown.
  pelta::exchange_outcome ask_position(int stage, bool own = false);
  bool exchange_with_stage(int stage, const pelta::frame &request, const char *refusal, pelta::frame *reply = nullptr);
  void change_stage(const operation &work);
  void move_stage(const operation &work);
  // The move's legs, then where the stage stands (asked, or from the last
  // leg's echo); none when a leg or the question failed, as its view says.
  std::optional<std::int32_t> run_legs(const operation &work, const move_legs &legs, bool readback);
  void restart_chain();
  void renumber_chain(std::int32_t operation);
  void run_command(const operation &work);
  void save_positions(const std::string &name);
  void apply_positions(file_use use, const std::string &name);

  chain_state &state_;
  const chain_checks &checks_;
  const stage_coordinates &coordinates_;
  const stage_motion &motion_;
  command_replies &replies_;
  own_questions &questions_;
  std::chrono::milliseconds reply_wait_;
  pelta::line line_{true};
  pelta::strict_exchange exchange_{line_};
  files_folder folder_;
  // The server's own questions to a stage that did not answer come less and
  // less often, so that a silent stage costs the line little.
  std::array<int, 256> silences_{};
  std::array<std::chrono::steady_clock::time_point, 256> next_idle_question_{};
  // Where each stage is expected to answer that it stands when nothing of
  // ours moved it: its last answer since our last operation that moved,
  // reset or set it (none since). An answer of 0 against another is a lost
  // position (position_lost).
  std::array<std::optional<std::int32_t>, 256> expected_{};
};

}  // namespace pelta_service
