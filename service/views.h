// What the server knows of the chain and of each stage, apart from Tango:
// the views that every read answers from at once, and the rules that turn an
// exchange's outcome into what a device shows.
#pragma once

#include "strict_exchange.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelta_service {

enum class shown_state { on, moving, running, alarm, fault, unknown };
enum class shown_quality { valid, changing, invalid };

// Why the last exchange with a stage did not succeed, until the next one does.
enum class stage_trouble {
  none,
  not_asked,     // not asked where it is yet: UNKNOWN
  uncertain,     // it may have acted on a frame whose exchange was cut: UNKNOWN until it answers
  refused,       // an Error reply to a move, a position setting or Home, or beyond its limits: ALARM
  missed,        // a move left it beyond the deadband of its target, after every retry: ALARM
  silent,        // no reply in time: FAULT
  error_reply,   // an Error reply where a position was asked for: FAULT
  unconfigured,  // no port: FAULT
  bad_number,    // the device names no stage that is served: FAULT, nothing goes out
};

struct stage_view {
  std::optional<std::int32_t> position;            // what the stage said last; none until then, or once it fails
  std::chrono::system_clock::time_point answered;  // when it said so
  int pending = 0;                                 // operations of a client queued or on the line
  stage_trouble trouble = stage_trouble::not_asked;
  std::string failure;  // Status while in trouble
  std::string note;     // what a Stop or an Abort did, until the next operation
  bool homed = false;   // a Home succeeded, and nothing since made its position another's
  std::string lost;     // Status while its position may be lost (lost_position_status); empty: it is not
};

// What a stage shows as its Status's reason, if anything: its trouble, else
// a position it may have lost.
const std::string &failure_of(const stage_view &view);

// What a stage's Status says before its first answer.
std::string not_asked_status(int stage);

// What Status says of a stage that answered 0 where it was expected at
// `expected`, with no operation of ours that put it there.
std::string lost_position_status(int stage, std::int32_t expected);

// What an Error reply says: a move, a setting or Home was refused (ALARM),
// or a position request got no position (FAULT).
enum class error_reply_means { refusal, no_position };

// What a done exchange makes of the stage's view: an answer clears its
// trouble; no reply, or an Error reply that means no position, leaves the
// position unknown; a refusal keeps it, with `refusal` (a message with the
// stage number's %i) as Status. Without a port, what the failed open said
// stays, as it says more. True when the view changed.
[[gnu::format(printf, 6, 0)]] bool record_outcome(stage_view &view, int stage, const pelta::exchange_outcome &outcome,
                                                  error_reply_means error_reply, std::chrono::milliseconds reply_wait,
                                                  const char *refusal);
// The same for the server's own question where the stage is: its answer
// leaves a refusal or a missed target as it was, since these say how a
// client's operation ended, which a question at an idle moment does not undo.
bool record_own_question(stage_view &view, int stage, const pelta::exchange_outcome &outcome,
                         std::chrono::milliseconds reply_wait);

// Sets what a stage says without the stage being asked (no port, a bad
// number); true when the view changed.
bool set_trouble(stage_view &view, stage_trouble trouble, const std::string &failure);
bool set_position(stage_view &view, std::optional<std::int32_t> position);
// The stage answered with its position just now.
bool record_position(stage_view &view, std::int32_t position);
// Its position may be lost: Status says so until a Home, a position setting
// or SetUserPosition; it is not homed. True when the view changed.
bool lose_position(stage_view &view, const std::string &status);
// A Home succeeded (`homed`), or its position was set anew (not homed): what
// its position may have lost is made good.
bool position_made_good(stage_view &view, bool homed);

// MOVING while a client's operation waits or runs; otherwise UNKNOWN until
// the stage's first answer and while it is asked after a cut exchange, ALARM
// after a refusal or a missed target, FAULT after no reply, an Error reply to
// a position request or without a port; ALARM while its position may be
// lost; ON otherwise.
shown_state state_of(const stage_view &stage);
// The same once no operation of the stage waits or runs: what its last
// exchange left it as.
shown_state settled_state_of(const stage_view &stage);
// INVALID while the position is not known (a value then would be made up),
// CHANGING while an operation of the stage waits or runs, VALID otherwise.
shown_quality quality_of(const stage_view &stage);

// All that a stage device shows.
struct stage_shown {
  shown_state state;
  std::string failure;
  std::string note;
  std::optional<std::int32_t> position;
  shown_quality quality;
  std::chrono::system_clock::time_point answered;
  bool homed = false;
};
stage_shown shown(const stage_view &stage);

// How the chain's last operation ended.
enum class chain_outcome {
  done,     // ON
  partial,  // some stages refused, or fewer stages than served were counted: ALARM
  failed,   // FAULT
};

// A stage that shows trouble of its own, as the chain names it.
struct stage_in_trouble {
  int stage;
  bool fault;  // else ALARM
  std::string failure;
  bool operator==(const stage_in_trouble &other) const {
    return stage == other.stage && fault == other.fault && failure == other.failure;
  }
};

struct chain_view {
  int pending = 0;
  chain_outcome outcome = chain_outcome::done;
  std::string message;  // Status: what the last operation said, if anything
  int stage_count = 0;
  std::vector<std::int32_t> last_reply;             // [operation, device, command, data], or [operation]
  std::int32_t last_operation = 0;                  // the last Renumber done
  std::vector<stage_in_trouble> stages_in_trouble;  // filled when the view is read
  std::string note;  // what a Stop or an Abort of the chain did, until the next operation
};

// RUNNING while an operation of the chain waits or runs; FAULT after its own
// failure; ALARM when it was only partly done or while any stage is ALARM
// or FAULT; ON otherwise.
shown_state state_of(const chain_view &chain);
shown_state settled_state_of(const chain_view &chain);
// Its own last message, and the stages in trouble named.
std::string chain_message(const chain_view &chain);

}  // namespace pelta_service
