// How each stage moves, beyond its coordinates: the habits that motor
// servers taught every facility. A backlash makes every move's last leg go
// one way; retries move again while the stage stands beyond the deadband of
// its target; the move's reply may stand for the position reached. And the
// rule by which a position that the stage lost (a power cycle of its
// controller, a reset by another hand) is noticed.
#pragma once

#include "coordinates.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_service {

struct motion_settings {
  double backlash = 0;              // user units; its sign is the way every move's last leg goes; 0: none
  int retries = 0;                  // moves again after a move, while the stage stands beyond the deadband
  std::optional<double> deadband;   // user units, 0 or more; none: half a step of the coordinates in force
  bool readback_after_move = true;  // ask where the stage is after a move; false: its echoing reply says it

  // The deadband in force, in user units.
  double deadband_in(const coordinates &in) const;
  bool operator==(const motion_settings &other) const {
    return backlash == other.backlash && retries == other.retries && deadband == other.deadband &&
           readback_after_move == other.readback_after_move;
  }
  bool operator!=(const motion_settings &other) const { return !(*this == other); }
};

// The most Retries a stage may have: each is a move and a question on a line
// that every stage shares.
constexpr int most_retries = 10;

// Why a value is no setting of its kind, or an empty text.
std::string backlash_refusal(double backlash);
std::string retries_refusal(long retries);
std::string deadband_refusal(double deadband);

// The legs of one move, in steps: the target, and before it, when the move
// goes against the backlash, the target less the backlash.
struct move_legs {
  std::optional<std::int64_t> first;  // the pre-leg; none: the move goes straight
  std::int32_t last = 0;              // the target
  bool operator==(const move_legs &other) const { return first == other.first && last == other.last; }
};

// The backlash in the stage's steps, signed as the steps go (a user unit
// grows the other way with Sign -1 or a negative Step_per_unit).
std::int64_t backlash_steps(double backlash, const coordinates &in);
// From where the stage last said it stood (none: not known, and so taken
// as against the backlash) to the target, in the coordinates in force. A
// move that stays put, or goes the backlash's own way, goes straight.
move_legs legs_of(std::optional<std::int32_t> from, std::int32_t target, double backlash, const coordinates &in);

// Whether the stage's answer says its position was lost: it answers 0 where
// the server expected it elsewhere, with no operation of the server's that
// put it there (`expected`: the position it last answered since the last
// such operation; none: an operation of ours may have moved or reset it).
bool position_lost(std::optional<std::int32_t> expected, std::int32_t answered);

// Each stage's motion settings, for any thread: the defaults until set.
class stage_motion {
 public:
  void set(int stage, const motion_settings &chosen);
  motion_settings of(int stage) const;

 private:
  mutable std::mutex mutex_;
  std::array<motion_settings, 256> stages_{};
};

}  // namespace pelta_service
