#include "refusals.h"

#include <tango.h>

namespace pelta_tango {

void refuse(const char *reason, const std::string &description, const std::string &origin) {
  Tango::Except::throw_exception(reason, description, origin);
}

void refuse_unless_queued(posted how, const std::string &origin) {
  switch (how) {
    case posted::queued:
      return;
    case posted::queue_full:
      refuse(reasons::queue_full,
             "The queue is full: " + std::to_string(line_worker::most_waiting) +
                 " operations wait for the line. Try again later, or Stop.",
             origin);
    case posted::stopping:
      break;
  }
  refuse(reasons::shutting_down, "The server is shutting down: nothing more is queued", origin);
}

void refuse_unless_queued(const queue_result &result, const char *reason, const std::string &origin) {
  if (!result.refusal.empty()) {
    refuse(result.cause == refused_for::unknown_position ? reasons::position_unknown : reason, result.refusal, origin);
  }
  refuse_unless_queued(result.how, origin);
}

}  // namespace pelta_tango
