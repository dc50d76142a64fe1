// The server's own questions where the stages are, for any thread: they wait
// behind clients' operations and give way to them, show no stage busy, and a
// stage already to be asked is not asked twice.
#pragma once

#include "chain_state.h"
#include "line_worker.h"

namespace pelta_service {

class own_questions {
 public:
  own_questions(line_worker &worker, const chain_state &state) : worker_(worker), state_(state) {}
  // Asks one stage served, or every one.
  void ask(int stage);
  void ask_every_stage();

 private:
  line_worker &worker_;
  const chain_state &state_;
};

}  // namespace pelta_service
