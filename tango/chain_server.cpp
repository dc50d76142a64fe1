#include "chain_server.h"

#include "pelta.h"

#include <chrono>
#include <future>
#include <cstdio>

#include <termios.h>

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
using pelta::exchange_status;
using pelta::reply_kind;

constexpr const char *refusal = "Please configure serial port first with configure()\n";
constexpr const char *no_reply = "Requested actuator did not reply\n";
// At 9600 baud a reply takes 6.25 ms on the line; the stages' own turnaround
// comes on top.
constexpr std::chrono::milliseconds reply_time_per_stage{15};

chain_server *capturing = nullptr;  // whose worker runs the library

std::string formatted(const char *format, int stage) {
  char text[128];
  std::snprintf(text, sizeof text, format, stage);
  return text;
}

}  // namespace

void chain_server::keep_message(const char *text, std::size_t length) {
  if (capturing) capturing->messages_.append(text, length);
}

chain_server::chain_server(settings chosen) : chosen_(std::move(chosen)) {
  for (int stage = 1; stage <= chosen_.stages; ++stage) stages_[stage];
  chain_.stage_count = chosen_.stages;
  capturing = this;
  pelta_set_message_sink(keep_message);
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

void chain_server::update_stage(int stage, const std::function<void(stage_view &)> &change) {
  stage_listener listener;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(stages_[stage]);
    listener = on_stage_;
  }
  if (listener) listener(stage);
}

void chain_server::update_chain(const std::function<void(chain_view &)> &change) {
  chain_listener listener;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(chain_);
    listener = on_chain_;
  }
  if (listener) listener();
}

std::string chain_server::take_messages() {
  std::string taken;
  taken.swap(messages_);
  if (!taken.empty() && log_) log_(as_status(taken));
  return taken;
}

// ------------------------------------------------------------- the queue

// The view turns busy before the operation is queued, and its events go out
// after, so that the line is not kept waiting for them.
void chain_server::queue_stage(int stage, std::function<void()> work) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++stages_[stage].pending;
  }
  const bool queued = worker_.post([this, stage, work] {
    if (!worker_.stopping()) work();
    update_stage(stage, [](stage_view &view) { --view.pending; });
  });
  update_stage(stage, [queued](stage_view &view) { view.pending -= queued ? 0 : 1; });
}

void chain_server::queue_chain(std::function<void()> work) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++chain_.pending;
  }
  const bool queued = worker_.post([this, work] {
    if (!worker_.stopping()) work();
    update_chain([](chain_view &view) { --view.pending; });
  });
  update_chain([queued](chain_view &view) { view.pending -= queued ? 0 : 1; });
}

// Lets the replies that nobody reads arrive, then drops them, so that no
// device takes another stage's reply for its own.
void chain_server::settle() {
  worker_.pause(reply_time_per_stage * std::max(chain().stage_count, 1));
  if (!worker_.stopping() && fd > 0) tcflush(fd, TCIFLUSH);
}

// ------------------------------------------------------------------ port

bool chain_server::configure_port() {
  const bool configured = configure() > 0;
  const std::string message = take_messages();
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    update_stage(stage, [&](stage_view &view) {
      if (!configured) {
        view.trouble = stage_trouble::unconfigured;
        view.failure = message;
      } else if (view.trouble == stage_trouble::unconfigured) {
        view.trouble = stage_trouble::none;
        view.failure.clear();
      }
    });
  }
  update_chain([&](chain_view &view) {
    view.failed = !configured;
    view.failure = configured ? "" : message;
  });
  return configured;
}

bool chain_server::ensure_configured() { return fd > 0 || configure_port(); }

// Done before the server says it is ready, so that the first client already
// sees how the port came up.
void chain_server::start() {
  queue_chain([this] { configure_port(); });
  std::promise<void> done;
  if (worker_.post([&done] { done.set_value(); })) done.get_future().wait();
}

// ----------------------------------------------------------------- stages

bool chain_server::judge(int stage, const pelta::exchange_outcome &outcome, const char *out_of_range) {
  if (outcome.status == exchange_status::stopped) return false;
  if (outcome.status == exchange_status::not_configured) {
    update_stage(stage, [](stage_view &view) {
      if (view.trouble != stage_trouble::unconfigured) view.failure = refusal;
      view.trouble = stage_trouble::unconfigured;
    });
    return false;
  }
  const bool answered = outcome.kind == reply_kind::answer || (!out_of_range && outcome.kind == reply_kind::error);
  update_stage(stage, [&](stage_view &view) {
    if (answered) {
      view.trouble = stage_trouble::none;
      view.failure.clear();
    } else if (outcome.kind == reply_kind::none) {
      view.trouble = stage_trouble::silent;
      view.failure = no_reply;
    } else {
      view.trouble = stage_trouble::refused;
      view.failure = formatted(out_of_range, stage);
    }
  });
  return answered;
}

// As absolute_position: any reply but none carries the position.
void chain_server::ask_position(int stage) {
  const auto outcome = pelta::exchange_frame(pelta::make_frame(stage, commands::return_position, 0));
  if (!judge(stage, outcome, nullptr)) return;
  update_stage(stage, [&](stage_view &view) { view.position = pelta::data_field(outcome.reply); });
}

void chain_server::exchange_then_ask(int stage, const pelta::frame &request, const char *out_of_range) {
  if (judge(stage, pelta::exchange_frame(request), out_of_range)) ask_position(stage);
}

void chain_server::move_absolute(int stage, std::int32_t target) {
  queue_stage(stage, [=] {
    exchange_then_ask(stage, pelta::make_frame(stage, commands::move_absolute, target),
                      "Requested move of stage %i is out of range.\n");
  });
}

void chain_server::move_relative(int stage, std::int32_t distance) {
  queue_stage(stage, [=] {
    exchange_then_ask(stage, pelta::make_frame(stage, commands::move_relative, distance),
                      "Requested move of stage %i is out of range.\n");
  });
}

void chain_server::define_position(int stage, std::int32_t value) {
  queue_stage(stage, [=] {
    exchange_then_ask(stage, pelta::make_frame(stage, commands::set_position, value),
                      "Requested position setting of stage %i is out of range.\n");
  });
}

// Home's answer is not needed: MOVING until it comes or 10 s pass.
void chain_server::home(int stage) {
  queue_stage(stage, [=] {
    const bool sent = ::home(stage) == 1;
    take_messages();
    if (worker_.stopping()) return;
    if (sent) {
      ask_position(stage);
    } else {
      judge(stage, {exchange_status::not_configured, reply_kind::none, {}}, nullptr);
    }
  });
}

void chain_server::refresh(int stage) {
  queue_stage(stage, [=] { ask_position(stage); });
}

// ------------------------------------------------------------------ chain

void chain_server::restart() {
  queue_chain([this] {
    if (!ensure_configured()) return;
    ::restart();
    take_messages();
    if (worker_.stopping()) return;
    settle();
    update_chain([](chain_view &view) {
      view.failed = false;
      view.failure.clear();
    });
  });
}

std::int32_t chain_server::renumber() {
  const std::int32_t operation = next_operation_++;
  queue_chain([this, operation] {
    if (!ensure_configured()) return;
    const int count = ::renumber();
    take_messages();
    if (worker_.stopping()) return;
    settle();
    update_chain([&](chain_view &view) {
      view.stage_count = count;
      view.last_operation = operation;
      view.failed = false;
      view.failure.clear();
    });
  });
  return operation;
}

void chain_server::use_file(file_use use, const std::string &path) {
  queue_chain([this, use, path] {
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int count = chain().stage_count;
    int result = -1;
    switch (use) {
      case file_use::save:
        result = save_position(name.data(), count);
        break;
      case file_use::recall:
        result = recall_position(name.data(), count);
        break;
      case file_use::index:
        result = index_position(name.data(), count);
        break;
    }
    const std::string message = take_messages();
    if (worker_.stopping()) return;
    update_chain([&](chain_view &view) {
      view.failed = result != 1;
      view.failure = message;
    });
    if (result != 1 || use == file_use::save) return;
    // The stages stand elsewhere now, or count from elsewhere: ask each.
    if (use == file_use::index) settle();
    for (int stage = 1; stage <= count && stage <= chosen_.stages && !worker_.stopping(); ++stage) {
      ask_position(stage);
    }
  });
}

std::int32_t chain_server::command(int stage, int number, std::int32_t data) {
  const std::int32_t operation = next_operation_++;
  queue_chain([=] {
    const auto outcome = pelta::exchange_frame(pelta::make_frame(stage, number, data));
    if (outcome.status == exchange_status::stopped) return;
    const bool answered = outcome.status == exchange_status::done && outcome.kind != reply_kind::none;
    update_chain([&](chain_view &view) {
      view.last_reply = {operation};
      if (answered) {
        view.last_reply.insert(view.last_reply.end(), {outcome.reply[0], outcome.reply[1], pelta::data_field(outcome.reply)});
      }
      view.failed = outcome.status == exchange_status::not_configured;
      view.failure = view.failed ? refusal : answered ? "" : no_reply;
    });
    if ((stage & 0xFF) == 0) settle();  // every stage may have answered
  });
  return operation;
}

}  // namespace pelta_tango
