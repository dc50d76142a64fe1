// The serial line to the stages, as one object: the port and the settings it
// found there, the timings, what may stop a call, and the call in progress.
// Every step of every exchange is a member, so that a signature says what a
// call touches. A program may hold several lines; a face that has more to
// say or to stop a call with (the module's) makes its own of one.
#pragma once

#include "descriptor.h"
#include "protocol.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace pelta {

// The port settings of the line the stages speak: 9600 baud, 8N1, raw, no
// flow control, and a read that waits at most 10 seconds for its first byte.
termios stage_line_settings();

// How long a line waits: for a reply, and after a broadcast to the whole
// chain. Tests of code built on a line shorten them.
struct line_timings {
  std::chrono::milliseconds reply{10000};
  std::chrono::milliseconds chain_pause{2000};
};

// How a port is held against other processes: scripts share it among
// themselves, a server holds it alone, so that no two programs ever mix
// their frames and replies on one chain.
enum class hold { shared, alone };

struct opening {
  int descriptor = -1;         // the port, or -1
  int error = 0;               // the open's errno; EWOULDBLOCK when another process holds the port
  std::vector<pid_t> holders;  // those processes, where they can be found
};

// The processes, other than this one, that hold a lock on the file open on
// `descriptor` now: each that has a descriptor of its own on a locked open
// file (a child that inherited its parent's holds it too, after its parent
// ended); none where none can be found.
std::vector<pid_t> lock_holders(int descriptor);

// "process 4242", "processes 4242 and 4243", or "another process".
std::string holders_text(const std::vector<pid_t> &holders);

// A moment on the monotonic clock, some time from now.
class deadline {
 public:
  deadline() = default;  // long passed
  explicit deadline(const timespec &from_now);
  explicit deadline(std::chrono::milliseconds from_now);
  // The time left until it, or false once it has passed.
  bool left(timespec &remaining) const;
  bool passed() const;
  const timespec &at() const { return at_; }
  bool after(const deadline &other) const {
    return at_.tv_sec > other.at_.tv_sec || (at_.tv_sec == other.at_.tv_sec && at_.tv_nsec > other.at_.tv_nsec);
  }

 private:
  timespec at_{};
};

timespec as_timespec(std::chrono::milliseconds span);

enum class waited { ready, nothing, stopped };

class line {
 public:
  // A cancellable line polls a handle of its own beside the port, so that
  // cancel() ends any wait at once, from any thread.
  explicit line(bool cancellable = false);
  virtual ~line() { close(); }
  line(const line &) = delete;
  line &operator=(const line &) = delete;

  // ------------------------------------------------------------- the port
  // Opens and sets up the port at `path`, held as `how` says. The port that
  // this line opened before is closed, while its number still names it.
  opening open(const char *path, hold how);
  // A port that the caller names (a script's own descriptor): used as it is,
  // never closed by the line.
  void use(int descriptor) { port_ = descriptor; }
  // Closes the port that this line opened, if it is still its port.
  void close();
  int port() const { return port_; }
  // A descriptor of 0 or less is no port.
  bool configured() const { return port_ > 0; }
  // What the last successful open found on the port before it changed it.
  const termios &found_termios() const { return found_; }

  // ------------------------------------------------------ how it behaves
  const line_timings &timings() const { return timings_; }
  void set_timings(const line_timings &chosen) { timings_ = chosen; }

  // --------------------------------------------------------- cancelling
  // Stops the call in progress, or the next one, at its next step: any wait
  // ends at once. Any thread may call it, a signal handler too.
  void cancel();
  // Takes a cancel back, for the next call; its owner calls it between calls.
  void rearm();

  // ---------------------------------------------------------------- calls
  // The exchanges made while a call lives are one call, as a public
  // function's are: the check is asked before each frame but the first, and
  // once it said stop, every later step is skipped. Calls nest; only the
  // outermost one starts afresh.
  class call {
   public:
    explicit call(line &on);
    ~call();
    call(const call &) = delete;
    call &operator=(const call &) = delete;
    // A stopped call fails, whatever it had got so far.
    int result(int value) const;

   private:
    line &on_;
  };

  bool stopped() const { return stopping_; }
  // Asks whether to stop now; once it said so, the call stays stopped.
  bool stop_requested();
  // A system call that a signal cut short (EINTR) is made again, unless the
  // call is to stop.
  bool again_after_signal();

  // ------------------------------------------------------------ the steps
  // Writes one frame, unless the call is stopped; true when it went out.
  bool send(const frame &request);
  // Drops what the port received and nobody read.
  void flush_input();
  // Waits until the port has something to read, or `left` is used up; the
  // kernel keeps what is left in it.
  waited wait_readable(timespec &left);
  // Reads what is there, after a signal again unless stopped: the count, 0
  // at the end of the file, or -1.
  ssize_t read_some(std::uint8_t *into, std::size_t size);
  // Collects a reply's six bytes within one reply timeout, however many
  // pieces they come in; what has not arrived by then reads as zero.
  frame read_reply();
  // Sleeps `span` unless the call stops first.
  void pause(std::chrono::milliseconds span);

  // ------------------------------------------- the exchanges of the chain
  // Write the frame, drop what was waiting before the stage could answer,
  // and collect the answer.
  frame exchange(const frame &request);
  // A frame to device 0, which nobody answers: drop what waits, write it,
  // and give the stages their two seconds. True when the frame went out.
  bool broadcast(const frame &request);
  // Asks device numbers 1, 2, 3, ... where they are until one does not
  // answer: the stages that did. Stops at 255, since device 0 is all of them.
  int count_stages();
  // Home's reply is neither needed nor looked at: one read once a byte is
  // there (bytes already waiting end the wait at once), none after a timeout.
  void take_one_reply();

 protected:
  // Asked whenever a signal cuts a wait short, before each frame after a
  // call's first: true stops the call at once (no further frame), false lets
  // every wait go on to its own deadline. It must cost no more than a
  // function call. A line whose calls no signal stops says no.
  virtual bool interrupted() { return false; }

 private:
  bool owned_port_open() const;
  // Waits until `descriptor` (-1: none) has something to read, the call is
  // cancelled, or `left` is used up.
  waited wait_for(int descriptor, timespec &left);

  int port_ = 0;
  termios found_{};
  line_timings timings_;

  // The call in progress.
  int depth_ = 0;
  bool stopping_ = false;
  unsigned frames_ = 0;  // sent so far in this call

  // The port this line opened, with the identity of the file behind it: a
  // caller may have closed it since and its number may name another file.
  int opened_ = -1;
  dev_t opened_device_ = 0;
  ino_t opened_inode_ = 0;

  descriptor cancel_handle_;  // an eventfd, polled beside the port
  std::atomic<bool> cancelled_{false};
};

}  // namespace pelta
