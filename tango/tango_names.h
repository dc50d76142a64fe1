// Tango compares device, class, command and attribute names without regard
// to case, and keeps them in lower case for that.
#pragma once

#include <cctype>
#include <string>

namespace pelta_tango {

inline std::string lower_case_name(std::string name) {
  for (char &character : name) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return name;
}

}  // namespace pelta_tango
