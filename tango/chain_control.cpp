// The queue and the views: what a client's call does before the worker, and
// what the worker does around every operation.
#include "chain_control.h"

#include "messages.h"
#include "status_text.h"

#include <cerrno>
#include <cstring>

namespace pelta_tango {

chain_control::chain_control(settings chosen) : chosen_(std::move(chosen)), folder_(chosen_.files) {
  chain_.stage_count = chosen_.stages;
  line_.set_timings(chosen_.timings);
  worker_.when_idle(chosen_.refresh);
  worker_.start();  // last: the worker may run this object's operations from now on
}

chain_control::~chain_control() { stop(); }

void chain_control::listen(change_listener *listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

void chain_control::stop() {
  worker_.stop();
  const std::lock_guard<std::mutex> lock(mutex_);
  port_was_tried_ = true;  // nobody waits for a port that will never be tried
  port_tried_.notify_all();
}

stage_view chain_control::stage(int number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return number >= 1 && number <= 255 ? stages_[static_cast<std::size_t>(number)] : stage_view{};
}

chain_view chain_control::chain() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return chain_;
}

command_replies::known chain_control::reply(std::int32_t operation, std::vector<std::int32_t> &words) const {
  return replies_.reply(operation, words);
}

// Done before the server says it is ready, so that the first client already
// sees how the port came up.
void chain_control::start() {
  operation opening;
  opening.kind = operation_kind::open_port;
  if (worker_.post(std::move(opening)) == posted::queued) {
    std::unique_lock<std::mutex> lock(mutex_);
    port_tried_.wait(lock, [this] { return port_was_tried_; });
  }
  started_ = true;
  ask_every_stage_in_background();
}

// ------------------------------------------------------------- the views

void chain_control::finish_chain(chain_outcome outcome, std::string message) {
  update_chain([&](chain_view &view) {
    view.outcome = outcome;
    view.message = std::move(message);
  });
}

void chain_control::busy(owner_id owner, int step) {
  if (owner == chain_owner) return update_chain([step](chain_view &view) { view.pending += step; });
  update_stage(owner, [step](stage_view &view) {
    view.pending += step;
    return true;
  });
}

void chain_control::tell_changes() {
  std::bitset<256> stages;
  bool chain = false;
  change_listener *listener = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (changed_stages_.none() && !chain_changed_) return;
    stages = changed_stages_;
    changed_stages_.reset();
    std::swap(chain, chain_changed_);
    listener = listener_;
  }
  if (!listener) return;
  for (std::size_t stage = 1; stage < stages.size(); ++stage) {
    if (stages.test(stage)) listener->stage_changed(static_cast<int>(stage));
  }
  if (chain) listener->chain_changed();
}

// ------------------------------------------------------------- the queue

// The view turns busy before the operation is queued, and back when it is
// done or dropped; a refused one leaves it as it was.
posted chain_control::queue(operation work) {
  const owner_id owner = work.owner;
  busy(owner, +1);
  const posted how = worker_.post(std::move(work));
  if (how != posted::queued) busy(owner, -1);
  tell_changes();
  return how;
}

void chain_control::stop_stage(int stage) { worker_.drop(stage); }
void chain_control::abort_stage(int stage) { worker_.abort(stage); }
void chain_control::stop_chain() { worker_.drop(every_owner); }
void chain_control::abort_chain() { worker_.abort(every_owner); }

// Every operation on the worker is one call on the line, so that an Abort
// stops the rest of it too.
void chain_control::run(const operation &work) {
  {
    const pelta::line::call call(line_);
    switch (work.kind) {
      case operation_kind::open_port: {
        open_port();
        const std::lock_guard<std::mutex> lock(mutex_);
        port_was_tried_ = true;
        port_tried_.notify_all();
        break;
      }
      case operation_kind::move_absolute:
      case operation_kind::move_relative:
      case operation_kind::define_position:
      case operation_kind::home:
        change_stage(work);
        break;
      case operation_kind::refresh:
        ask_position(work.stage);
        break;
      case operation_kind::ask_position:
        // Cut for a client's operation: asked again after it.
        if (ask_position(work.stage).status == pelta::exchange_status::stopped && !worker_.aborted()) {
          worker_.post(work, priority::background);
        }
        break;
      case operation_kind::restart:
        restart_chain();
        break;
      case operation_kind::renumber:
        renumber_chain(work.ticket);
        break;
      case operation_kind::save_positions:
        save_positions(work.name);
        break;
      case operation_kind::recall_positions:
        apply_positions(file_use::recall, work.name);
        break;
      case operation_kind::index_positions:
        apply_positions(file_use::index, work.name);
        break;
      case operation_kind::command:
        run_command(work);
        break;
    }
  }
  if (work.kind != operation_kind::ask_position && work.kind != operation_kind::open_port) busy(work.owner, -1);
  tell_changes();
}

void chain_control::dropped(const operation &work) {
  if (work.kind == operation_kind::command) {
    replies_.record(work.ticket, {work.ticket});
    update_chain([&](chain_view &view) { view.last_reply = {work.ticket}; });
  }
  if (work.kind != operation_kind::ask_position && work.kind != operation_kind::open_port) busy(work.owner, -1);
  tell_changes();
}

void chain_control::idle() { ask_every_stage_in_background(); }

// Where every stage is, asked by the server on its own: each question gives
// way to clients' operations and shows no stage busy, and a stage already
// to be asked is not asked twice.
void chain_control::ask_every_stage_in_background() {
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    if (worker_.background_waits(stage, operation_kind::ask_position)) continue;
    operation asking;
    asking.kind = operation_kind::ask_position;
    asking.owner = asking.stage = stage;
    worker_.post(std::move(asking), priority::background);
  }
}

// ------------------------------------------------------------------ line

// Every exchange of the server's: the changes so far told first, as the
// wait may be long.
pelta::exchange_outcome chain_control::exchange(const pelta::frame &request, pelta::reply_match rule) {
  tell_changes();
  return exchange_.exchange(request, rule);
}

bool chain_control::open_port() {
  const pelta::opening opened = line_.open(chosen_.device.c_str(), pelta::hold::alone);
  exchange_.forget();
  const bool open = opened.descriptor >= 0;
  const std::string advice =
      open ? "" : formatted(pelta::messages::open_error, opened.error, std::strerror(opened.error)) +
                      ": check the serial device and its permissions, then Restart the chain.";
  for (int stage = 1; stage <= chosen_.stages; ++stage) {
    update_stage(stage, [&](stage_view &view) {
      if (!open) return set_trouble(view, stage_trouble::unconfigured, "Stage " + std::to_string(stage) + " has no port: " + advice);
      return view.trouble == stage_trouble::unconfigured && set_trouble(view, stage_trouble::none, "");
    });
  }
  finish_chain(open ? chain_outcome::done : chain_outcome::failed,
               open ? "" : "The serial port could not be opened: " + advice);
  return open;
}

bool chain_control::ensure_port() { return line_.configured() || open_port(); }

}  // namespace pelta_tango
