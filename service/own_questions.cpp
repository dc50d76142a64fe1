/*
 * Posts a background position question for a stage served, unless one for it still waits.
 */
#include "own_questions.h"

namespace pelta_service {

void own_questions::ask(int stage) {
  // Stage 0 is turned away too: as an owner it means the chain.
  if (stage < 1 || stage > state_.stages()) return;
  if (worker_.background_waits(stage, operation_kind::ask_position)) return;
  operation asking;
  asking.kind = operation_kind::ask_position;
  asking.owner = asking.stage = stage;
  worker_.post(std::move(asking), priority::background);
}

void own_questions::ask_every_stage() {
  for (int stage = 1; stage <= state_.stages(); ++stage) ask(stage);
}

}  // namespace pelta_service
