// What the server knows of the chain and each stage, apart from Tango: the
// views that every read answers from at once, and the rules that turn an
// exchange's outcome into a state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelta_tango {

enum class shown_state { on, moving, running, alarm, fault };

// Why the last exchange with a stage did not succeed, until the next one does.
enum class stage_trouble { none, refused, silent, unconfigured };

struct stage_view {
  std::optional<std::int32_t> position;  // what the stage said last; none until then
  int pending = 0;                       // operations queued or on the line
  stage_trouble trouble = stage_trouble::none;
  std::string failure;                   // the library's message for it
};

// MOVING while an operation waits or runs; otherwise ALARM after a refusal,
// FAULT after no reply or without a port, ON after a success.
shown_state state_of(const stage_view &stage);

struct chain_view {
  int pending = 0;
  bool failed = false;
  std::string failure;
  int stage_count = 0;
  std::vector<std::int32_t> last_reply;  // [operation, device, command, data], or [operation]
  std::int32_t last_operation = 0;       // the last Renumber done
};

shown_state state_of(const chain_view &chain);

// A message as Status shows it: without its closing newline.
std::string as_status(const std::string &message);

// A client's file name within the server's folder: relative, without "..",
// not empty, naming a regular file or nothing yet, through real folders only.
// Gives the path to use, or the reason it is refused.
struct checked_name {
  std::string path;
  std::string refusal;  // empty when the name is fine
};
checked_name check_file_name(const std::string &folder, const std::string &name);

}  // namespace pelta_tango
