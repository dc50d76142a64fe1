// The queue and the views: what a client's call does before the worker, and
// what the worker does around every operation.
#include "chain_control.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace pelta_tango {

chain_control::chain_control(settings chosen)
    : line_timings_(chosen.timings), stages_served_(chosen.stages), chosen_(std::move(chosen)), folder_(chosen_.files) {
  for (std::size_t stage = 1; stage < stages_.size(); ++stage) {
    stages_[stage].failure = not_asked_status(static_cast<int>(stage));
  }
  chain_.stage_count = chosen_.stages;
  for (const auto &[stage, given] : chosen_.limits) limits_.set_given(stage, given);
  line_.set_timings(line_timings_);
  exchange_.set_stages(chosen_.stages);
  exchange_.on_paid(&chain_control::owed_reply_came, this);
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

// With the stages that show trouble of their own: the chain is ALARM while
// any is ALARM or FAULT.
chain_view chain_control::chain() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return chain_locked();
}

chain_view chain_control::chain_locked() const {
  chain_view view = chain_;
  view.stages_in_trouble.clear();
  for (int stage = 1; stage <= stages(); ++stage) {
    const stage_view &each = stages_[static_cast<std::size_t>(stage)];
    const shown_state state = state_of(each);
    if (state == shown_state::alarm || state == shown_state::fault) {
      view.stages_in_trouble.push_back({stage, state == shown_state::fault, each.failure});
    }
  }
  return view;
}

void chain_control::set_coordinates(int stage, const coordinates &chosen) {
  limits_.set_coordinates(stage, chosen);
  update_stage(stage, [](stage_view &) { return true; });
  tell_changes();
}

std::string chain_control::files() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return chosen_.files;
}

command_replies::known chain_control::reply(std::int32_t operation, std::vector<std::int32_t> &words) const {
  return replies_.reply(operation, words);
}

// Done before the server says it is ready, so that the first client already
// sees how the port came up.
port_opening chain_control::start() {
  operation opening;
  opening.kind = operation_kind::open_port;
  port_opening how;
  if (worker_.post(std::move(opening)) == posted::queued) {
    std::unique_lock<std::mutex> lock(mutex_);
    port_tried_.wait(lock, [this] { return port_was_tried_; });
    how = port_opening_;
  }
  started_ = true;
  ask_every_stage_in_background();
  return how;
}

void chain_control::reconfigure(const settings &chosen) {
  operation applying;
  applying.kind = operation_kind::reconfigure;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    applying.name = chosen.files;
    applying.value = chosen.stages;
    applying.number = chosen.device != chosen_.device;
    chosen_.device = chosen.device;
    chosen_.refresh = chosen.refresh;
  }
  worker_.when_idle(chosen.refresh);
  worker_.post_first(std::move(applying));
}

// What settings the worker changes itself, between two operations.
void chain_control::apply_settings(const operation &work) {
  const int stages = std::clamp(static_cast<int>(work.value), 0, 255);
  const bool more = stages > stages_served_.load();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (work.name != chosen_.files) {
      chosen_.files = work.name;
      folder_ = files_folder(chosen_.files);
    }
    chosen_.stages = stages;
  }
  stages_served_ = stages;
  exchange_.set_stages(stages);
  update_chain([stages](chain_view &view) { view.stage_count = stages; });
  if (work.number) {
    line_.close();
    open_port();
    ask_every_stage_in_background();
  } else if (more) {
    ask_every_stage_in_background();
  }
}

// ------------------------------------------------------------- the views

void chain_control::finish_chain(chain_outcome outcome, std::string message) {
  update_chain([&](chain_view &view) {
    view.outcome = outcome;
    view.message = std::move(message);
  });
}

chain_control::stages_busy::stages_busy(chain_control &control, int device)
    : control_(control), first_(device == 0 ? 1 : device), last_(device == 0 ? control.stages() : device) {
  if (first_ < 1 || last_ > control.stages()) first_ = 1, last_ = 0;  // no stage served
  mark(+1);
  control_.tell_changes();
}

chain_control::stages_busy::~stages_busy() { mark(-1); }

void chain_control::stages_busy::mark(int step) {
  for (int stage = first_; stage <= last_; ++stage) {
    control_.update_stage(stage, [step](stage_view &view) {
      view.pending += step;
      if (step > 0) view.note.clear();
      return true;
    });
  }
}

// An operation that comes takes the place of what a Stop or an Abort said.
void chain_control::busy(const operation &work, int step) {
  if (!shows_busy(work.kind)) return;
  if (work.owner == chain_owner) {
    return update_chain([step](chain_view &view) {
      view.pending += step;
      if (step > 0) view.note.clear();
    });
  }
  update_stage(work.owner, [step](stage_view &view) {
    view.pending += step;
    if (step > 0) view.note.clear();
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
request chain_control::queue(operation work) {
  work.who = current_caller();
  operation shown;
  shown.kind = work.kind;
  shown.owner = work.owner;
  busy(shown, +1);
  const posted how = worker_.post(std::move(work));
  if (how != posted::queued) busy(shown, -1);
  tell_changes();
  return {how, {}};
}

void chain_control::stop_stage(int stage) { tell_stopped("Stop", worker_.drop(stage), stage, false); }
void chain_control::abort_stage(int stage) { tell_stopped("Abort", worker_.abort(stage), stage, true); }
void chain_control::stop_chain() { tell_stopped("Stop", worker_.drop(every_owner), every_owner, false); }
void chain_control::abort_chain() { tell_stopped("Abort", worker_.abort(every_owner), every_owner, true); }

namespace {

// An operation as a Stop's note names it.
const char *named(operation_kind kind) {
  switch (kind) {
    case operation_kind::move_absolute:
    case operation_kind::move_relative:
      return "the move";
    case operation_kind::define_position:
      return "the position setting";
    case operation_kind::home:
      return "Home";
    case operation_kind::refresh:
    case operation_kind::ask_position:
      return "the question where the stage is";
    case operation_kind::command:
      return "the Command";
    case operation_kind::recall_positions:
      return "the recall";
    case operation_kind::index_positions:
      return "the index";
    case operation_kind::save_positions:
      return "the save";
    case operation_kind::restart:
      return "the Restart";
    case operation_kind::renumber:
      return "the Renumber";
    case operation_kind::open_port:
    case operation_kind::reconfigure:
      break;
  }
  return "the operation";
}

}  // namespace

// What a Stop or an Abort did is told in Status: by each stage it reached,
// and by the chain when it was the chain's.
void chain_control::tell_stopped(const char *what, const line_worker::stopped &done, owner_id whose, bool cut) {
  // A stage's own operation on the line, or the chain's, which reaches every stage.
  const auto on_the_line = [&](owner_id owner) -> const char * {
    if (!done.on_the_line) return nullptr;
    const owner_id running = done.on_the_line->owner;
    return owner == every_owner || running == owner || running == chain_owner ? named(done.on_the_line->kind) : nullptr;
  };
  for (int stage = 1; stage <= stages(); ++stage) {
    if (whose != every_owner && whose != stage) continue;
    const int dropped = done.dropped[static_cast<std::size_t>(stage)];
    if (whose == every_owner && dropped == 0 && !on_the_line(stage)) continue;
    const std::string note = stop_note(what, dropped, on_the_line(stage), cut);
    update_stage(stage, [&](stage_view &view) {
      if (view.note == note) return false;
      view.note = note;
      return true;
    });
  }
  if (whose == every_owner) {
    int dropped = 0;
    for (const std::uint16_t each : done.dropped) dropped += each;
    const std::string note = stop_note(what, dropped, on_the_line(every_owner), cut);
    update_chain([&](chain_view &view) { view.note = note; });
  }
  tell_changes();
}

// Every operation on the worker is one call on the line, so that an Abort
// stops the rest of it too.
void chain_control::run(const operation &work) {
  {
    const pelta::line::call call(line_);
    switch (work.kind) {
      case operation_kind::open_port: {
        const port_opening how = open_port();
        const std::lock_guard<std::mutex> lock(mutex_);
        port_opening_ = how;
        port_was_tried_ = true;
        port_tried_.notify_all();
        break;
      }
      case operation_kind::reconfigure:
        apply_settings(work);
        break;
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
        // Cut (for a client's operation, or by Abort): asked again.
        if (ask_position(work.stage).status == pelta::exchange_status::stopped) {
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
  busy(work, -1);
  tell_changes();
  tell_ended(work);
}

void chain_control::dropped(const operation &work) {
  if (work.kind == operation_kind::command) {
    replies_.record(work.ticket, {work.ticket});
    update_chain([&](chain_view &view) { view.last_reply = {work.ticket}; });
  }
  busy(work, -1);
  tell_changes();
  tell_ended(work, false);
}

// Every client operation that failed is told of, and those that succeeded
// when their client's device logs them.
void chain_control::tell_ended(const operation &work, std::optional<bool> done) {
  if (work.kind == operation_kind::ask_position || work.kind == operation_kind::open_port ||
      work.kind == operation_kind::reconfigure) {
    return;
  }
  change_listener *listener = nullptr;
  ended_operation ended;
  ended.kind = work.kind;
  ended.owner = work.owner;
  ended.stage = work.stage;
  ended.value = work.value;
  ended.asked = work.asked;
  ended.number = work.number;
  ended.ticket = work.ticket;
  ended.who = work.who;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
    if (!listener) return;
    if (work.owner == chain_owner) {
      const chain_view now = chain_locked();
      ended.done = done.value_or(now.outcome == chain_outcome::done);
      ended.state = settled_state_of(now);
      ended.status = chain_message(now);
    } else {
      const stage_view &now = stages_[static_cast<std::size_t>(work.owner)];
      ended.done = done.value_or(now.trouble == stage_trouble::none);
      ended.state = settled_state_of(now);
      if (now.position) ended.position = limits_.coordinates_of(work.owner).user(*now.position);
      if (now.trouble != stage_trouble::none) ended.status = now.failure;
    }
  }
  if (ended.done && !work.who.outcome_logged) return;
  listener->operation_ended(ended);
}

// Whether the operation's first exchange would wait for a reply owed: its
// first frame as it will go out. Under the worker's lock, on the worker:
// it reads only what the worker owns (the exchange), never mutex_.
bool chain_control::held_up(const operation &work) {
  namespace commands = pelta::commands;
  const auto first = [&](std::uint8_t command, std::int32_t data) { return pelta::make_frame(work.stage, command, data); };
  switch (work.kind) {
    case operation_kind::move_absolute:
      return exchange_.must_wait(first(commands::move_absolute, work.value), pelta::reply_match::same_command);
    case operation_kind::move_relative:  // its distance is known when it runs
      return exchange_.must_wait(first(commands::move_relative, 0), pelta::reply_match::same_command, false);
    case operation_kind::define_position:
      return exchange_.must_wait(first(commands::set_position, work.value), pelta::reply_match::same_command);
    case operation_kind::home:
      return exchange_.must_wait(first(commands::home, 0), pelta::reply_match::same_command);
    case operation_kind::refresh:
      return exchange_.must_wait(first(commands::return_position, 0), pelta::reply_match::same_command);
    case operation_kind::ask_position:
      // The server's own question asks a stage that owes a reply once that
      // reply came: such a stage may be silent, and the line is better spent
      // on the stages that answer.
      return exchange_.owes(work.stage);
    case operation_kind::command:
      return exchange_.must_wait(pelta::make_frame(work.stage, work.number, work.value),
                                 (work.stage & 0xFF) == 0 ? pelta::reply_match::any_device
                                                          : pelta::reply_match::any_command);
    case operation_kind::save_positions:
    case operation_kind::recall_positions:
    case operation_kind::index_positions:
      return exchange_.owes_any();  // each stage in turn
    case operation_kind::open_port:
    case operation_kind::reconfigure:
    case operation_kind::restart:
    case operation_kind::renumber:
      break;
  }
  return false;
}

void chain_control::wait_for_owed_replies() {
  exchange_.wait_for_a_debt();
  tell_changes();  // a late answer may have shown where a stage is
}

// An owed reply that answers a position question is that stage's answer:
// where it stood when it answered.
void chain_control::owed_reply_came(void *context, const pelta::frame &request, const pelta::frame &reply) {
  auto &control = *static_cast<chain_control *>(context);
  const int stage = request[0];
  if (request[1] != pelta::commands::return_position || pelta::classify(reply) != pelta::reply_kind::answer ||
      stage < 1 || stage > control.stages()) {
    return;
  }
  control.update_stage(stage, [&](stage_view &view) {
    const pelta::exchange_outcome outcome{pelta::exchange_status::done, pelta::reply_kind::answer, reply, true};
    const bool judged = record_outcome(view, stage, outcome, error_reply_means::no_position, control.reply_wait(), nullptr);
    return record_position(view, pelta::data_field(reply)) || judged;
  });
  control.silences_[static_cast<std::size_t>(stage)] = 0;
  control.next_idle_question_[static_cast<std::size_t>(stage)] = {};
}

void chain_control::idle() {
  const auto now = std::chrono::steady_clock::now();
  for (int stage = 1; stage <= stages(); ++stage) {
    if (now >= next_idle_question_[static_cast<std::size_t>(stage)]) ask(stage);
  }
}

// Where a stage is, asked by the server on its own: the question gives way
// to clients' operations and shows no stage busy, and a stage already to be
// asked is not asked twice.
void chain_control::ask(int stage) {
  if (stage < 1 || stage > stages()) return;
  if (worker_.background_waits(stage, operation_kind::ask_position)) return;
  operation asking;
  asking.kind = operation_kind::ask_position;
  asking.owner = asking.stage = stage;
  worker_.post(std::move(asking), priority::background);
}

void chain_control::ask_every_stage_in_background() {
  for (int stage = 1; stage <= stages(); ++stage) ask(stage);
}

// ------------------------------------------------------------------ line

// Every exchange of the server's: the changes so far told first, as the
// wait may be long.
pelta::exchange_outcome chain_control::exchange(const pelta::frame &request, pelta::reply_match rule) {
  tell_changes();
  return exchange_.exchange(request, rule);
}

namespace {

// What the file open on `descriptor` is, when it is no terminal; else an empty text.
std::string what_is_no_terminal(int descriptor) {
  if (isatty(descriptor)) return "";
  struct stat found;
  if (fstat(descriptor, &found) != 0) return "something that cannot be told";
  if (S_ISREG(found.st_mode)) return "a regular file";
  if (S_ISFIFO(found.st_mode)) return "a FIFO";
  if (S_ISSOCK(found.st_mode)) return "a socket";
  if (S_ISCHR(found.st_mode)) return "a device that is no serial port";
  return "no device";
}

}  // namespace

// Held alone, so that no other server or script mixes its frames into ours.
port_opening chain_control::open_port() {
  std::string path;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    path = chosen_.device;
  }
  const pelta::opening opened = line_.open(path.c_str(), pelta::hold::alone);
  exchange_.forget();
  // Frames written into a file or /dev/null would be lost, and every stage
  // taken for silent.
  const std::string no_terminal = opened.descriptor >= 0 ? what_is_no_terminal(opened.descriptor) : "";
  if (!no_terminal.empty()) line_.close();
  const bool open = opened.descriptor >= 0 && no_terminal.empty();
  std::string trouble;
  if (!no_terminal.empty()) {
    trouble = "The serial port " + printable_name(path) + " is no terminal but " + no_terminal +
              ": check the serial device (--device, or the chain's property Device), then Restart the chain.";
  } else if (opened.error == EWOULDBLOCK) {
    trouble = "The serial port " + printable_name(path) + " is held by " + pelta::holders_text(opened.holders) +
              " (another pelta-tango, or a script): stop it, then Restart the chain.";
  } else if (!open) {
    trouble = "The serial port " + printable_name(path) + " could not be opened: " +
              formatted(pelta::messages::open_error, opened.error, std::strerror(opened.error)) +
              ": check the serial device and its permissions, then Restart the chain.";
  }
  for (int stage = 1; stage <= 255; ++stage) {
    update_stage(stage, [&](stage_view &view) {
      if (!open) return set_trouble(view, stage_trouble::unconfigured, "Stage " + std::to_string(stage) + " has no port. " + trouble);
      return view.trouble == stage_trouble::unconfigured &&
             set_trouble(view, stage_trouble::not_asked, not_asked_status(stage));
    });
  }
  finish_chain(open ? chain_outcome::done : chain_outcome::failed, trouble);
  return {opened.error == EWOULDBLOCK, opened.holders, path, trouble};
}

bool chain_control::ensure_port() { return line_.configured() || open_port().trouble.empty(); }

// The stage may have acted on the frame of an exchange that was cut after
// it went out: its position is unknown until it answers the server's own
// question, which waits for the reply it still owes.
void chain_control::after_cut(int stage) {
  if (stage < 1 || stage > stages()) return;
  update_stage(stage, [stage](stage_view &view) {
    const bool unknown = set_position(view, std::nullopt);
    return set_trouble(view, stage_trouble::uncertain,
                       "Stage " + std::to_string(stage) +
                           " may have acted on a frame whose exchange was cut short (Abort): it is being asked "
                           "where it is.") ||
           unknown;
  });
  ask(stage);
}

}  // namespace pelta_tango
