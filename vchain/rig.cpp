#include "rig.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vchain {
namespace {

// Linux numbers the slaves of /dev/ptmx with these majors; 4 is a real
// serial port, such as this machine's console.
constexpr unsigned first_pty_slave_major = 136;
constexpr unsigned last_pty_slave_major = 143;
constexpr long devpts_magic = 0x1cd1;

// ------------------------------------------------- the child, before exec

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "vchain: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(125);
}

[[noreturn]] void refuse(const std::string &why) {
  std::fprintf(stderr, "vchain: refusing to run the command: %s\n", why.c_str());
  _exit(125);
}

void write_file(const char *path, const std::string &text) {
  const int file = open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0) fail(std::string("opening ") + path);
  if (write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail(std::string("writing ") + path);
  }
  close(file);
}

// As root a mount namespace alone; otherwise inside a user namespace whose
// root is the caller. Nothing mounted here propagates back to the host.
void enter_private_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("making a private mount namespace");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
}

// The pty multiplexer finds its slaves through the folder it sits in, which
// a bind mount cannot carry: a covered folder gets a devpts of its own, and
// ptmx the usual link into it.
bool is_pty_multiplexer(const struct stat &found) {
  return S_ISCHR(found.st_mode) && major(found.st_rdev) == 5 && minor(found.st_rdev) == 2;
}

bool is_devpts(int folder, const std::string &name) {
  const int entry = openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
  struct statfs system;
  const bool devpts = entry >= 0 && fstatfs(entry, &system) == 0 && system.f_type == devpts_magic;
  if (entry >= 0) close(entry);
  return devpts;
}

bool make_empty_file(const std::string &path) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return false;
  close(file);
  return true;
}

std::string folder_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Puts one entry of a covered folder back, into the tmpfs over it: links as
// links, the pty pair as above, anything else bound from the original.
bool carry_over(int original, const std::string &name, const struct stat &found, const std::string &target) {
  if (is_pty_multiplexer(found)) return symlink("pts/ptmx", target.c_str()) == 0;
  if (S_ISDIR(found.st_mode) && is_devpts(original, name)) {
    return mkdir(target.c_str(), 0755) == 0 &&
           mount("devpts", target.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0;
  }
  if (S_ISLNK(found.st_mode)) {
    char link[PATH_MAX];
    const ssize_t length = readlinkat(original, name.c_str(), link, sizeof link - 1);
    if (length < 0) return false;
    link[length] = '\0';
    return symlink(link, target.c_str()) == 0;
  }
  const std::string source = "/proc/self/fd/" + std::to_string(original) + "/" + name;
  const bool made = S_ISDIR(found.st_mode) ? mkdir(target.c_str(), 0755) == 0 : make_empty_file(target);
  return made && mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Puts a tmpfs over the folder and carries every entry but `left_out` over
// into it. Binding needs a file to bind over, and none may be made in the
// host's own folder: this namespace shares the file system with the host.
void cover_folder(const std::string &folder, const std::string &left_out) {
  const int original = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (original < 0) fail("opening " + folder);
  if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) fail("covering " + folder);
  DIR *entries = fdopendir(dup(original));
  if (!entries) fail("listing " + folder);
  while (const dirent *entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == left_out) continue;
    struct stat found;
    if (fstatat(original, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string target = folder + "/" + name;
    if (!carry_over(original, name, found, target)) {
      std::fprintf(stderr, "vchain: warning: %s is not carried over: %s\n", target.c_str(), std::strerror(errno));
    }
  }
  closedir(entries);
  close(original);
}

void place_device(const rig_options &options, const pseudo_terminal &line) {
  const std::string folder = folder_of(options.device);
  if (folder.empty()) refuse(options.device + " is not a path inside a folder");
  // The pty as a mount of its own, taken before any folder is covered.
  const int pty =
      static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, line.slave_path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (pty < 0) fail("taking hold of " + line.slave_path);
  struct stat found;
  const bool exists = lstat(options.device.c_str(), &found) == 0;
  if (options.hide_device) {
    close(pty);
    if (exists) cover_folder(folder, name_of(options.device));
    return;
  }
  if (!exists) {
    cover_folder(folder, name_of(options.device));
    if (!make_empty_file(options.device)) fail("making " + options.device + " to bind over");
  }
  if (syscall(SYS_move_mount, pty, "", AT_FDCWD, options.device.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    fail("binding the pseudo-terminal over " + options.device);
  }
  close(pty);
}

// The one check that stands between a script and this machine's console.
void check_device(const rig_options &options, int slave) {
  struct stat bound;
  if (options.hide_device) {
    if (lstat(options.device.c_str(), &bound) == 0 || errno != ENOENT) {
      refuse(options.device + " is still there, though it should be hidden");
    }
    return;
  }
  struct stat pty;
  if (fstat(slave, &pty) != 0) fail("checking the pseudo-terminal");
  if (stat(options.device.c_str(), &bound) != 0) fail("checking " + options.device);
  const unsigned found_major = major(bound.st_rdev);
  if (!S_ISCHR(bound.st_mode) || bound.st_rdev != pty.st_rdev || found_major < first_pty_slave_major ||
      found_major > last_pty_slave_major) {
    refuse(options.device + " is device " + std::to_string(found_major) + ":" + std::to_string(minor(bound.st_rdev)) +
           ", not the virtual chain's pseudo-terminal");
  }
}

}  // namespace

pseudo_terminal::pseudo_terminal(pseudo_terminal &&other) noexcept { *this = std::move(other); }

pseudo_terminal &pseudo_terminal::operator=(pseudo_terminal &&other) noexcept {
  if (this != &other) {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    master = std::exchange(other.master, -1);
    slave = std::exchange(other.slave, -1);
    slave_path = std::move(other.slave_path);
  }
  return *this;
}

pseudo_terminal::~pseudo_terminal() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  slave = master = -1;
}

pseudo_terminal open_pseudo_terminal(slave_setup setup) {
  pseudo_terminal line;
  line.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (line.master < 0 || grantpt(line.master) != 0 || unlockpt(line.master) != 0 ||
      ptsname_r(line.master, name, sizeof name) != 0) {
    throw std::system_error(errno, std::generic_category(), "opening a pseudo-terminal");
  }
  line.slave_path = name;
  line.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.slave < 0) throw std::system_error(errno, std::generic_category(), name);
  termios settings;
  if (setup == slave_setup::without_echo && tcgetattr(line.slave, &settings) == 0) {
    settings.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE);
    tcsetattr(line.slave, TCSANOW, &settings);
  }
  if (fcntl(line.master, F_SETFL, O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "making the pseudo-terminal non-blocking");
  }
  return line;
}

pid_t start_command(const rig_options &options, const pseudo_terminal &line, char *const argv[]) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child > 0) return child;

  // The command does not outlive the chain that it talks to.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
  enter_private_namespace();
  place_device(options, line);
  check_device(options, line.slave);
  execvp(argv[0], argv);
  fail(std::string("running ") + argv[0]);
}

}  // namespace vchain
