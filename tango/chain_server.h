// The chain served to many clients: every operation is queued for the one
// worker that owns the library, returns at once, and shows its outcome in the
// views, which any thread reads without waiting for the line. Apart from
// Tango, so that it can be tested alone; the devices are told of changes.
#pragma once

#include "chain_state.h"
#include "line_worker.h"
#include "pelta_exchange.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pelta_tango {

class chain_server {
 public:
  struct settings {
    int stages = 3;
    std::string files;  // the folder that clients' file names are taken in
  };
  // Called after a view changed, on whichever thread changed it.
  using stage_listener = std::function<void(int stage)>;
  using chain_listener = std::function<void()>;

  explicit chain_server(settings chosen);
  ~chain_server();

  void listen(stage_listener on_stage, chain_listener on_chain);

  // Configures the port, on the worker, as the first operation, and waits
  // until that is done.
  void start();
  // Stops the worker; nothing more goes out on the line.
  void stop();

  stage_view stage(int number) const;
  chain_view chain() const;
  const std::string &files() const { return chosen_.files; }

  // Stage operations.
  void move_absolute(int stage, std::int32_t target);
  void move_relative(int stage, std::int32_t distance);
  void define_position(int stage, std::int32_t value);
  void home(int stage);
  void refresh(int stage);

  // Chain operations; those that return a number return the operation's.
  void restart();
  std::int32_t renumber();
  enum class file_use { save, recall, index };
  void use_file(file_use use, const std::string &path);
  std::int32_t command(int stage, int number, std::int32_t data);

  // Where the library's messages go besides Status (Tango's log stream).
  void log_messages_to(std::function<void(const std::string &)> log) { log_ = std::move(log); }

 private:
  void queue_stage(int stage, std::function<void()> work);
  void queue_chain(std::function<void()> work);
  void settle();
  void ask_position(int stage);
  bool judge(int stage, const pelta::exchange_outcome &outcome, const char *out_of_range);
  void exchange_then_ask(int stage, const pelta::frame &request, const char *out_of_range);
  void update_stage(int stage, const std::function<void(stage_view &)> &change);
  void update_chain(const std::function<void(chain_view &)> &change);
  bool configure_port();
  bool ensure_configured();
  std::string take_messages();
  static void keep_message(const char *text, std::size_t length);

  settings chosen_;
  mutable std::mutex mutex_;
  std::map<int, stage_view> stages_;
  chain_view chain_;
  std::atomic<std::int32_t> next_operation_{1};  // numbers Renumber's and Command's operations
  stage_listener on_stage_;
  chain_listener on_chain_;
  std::function<void(const std::string &)> log_;
  std::string messages_;  // the library's messages of the operation on the line
  line_worker worker_;
};

}  // namespace pelta_tango
