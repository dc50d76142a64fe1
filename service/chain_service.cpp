// What a client's call does before the worker: each operation checked, and
// queued or refused; Stop and Abort, and what they say they did.
#include "chain_service.h"

#include "status_text.h"

namespace pelta_service {
namespace {

operation for_stage(operation_kind kind, int stage, std::int32_t value = 0) {
  operation work;
  work.kind = kind;
  work.owner = work.stage = stage;
  work.value = value;
  return work;
}

operation for_chain(operation_kind kind) {
  operation work;
  work.kind = kind;
  work.owner = chain_owner;
  return work;
}

operation_kind kind_of(file_use use) {
  switch (use) {
    case file_use::save:
      return operation_kind::save_positions;
    case file_use::recall:
      return operation_kind::recall_positions;
    case file_use::index:
      break;
  }
  return operation_kind::index_positions;
}

// An operation as what a Stop or an Abort did names it.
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

chain_service::chain_service(const chain_configuration &chosen)
    : state_(chosen),
      limits_(chosen.limits_named),
      runner_(chosen, state_, checks_, coordinates_, motion_, replies_, questions_) {
  for (const auto &[stage, given] : chosen.limits) limits_.set_given(stage, given);
  worker_.when_idle(chosen.refresh);
  worker_.start();  // last: the worker may run the runner's operations from now on
}

chain_service::~chain_service() { stop(); }

void chain_service::listen(change_listener *listener) { state_.listen(listener); }

void chain_service::stop() {
  worker_.stop();
  state_.no_port_to_come();
}

// Done before a face says it is ready, so that the first client already
// sees how the port came up.
port_opening chain_service::start() {
  operation opening;
  opening.kind = operation_kind::open_port;
  port_opening how;
  if (worker_.post(std::move(opening)) == posted::queued) how = state_.wait_for_port();
  started_ = true;
  questions_.ask_every_stage();
  return how;
}

void chain_service::reconfigure(const chain_configuration &chosen) {
  operation applying;
  applying.kind = operation_kind::reconfigure;
  applying.name = chosen.files;
  applying.value = chosen.stages;
  applying.number = chosen.device != state_.device();
  state_.set_device(chosen.device);
  state_.set_refresh(chosen.refresh);
  worker_.when_idle(chosen.refresh);
  worker_.post_first(std::move(applying));
}

void chain_service::set_coordinates(int stage, const coordinates &chosen) {
  coordinates_.set(stage, chosen);
  state_.update_stage(stage, [](stage_view &) { return true; });
  state_.tell_changes();
}

void chain_service::set_motion(int stage, const motion_settings &chosen) {
  motion_.set(stage, chosen);
  state_.update_stage(stage, [](stage_view &) { return true; });
  state_.tell_changes();
}

std::string chain_service::offset_for_user_position(int stage, double value, double &offset) const {
  const stage_view now = state_.stage(stage);
  const std::string named = "Stage " + std::to_string(stage);
  if (!now.position) return named + "'s position is not known, and its calibration needs it: Refresh the stage first.";
  if (now.pending > 0) return named + " has an operation waiting or running: calibrate it once it stands still.";
  return offset_reading(coordinates_.of(stage), *now.position, value, offset);
}

void chain_service::set_user_position(int stage, const coordinates &chosen) {
  coordinates_.set(stage, chosen);
  state_.update_stage(stage, [](stage_view &view) {
    position_made_good(view, view.homed);
    return true;
  });
  state_.tell_changes();
}

// ------------------------------------------------------------- the queue

queue_result chain_service::queue(operation work, const client &who) {
  work.who = who;
  const operation_record shown = work;
  state_.busy(shown, +1);
  const posted how = worker_.post(std::move(work));
  if (how != posted::queued) state_.busy(shown, -1);
  state_.tell_changes();
  return {how, {}};
}

queue_result chain_service::queue_target(int stage, operation_kind kind, double target, const std::string &doing,
                                         const client &who) {
  std::int32_t steps = 0;
  if (std::string refusal = checks_.step_of_target(stage, coordinates_.of(stage), target, doing, steps);
      !refusal.empty()) {
    return {posted::queued, refusal, refused_for::limits};
  }
  if (kind == operation_kind::move_absolute) {
    if (std::string refusal = checks_.legs_refusal(stage, checks_.legs(stage, steps), doing); !refusal.empty()) {
      return {posted::queued, refusal, refused_for::limits};
    }
  }
  operation work = for_stage(kind, stage, steps);
  work.asked = target;
  return queue(std::move(work), who);
}

// ----------------------------------------------------- a stage's operations

queue_result chain_service::move_absolute(int stage, double target, const client &who) {
  return queue_target(stage, operation_kind::move_absolute, target, "go to " + user_text(target), who);
}

// The target is the position shown plus the distance; relative moves add
// up, each from where the stage stands when it runs, in the coordinates it
// was asked in (new ones meanwhile move no queued target).
queue_result chain_service::move_relative(int stage, double distance, const client &who) {
  std::int32_t steps = 0;
  const coordinates in = coordinates_.of(stage);
  if (std::string refusal = checks_.relative_target(stage, distance, in, steps); !refusal.empty()) {
    return {posted::queued, refusal,
            state_.stage(stage).position ? refused_for::limits : refused_for::unknown_position};
  }
  operation work = for_stage(operation_kind::move_relative, stage, steps);
  work.asked = distance;
  work.asked_in = in;
  return queue(std::move(work), who);
}

queue_result chain_service::define_position(int stage, double value, const client &who) {
  return queue_target(stage, operation_kind::define_position, value, "be called " + user_text(value), who);
}

queue_result chain_service::home(int stage, const client &who) {
  return queue(for_stage(operation_kind::home, stage), who);
}

queue_result chain_service::refresh(int stage, const client &who) {
  return queue(for_stage(operation_kind::refresh, stage), who);
}

// ----------------------------------------------------- the chain's operations

queue_result chain_service::restart(const client &who) { return queue(for_chain(operation_kind::restart), who); }

queue_result chain_service::renumber(const client &who) {
  operation work = for_chain(operation_kind::renumber);
  work.ticket = next_operation_++;
  const std::int32_t ticket = work.ticket;
  queue_result queued = queue(std::move(work), who);
  queued.operation = ticket;
  return queued;
}

// A recall or an index is read when it comes, so that a file that no stage
// may follow is refused at once; it is read again when it is used, by the
// worker with its own folder and line.
queue_result chain_service::use_file(file_use use, const std::string &name, const client &who) {
  if (use != file_use::save) {
    files_folder folder(files());
    pelta::line reader;
    std::vector<std::int32_t> positions;
    std::string refusal = folder.read_positions(reader, name, stages(), positions);
    if (refusal.empty()) refusal = checks_.positions_refusal(use, name, positions);
    if (!refusal.empty()) return {posted::queued, refusal};
  }
  operation work = for_chain(kind_of(use));
  work.name = name;
  return queue(std::move(work), who);
}

queue_result chain_service::command(int stage, int number, std::int32_t data, const client &who) {
  if (queue_result refused = checks_.command_refusal(stage, number, data); !refused.refusal.empty()) return refused;
  operation work = for_chain(operation_kind::command);
  work.stage = stage;
  work.number = number;
  work.value = data;
  work.ticket = next_operation_++;
  const std::int32_t ticket = work.ticket;
  replies_.expect(ticket);
  queue_result queued = queue(std::move(work), who);
  if (!queued.queued()) replies_.forget(ticket);
  queued.operation = ticket;
  return queued;
}

// ------------------------------------------------------------ Stop, Abort

void chain_service::stop_stage(int stage) { tell_stopped("Stop", worker_.drop(stage), stage, false); }
void chain_service::abort_stage(int stage) { tell_stopped("Abort", worker_.abort(stage), stage, true); }
void chain_service::stop_chain() { tell_stopped("Stop", worker_.drop(every_owner), every_owner, false); }
void chain_service::abort_chain() { tell_stopped("Abort", worker_.abort(every_owner), every_owner, true); }

// What a Stop or an Abort did is told in Status: by each stage it reached,
// and by the chain when it was the chain's.
void chain_service::tell_stopped(const char *what, const line_worker::stopped &done, owner_id whose, bool cut) {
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
    state_.update_stage(stage, [&](stage_view &view) {
      if (view.note == note) return false;
      view.note = note;
      return true;
    });
  }
  if (whose == every_owner) {
    int dropped = 0;
    for (const std::uint16_t each : done.dropped) dropped += each;
    const std::string note = stop_note(what, dropped, on_the_line(every_owner), cut);
    state_.update_chain([&](chain_view &view) { view.note = note; });
  }
  state_.tell_changes();
}

}  // namespace pelta_service
