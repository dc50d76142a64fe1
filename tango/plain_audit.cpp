#include "plain_audit.h"

#include "service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <paths.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace pelta_tango {
namespace {

// A field of the line: no blank, nothing unprintable, no backslash but an escape's.
void append_field(std::string &shown, const std::string &text) {
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      shown += character;
    } else {
      append_escaped(shown, byte);
    }
  }
}

std::string field(const std::string &text) {
  std::string shown;
  append_field(shown, text);
  return shown;
}

int open_appending(const std::string &path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

// Whether a syslog daemon or the journal listens at /dev/log, as syslog(3)
// would reach it: syslog(3) itself drops what it cannot send, unsaid.
int syslog_reachable() {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, _PATH_LOG, sizeof where.sun_path - 1);
  int error = 0;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    error = connect(probe, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0 ? 0 : errno;
    close(probe);
    if (error != EPROTOTYPE) break;
  }
  return error;
}

// Where the signal handler tells the reopener of a SIGHUP.
std::atomic<int> hangup_writer{-1};

void hung_up(int) {
  const int saved = errno;
  const int writer = hangup_writer.load();
  // Never waits: a pipe already full means a reopen is due anyway.
  if (writer >= 0) (void)!::write(writer, "h", 1);
  errno = saved;
}

}  // namespace

plain_audit_log::plain_audit_log(const std::string &where) : pid_(std::to_string(getpid())) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  host_ = field(host[0] ? host : "-");
  if (where == audit_to_syslog) {
    if (const int error = syslog_reachable()) {
      throw std::system_error(error, std::generic_category(), "--audit syslog: nothing takes entries at " _PATH_LOG);
    }
    // No LOG_CONS: the console may be the very serial port, and is no audit log.
    openlog("pelta-tango", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    return;
  }
  path_ = where;
  file_ = open_appending(path_);
  if (file_ < 0) {
    throw std::system_error(errno, std::generic_category(), "the audit log " + path_ + " cannot be opened");
  }
  const auto close_all = [this] {
    for (int &end : hangups_) {
      if (end >= 0) close(end);
    }
    close(file_);
  };
  // The handler writes the pipe's one end, the reopener reads the other.
  if (pipe2(hangups_, O_CLOEXEC) != 0 || fcntl(hangups_[1], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    close_all();
    throw std::system_error(error, std::generic_category(), "no pipe for the audit log's reopening");
  }
  try {
    reopener_ = std::thread([this] { reopen_on_hangups(); });
  } catch (...) {
    close_all();
    throw;
  }
}

plain_audit_log::~plain_audit_log() {
  if (file_ < 0) {
    closelog();
    return;
  }
  if (hangup_writer.load() == hangups_[1]) {
    signal(SIGHUP, SIG_IGN);
    hangup_writer.store(-1);
  }
  close(hangups_[1]);  // the reopener reads the end
  reopener_.join();
  close(hangups_[0]);
  close(file_);
}

void plain_audit_log::take_hangups_on_this_thread() {
  if (file_ < 0) return;
  hangup_writer.store(hangups_[1]);
  struct sigaction taken {};
  taken.sa_handler = hung_up;
  taken.sa_flags = SA_RESTART;
  sigemptyset(&taken.sa_mask);
  sigaction(SIGHUP, &taken, nullptr);
  // Tango's signal thread waits for SIGHUP too (sigwait), and drops it
  // before any handler registered with Tango::DServerSignal is called. The
  // kernel offers a signal sent to the process to its main thread first,
  // and this thread is the only one that does not block SIGHUP: every other
  // thread was made with it blocked, as Tango's Util::init left it.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
}

namespace {

// The time's text to the second, made again only once the second changed:
// localtime_r, strftime and snprintf would be most of a line's cost.
struct second_text {
  time_t second = -1;
  char date[32] = {};
  char offset[8] = {};
};
thread_local second_text this_threads_second;

// Each thread's line, made anew in the same memory: no allocation a line.
thread_local std::string this_threads_line;

}  // namespace

void plain_audit_log::append_line_start(std::string &line, const std::string &device) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  second_text &known = this_threads_second;
  if (known.second != now.tv_sec) {  // an offset changes at a second's start too
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::strftime(known.date, sizeof known.date, "%Y-%m-%dT%H:%M:%S", &local);
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    std::snprintf(known.offset, sizeof known.offset, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                  minutes / 60 % 100, minutes % 60);
    known.second = now.tv_sec;
  }
  const long milliseconds = now.tv_nsec / 1000000;
  const char fraction[] = {'.', static_cast<char>('0' + milliseconds / 100),
                           static_cast<char>('0' + milliseconds / 10 % 10), static_cast<char>('0' + milliseconds % 10)};
  line.append(known.date).append(fraction, sizeof fraction).append(known.offset);
  line.append(" ").append(host_).append(" ").append(pid_).append(" ");
  append_field(line, device);
  line.append(" ");
}

void plain_audit_log::write(audit_level level, const std::string &device, const std::string &entry) noexcept {
  try {
    if (file_ < 0) {
      // The same line as a file's, so that one reader reads both.
      std::string line;
      append_line_start(line, device);
      line += entry;
      syslog(level == audit_level::info ? LOG_INFO : LOG_WARNING, "%s", line.c_str());
      return;
    }
    // A line that a full disk cut short is ended first, so that this one is whole.
    const bool after_torn = line_torn_.exchange(false);
    std::string &line = this_threads_line;
    line.clear();
    if (after_torn) line += '\n';
    append_line_start(line, device);
    line.append(entry).append("\n");
    // One write(2) of the whole line: appended at once, never amid another writer's.
    ssize_t written = 0;
    do {
      written = ::write(file_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
      failure_reported_.store(false);
      return;
    }
    const int error = written < 0 ? errno : ENOSPC;
    const ssize_t of_the_entry = written - (after_torn ? 1 : 0);
    line_torn_.store(of_the_entry > 0 || (after_torn && written <= 0));
    report_failed_write(error);
  } catch (const std::bad_alloc &) {
    report_failed_write(ENOMEM);
  }
}

void plain_audit_log::report_failed_write(int error) noexcept {
  if (failure_reported_.exchange(true)) return;
  std::fprintf(stderr,
               "pelta-tango: an entry of the audit log %s was not written: %s; the server goes on, and says this "
               "again only once an entry was written since\n",
               path_.c_str(), std::strerror(error));
}

void plain_audit_log::reopen_on_hangups() noexcept {
  block_shutdown_signals();
  char hangups[64];
  for (;;) {
    const ssize_t got = ::read(hangups_[0], hangups, sizeof hangups);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the log ends
    reopen();              // once for however many came at once
  }
}

void plain_audit_log::reopen() noexcept {
  const int opened = open_appending(path_);
  // dup2 puts the new file behind the same number at once: a write that runs
  // meanwhile goes whole to the old file or whole to the new one.
  if (opened < 0 || dup2(opened, file_) < 0) {
    std::fprintf(stderr,
                 "pelta-tango: SIGHUP: the audit log %s could not be opened again: %s; its entries go on "
                 "to the file opened before\n",
                 path_.c_str(), std::strerror(errno));
  }
  if (opened >= 0) close(opened);
}

}  // namespace pelta_tango
