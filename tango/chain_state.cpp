#include "chain_state.h"

#include <cerrno>
#include <sstream>

#include <sys/stat.h>

namespace pelta_tango {

shown_state state_of(const stage_view &stage) {
  if (stage.pending > 0) return shown_state::moving;
  switch (stage.trouble) {
    case stage_trouble::none:
      return shown_state::on;
    case stage_trouble::refused:
      return shown_state::alarm;
    case stage_trouble::silent:
    case stage_trouble::unconfigured:
      break;
  }
  return shown_state::fault;
}

shown_state state_of(const chain_view &chain) {
  if (chain.pending > 0) return shown_state::running;
  return chain.failed ? shown_state::fault : shown_state::on;
}

std::string as_status(const std::string &message) {
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

checked_name check_file_name(const std::string &folder, const std::string &name) {
  if (name.empty()) return {"", "an empty file name"};
  if (name.front() == '/') return {"", "an absolute file name: names are taken within " + folder};
  if (name.find('\0') != std::string::npos) return {"", "a file name with a zero byte"};
  std::string path = folder;
  std::istringstream parts(name);
  std::string part;
  std::vector<std::string> components;
  while (std::getline(parts, part, '/')) {
    if (part == "..") return {"", "a file name with '..': names stay within " + folder};
    if (!part.empty() && part != ".") components.push_back(part);
  }
  if (components.empty()) return {"", "a file name that names the folder itself"};
  for (std::size_t index = 0; index < components.size(); ++index) {
    path += "/" + components[index];
    struct stat found;
    const bool last = index + 1 == components.size();
    if (lstat(path.c_str(), &found) != 0) {
      if (errno == ENOENT && last) break;  // a new file: save creates it
      return {"", "'" + name + "' lies in no folder within " + folder};
    }
    if (!last && !S_ISDIR(found.st_mode)) return {"", "'" + name + "' passes through something that is not a folder"};
    if (last && !S_ISREG(found.st_mode)) return {"", "'" + name + "' is not a regular file"};
  }
  return {path, ""};
}

}  // namespace pelta_tango
