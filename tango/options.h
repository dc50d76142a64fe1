// The server's command line.
#pragma once

#include "service.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelta_tango {

extern const char usage[];

struct options {
  std::optional<int> stages;
  long port = -1;                     // none: run with the database
  std::optional<std::string> listen;  // none: loopback without a database, Tango's own choice with one
  std::optional<std::string> device;
  std::optional<std::string> files;
  std::optional<long> refresh;
  std::optional<std::string> audit;  // a file's path, or "syslog"
  std::map<int, position_limits> limits;
  std::vector<std::string> tango;  // Tango's own arguments
  bool help = false;
};

// Throws std::invalid_argument, with what is wrong, for a command line that
// does not fit, an option it does not know among them.
options parse_options(int argc, char **argv);

// Whether the option is one of Tango's own, as Tango spells them: -v and -vN,
// -file=, -nodb, -dlist, -ORB..., -h and -?.
bool tangos_own(const std::string &option);

// A whole number from `lowest` to `highest`, written in full; else
// std::invalid_argument naming `what`.
long whole_number(const std::string &text, long lowest, long highest, const std::string &what);

}  // namespace pelta_tango
