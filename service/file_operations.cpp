// What the worker does with position files: a save that replaces the file
// only when every stage answered, and a recall or an index that reads every
// line, as a whole number within 32 bits and within the stage's limits,
// before the first frame.
#include "chain_runner.h"

#include "messages.h"
#include "position_files.h"
#include "status_text.h"

namespace pelta_service {
namespace {

namespace commands = pelta::commands;
namespace messages = pelta::messages;
using pelta::exchange_status;
using pelta::reply_kind;

// A library message that names a client's file, as Status shows it.
[[gnu::format(printf, 1, 0)]] std::string with_name(const char *message, const std::string &name) {
  return formatted(message, printable_name(name).c_str());
}

}  // namespace

// Every stage served is asked first; only when all of them answered is the
// file replaced, as a whole, so that it never holds fewer or made-up positions.
void chain_runner::save_positions(const std::string &name) {
  const std::string refusal = folder_.check_replaceable(name);
  if (!refusal.empty()) return finish_chain(chain_outcome::failed, refusal);
  std::vector<std::int32_t> positions;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= state_.stages(); ++stage) {
    const auto answer = ask_position(stage);
    if (answer.status == exchange_status::stopped) return;
    if (answer.status == exchange_status::not_configured) {
      return finish_chain(chain_outcome::failed, as_status(messages::not_configured));
    }
    if (answer.kind == reply_kind::none) failed.push_back("stage " + std::to_string(stage) + " did not answer");
    if (answer.kind == reply_kind::error) failed.push_back("stage " + std::to_string(stage) + " gave an Error reply");
    positions.push_back(pelta::data_field(answer.reply));
  }
  if (!failed.empty()) {
    return finish_chain(chain_outcome::failed,
                        "Positions not saved: " + listed(failed) + "; " + quoted_name(name) + " keeps what it held.");
  }
  const std::string trouble = folder_.replace(name, [&](int file) {
    return pelta::write_positions_to(line_, file, positions.data(), static_cast<int>(positions.size()));
  });
  if (!trouble.empty()) return finish_chain(chain_outcome::failed, trouble + "; the file keeps what it held.");
  finish_chain(chain_outcome::done, with_name(messages::saved, name));
}

// Recall moves each stage to its line, index sets each stage's position to
// it; every line is read and checked before the first frame, and each stage
// that answered is asked where it is now.
void chain_runner::apply_positions(file_use use, const std::string &name) {
  std::vector<std::int32_t> positions;
  std::string refusal = folder_.read_positions(line_, name, state_.stages(), positions);
  if (refusal.empty()) refusal = checks_.positions_refusal(use, name, positions);
  if (!refusal.empty()) return finish_chain(chain_outcome::failed, refusal);

  const bool recall = use == file_use::recall;
  const stages_busy moving(*this, 0);
  std::vector<int> answered;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= state_.stages(); ++stage) {
    const std::int32_t value = positions[static_cast<std::size_t>(stage) - 1];
    // A recall goes by the stage's backlash as its own moves do: its
    // pre-leg first, where there is one.
    const move_legs legs = recall ? checks_.legs(stage, value) : move_legs{};
    const bool pre_leg_done =
        legs.first &&
        exchange_with_stage(stage, pelta::make_frame(stage, commands::move_absolute, static_cast<long>(*legs.first)),
                            messages::move_out_of_range);
    const pelta::frame request =
        pelta::make_frame(stage, recall ? commands::move_absolute : commands::set_position, value);
    if ((!legs.first || pre_leg_done) &&
        exchange_with_stage(stage, request, recall ? messages::move_out_of_range : messages::setting_out_of_range)) {
      answered.push_back(stage);
      if (!recall) state_.update_stage(stage, [](stage_view &view) { return position_made_good(view, false); });
    } else if (line_.stopped()) {
      if (pre_leg_done) after_cut(stage);               // cut before its last leg went out
      for (const int done : answered) after_cut(done);  // moved, or set, but not asked since
      return;
    } else {
      failed.push_back("stage " + std::to_string(stage));
    }
  }
  for (std::size_t at = 0; at < answered.size(); ++at) {
    if (ask_position(answered[at]).status != exchange_status::stopped) continue;
    for (std::size_t left = at; left < answered.size(); ++left) after_cut(answered[left]);
    return;
  }
  const std::string message = with_name(recall ? messages::recalled : messages::indexed, name);
  if (failed.empty()) return finish_chain(chain_outcome::done, message);
  finish_chain(chain_outcome::partial, message + " Not done for " + listed(failed) + ": see their Status.");
}

}  // namespace pelta_service
