// Who set up the polling of each command that Tango's polling runs, so that
// each run is judged and logged as that client's: Tango's polling thread
// calls with no client of its own. Any thread.
#pragma once

#include "service.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelta_tango {

class polled_commands {
 public:
  void set_up(const std::string &device, const std::string &command, const client &who);
  void removed(const std::string &device, const std::string &command);
  std::optional<client> setter(const std::string &device, const std::string &command) const;

 private:
  static std::pair<std::string, std::string> key(const std::string &device, const std::string &command);
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, client> setters_;
};

}  // namespace pelta_tango
