/*
 * Turns the outcome of exchanges into what is displayed. An outcome is first folded into the
 * stage's view; state, quality and message are then derived from that view on demand, without
 * changing it. Chain views are shown the same way, with states of their own. The remaining
 * functions compose the texts, cut closing newlines and make names printable.
 */
#include "chain_state.h"

#include "pelta_detail.h"

#include <cstdarg>
#include <cstdio>

namespace pelta_tango {

shown_state state_of(const stage_view &stage) {
  // Pending work comes first, so a stage still in trouble shows moving until its queue is empty.
  if (stage.pending > 0) return shown_state::moving;
  switch (stage.trouble) {
    case stage_trouble::none:
      return shown_state::on;
    case stage_trouble::refused:
      return shown_state::alarm;
    case stage_trouble::silent:
    case stage_trouble::error_reply:
    case stage_trouble::unconfigured:
    case stage_trouble::bad_number:
      break;
  }
  return shown_state::fault;
}

void judge(stage_view &view, int stage, const pelta::exchange_outcome &outcome, error_reply_means error_reply,
           const char *refusal) {
  // Tested before the reply kind, which is not looked at when there is no port. The last position
  // is left as it was.
  if (outcome.status == pelta::exchange_status::not_configured) {
    if (view.trouble == stage_trouble::unconfigured) return;
    view.trouble = stage_trouble::unconfigured;
    view.failure = "Stage " + std::to_string(stage) + " has no port: " + as_status(pelta::messages::not_configured);
    return;
  }
  switch (outcome.kind) {
    case pelta::reply_kind::answer:
      // An answer ends the trouble but does not set the position or the pending count: both are
      // left to the caller.
      view.trouble = stage_trouble::none;
      view.failure.clear();
      return;
    case pelta::reply_kind::none:
      view.trouble = stage_trouble::silent;
      view.failure = silent_status(stage);
      view.position.reset();  // it may have moved, or not
      return;
    case pelta::reply_kind::error:
      break;
  }
  if (error_reply == error_reply_means::refusal) {
    view.trouble = stage_trouble::refused;
    // The refusal text is a printf format that receives the stage number as its one argument. The
    // position is kept, unlike after an error reply that stands in place of an answer.
    view.failure = formatted(refusal, stage);
  } else {
    view.trouble = stage_trouble::error_reply;
    view.failure = error_reply_status(stage);
    view.position.reset();
  }
}

shown_quality quality_of(const stage_view &stage) {
  // A missing position outweighs pending work: there is no value to call changing.
  if (!stage.position) return shown_quality::invalid;
  return stage.pending > 0 ? shown_quality::changing : shown_quality::valid;
}

stage_shown shown(const stage_view &stage) {
  return {state_of(stage), stage.trouble == stage_trouble::none ? "" : stage.failure, stage.position,
          quality_of(stage)};
}

shown_state state_of(const chain_view &chain) {
  if (chain.pending > 0) return shown_state::running;
  switch (chain.outcome) {
    case chain_outcome::done:
      return shown_state::on;
    case chain_outcome::partial:
      return shown_state::alarm;
    case chain_outcome::failed:
      break;
  }
  return shown_state::fault;
}

chain_shown shown(const chain_view &chain) { return {state_of(chain), chain.message, chain.last_reply}; }

std::string as_status(const std::string &message) {
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string printable_name(const std::string &name) {
  std::string shown_name;
  for (const char character : name) {
    // Without this cast a signed char such as 0xe9 would turn negative and print as ffffffe9. The
    // backslash is escaped too, so that a real one cannot be mistaken for the start of an escape:
    // a newline gives \x0a, a backslash \x5c.
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown_name += character;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown_name += escaped;
    }
  }
  return shown_name;
}

std::string quoted_name(const std::string &name) { return "'" + printable_name(name) + "'"; }

std::string formatted(const char *message, ...) {
  char text[512];
  std::va_list values;
  va_start(values, message);
  // Longer messages are cut to 511 characters, plus the closing null.
  std::vsnprintf(text, sizeof text, message, values);
  va_end(values);
  return as_status(text);
}

std::string silent_status(int stage) {
  const auto reply = pelta::timings().reply.count();
  // Whole seconds are shown as such: 2000 gives "2 s", 1500 gives "1500 ms".
  const std::string wait = reply % 1000 == 0 ? std::to_string(reply / 1000) + " s" : std::to_string(reply) + " ms";
  return "Stage " + std::to_string(stage) + " did not answer within " + wait +
         ": check its cable and power, then Refresh.";
}

std::string error_reply_status(int stage) {
  return "Stage " + std::to_string(stage) +
         " answered with an Error reply instead of its position: check the stage, then Refresh.";
}

}  // namespace pelta_tango
