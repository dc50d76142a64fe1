// The plain audit log (--audit FILE, --audit syslog, or the chain's property
// AuditLog): every audit entry as one line of its own, whatever Tango's
// logging level, written by the thread that makes the entry with one
// write(2), no lock taken and no Tango call made; Tango's logging targets
// get the same entries as without it.
//
//   2027-01-03T06:44:12.123+01:00 bl1-host 4242 pelta/stage/1 Home from 10.1.2.10 (pid 4120): accepted
//
// Time (ISO 8601, milliseconds, the local offset), host, the server's PID,
// the device, the entry ("what from whom: how it went"): fields apart by one
// space, none of the first four holding one, the entry printable ASCII
// (one_line, as Tango's targets get it). Through syslog the same line, under
// syslog's own time, host and "pelta-tango[PID]": a reader of both files
// reads the entry as it reads a line of the file.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace pelta_tango {

enum class audit_level { info, warn };

// What names syslog instead of a file.
constexpr const char audit_to_syslog[] = "syslog";

class plain_audit_log {
 public:
  // `where` is a file's absolute path, or audit_to_syslog. Throws
  // std::system_error, saying what could not be done, when the file cannot
  // be opened or nothing takes syslog's entries.
  explicit plain_audit_log(const std::string &where);
  ~plain_audit_log();
  plain_audit_log(const plain_audit_log &) = delete;
  plain_audit_log &operator=(const plain_audit_log &) = delete;

  // One entry of `device`'s, `entry` already one line (one_line). A write
  // that fails is reported once on standard error, and the server goes on.
  void write(audit_level level, const std::string &device, const std::string &entry) noexcept;
  // A file, not syslog.
  bool to_file() const { return file_ >= 0; }

  // From now on SIGHUP reopens the file by its path (logrotate's rename,
  // then SIGHUP), taken on the calling thread: the main thread, once every
  // other thread is made (see the .cpp). Nothing for syslog.
  void take_hangups_on_this_thread();

 private:
  // The time, host, PID and device, each followed by a blank.
  void append_line_start(std::string &line, const std::string &device) const;
  void reopen_on_hangups() noexcept;
  void reopen() noexcept;
  void report_failed_write(int error) noexcept;

  std::string path_;
  std::string host_;
  std::string pid_;
  int file_ = -1;  // its number never changes: a reopen puts the new file behind it
  int hangups_[2] = {-1, -1};
  std::thread reopener_;
  std::atomic<bool> failure_reported_{false};
  std::atomic<bool> line_torn_{false};
};

}  // namespace pelta_tango
