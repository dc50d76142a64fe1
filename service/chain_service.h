// A chain under control: what every face calls. Each operation a client
// asks for is checked (its limits, its stage's position, its file) and
// queued for the one worker that owns the line, and the call returns at
// once; its outcome shows in the chain's state, which any thread reads
// without waiting for the line, and whoever listens hears which views
// changed. Who asks is an argument of every operation. Nothing here knows
// of Tango. The threads and their locks: THREADS.md beside this file.
#pragma once

#include "chain_checks.h"
#include "chain_configuration.h"
#include "chain_runner.h"
#include "chain_state.h"
#include "client.h"
#include "command_replies.h"
#include "coordinates.h"
#include "line_worker.h"
#include "motion.h"
#include "own_questions.h"
#include "stage_limits.h"
#include "views.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelta_service {

class chain_service {
 public:
  explicit chain_service(const chain_configuration &chosen);
  ~chain_service();
  chain_service(const chain_service &) = delete;
  chain_service &operator=(const chain_service &) = delete;

  // Whoever listens from now on; nullptr: nobody.
  void listen(change_listener *listener);

  // Opens the port, on the worker, as the first operation, and waits until
  // that is done. Then every stage is asked where it is, on the server's own.
  port_opening start();
  // Stops the worker for good; nothing more goes out on the line.
  void stop();
  bool started() const { return started_.load(); }
  // Whether no operation, a client's or the server's own, waits or runs.
  bool quiet() const { return worker_.quiet(); }

  // The configuration read anew (the chain's Init): a new folder and refresh
  // take effect at once, new stages are asked where they are, and a new
  // device is opened once the operation on the line ends.
  void reconfigure(const chain_configuration &chosen);

  stage_view stage(int number) const { return state_.stage(number); }
  chain_view chain() const { return state_.chain(); }
  int stages() const { return state_.stages(); }
  std::string files() const { return state_.files(); }
  // How long the line is idle before every stage is asked where it is; 0: never.
  std::chrono::milliseconds refresh_period() const { return state_.refresh(); }
  std::chrono::milliseconds reply_wait() const { return runner_.reply_wait(); }

  // A client's range, in steps, and the range in force, in user units.
  step_range asked_range(int stage) const { return limits_.asked(stage); }
  void set_asked_range(int stage, const step_range &asked) { limits_.set_asked(stage, asked); }
  user_range range_in_force(int stage) const { return limits_.in_force(stage, coordinates_.of(stage)); }
  // Why the stage may not go to the user target, or an empty text.
  std::string move_refusal(int stage, double target) const { return checks_.move_refusal(stage, target); }
  // New coordinates show at once, and send nothing.
  void set_coordinates(int stage, const coordinates &chosen);
  coordinates coordinates_of(int stage) const { return coordinates_.of(stage); }
  // How the stage moves (backlash, retries, deadband, readback): taken by
  // every operation that runs from now on; nothing is sent.
  void set_motion(int stage, const motion_settings &chosen);
  motion_settings motion_of(int stage) const { return motion_.of(stage); }
  // The Offset with which Position reads `value` now, where the stage shows
  // its position and no operation of its waits or runs; or why there is none.
  std::string offset_for_user_position(int stage, double value, double &offset) const;
  // The coordinates set so, sending nothing: the stage's position is
  // calibrated anew, and one it may have lost is made good.
  void set_user_position(int stage, const coordinates &chosen);

  // A stage's operations: queued, or refused with the reason; in user
  // units, each to the step nearest it (ties away from zero).
  queue_result move_absolute(int stage, double target, const client &who);
  queue_result move_relative(int stage, double distance, const client &who);  // from the position shown
  queue_result define_position(int stage, double value, const client &who);   // what its position is to read as
  queue_result home(int stage, const client &who);
  queue_result refresh(int stage, const client &who);
  // Asks the stage where it is, on the server's own (own_questions).
  void ask_in_background(int stage) { questions_.ask(stage); }
  // Stop drops the stage's clients' waiting operations; Abort also ends the
  // wait of its operation on the line. A frame already sent stays sent.
  // Status says what each did.
  void stop_stage(int stage);
  void abort_stage(int stage);

  // The chain's operations; Renumber and Command are numbered.
  queue_result restart(const client &who);
  queue_result renumber(const client &who);
  // `name` is a checked name (check_file_name): it is resolved again when
  // used. A recall or an index is refused at once when the file holds a
  // line that is no position, or one beyond a stage's limits.
  queue_result use_file(file_use use, const std::string &name, const client &who);
  queue_result command(int stage, int number, std::int32_t data, const client &who);
  // Stop and Abort of the chain reach every client's operation.
  void stop_chain();
  void abort_chain();

  // A Command's reply, for the last command_replies::kept Commands.
  command_replies::known reply(std::int32_t operation, std::vector<std::int32_t> &words) const {
    return replies_.reply(operation, words);
  }

 private:
  // The view turns busy before the operation is queued, and back when it is
  // done or dropped; a refused one leaves it as it was.
  queue_result queue(operation work, const client &who);
  // A user target to the step nearest it, checked; queued as `kind`.
  queue_result queue_target(int stage, operation_kind kind, double target, const std::string &doing, const client &who);
  void tell_stopped(const char *what, const line_worker::stopped &done, owner_id whose, bool cut);

  chain_state state_;
  stage_coordinates coordinates_;
  stage_motion motion_;
  stage_limits limits_;  // named once, at start
  command_replies replies_;
  chain_checks checks_{state_, limits_, coordinates_, motion_};
  std::atomic<std::int32_t> next_operation_{1};
  std::atomic<bool> started_{false};
  own_questions questions_{worker_, state_};  // asks only once the worker runs
  chain_runner runner_;
  line_worker worker_{runner_.line(), runner_};  // last: it runs the runner's operations from its start on
};

}  // namespace pelta_service
