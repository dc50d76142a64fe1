/*
 * Turns the outcome of an exchange into changes of a stage_view, and derives the state, quality
 * and text to show from a stage's or the chain's view. Trouble with the last exchange and a
 * position that may be lost are kept apart: an answer clears the first, and only
 * position_made_good clears the second. record_outcome never stores an answered position;
 * record_position does. Nothing here takes a lock, so a view shared between threads needs its
 * guard outside.
 */
#include "views.h"

#include "messages.h"
#include "status_text.h"

namespace pelta_service {

std::string not_asked_status(int stage) {
  return "Stage " + std::to_string(stage) + " has not answered yet: it is being asked where it is.";
}

std::string lost_position_status(int stage, std::int32_t expected) {
  return "Stage " + std::to_string(stage) + " answered step 0 where it stood at step " + std::to_string(expected) +
         ", and no operation of the server's put it there: its position and calibration may be lost (a power cycle "
         "of its controller, or a reset by another hand). Home it, or set its position (DefinePosition, "
         "SetUserPosition).";
}

// Returns a reference into the view, so the view must outlive its use. Trouble hides a lost
// position, whose text shows again once the trouble is cleared.
const std::string &failure_of(const stage_view &view) {
  return view.trouble == stage_trouble::none ? view.lost : view.failure;
}

shown_state state_of(const stage_view &stage) {
  return stage.pending > 0 ? shown_state::moving : settled_state_of(stage);
}

shown_state settled_state_of(const stage_view &stage) {
  switch (stage.trouble) {
    case stage_trouble::none:
      return stage.lost.empty() ? shown_state::on : shown_state::alarm;
    case stage_trouble::not_asked:
    case stage_trouble::uncertain:
      return shown_state::unknown;
    case stage_trouble::refused:
    case stage_trouble::missed:
      return shown_state::alarm;
    case stage_trouble::silent:
    case stage_trouble::error_reply:
    case stage_trouble::unconfigured:
    case stage_trouble::bad_number:
      break;
  }
  // Reached by the four troubles that break out of the switch.
  return shown_state::fault;
}

// The text counts as well as the kind: the same trouble with new wording is a change.
bool set_trouble(stage_view &view, stage_trouble trouble, const std::string &failure) {
  if (view.trouble == trouble && view.failure == failure) return false;
  view.trouble = trouble;
  view.failure = failure;
  return true;
}

// No position and position 0 differ here, while two missing positions are equal.
bool set_position(stage_view &view, std::optional<std::int32_t> position) {
  if (view.position == position) return false;
  view.position = position;
  return true;
}

bool record_position(stage_view &view, std::int32_t position) {
  // Stamped even when the position is the same: a stage that answers 120 twice gives false the
  // second time, yet its answer time moves on.
  view.answered = std::chrono::system_clock::now();
  return set_position(view, position);
}

bool lose_position(stage_view &view, const std::string &status) {
  // A stage homed since is marked not homed even when the text is the same.
  if (view.lost == status && !view.homed) return false;
  view.lost = status;
  view.homed = false;
  return true;
}

// Leaves trouble alone, since that belongs to the exchange and not to the position.
bool position_made_good(stage_view &view, bool homed) {
  if (view.lost.empty() && view.homed == homed) return false;
  view.lost.clear();
  view.homed = homed;
  return true;
}

// `refusal` is formatted only when an Error reply means a refusal; on that path it must not be
// null.
bool record_outcome(stage_view &view, int stage, const pelta::exchange_outcome &outcome, error_reply_means error_reply,
                    std::chrono::milliseconds reply_wait, const char *refusal) {
  if (outcome.status == pelta::exchange_status::not_configured) {
    if (view.trouble == stage_trouble::unconfigured) return false;
    return set_trouble(
        view, stage_trouble::unconfigured,
        "Stage " + std::to_string(stage) + " has no port: " + as_status(pelta::messages::not_configured));
  }
  switch (outcome.kind) {
    case pelta::reply_kind::answer:
      if (view.trouble == stage_trouble::none) return false;
      view.trouble = stage_trouble::none;
      view.failure.clear();
      return true;
    case pelta::reply_kind::none: {
      const bool changed = set_trouble(view, stage_trouble::silent, silent_status(stage, reply_wait));
      // set_position stands on the left so that it always runs; after `changed ||` it would be
      // skipped whenever the trouble was new, and the old position would stay.
      return set_position(view, std::nullopt) || changed;  // it may have moved, or not
    }
    case pelta::reply_kind::error:
      break;
  }
  if (error_reply == error_reply_means::refusal)
    return set_trouble(view, stage_trouble::refused, formatted(refusal, stage));
  const bool changed = set_trouble(view, stage_trouble::error_reply, error_reply_status(stage));
  return set_position(view, std::nullopt) || changed;
}

bool record_own_question(stage_view &view, int stage, const pelta::exchange_outcome &outcome,
                         std::chrono::milliseconds reply_wait) {
  const bool judged = view.trouble == stage_trouble::refused || view.trouble == stage_trouble::missed;
  // Only a good answer is held back: silence or an Error reply still replaces a refusal or a
  // missed target.
  if (judged && outcome.status == pelta::exchange_status::done && outcome.kind == pelta::reply_kind::answer) {
    return false;
  }
  return record_outcome(view, stage, outcome, error_reply_means::no_position, reply_wait, nullptr);
}

shown_quality quality_of(const stage_view &stage) {
  // Checked before pending, so a moving stage without a known position is INVALID, not CHANGING.
  if (!stage.position) return shown_quality::invalid;
  return stage.pending > 0 ? shown_quality::changing : shown_quality::valid;
}

stage_shown shown(const stage_view &stage) {
  return {state_of(stage),   failure_of(stage), stage.note, stage.position,
          quality_of(stage), stage.answered,    stage.homed};
}

shown_state state_of(const chain_view &chain) {
  return chain.pending > 0 ? shown_state::running : settled_state_of(chain);
}

shown_state settled_state_of(const chain_view &chain) {
  switch (chain.outcome) {
    case chain_outcome::done:
      // Stages in trouble matter only after a done operation, and even a stage in FAULT makes the
      // chain no worse than ALARM.
      return chain.stages_in_trouble.empty() ? shown_state::on : shown_state::alarm;
    case chain_outcome::partial:
      return shown_state::alarm;
    case chain_outcome::failed:
      break;
  }
  return shown_state::fault;
}

// With the message "Done." and stage 3 in ALARM for "refused", the text is "Done. Stage 3 is
// ALARM: refused". After a partial or failed operation the message stands alone.
std::string chain_message(const chain_view &chain) {
  if (chain.outcome != chain_outcome::done || chain.stages_in_trouble.empty()) return chain.message;
  std::string text = chain.message.empty() ? "" : chain.message + " ";
  for (std::size_t at = 0; at < chain.stages_in_trouble.size(); ++at) {
    const stage_in_trouble &each = chain.stages_in_trouble[at];
    text += (at ? " " : "") + std::string("Stage ") + std::to_string(each.stage) + " is " +
            (each.fault ? "FAULT" : "ALARM") + ": " + each.failure;
  }
  return text;
}

}  // namespace pelta_service
