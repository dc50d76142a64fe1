#include "line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pelta {

termios stage_line_settings() {
  termios settings;
  std::memset(&settings, 0, sizeof settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  settings.c_cflag &= ~PARENB;
  settings.c_cflag &= ~CSTOPB;
  settings.c_cflag &= ~CSIZE;
  settings.c_cflag |= CS8;
  settings.c_lflag = 0;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  settings.c_cc[VTIME] = 100;
  settings.c_cc[VMIN] = 0;
  return settings;
}

// ---------------------------------------------------------------- time

timespec as_timespec(std::chrono::milliseconds span) {
  return {static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000L};
}

deadline::deadline(const timespec &from_now) {
  clock_gettime(CLOCK_MONOTONIC, &at_);
  at_.tv_sec += from_now.tv_sec;
  at_.tv_nsec += from_now.tv_nsec;
  if (at_.tv_nsec >= 1000000000L) {
    at_.tv_nsec -= 1000000000L;
    ++at_.tv_sec;
  }
}

deadline::deadline(std::chrono::milliseconds from_now) : deadline(as_timespec(from_now)) {}

bool deadline::left(timespec &remaining) const {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  remaining.tv_sec = at_.tv_sec - now.tv_sec;
  remaining.tv_nsec = at_.tv_nsec - now.tv_nsec;
  if (remaining.tv_nsec < 0) {
    remaining.tv_nsec += 1000000000L;
    --remaining.tv_sec;
  }
  return remaining.tv_sec > 0 || (remaining.tv_sec == 0 && remaining.tv_nsec > 0);
}

bool deadline::passed() const {
  timespec remaining;
  return !left(remaining);
}

// ---------------------------------------------------------------- port

namespace {

// False only when another process holds the port against this hold: a file
// system that keeps no locks leaves the port as usable as before.
bool hold_port(int port, hold how) {
  const int kind = how == hold::alone ? LOCK_EX : LOCK_SH;
  for (;;) {
    if (flock(port, kind | LOCK_NB) == 0) return true;
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
}

}  // namespace

namespace {

// Whether one of `pid`'s descriptors holds an flock on the file `held`: its
// fdinfo lists the locks of that open file ("lock:\t1: FLOCK  ADVISORY  WRITE
// 1234 00:1a:5 0 EOF").
bool holds_lock_on(const char *pid, const struct stat &held) {
  const std::string descriptors = std::string("/proc/") + pid + "/fdinfo";
  DIR *each = opendir(descriptors.c_str());
  if (!each) return false;
  bool holds = false;
  while (const dirent *entry = readdir(each)) {
    if (holds || entry->d_name[0] == '.') continue;
    std::FILE *info = std::fopen((descriptors + "/" + entry->d_name).c_str(), "re");
    if (!info) continue;
    char line[256];
    while (!holds && std::fgets(line, sizeof line, info)) {
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      char kind[16];
      holds = std::sscanf(line, "lock: %*d: %15s %*s %*s %*d %x:%x:%lu", kind, &major, &minor, &inode) == 4 &&
              std::strcmp(kind, "FLOCK") == 0 && inode == held.st_ino && major == ::major(held.st_dev) &&
              minor == ::minor(held.st_dev);
    }
    std::fclose(info);
  }
  closedir(each);
  return holds;
}

}  // namespace

std::vector<pid_t> lock_holders(int descriptor) {
  std::vector<pid_t> holders;
  struct stat held;
  if (fstat(descriptor, &held) != 0) return holders;
  DIR *processes = opendir("/proc");
  if (!processes) return holders;
  const pid_t self = getpid();
  while (const dirent *entry = readdir(processes)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end || pid <= 0 || pid == self) continue;
    if (holds_lock_on(entry->d_name, held)) holders.push_back(static_cast<pid_t>(pid));
  }
  closedir(processes);
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::string holders_text(const std::vector<pid_t> &holders) {
  if (holders.empty()) return "another process";
  std::string text = holders.size() == 1 ? "process " : "processes ";
  for (std::size_t at = 0; at < holders.size(); ++at) {
    text += (at == 0 ? "" : at + 1 == holders.size() ? " and " : ", ") + std::to_string(holders[at]);
  }
  return text;
}

line::line(bool cancellable) {
  if (cancellable) cancel_handle_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

bool line::owned_port_open() const {
  struct stat now;
  return opened_ >= 0 && fstat(opened_, &now) == 0 && now.st_dev == opened_device_ && now.st_ino == opened_inode_;
}

void line::close() {
  if (owned_port_open()) ::close(opened_);
  if (port_ == opened_) port_ = -1;
  opened_ = -1;
}

opening line::open(const char *path, hold how) {
  // One's own earlier hold would stand in the way of holding alone again.
  if (how == hold::alone) close();
  port_ = off_standard_streams(::open(path, O_RDWR | O_NOCTTY));
  if (port_ < 0) return {-1, errno, {}};
  if (!hold_port(port_, how)) {
    const int error = errno;
    std::vector<pid_t> holders = lock_holders(port_);
    ::close(port_);
    port_ = -1;
    return {-1, error, std::move(holders)};
  }
  if (port_ != opened_) close();
  struct stat opened;
  if (fstat(port_, &opened) == 0) {
    opened_ = port_;
    opened_device_ = opened.st_dev;
    opened_inode_ = opened.st_ino;
  }
  tcgetattr(port_, &found_);
  const termios settings = stage_line_settings();
  tcflush(port_, TCIFLUSH);
  tcsetattr(port_, TCSANOW, &settings);
  return {port_, 0, {}};
}

// ------------------------------------------------------------- cancelling

void line::cancel() {
  cancelled_.store(true);
  if (cancel_handle_) {
    const std::uint64_t one = 1;
    (void)!write(cancel_handle_.get(), &one, sizeof one);
  }
}

// The handle is read only when a cancel came: a call costs no system call
// for it. A cancel's write that lands after this read is found stale by the
// next wait, which reads it then.
void line::rearm() {
  if (cancelled_.exchange(false) && cancel_handle_) {
    std::uint64_t count;
    (void)!read(cancel_handle_.get(), &count, sizeof count);
  }
}

// ------------------------------------------------------------------ calls

line::call::call(line &on) : on_(on) {
  if (on_.depth_++ == 0) {
    on_.stopping_ = false;
    on_.frames_ = 0;
  }
}

line::call::~call() { --on_.depth_; }

int line::call::result(int value) const { return on_.stopping_ ? -1 : value; }

bool line::stop_requested() {
  if (!stopping_ && (cancelled_.load(std::memory_order_relaxed) || interrupted())) {
    stopping_ = true;
  }
  return stopping_;
}

bool line::again_after_signal() { return errno == EINTR && !stop_requested(); }

// ------------------------------------------------------------------ steps

bool line::send(const frame &request) {
  if (stopping_ || (frames_++ > 0 && stop_requested())) return false;
  // The line reports nothing back that could be acted on: a short or failed
  // write shows up as a missing reply.
  (void)!write(port_, request.data(), request.size());
  return true;
}

void line::flush_input() {
  if (!stopping_) tcflush(port_, TCIFLUSH);
}

// The kernel keeps the time: ppoll leaves in `left` what is still left (the C
// library's wrapper would hide that), so the usual reply, one wait and one
// read, reads no clock at all. After a signal the clock is read, so that what
// the check does counts against the wait too, and unless it says stop the
// wait goes on. A failing wait ends it, as nothing more will come; the cancel
// handle, polled beside, stops the call.
waited line::wait_for(int descriptor, timespec &left) {
  while (!stopping_) {
    pollfd watched[2];
    nfds_t count = 0;
    if (descriptor >= 0) watched[count++] = {descriptor, POLLIN, 0};
    if (cancel_handle_) watched[count++] = {cancel_handle_.get(), POLLIN, 0};
    const long ready = syscall(SYS_ppoll, watched, count, &left, nullptr, _NSIG / 8);
    const bool cancelled = ready > 0 && cancel_handle_ && watched[count - 1].revents != 0;
    if (cancelled && !cancelled_.load()) {
      // A cancel taken back meanwhile: its handle read now, the wait goes on.
      std::uint64_t stale;
      (void)!read(cancel_handle_.get(), &stale, sizeof stale);
      if (descriptor >= 0 && watched[0].revents != 0) return waited::ready;
      continue;
    }
    if (ready > 0 && !cancelled) return waited::ready;
    if (cancelled) {
      stopping_ = true;
      break;
    }
    if (ready == 0 || errno != EINTR) return waited::nothing;
    const deadline until(left);
    if (stop_requested()) break;
    if (!until.left(left)) return waited::nothing;
  }
  return waited::stopped;
}

waited line::wait_readable(timespec &left) { return wait_for(port_, left); }

ssize_t line::read_some(std::uint8_t *into, std::size_t size) {
  for (;;) {
    const ssize_t count = read(port_, into, size);
    if (count >= 0 || errno == EAGAIN || !again_after_signal()) return count;
  }
}

frame line::read_reply() {
  frame reply{};
  timespec left = as_timespec(timings_.reply);
  std::size_t received = 0;
  while (received < reply.size() && wait_readable(left) == waited::ready) {
    const ssize_t count = read(port_, reply.data() + received, reply.size() - received);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
      continue;
    }
    const bool again = count < 0 && (errno == EAGAIN || again_after_signal());
    if (!again) break;  // the end of the file, a failure or a stop: nothing more will come
  }
  return reply;
}

void line::pause(std::chrono::milliseconds span) {
  timespec left = as_timespec(span);
  wait_for(-1, left);
}

// ---------------------------------------------------- the chain's exchanges

frame line::exchange(const frame &request) {
  send(request);
  flush_input();
  return read_reply();
}

bool line::broadcast(const frame &request) {
  flush_input();
  const bool sent = send(request);
  pause(timings_.chain_pause);
  return sent;
}

int line::count_stages() {
  int count = 0;
  while (count < most_stages && !stopping_) {
    flush_input();  // the first time, whatever the stages said during the pause
    send(make_frame(count + 1, commands::return_position, 0));
    flush_input();
    if (!probe_found_a_stage(read_reply())) break;
    ++count;
  }
  return count;
}

void line::take_one_reply() {
  timespec left = as_timespec(timings_.reply);
  if (wait_readable(left) == waited::ready) {
    frame reply;
    (void)!read(port_, reply.data(), reply.size());
  }
}

}  // namespace pelta
