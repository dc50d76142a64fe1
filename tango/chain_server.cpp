#include "chain_server.h"

#include "pelta.h"

#include <cassert>
#include <future>
#include <vector>

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
namespace messages = pelta::messages;
using pelta::exchange_status;
using pelta::reply_kind;
using pelta::reply_match;

// At 9600 baud a reply takes 6.25 ms on the line; the stages' own turnaround
// comes on top.
constexpr std::chrono::milliseconds reply_time_per_stage{15};
// After a stage did not answer in time, or an exchange was aborted, its
// reply may still come: the line is let settle this long, and what arrives
// meanwhile is dropped.
constexpr std::chrono::milliseconds settle_after_failure{100};

chain_server *capturing = nullptr;  // the one whose worker runs the library

// The command numbers with which a Command moves a stage or sets its position.
bool moves_or_sets(int number) {
  return number == commands::home || number == commands::move_absolute || number == commands::move_relative ||
         number == commands::set_position;
}

std::string stage_list(const std::vector<std::string> &parts) {
  std::string text;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    text += (index == 0 ? "" : index + 1 == parts.size() ? " and " : ", ") + parts[index];
  }
  return text;
}

// A library message that names a client's file, as Status shows it.
[[gnu::format(printf, 1, 0)]] std::string with_name(const char *message, const std::string &name) {
  return formatted(message, printable_name(name).c_str());
}

}  // namespace

void chain_server::keep_message(const char *text, std::size_t length) {
  if (capturing) capturing->messages_.append(text, length);
}

chain_server::chain_server(settings chosen) : chosen_(std::move(chosen)), folder_(chosen_.files) {
  assert(!capturing && "one chain server per process");
  for (int stage = 1; stage <= chosen_.stages; ++stage) stages_[stage];
  chain_.stage_count = chosen_.stages;
  capturing = this;
  pelta_set_message_sink(keep_message);
  if (chosen_.refresh.count() > 0) worker_.when_idle(chosen_.refresh, [this] { ask_every_stage_in_background(); });
}

chain_server::~chain_server() {
  stop();
  pelta_set_message_sink(nullptr);
  capturing = nullptr;
}

void chain_server::listen(stage_listener on_stage, chain_listener on_chain) {
  const std::lock_guard<std::mutex> lock(mutex_);
  on_stage_ = std::move(on_stage);
  on_chain_ = std::move(on_chain);
}

void chain_server::log_messages_to(std::function<void(const std::string &)> log) {
  const std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

void chain_server::stop() { worker_.stop(); }

stage_view chain_server::stage(int number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = stages_.find(number);
  return found == stages_.end() ? stage_view{} : found->second;
}

chain_view chain_server::chain() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return chain_;
}

// ------------------------------------------------------------ changes

// A listener hears of a change only when what the device shows changed.
void chain_server::tell_stage(int stage) {
  stage_listener listener;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const stage_shown now = shown(stages_[stage]);
    const auto told = stages_told_.find(stage);
    if (told != stages_told_.end() && told->second == now) return;
    stages_told_.insert_or_assign(stage, now);
    listener = on_stage_;
  }
  if (listener) listener(stage);
}

void chain_server::tell_chain() {
  chain_listener listener;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const chain_shown now = shown(chain_);
    if (chain_told_ && *chain_told_ == now) return;
    chain_told_ = now;
    listener = on_chain_;
  }
  if (listener) listener();
}

// The listener hears of the changes of an operation when it ends, and
// before each wait on the line: the changes of one exchange come together.
void chain_server::update_stage(int stage, const std::function<void(stage_view &)> &change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  change(stages_[stage]);
  changed_stages_.insert(stage);
}

void chain_server::update_chain(const std::function<void(chain_view &)> &change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  change(chain_);
  chain_changed_ = true;
}

void chain_server::tell_changes() {
  std::set<int> stages;
  bool chain = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stages.swap(changed_stages_);
    std::swap(chain, chain_changed_);
  }
  for (const int stage : stages) tell_stage(stage);
  if (chain) tell_chain();
}

void chain_server::finish_chain(chain_outcome outcome, std::string message) {
  update_chain([&](chain_view &view) {
    view.outcome = outcome;
    view.message = std::move(message);
  });
}

std::string chain_server::take_messages() {
  std::string taken;
  taken.swap(messages_);
  std::function<void(const std::string &)> log;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    log = log_;
  }
  if (!taken.empty() && log) log(as_status(taken));
  return taken;
}

// ------------------------------------------------------------- the queue

// The view turns busy before the operation is queued, and back when it is
// done or dropped; a refused one leaves it as it was.
posted chain_server::queue(owner_id owner, std::function<void()> work, std::function<void()> dropped) {
  const auto busy = [this, owner](int step) {
    if (owner == chain_owner) {
      update_chain([step](chain_view &view) { view.pending += step; });
    } else {
      update_stage(owner, [step](stage_view &view) { view.pending += step; });
    }
  };
  busy(+1);
  const posted how = worker_.post(
      owner,
      [this, work, busy] {
        run(work);
        busy(-1);
        tell_changes();
      },
      [this, dropped, busy] {
        if (dropped) dropped();
        busy(-1);
        tell_changes();
      });
  if (how != posted::queued) busy(-1);
  tell_changes();
  return how;
}

void chain_server::stop_stage(int stage) { worker_.drop(stage); }
void chain_server::abort_stage(int stage) { worker_.abort(stage); }
void chain_server::stop_chain() { worker_.drop(every_owner); }
void chain_server::abort_chain() { worker_.abort(every_owner); }

// Every operation on the worker: one call of the library's, so that an
// Abort stops the rest of it too, and after an Abort the line settles.
void chain_server::run(const std::function<void()> &work) {
  {
    const pelta::exchange_scope one_call;
    work();
  }
  if (worker_.aborted()) quiet_for(settle_after_failure);
}

// ------------------------------------------------------------------ line

// Replies that nobody will read may still come: they are let arrive, and
// the next exchange's flush drops them, so that no request takes another's
// reply for its own.
void chain_server::quiet_for(std::chrono::milliseconds span) {
  quiet_until_ = std::max(quiet_until_, std::chrono::steady_clock::now() + span);
}

void chain_server::await_quiet_line() {
  const auto now = std::chrono::steady_clock::now();
  if (now < quiet_until_) {
    worker_.pause(std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until_ - now) +
                  std::chrono::milliseconds(1));
  }
}

// Every exchange of the server's: its changes told, the line quiet, and
// nothing sent once the operation is to stop.
pelta::exchange_outcome chain_server::exchange(const pelta::frame &request, reply_match rule) {
  tell_changes();
  await_quiet_line();
  if (worker_.interrupted()) return {exchange_status::stopped, reply_kind::none, {}};
  const auto outcome = pelta::exchange_matching(request, rule);
  if (outcome.status == exchange_status::done && outcome.kind == reply_kind::none) quiet_for(settle_after_failure);
  return outcome;
}

bool chain_server::configure_port() {
  const bool configured = (chosen_.device.empty() ? configure() : pelta::configure_device(chosen_.device.c_str())) > 0;
  const std::string message = take_messages();
  const std::string advice = as_status(message) + ": check the serial device and its permissions, then Restart the chain.";
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    update_stage(stage, [&](stage_view &view) {
      if (!configured) {
        view.trouble = stage_trouble::unconfigured;
        view.failure = "Stage " + std::to_string(stage) + " has no port: " + advice;
      } else if (view.trouble == stage_trouble::unconfigured) {
        view.trouble = stage_trouble::none;
        view.failure.clear();
      }
    });
  }
  finish_chain(configured ? chain_outcome::done : chain_outcome::failed,
               configured ? "" : "The serial port could not be opened: " + advice);
  return configured;
}

bool chain_server::ensure_configured() { return fd > 0 || configure_port(); }

// Done before the server says it is ready, so that the first client already
// sees how the port came up.
void chain_server::start() {
  std::promise<void> done;
  const auto ended = [&done] { done.set_value(); };
  if (queue(chain_owner, [this, ended] { configure_port(), ended(); }, ended) == posted::queued) done.get_future().wait();
  started_ = true;
  ask_every_stage_in_background();
}

// Where every stage is, asked by the server on its own: each question gives
// way to clients' operations and shows no stage busy, and a stage already
// to be asked is not asked twice.
void chain_server::ask_every_stage_in_background() {
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    if (worker_.background_waits(stage)) continue;
    worker_.post(
        stage,
        [this, stage] {
          run([this, stage] { ask_position(stage); });
          tell_changes();
        },
        {}, priority::background);
  }
}

// ----------------------------------------------------------------- stages

// Return Current Position, with the position or why there is none.
chain_server::asked chain_server::ask_position(int stage) {
  const auto outcome = exchange(pelta::make_frame(stage, commands::return_position, 0), reply_match::same_command);
  const asked result{outcome.status, outcome.kind, pelta::data_field(outcome.reply)};
  if (outcome.status == exchange_status::stopped) return result;
  update_stage(stage, [&](stage_view &view) {
    judge(view, stage, outcome, error_reply_means::no_position, nullptr);
    if (outcome.kind == reply_kind::answer) view.position = result.position;
  });
  return result;
}

// A move, a position setting or Home: true when the stage answered, so that
// it can be asked where it is now. An Error reply is its refusal.
bool chain_server::exchange_stage(int stage, const pelta::frame &request, const char *refusal) {
  const auto outcome = exchange(request, reply_match::same_command);
  if (outcome.status == exchange_status::stopped) return false;
  update_stage(stage, [&](stage_view &view) { judge(view, stage, outcome, error_reply_means::refusal, refusal); });
  return outcome.status == exchange_status::done && outcome.kind == reply_kind::answer;
}

// A move, a position setting or Home, then, once the stage answered, the
// question where it is now. Home's reply comes when the stage is home, within
// the reply time; with no reply there is no position to ask for either.
posted chain_server::then_ask(int stage, int command_number, std::int32_t value, const char *refusal) {
  return queue(stage, [=] {
    if (exchange_stage(stage, pelta::make_frame(stage, command_number, value), refusal)) ask_position(stage);
  });
}

posted chain_server::move_absolute(int stage, std::int32_t target) {
  return then_ask(stage, commands::move_absolute, target, messages::move_out_of_range);
}

posted chain_server::move_relative(int stage, std::int32_t distance) {
  return then_ask(stage, commands::move_relative, distance, messages::move_out_of_range);
}

posted chain_server::define_position(int stage, std::int32_t value) {
  return then_ask(stage, commands::set_position, value, messages::setting_out_of_range);
}

posted chain_server::home(int stage) { return then_ask(stage, commands::home, 0, "Stage %i refused to home."); }

posted chain_server::refresh(int stage) {
  return queue(stage, [=] { ask_position(stage); });
}

// ------------------------------------------------------------------ chain

posted chain_server::restart() {
  return queue(chain_owner, [this] {
    if (!ensure_configured()) return;
    tell_changes();
    ::restart();
    take_messages();
    if (worker_.interrupted()) return;
    quiet_for(reply_time_per_stage * std::max(chosen_.stages, 1));
    finish_chain(chain_outcome::done, "");
    ask_every_stage_in_background();  // each stage stands where it was homed or reset to
  });
}

chain_server::numbered chain_server::renumber() {
  const std::int32_t operation = next_operation_++;
  const posted how = queue(chain_owner, [this, operation] {
    if (!ensure_configured()) return;
    tell_changes();
    const int count = ::renumber();
    take_messages();
    if (worker_.interrupted()) return;
    quiet_for(reply_time_per_stage * std::max(chosen_.stages, 1));
    update_chain([&](chain_view &view) {
      view.stage_count = count;
      view.last_operation = operation;
      if (count < chosen_.stages) {
        view.outcome = chain_outcome::partial;
        view.message = "Renumber counted " + std::to_string(count) + " of the " + std::to_string(chosen_.stages) +
                       " stages served: check the cables and power of the stages after the last one counted, "
                       "then Renumber again.";
      } else {
        view.outcome = chain_outcome::done;
        view.message.clear();
      }
    });
    ask_every_stage_in_background();
  });
  return {how, operation};
}

posted chain_server::use_file(file_use use, const std::string &name) {
  return queue(chain_owner, [this, use, name] {
    if (use == file_use::save) {
      save_positions(name);
    } else {
      apply_positions(use, name);
    }
  });
}

// Every stage served is asked first; only when all of them answered is the
// file replaced, as a whole, so that it never holds fewer or made-up positions.
void chain_server::save_positions(const std::string &name) {
  const std::string refusal = folder_.check_replaceable(name);
  if (!refusal.empty()) return finish_chain(chain_outcome::failed, refusal);
  std::vector<std::int32_t> positions;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    const asked answer = ask_position(stage);
    if (answer.status == exchange_status::stopped) return;
    if (answer.status == exchange_status::not_configured) {
      return finish_chain(chain_outcome::failed, as_status(messages::not_configured));
    }
    if (answer.kind == reply_kind::none) failed.push_back("stage " + std::to_string(stage) + " did not answer");
    if (answer.kind == reply_kind::error) failed.push_back("stage " + std::to_string(stage) + " gave an Error reply");
    positions.push_back(answer.position);
  }
  if (!failed.empty()) {
    return finish_chain(chain_outcome::failed, "Positions not saved: " + stage_list(failed) + "; " + quoted_name(name) +
                                                   " keeps what it held.");
  }
  const std::string trouble = folder_.replace(name, [&](int file) {
    return pelta::write_positions_to(file, positions.data(), static_cast<int>(positions.size()));
  });
  if (!trouble.empty()) return finish_chain(chain_outcome::failed, trouble + "; the file keeps what it held.");
  finish_chain(chain_outcome::done, with_name(messages::saved, name));
}

// Recall moves each stage to its line, index sets each stage's position to
// it; every line is read before the first frame, and each stage that
// answered is asked where it is now.
void chain_server::apply_positions(file_use use, const std::string &name) {
  files_folder::opened opened = folder_.open_to_read(name);
  if (!opened.file) return finish_chain(chain_outcome::failed, opened.refusal);
  std::vector<std::int32_t> positions;
  switch (pelta::read_positions_from(opened.file.get(), chosen_.stages, positions)) {
    case pelta::positions_read::complete:
      break;
    case pelta::positions_read::too_few:
      return finish_chain(chain_outcome::failed,
                          formatted(messages::too_few_positions, printable_name(name).c_str(),
                                    static_cast<int>(positions.size()), chosen_.stages));
    case pelta::positions_read::too_long:
      return finish_chain(chain_outcome::failed, formatted(messages::line_too_long, printable_name(name).c_str(),
                                                           static_cast<int>(positions.size()) + 1));
    case pelta::positions_read::failure:
      return finish_chain(chain_outcome::failed, as_status(messages::file_invalid));
  }
  opened.file = descriptor();

  const bool recall = use == file_use::recall;
  std::vector<int> answered;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    const std::int32_t value = positions[static_cast<std::size_t>(stage) - 1];
    const pelta::frame request = recall ? pelta::make_frame(stage, commands::move_absolute, value)
                                        : pelta::make_frame(stage, commands::set_position, value);
    if (exchange_stage(stage, request, recall ? messages::move_out_of_range : messages::setting_out_of_range)) {
      answered.push_back(stage);
    } else if (worker_.interrupted()) {
      return;
    } else {
      failed.push_back("stage " + std::to_string(stage));
    }
  }
  for (const int stage : answered) {
    if (ask_position(stage).status == exchange_status::stopped) return;
  }
  const std::string message = with_name(recall ? messages::recalled : messages::indexed, name);
  if (failed.empty()) return finish_chain(chain_outcome::done, message);
  finish_chain(chain_outcome::partial, message + " Not done for " + stage_list(failed) + ": see their Status.");
}

chain_server::numbered chain_server::command(int stage, int number, std::int32_t data) {
  const std::int32_t operation = next_operation_++;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    commands_waiting_.insert(operation);
  }
  const auto no_reply = [this, operation] { record_reply(operation, {operation}); };
  const posted how =
      queue(chain_owner, [=] { run_command(operation, stage, number, data); }, no_reply);
  if (how != posted::queued) {
    const std::lock_guard<std::mutex> lock(mutex_);
    commands_waiting_.erase(operation);
  }
  return {how, operation};
}

// Any stage may answer a Command to device 0; any command number but 0
// counts as a stage's answer, since a stage may answer under another.
void chain_server::run_command(std::int32_t operation, int stage, int number, std::int32_t data) {
  const int device = stage & 0xFF;
  const auto outcome = exchange(pelta::make_frame(stage, number, data),
                                device == 0 ? reply_match::any_device : reply_match::any_command);
  if (outcome.status == exchange_status::stopped) return record_reply(operation, {operation});
  const bool answered = outcome.status == exchange_status::done && outcome.kind != reply_kind::none;
  if (answered) {
    record_reply(operation, {operation, outcome.reply[0], outcome.reply[1], pelta::data_field(outcome.reply)});
    finish_chain(chain_outcome::done, "");
  } else {
    record_reply(operation, {operation});
    finish_chain(chain_outcome::failed, outcome.status == exchange_status::not_configured
                                            ? as_status(messages::not_configured)
                                            : "Command " + std::to_string(operation) + ": " + silent_status(device));
  }
  if (device == 0) quiet_for(reply_time_per_stage * std::max(chosen_.stages, 1));  // every stage may answer
  if (!moves_or_sets(number & 0xFF)) return;
  // The stages concerned stand elsewhere now, or count from elsewhere.
  for (int asked_stage = 1; asked_stage <= chosen_.stages; ++asked_stage) {
    if (device != 0 && asked_stage != device) continue;
    if (ask_position(asked_stage).status == exchange_status::stopped) return;
  }
}

void chain_server::record_reply(std::int32_t operation, std::vector<std::int32_t> words) {
  update_chain([&](chain_view &view) {
    view.last_reply = words;
    commands_waiting_.erase(operation);
    replies_[operation] = std::move(words);
    while (replies_.size() > replies_kept) replies_.erase(replies_.begin());
  });
}

chain_server::reply_known chain_server::reply(std::int32_t operation, std::vector<std::int32_t> &words) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (commands_waiting_.count(operation)) return reply_known::waiting;
  const auto found = replies_.find(operation);
  if (found == replies_.end()) return reply_known::unknown;
  words = found->second;
  return reply_known::known;
}

}  // namespace pelta_tango
