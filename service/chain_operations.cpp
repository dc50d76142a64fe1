// What the worker does for the whole chain: Restart, Renumber and raw
// Commands.
#include "chain_control.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
using pelta::exchange_status;
using pelta::reply_kind;
using pelta::reply_match;

// At 9600 baud a reply takes 6.25 ms on the line; the stages' own turnaround
// comes on top.
constexpr std::chrono::milliseconds reply_time_per_stage{15};

// The command numbers with which a Command moves a stage or sets its position.
bool moves_or_sets(int number) {
  return number == commands::home || number == commands::move_absolute || number == commands::move_relative ||
         number == commands::set_position;
}

operation for_chain(operation_kind kind) {
  operation work;
  work.kind = kind;
  work.owner = chain_owner;
  return work;
}

}  // namespace

request chain_control::restart() { return queue(for_chain(operation_kind::restart)); }

request chain_control::renumber() {
  operation work = for_chain(operation_kind::renumber);
  work.ticket = next_operation_++;
  const std::int32_t ticket = work.ticket;
  request queued = queue(std::move(work));
  queued.operation = ticket;
  return queued;
}

// A Command that moves a stage or sets its position is held to the stage's
// limits as the stage's own operations are: the stage it names, or with
// device 0 every stage that has limits.
request chain_control::command_refusal(int stage, int number, std::int32_t data) const {
  operation_kind kind;
  switch (number & 0xFF) {
    case commands::move_absolute:
      kind = operation_kind::move_absolute;
      break;
    case commands::move_relative:
      kind = operation_kind::move_relative;
      break;
    case commands::set_position:
      kind = operation_kind::define_position;
      break;
    default:
      return {};
  }
  const int device = stage & 0xFF;
  for (int limited = 1; limited <= stages(); ++limited) {
    if ((device != 0 && limited != device) || !limits_.limited(limited)) continue;
    const std::string command = "Command [" + std::to_string(stage) + ", " + std::to_string(number) + ", " +
                                std::to_string(data) + "] refused. ";
    std::int64_t target = data;
    std::string doing = (kind == operation_kind::define_position ? "be called step " : "go to step ") + std::to_string(data);
    if (kind == operation_kind::move_relative) {
      const std::optional<std::int32_t> known = chain_control::stage(limited).position;
      if (!known) return {posted::queued, command + unknown_position_refusal(limited), refused_for::unknown_position};
      target += *known;
      doing = "move by " + std::to_string(data) + " steps to step " + std::to_string(target);
    }
    const std::string refusal = limits_.refusal(limited, target, doing);
    if (!refusal.empty()) return {posted::queued, command + refusal, refused_for::limits};
  }
  return {};
}

request chain_control::command(int stage, int number, std::int32_t data) {
  if (request refused = command_refusal(stage, number, data); !refused.refusal.empty()) return refused;
  operation work = for_chain(operation_kind::command);
  work.stage = stage;
  work.number = number;
  work.value = data;
  work.ticket = next_operation_++;
  const std::int32_t ticket = work.ticket;
  replies_.expect(ticket);
  request queued = queue(std::move(work));
  if (!queued.queued()) replies_.forget(ticket);
  queued.operation = ticket;
  return queued;
}

// What the stages answer to a frame for all of them is let arrive, and dropped.
void chain_control::let_every_stage_answer() { exchange_.let_settle(reply_time_per_stage * std::max(stages(), 1)); }

// Every stage got the broadcast that was cut: each is asked where it is.
void chain_control::after_broadcast_cut(bool sent) {
  if (!sent) return;
  for (int stage = 1; stage <= stages(); ++stage) after_cut(stage);
}

// Whatever the stages answer to a broadcast is let arrive and dropped.
void chain_control::restart_chain() {
  if (!ensure_port()) return;
  tell_changes();
  const bool sent = line_.broadcast(pelta::make_frame(0, commands::reset, 0));
  if (line_.stopped()) return after_broadcast_cut(sent);
  let_every_stage_answer();
  finish_chain(chain_outcome::done, "");
  ask_every_stage_in_background();  // each stage stands where it was homed or reset to
}

void chain_control::renumber_chain(std::int32_t operation) {
  if (!ensure_port()) return;
  tell_changes();
  const bool sent = line_.broadcast(pelta::make_frame(0, commands::renumber, 0));
  const int count = line_.count_stages();
  if (line_.stopped()) return after_broadcast_cut(sent);
  let_every_stage_answer();
  update_chain([&](chain_view &view) {
    view.stage_count = count;
    view.last_operation = operation;
    if (count < stages()) {
      view.outcome = chain_outcome::partial;
      view.message = "Renumber counted " + std::to_string(count) + " of the " + std::to_string(stages()) +
                     " stages served: check the cables and power of the stages after the last one counted, "
                     "then Renumber again.";
    } else {
      view.outcome = chain_outcome::done;
      view.message.clear();
    }
  });
  ask_every_stage_in_background();
}

// Any stage may answer a Command to device 0; any command number but 0
// counts as a stage's answer, since a stage may answer under another.
void chain_control::run_command(const operation &work) {
  const std::int32_t ticket = work.ticket;
  const int device = work.stage & 0xFF;
  if (const request refused = command_refusal(work.stage, work.number, work.value); !refused.refusal.empty()) {
    replies_.record(ticket, {ticket});
    update_chain([&](chain_view &view) { view.last_reply = {ticket}; });
    return finish_chain(chain_outcome::failed, refused.refusal + " Nothing was sent.");
  }
  std::optional<stages_busy> moving;
  if (moves_or_sets(work.number & 0xFF)) moving.emplace(*this, device);
  const auto outcome = exchange(pelta::make_frame(work.stage, work.number, work.value),
                                device == 0 ? reply_match::any_device : reply_match::any_command);
  const bool answered = outcome.status == exchange_status::done && outcome.kind != reply_kind::none;
  std::vector<std::int32_t> words = {ticket};
  if (answered) words = {ticket, outcome.reply[0], outcome.reply[1], pelta::data_field(outcome.reply)};
  replies_.record(ticket, words);
  update_chain([&](chain_view &view) { view.last_reply = words; });
  if (outcome.status == exchange_status::stopped) {
    // Any command may act on a stage, but a question where it is.
    if (!outcome.sent || (work.number & 0xFF) == commands::return_position) return;
    for (int stage = 1; stage <= stages(); ++stage) {
      if (device == 0 || stage == device) after_cut(stage);
    }
    return;
  }
  if (answered) {
    finish_chain(chain_outcome::done, "");
  } else {
    finish_chain(chain_outcome::failed, outcome.status == exchange_status::not_configured
                                            ? as_status(pelta::messages::not_configured)
                                            : "Command " + std::to_string(ticket) + ": " +
                                                  silent_status(device, reply_wait()));
  }
  if (device == 0) let_every_stage_answer();
  if (!moves_or_sets(work.number & 0xFF)) return;
  // The stages concerned stand elsewhere now, or count from elsewhere: a cut
  // leaves each of them not asked yet unknown.
  for (int asked = 1; asked <= stages(); ++asked) {
    if (device != 0 && asked != device) continue;
    if (ask_position(asked).status != exchange_status::stopped) continue;
    for (int left = asked; left <= stages(); ++left) {
      if (device == 0 || left == device) after_cut(left);
    }
    return;
  }
}

}  // namespace pelta_tango
