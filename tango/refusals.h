// A client's call refused: a DevFailed with a reason of our own, and the
// words that say why.
#pragma once

#include "service.h"

#include <string>

namespace pelta_tango {

// Why an operation was refused, as DevFailed reasons name it.
namespace reasons {
constexpr const char bad_argument[] = "PELTA_BadArgument";          // a value that is no value of its kind
constexpr const char bad_file_name[] = "PELTA_BadFileName";         // a name outside the files folder
constexpr const char bad_setting[] = "PELTA_BadSetting";            // an attribute setting that holds no value
constexpr const char out_of_limits[] = "PELTA_OutOfLimits";         // a stage would leave its range
constexpr const char position_unknown[] = "PELTA_PositionUnknown";  // a relative move needs a position not known
constexpr const char bad_file[] = "PELTA_BadPositionFile";          // a file that no stage may follow
constexpr const char read_only[] = "PELTA_ReadOnly";                // the caller's host may only look
constexpr const char not_kept[] = "PELTA_SettingNotKept";           // the settings file could not be written
constexpr const char no_stage[] = "PELTA_NoStage";                  // the device shows no stage
constexpr const char queue_full[] = "PELTA_QueueFull";
constexpr const char shutting_down[] = "PELTA_ShuttingDown";
constexpr const char reply_waiting[] = "PELTA_ReplyWaiting";  // a Command still waits for the line
constexpr const char unknown_operation[] = "PELTA_UnknownOperation";
}  // namespace reasons

[[noreturn]] void refuse(const char *reason, const std::string &description, const std::string &origin);

// An operation that cannot be queued is refused to its caller, never dropped.
void refuse_unless_queued(posted how, const std::string &origin);
// The same for an operation that the service may also refuse for a reason
// of its own, given as `reason` unless the service names one.
void refuse_unless_queued(const queue_result &result, const char *reason, const std::string &origin);
// The same, its origin made a text only for a refusal.
inline void refuse_unless_queued(const queue_result &result, const char *reason, const char *origin) {
  if (!result.queued()) refuse_unless_queued(result, reason, std::string(origin));
}

}  // namespace pelta_tango
