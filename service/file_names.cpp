/*
 * Opens and replaces files below one files folder, by names that clients give. check_file_name
 * judges a name by its text and by what lies there; files_folder opens names relative to the
 * folder's descriptor and checks a file that it opens, since the disk may have changed in between.
 * Writing goes through replace_whole, which fills a temporary file and renames it into place.
 */
#include "file_names.h"

#include "messages.h"
#include "position_files.h"
#include "status_text.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelta_service {

namespace {

// Empty parts and "." fall away, so "a//./b" gives "a" and "b". ".." stays a part: check_file_name
// is where it is refused.
std::vector<std::string> parts_of(const std::string &name) {
  std::vector<std::string> parts;
  std::istringstream pieces(name);
  std::string part;
  while (std::getline(pieces, part, '/')) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

descriptor open_with_openat2(int folder, const std::string &name, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long opened = syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (opened >= 0) return descriptor(static_cast<int>(opened));
    // EAGAIN means that a rename or mount elsewhere disturbed the lookup, so it is tried again, as
    // after a signal. Other errors stay in errno for the caller.
    if (errno != EAGAIN && errno != EINTR) return descriptor();
  }
}

// Every folder on the way is opened without following a link (a link to a
// folder then fails as no folder), and so is the last part.
descriptor open_part_by_part(int folder, const std::string &name, int flags) {
  const std::vector<std::string> parts = parts_of(name);
  if (parts.empty()) {
    errno = EINVAL;
    return descriptor();
  }
  descriptor here;
  int at = folder;
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    // O_PATH only walks, so a folder need not be readable. `here` owns the descriptor in `at`, and
    // each folder is closed only after the next was opened in it. For "a/b/c", a and b are walked
    // and c is opened with the caller's flags.
    descriptor next(openat(at, parts[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return descriptor();
    here = std::move(next);
    at = here.get();
  }
  return descriptor(openat(at, parts.back().c_str(), flags | O_NOFOLLOW));
}

std::string why_not_opened(const std::string &name, int error) {
  switch (error) {
    case ELOOP:
    case EXDEV:
      return "Refused " + quoted_name(name) + ": it is, or lies behind, a symbolic link";
    case ENOTDIR:
      return "Refused " + quoted_name(name) + ": it passes through something that is not a folder";
    default:
      return "Refused " + quoted_name(name) + ": " + std::strerror(error);
  }
}

// A regular file with one link: another link may lie outside the folder.
std::string why_not_usable(const std::string &name, int file) {
  struct stat found;
  // Asked of the open descriptor, so the answer holds for the file that was opened, whatever its
  // name comes to mean.
  if (fstat(file, &found) != 0) return why_not_opened(name, errno);
  // A descriptor opened with O_PATH and O_NOFOLLOW, as in check_replaceable, can stand for the
  // link itself.
  if (S_ISLNK(found.st_mode)) return why_not_opened(name, ELOOP);
  if (!S_ISREG(found.st_mode)) return "Refused " + quoted_name(name) + ": it is not a regular file";
  if (found.st_nlink != 1)
    return "Refused " + quoted_name(name) + ": it has other hard links, which may lie outside the folder";
  return "";
}

std::string folder_of(const std::string &name) {
  const std::vector<std::string> parts = parts_of(name);
  std::string folder = ".";
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) folder += "/" + parts[index];
  return folder;
}

// Needs a name with at least one part, as check_file_name returns when it accepts one.
std::string last_part(const std::string &name) { return parts_of(name).back(); }

}  // namespace

// Root gets the system's folder; for others the first absolute path wins, and a relative or empty
// one is passed over. An empty result means that none was found.
std::string default_files_folder(const std::string &instance, unsigned user, const char *state_home, const char *home) {
  if (user == 0) return "/var/lib/pelta-tango/" + instance;
  if (state_home && *state_home == '/') return std::string(state_home) + "/pelta-tango/" + instance;
  if (home && *home == '/') return std::string(home) + "/.local/state/pelta-tango/" + instance;
  return "";
}

descriptor open_beneath(int folder, const std::string &name, int flags, resolution how) {
  flags |= O_CLOEXEC | O_NOCTTY;
  if (how == resolution::best) {
    descriptor opened = open_with_openat2(folder, name, flags);
    // Only a kernel without openat2 leads on to the walk; another failure is final and leaves its
    // errno.
    if (opened || errno != ENOSYS) return opened;
  }
  return open_part_by_part(folder, name, flags);
}

checked_name check_file_name(const std::string &folder, const std::string &name) {
  if (name.empty()) return {"", "an empty file name"};
  if (name.front() == '/') return {"", "an absolute file name: names are taken within " + folder};
  // c_str() would end at the zero byte, and the name opened would differ from the one checked.
  if (name.find('\0') != std::string::npos) return {"", "a file name with a zero byte"};
  std::istringstream pieces(name);
  std::string part;
  while (std::getline(pieces, part, '/')) {
    if (part == "..") return {"", "a file name with '..': names stay within " + folder};
  }
  const std::vector<std::string> parts = parts_of(name);
  if (parts.empty()) return {"", "a file name that names the folder itself"};
  if (name.back() == '/') return {"", quoted_name(name) + ", which ends in '/': a position file is no folder"};
  // A match on the beginning, so the temporary files that replace() makes in the top folder are
  // refused too.
  if (parts.front().rfind(".pelta-tango", 0) == 0)
    return {"", quoted_name(name) + ": the server keeps its own settings there"};
  for (const std::string &part : parts) {
    if (part.size() > longest_name_part) {
      return {"", quoted_name(name) + ": a part of it is longer than " + std::to_string(longest_name_part) + " bytes"};
    }
  }
  std::string path = folder;
  std::string used;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    path += "/" + parts[index];
    used += (index ? "/" : "") + parts[index];
    struct stat found;
    const bool last = index + 1 == parts.size();
    // lstat sees a link as a link, neither folder nor regular file, so a link is refused at any
    // part. `used` already has this part, so the break below leaves the name whole.
    if (lstat(path.c_str(), &found) != 0) {
      if (errno == ENOENT && last) break;  // a new file: save creates it
      return {"", quoted_name(name) + " lies in no folder within " + folder};
    }
    if (!last && !S_ISDIR(found.st_mode))
      return {"", quoted_name(name) + " passes through something that is not a folder"};
    if (last && !S_ISREG(found.st_mode)) return {"", quoted_name(name) + " is not a regular file"};
  }
  return {used, ""};
}

// A folder that is missing now is no error: root() tries again at each call until it opens.
files_folder::files_folder(std::string path) : path_(std::move(path)) { root(false); }

namespace {

// Each folder on the way that is missing is made: those above the files
// folder as folders usually are, the files folder itself for its group only.
int make_folders(const std::string &path) {
  // The search starts past the leading slash: "/a/b/c" makes "/a" and "/a/b" here and "/a/b/c"
  // below. A folder that exists already is fine.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return mkdir(path.c_str(), 0770) != 0 && errno != EEXIST ? -1 : 0;
}

}  // namespace

// Once open, the descriptor is kept, so later calls work in the same folder even if its path is
// renamed. Those who write pass true for `make`; reading does not create the folder.
int files_folder::root(bool make) {
  if (root_) return root_.get();
  if (make && make_folders(path_) != 0) return -1;
  root_ = descriptor(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root_.get();
}

files_folder::opened files_folder::open_to_read(const std::string &name) {
  const int folder = root(false);
  if (folder < 0) return {descriptor(), "File name invalid", errno == ENOENT};
  // Not blocking: a FIFO swapped in must not hold up the line.
  descriptor file = open_beneath(folder, name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    const bool missing = errno == ENOENT;
    return {descriptor(), missing ? "File name invalid" : why_not_opened(name, errno), missing};
  }
  std::string refusal = why_not_usable(name, file.get());
  if (!refusal.empty()) return {descriptor(), std::move(refusal)};
  return {std::move(file), ""};
}

std::string files_folder::read_positions(pelta::line &on, const std::string &name, int count,
                                         std::vector<std::int32_t> &positions, const std::string &shown_as) {
  namespace messages = pelta::messages;
  const opened file = open_to_read(name);
  if (!file.file) return file.refusal;
  const std::string shown = printable_name(shown_as.empty() ? name : shown_as);
  switch (pelta::read_positions_from(on, file.file.get(), count, positions, pelta::position_reading::whole_number)) {
    case pelta::positions_read::complete:
      return "";
    case pelta::positions_read::too_few:
      return formatted(messages::too_few_positions, shown.c_str(), static_cast<int>(positions.size()), count);
    case pelta::positions_read::too_long:
      return formatted(messages::line_too_long, shown.c_str(), static_cast<int>(positions.size()) + 1);
    case pelta::positions_read::not_a_number:
      return "Position file " + shown + " line " + std::to_string(positions.size() + 1) +
             " is not a whole number within 32 bits: nothing was sent.";
    case pelta::positions_read::failure:
      break;
  }
  return as_status(messages::file_invalid);
}

// Gives 0 or an errno value, where replace() gives an empty or a telling text.
int files_folder::replace_own(const std::string &leaf, const std::string &temporary_prefix, const file_writer &write) {
  const int folder = root(true);
  if (folder < 0) return errno;
  return replace_whole(folder, leaf, temporary_prefix, write);
}

std::string files_folder::check_replaceable(const std::string &name) {
  const int folder = root(true);
  if (folder < 0) return "Cannot make the folder " + printable_name(path_) + ": " + std::strerror(errno);
  const descriptor parent = open_beneath(folder, folder_of(name), O_RDONLY | O_DIRECTORY);
  if (!parent) return why_not_opened(name, errno);
  // O_PATH looks at the file without opening it for reading or writing, so a FIFO cannot block
  // here. A name that is not there yet can be taken.
  const descriptor present(openat(parent.get(), last_part(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!present) return errno == ENOENT ? "" : why_not_opened(name, errno);
  return why_not_usable(name, present.get());
}

std::string files_folder::replace(const std::string &name, const file_writer &write) {
  const int folder = root(true);
  if (folder < 0) return "Cannot make the folder " + printable_name(path_) + ": " + std::strerror(errno);
  const descriptor parent = open_beneath(folder, folder_of(name), O_RDONLY | O_DIRECTORY);
  if (!parent) return why_not_opened(name, errno);
  // A temporary name of its own, whatever the leaf's length: every name that passes the check saves.
  const int error = replace_whole(parent.get(), last_part(name), ".pelta-tango.save.", write);
  if (error) return "Could not write positions to " + quoted_name(name) + ": " + std::strerror(error);
  return "";
}

int replace_whole(int parent, const std::string &leaf, const std::string &temporary_prefix, const file_writer &write) {
  std::random_device seed;
  std::string temporary;
  descriptor file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporary = temporary_prefix + std::to_string(seed() % 1000000u) + ".new";
    // O_EXCL refuses a name that exists, and another number is drawn, up to 100 times in all; a
    // different error ends the search at once.
    file = descriptor(openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!file && errno != EEXIST) return errno;
  }
  if (!file) return EEXIST;
  int error = write(file.get());
  // The umask may have taken group bits away when the file was made.
  if (!error && fchmod(file.get(), 0660) != 0) error = errno;
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (!error && fsync(file.get()) != 0) error = errno;
  if (!error && file.close() != 0) error = errno;
  // The rename swaps the name in one step: a reader opens the old file or the new, not half of
  // one. A failure up to here leaves the old file untouched, and the temporary one is removed.
  if (!error && renameat(parent, temporary.c_str(), parent, leaf.c_str()) != 0) error = errno;
  if (error) {
    unlinkat(parent, temporary.c_str(), 0);
    return error;
  }
  fsync(parent);  // the rename itself reaches the disk
  return 0;
}

}  // namespace pelta_service
