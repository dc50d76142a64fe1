// Clients' names for position files, always taken beneath the server's
// folder. A name is checked when its command arrives, for an early refusal,
// and resolved again at the moment of use, beneath a descriptor of the
// folder, so that nothing swapped in meanwhile (a symbolic link, a hard link
// to a file elsewhere, a FIFO) leads outside it or holds up the line.
#pragma once

#include "descriptor.h"
#include "line.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelta_service {

using pelta::descriptor;

// The name as it is used: its parts joined by '/', without "." parts; or why
// it is refused: empty, absolute, with "..", or not naming a regular file or
// nothing yet in a real folder within `folder`.
struct checked_name {
  std::string name;
  std::string refusal;  // empty when the name is fine
};
checked_name check_file_name(const std::string &folder, const std::string &name);

// Where a server keeps its position files and settings unless told: the
// state folder a site gives services, /var/lib/pelta-tango/INSTANCE, for a
// server run as root; else its user's own ($XDG_STATE_HOME, or
// $HOME/.local/state, and pelta-tango/INSTANCE). Empty when there is none.
std::string default_files_folder(const std::string &instance, unsigned user, const char *state_home, const char *home);

// The longest name of a file or folder that the file system takes.
constexpr std::size_t longest_name_part = 255;

// How a name is resolved beneath a folder: openat2 where the kernel has it,
// or one openat per part, none of them followed if it is a symbolic link.
enum class resolution { best, part_by_part };

// Opens `name` (a checked name) beneath the folder open on `folder`; no part
// of it may be a symbolic link. Sets errno and gives an empty descriptor when
// that fails.
descriptor open_beneath(int folder, const std::string &name, int flags, resolution how = resolution::best);

// Fills a file and puts it in place of `leaf` in the folder open on
// `parent`, so that a full disk, a crash or a kill leaves the old file whole:
// `write` fills a new file beside it (giving 0 or an errno), named
// `temporary_prefix`, a number and ".new", which is flushed to disk and
// renamed over `leaf` (mode 0660), and the folder is flushed after it. A new
// file that fails is removed. Gives 0, or the errno of the step that failed.
using file_writer = std::function<int(int file)>;
int replace_whole(int parent, const std::string &leaf, const std::string &temporary_prefix, const file_writer &write);

// The folder of position files: made when a save first needs it, then held
// open for the life of the server.
class files_folder {
 public:
  explicit files_folder(std::string path);

  struct opened {
    descriptor file;
    std::string refusal;   // why there is none
    bool missing = false;  // nothing of that name, nor the folder
  };
  // An existing regular file with one link, open to read; never blocking.
  opened open_to_read(const std::string &name);

  // Reads the first `count` lines of the position file `name` (a checked
  // name), each a whole decimal number within 32 bits, as `on`'s call:
  // the refusal, or an empty text. A refusal calls the file `shown_as`,
  // where given (a face that names files by their whole path).
  std::string read_positions(pelta::line &on, const std::string &name, int count, std::vector<std::int32_t> &positions,
                             const std::string &shown_as = "");

  // Checks that `name` may be replaced: nothing there yet, or a regular file
  // with one link. Gives the refusal, or an empty text.
  std::string check_replaceable(const std::string &name);

  // Has `write` fill the file `name` anew, whole (replace_whole). Gives the
  // reason it failed, or an empty text.
  std::string replace(const std::string &name, const file_writer &write);
  // The same for a file of the server's own in the folder itself, its new
  // file named `temporary_prefix`...: 0, or the errno of the step that failed.
  int replace_own(const std::string &leaf, const std::string &temporary_prefix, const file_writer &write);

  const std::string &path() const { return path_; }

 private:
  // The folder, made with the folders above it where `make` asks for it.
  int root(bool make);
  std::string path_;
  descriptor root_;
};

}  // namespace pelta_service
