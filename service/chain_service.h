// The chain as the server runs it, apart from Tango: every operation is
// queued for the one worker that owns the line, returns at once, and shows
// its outcome in the views, which any thread reads without waiting for the
// line. Whoever listens hears which views changed. Every operation that
// moves a stage or redefines its position is checked against the stage's
// limits, when it comes and again before its frame goes out.
#pragma once

#include "command_replies.h"
#include "file_names.h"
#include "line.h"
#include "line_worker.h"
#include "stage_limits.h"
#include "strict_exchange.h"
#include "views.h"

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelta_tango {

// Told, on whichever thread changed them, that views may have changed; what
// a device shows of them is for it to judge.
class change_listener {
 public:
  virtual void stage_changed(int stage) = 0;
  virtual void chain_changed() = 0;
  // A client's operation ended; told on the worker, so it must not wait.
  virtual void operation_ended(const ended_operation &ended) = 0;

 protected:
  ~change_listener() = default;
};

// How the port came up at start: why it could not be opened, if it could
// not, and whether another process holds it.
struct port_opening {
  bool held = false;
  std::vector<pid_t> holders;  // the processes that hold it, where they can be found
  std::string path;            // the port
  std::string trouble;
};

// An operation queued, or refused: by the queue, or for the reason given.
// Why an operation was refused, other than the queue's.
enum class refused_for : std::uint8_t {
  none,
  limits,            // it would take a stage beyond its range, or beyond the frame's 32 bits
  unknown_position,  // a relative move needs the stage's position, which is not known
};

struct request {
  posted how = posted::queued;
  std::string refusal;  // why it was refused, when it was not for the queue
  refused_for cause = refused_for::none;
  std::int32_t operation = 0;  // a Renumber's or a Command's number
  bool queued() const { return how == posted::queued && refusal.empty(); }
};

class chain_control final : private operation_runner {
 public:
  struct settings {
    int stages = 3;      // the stages served: 1 to this
    std::string files;   // the folder that clients' file names are taken in
    std::string device;  // the serial device
    std::chrono::milliseconds refresh{0};  // ask every stage when the line was idle this long; 0: never
    pelta::line_timings timings;           // the line's waits; tests shorten them
    std::map<int, position_limits> limits;  // --limits
  };

  explicit chain_control(settings chosen);
  ~chain_control();
  chain_control(const chain_control &) = delete;
  chain_control &operator=(const chain_control &) = delete;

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

  // Settings read anew (the chain's Init): a new folder and refresh take
  // effect at once, new stages are asked where they are, and a new device
  // is opened once the operation on the line ends.
  void reconfigure(const settings &chosen);

  stage_view stage(int number) const;
  chain_view chain() const;
  int stages() const { return stages_served_.load(); }
  std::string files() const;
  std::chrono::milliseconds reply_wait() const { return line_timings_.reply; }
  stage_limits &limits() { return limits_; }
  // Why the stage may not go to the user target, or an empty text.
  std::string move_refusal(int stage, double target) const;
  // New coordinates show at once, and send nothing.
  void set_coordinates(int stage, const coordinates &chosen);
  coordinates coordinates_of(int stage) const { return limits_.coordinates_of(stage); }

  // Stage operations: queued, or refused with the reason.
  // In user units, each to the step nearest it (ties away from zero).
  request move_absolute(int stage, double target);
  request move_relative(int stage, double distance);  // from the position shown
  request define_position(int stage, double value);    // what the stage's current position is to read as
  request home(int stage);
  request refresh(int stage);
  // Asks the stage where it is, on the server's own: the question gives way
  // to clients' operations and shows the stage no busier.
  void ask(int stage);
  // Stop drops the stage's waiting operations; Abort also ends the wait of
  // its operation on the line. A frame already sent stays sent.
  void stop_stage(int stage);
  void abort_stage(int stage);

  // Chain operations; Renumber and Command are numbered.
  request restart();
  request renumber();
  enum class file_use { save, recall, index };
  // `name` is a checked name (check_file_name): it is resolved again when
  // used. A recall or an index is refused at once when the file holds a
  // line that is no position, or one beyond a stage's limits.
  request use_file(file_use use, const std::string &name);
  request command(int stage, int number, std::int32_t data);
  // Stop and Abort of the chain reach every operation.
  void stop_chain();
  void abort_chain();

  // A Command's reply, for the last command_replies::kept Commands.
  command_replies::known reply(std::int32_t operation, std::vector<std::int32_t> &words) const;

 private:
  // ---------------------------------------------------------- the worker
  void run(const operation &work) override;
  void dropped(const operation &work) override;
  void idle() override;
  bool held_up(const operation &work) override;
  void wait_for_owed_replies() override;
  static void owed_reply_came(void *context, const pelta::frame &request, const pelta::frame &reply);
  request queue(operation work);
  void ask_every_stage_in_background();

  // ----------------------------------------------------------- the views
  template <typename Change>
  void update_stage(int stage, Change change);
  template <typename Change>
  void update_chain(Change change);
  void finish_chain(chain_outcome outcome, std::string message);
  void busy(const operation &work, int step);
  void tell_changes();
  void tell_ended(const operation &work, std::optional<bool> done = std::nullopt);
  void tell_stopped(const char *what, const line_worker::stopped &done, owner_id whose, bool cut);
  // The chain's view with its stages in trouble, under mutex_.
  chain_view chain_locked() const;

  // ------------------------------------------------------------ limits
  std::string target_refusal(int stage, operation_kind kind, std::int64_t steps) const;
  std::string step_of_target(int stage, const coordinates &chosen, double target, const std::string &doing,
                             std::int32_t &steps) const;
  request queue_target(int stage, operation_kind kind, double target, const std::string &doing);
  // In the coordinates `in`, those the move was asked in.
  std::string relative_target(int stage, double distance, const coordinates &in, std::int32_t &steps) const;
  // Marks the stages that an operation of the chain moves or sets busy
  // while it runs: `device` 0 is every stage served.
  class stages_busy {
   public:
    stages_busy(chain_control &control, int device);
    ~stages_busy();
    stages_busy(const stages_busy &) = delete;
    stages_busy &operator=(const stages_busy &) = delete;

   private:
    void mark(int step);
    chain_control &control_;
    int first_, last_;
  };
  request command_refusal(int stage, int number, std::int32_t data) const;
  std::string positions_refusal(file_use use, const std::string &name, const std::vector<std::int32_t> &positions) const;

  // ------------------------------------------------- steps on the line
  pelta::exchange_outcome exchange(const pelta::frame &request, pelta::reply_match rule);
  port_opening open_port();
  bool ensure_port();
  void after_cut(int stage);
  void after_broadcast_cut(bool sent);
  void let_every_stage_answer();

  // The operations, each in the room of its kind.
  pelta::exchange_outcome ask_position(int stage);
  bool exchange_with_stage(int stage, const pelta::frame &request, const char *refusal);
  void change_stage(const operation &work);
  void restart_chain();
  void renumber_chain(std::int32_t operation);
  void run_command(const operation &work);
  void save_positions(const std::string &name);
  void apply_positions(file_use use, const std::string &name);
  void apply_settings(const operation &work);

  pelta::line_timings line_timings_;
  pelta::line line_{true};
  pelta::strict_exchange exchange_{line_};
  stage_limits limits_;
  std::atomic<int> stages_served_;

  mutable std::mutex mutex_;
  settings chosen_;  // under mutex_: clients read the files folder, the worker changes it
  files_folder folder_;  // the worker's own
  std::array<stage_view, 256> stages_;
  chain_view chain_;
  std::bitset<256> changed_stages_;  // not yet told of
  bool chain_changed_ = false;
  change_listener *listener_ = nullptr;
  // The server's own questions to a stage that did not answer come less and
  // less often, so that a silent stage costs the line little.
  std::array<int, 256> silences_{};
  std::array<std::chrono::steady_clock::time_point, 256> next_idle_question_{};

  command_replies replies_;
  std::atomic<std::int32_t> next_operation_{1};
  std::atomic<bool> started_{false};
  std::condition_variable port_tried_;
  bool port_was_tried_ = false;
  port_opening port_opening_;

  line_worker worker_{line_, *this};
};

// A listener hears of the changes of an operation before each wait on the
// line and when it ends: the changes of one exchange come together.
template <typename Change>
inline void chain_control::update_stage(int stage, Change change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!change(stages_[static_cast<std::size_t>(stage)])) return;
  changed_stages_.set(static_cast<std::size_t>(stage));
  chain_changed_ = true;  // the chain shows its stages' trouble too
}

template <typename Change>
inline void chain_control::update_chain(Change change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  change(chain_);
  chain_changed_ = true;
}

}  // namespace pelta_tango
