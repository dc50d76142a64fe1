// What the worker does for the whole chain: Restart, Renumber and raw
// Commands.
#include "chain_runner.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>
#include <optional>

namespace pelta_service {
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

}  // namespace

// What the stages answer to a frame for all of them is let arrive, and dropped.
void chain_runner::let_every_stage_answer() {
  exchange_.let_settle(reply_time_per_stage * std::max(state_.stages(), 1));
}

// Every stage got the broadcast that was cut: each is asked where it is.
void chain_runner::after_broadcast_cut(bool sent) {
  if (!sent) return;
  for (int stage = 1; stage <= state_.stages(); ++stage) after_cut(stage);
}

// Whatever the stages answer to a broadcast is let arrive and dropped.
void chain_runner::restart_chain() {
  if (!ensure_port()) return;
  unhomed(0);
  state_.tell_changes();
  const bool sent = line_.broadcast(pelta::make_frame(0, commands::reset, 0));
  if (line_.stopped()) return after_broadcast_cut(sent);
  let_every_stage_answer();
  finish_chain(chain_outcome::done, "");
  questions_.ask_every_stage();  // each stage stands where it was homed or reset to
}

void chain_runner::renumber_chain(std::int32_t operation) {
  if (!ensure_port()) return;
  unhomed(0);
  state_.tell_changes();
  const bool sent = line_.broadcast(pelta::make_frame(0, commands::renumber, 0));
  const int count = line_.count_stages();
  if (line_.stopped()) return after_broadcast_cut(sent);
  let_every_stage_answer();
  state_.update_chain([&](chain_view &view) {
    view.stage_count = count;
    view.last_operation = operation;
    if (count < state_.stages()) {
      view.outcome = chain_outcome::partial;
      view.message = "Renumber counted " + std::to_string(count) + " of the " + std::to_string(state_.stages()) +
                     " stages served: check the cables and power of the stages after the last one counted, "
                     "then Renumber again.";
    } else {
      view.outcome = chain_outcome::done;
      view.message.clear();
    }
  });
  questions_.ask_every_stage();
}

// Any stage may answer a Command to device 0; any command number but 0
// counts as a stage's answer, since a stage may answer under another.
void chain_runner::run_command(const operation &work) {
  const std::int32_t ticket = work.ticket;
  const int device = work.stage & 0xFF;
  if (const queue_result refused = checks_.command_refusal(work.stage, work.number, work.value);
      !refused.refusal.empty()) {
    replies_.record(ticket, {ticket});
    state_.update_chain([&](chain_view &view) { view.last_reply = {ticket}; });
    return finish_chain(chain_outcome::failed, refused.refusal + " Nothing was sent.");
  }
  const int number = work.number & 0xFF;
  std::optional<stages_busy> moving;
  if (moves_or_sets(number)) moving.emplace(*this, device);
  // What the stages answer next is theirs, not a lost position; a reset, a
  // renumbering or a position set leaves them not homed.
  if (moves_or_sets(number) || number == commands::reset || number == commands::renumber) moved_by_us(device);
  if (number == commands::reset || number == commands::renumber || number == commands::set_position) unhomed(device);
  const auto outcome = exchange(pelta::make_frame(work.stage, work.number, work.value),
                                device == 0 ? reply_match::any_device : reply_match::any_command);
  const bool answered = outcome.status == exchange_status::done && outcome.kind != reply_kind::none;
  std::vector<std::int32_t> words = {ticket};
  if (answered) words = {ticket, outcome.reply[0], outcome.reply[1], pelta::data_field(outcome.reply)};
  replies_.record(ticket, words);
  state_.update_chain([&](chain_view &view) { view.last_reply = words; });
  if (outcome.status == exchange_status::stopped) {
    // Any command may act on a stage, but a question where it is.
    if (!outcome.sent || (work.number & 0xFF) == commands::return_position) return;
    for (int stage = 1; stage <= state_.stages(); ++stage) {
      if (device == 0 || stage == device) after_cut(stage);
    }
    return;
  }
  if (answered && device != 0 && outcome.reply[1] == number &&
      (number == commands::home || number == commands::set_position)) {
    state_.update_stage(device, [&](stage_view &view) { return position_made_good(view, number == commands::home); });
  }
  if (answered) {
    finish_chain(chain_outcome::done, "");
  } else {
    finish_chain(chain_outcome::failed,
                 outcome.status == exchange_status::not_configured
                     ? as_status(pelta::messages::not_configured)
                     : "Command " + std::to_string(ticket) + ": " + silent_status(device, reply_wait_));
  }
  if (device == 0) let_every_stage_answer();
  if (!moves_or_sets(work.number & 0xFF)) return;
  // The stages concerned stand elsewhere now, or count from elsewhere: a cut
  // leaves each of them not asked yet unknown.
  for (int asked = 1; asked <= state_.stages(); ++asked) {
    if (device != 0 && asked != device) continue;
    if (ask_position(asked).status != exchange_status::stopped) continue;
    for (int left = asked; left <= state_.stages(); ++left) {
      if (device == 0 || left == device) after_cut(left);
    }
    return;
  }
}

}  // namespace pelta_service
