#include "polled_commands.h"

#include "tango_names.h"

namespace pelta_tango {

std::pair<std::string, std::string> polled_commands::key(const std::string &device, const std::string &command) {
  return {lower_case_name(device), lower_case_name(command)};
}

void polled_commands::set_up(const std::string &device, const std::string &command, const client &who) {
  const std::lock_guard<std::mutex> lock(mutex_);
  setters_[key(device, command)] = who;
}

void polled_commands::removed(const std::string &device, const std::string &command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  setters_.erase(key(device, command));
}

std::optional<client> polled_commands::setter(const std::string &device, const std::string &command) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = setters_.find(key(device, command));
  if (found == setters_.end()) return std::nullopt;
  return found->second;
}

}  // namespace pelta_tango
