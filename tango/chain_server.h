// The chain served to many clients: every operation is queued for the one
// worker that owns the library, returns at once, and shows its outcome in the
// views, which any thread reads without waiting for the line. Apart from
// Tango, so that it can be tested alone; the devices are told of changes.
#pragma once

#include "chain_state.h"
#include "file_names.h"
#include "line_worker.h"
#include "pelta_exchange.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace pelta_tango {

class chain_server {
 public:
  struct settings {
    int stages = 3;      // the stages served: 1 to this
    std::string files;   // the folder that clients' file names are taken in
    std::string device;  // the serial device; empty: the one built in
    std::chrono::milliseconds refresh{0};  // ask every stage when the line was idle this long; 0: never
  };
  // Called after what a device shows changed, on whichever thread changed it.
  using stage_listener = std::function<void(int stage)>;
  using chain_listener = std::function<void()>;

  // One per process: it takes the library's messages while it lives.
  explicit chain_server(settings chosen);
  ~chain_server();
  chain_server(const chain_server &) = delete;
  chain_server &operator=(const chain_server &) = delete;

  void listen(stage_listener on_stage, chain_listener on_chain);

  // Configures the port, on the worker, as the first operation, and waits
  // until that is done.
  void start();
  // Stops the worker for good; nothing more goes out on the line.
  void stop();
  bool started() const { return started_.load(); }

  stage_view stage(int number) const;
  chain_view chain() const;
  int stages() const { return chosen_.stages; }
  const std::string &files() const { return chosen_.files; }

  // Stage operations: queued, or refused with the reason.
  posted move_absolute(int stage, std::int32_t target);
  posted move_relative(int stage, std::int32_t distance);
  posted define_position(int stage, std::int32_t value);
  posted home(int stage);
  posted refresh(int stage);
  // Stop drops the stage's waiting operations; Abort also ends the wait of
  // its operation on the line. A frame already sent stays sent.
  void stop_stage(int stage);
  void abort_stage(int stage);

  // Chain operations; Renumber and Command are numbered.
  struct numbered {
    posted how;
    std::int32_t operation;
  };
  posted restart();
  numbered renumber();
  enum class file_use { save, recall, index };
  // `name` is a checked name (check_file_name): it is resolved again when used.
  posted use_file(file_use use, const std::string &name);
  numbered command(int stage, int number, std::int32_t data);
  // Stop and Abort of the chain reach every operation.
  void stop_chain();
  void abort_chain();

  // A Command's reply: [operation, device, command, data], or [operation]
  // when none came; kept for the last `replies_kept` Commands.
  static constexpr std::size_t replies_kept = 1000;
  enum class reply_known { known, waiting, unknown };
  reply_known reply(std::int32_t operation, std::vector<std::int32_t> &words) const;

  // Where the library's messages go besides Status (Tango's log stream).
  void log_messages_to(std::function<void(const std::string &)> log);

 private:
  struct asked {
    pelta::exchange_status status;
    pelta::reply_kind kind;
    std::int32_t position;
  };

  posted queue(owner_id owner, std::function<void()> work, std::function<void()> dropped = {});
  posted then_ask(int stage, int command_number, std::int32_t value, const char *refusal);
  void run(const std::function<void()> &work);
  void ask_every_stage_in_background();
  void quiet_for(std::chrono::milliseconds span);
  void await_quiet_line();
  pelta::exchange_outcome exchange(const pelta::frame &request, pelta::reply_match rule);
  asked ask_position(int stage);
  bool exchange_stage(int stage, const pelta::frame &request, const char *refusal);
  void apply_positions(file_use use, const std::string &name);
  void save_positions(const std::string &name);
  void run_command(std::int32_t operation, int stage, int number, std::int32_t data);
  void record_reply(std::int32_t operation, std::vector<std::int32_t> words);
  void update_stage(int stage, const std::function<void(stage_view &)> &change);
  void update_chain(const std::function<void(chain_view &)> &change);
  void finish_chain(chain_outcome outcome, std::string message);
  void tell_changes();
  void tell_stage(int stage);
  void tell_chain();
  bool configure_port();
  bool ensure_configured();
  std::string take_messages();
  static void keep_message(const char *text, std::size_t length);

  settings chosen_;
  mutable std::mutex mutex_;
  std::map<int, stage_view> stages_;
  std::set<int> changed_stages_;            // not yet told of
  bool chain_changed_ = false;
  std::map<int, stage_shown> stages_told_;  // what the listener was last told of
  chain_view chain_;
  std::optional<chain_shown> chain_told_;
  std::map<std::int32_t, std::vector<std::int32_t>> replies_;
  std::set<std::int32_t> commands_waiting_;
  std::atomic<std::int32_t> next_operation_{1};
  std::atomic<bool> started_{false};
  stage_listener on_stage_;
  chain_listener on_chain_;
  std::function<void(const std::string &)> log_;
  // The worker's own: the library's messages of the operation on the line,
  // the folder, and until when the line's stray replies are let arrive.
  std::string messages_;
  files_folder folder_;
  std::chrono::steady_clock::time_point quiet_until_{};
  line_worker worker_;
};

}  // namespace pelta_tango
