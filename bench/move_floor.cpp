// The line's floor of one move as pelta-tango makes it: its exchanges, Move
// Absolute and then (with two, as the server makes them) Return Current
// Position, each only the system calls that the server's worker makes for
// it, in its order (flush the input, write the frame, wait on the port beside
// a cancel handle, read the reply), on a port set up as the library sets it
// up. Its CPU is the floor of the worker's, its pace the floor of the
// server's moves. It opens the build's serial device, as the server does:
// run it under the virtual chain.
//
// With --pace MS the moves start MS apart, each once the last is over, as a
// client paces the server's: the floor then sleeps between moves and wakes
// for each, as the worker does. With --tell each move's end is handed to a
// thread of the floor's own, which only wakes for it, as the worker hands an
// outcome to the event thread: what that costs beside a floor without it is
// what one thread's wake a move costs.
//
//   move_floor [--exchanges 1|2] [--pace MS] [--tell] STAGE COUNT
//
// Prints "ready" once warmed up, makes its COUNT moves once a line comes on
// its standard input (so that they run beside what it is the floor of), then
// prints {"cpu_s": ..., "wall_s": ..., "sleeps": ..., "told_cpu_s": ...} per
// move: the process's CPU, the time, the moving thread's sleeps and the told
// thread's CPU (0 without --tell).

#include "line.h"
#include "seconds.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char move_absolute = 20, return_position = 60;

// The server's wait: ppoll itself, not the C library's poll, with the
// port and a cancel handle that nobody sets.
bool exchange(int port, int cancel, unsigned char device, unsigned char command, std::int32_t data) {
  const auto word = static_cast<std::uint32_t>(data);
  const unsigned char request[6] = {device,
                                    command,
                                    static_cast<unsigned char>(word),
                                    static_cast<unsigned char>(word >> 8),
                                    static_cast<unsigned char>(word >> 16),
                                    static_cast<unsigned char>(word >> 24)};
  unsigned char reply[6];
  tcflush(port, TCIFLUSH);
  if (write(port, request, sizeof request) != sizeof request) return false;
  timespec left{10, 0};
  for (std::size_t received = 0; received < sizeof reply;) {
    pollfd watched[2] = {{port, POLLIN, 0}, {cancel, POLLIN, 0}};
    if (syscall(SYS_ppoll, watched, 2, &left, nullptr, _NSIG / 8) <= 0 || watched[1].revents) return false;
    const ssize_t count = read(port, reply + received, sizeof reply - received);
    if (count <= 0) return false;
    received += static_cast<std::size_t>(count);
  }
  return reply[0] == device && reply[1] == command;
}

bool move(int port, int cancel, unsigned char stage, std::int32_t target, int exchanges) {
  if (!exchange(port, cancel, stage, move_absolute, target)) return false;
  return exchanges < 2 || exchange(port, cancel, stage, return_position, 0);
}

// A thread that wakes for each move's end and does nothing else: the hand-over
// as the worker makes it to the event thread (a flag under a mutex, a notify).
class told_thread {
 public:
  told_thread() : thread_([this] { serve(); }) {}
  ~told_thread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void tell() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      told_ = true;
    }
    wake_.notify_one();
  }
  double cpu_seconds() {
    clockid_t clock;
    return pthread_getcpuclockid(thread_.native_handle(), &clock) == 0 ? seconds_of(clock) : 0;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || told_; });
      if (stopping_) return;
      told_ = false;
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool told_ = false, stopping_ = false;
  std::thread thread_;
};

long sleeps_so_far() {
  rusage used{};
  getrusage(RUSAGE_THREAD, &used);
  return used.ru_nvcsw;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: move_floor [--exchanges 1|2] [--pace MS] [--tell] STAGE COUNT\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  int exchanges = 2;
  double pace_ms = 0;
  bool tell = false;
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    const std::string option = argv[at];
    if (option == "--tell") {
      tell = true;
    } else if (option == "--exchanges" && at + 1 < argc) {
      exchanges = std::atoi(argv[++at]);
      if (exchanges != 1 && exchanges != 2) usage();
    } else if (option == "--pace" && at + 1 < argc) {
      pace_ms = std::strtod(argv[++at], nullptr);
      if (!(pace_ms >= 0)) usage();
    } else {
      usage();
    }
  }
  if (argc - at != 2) usage();
  const auto stage = static_cast<unsigned char>(std::atoi(argv[at]));
  const int count = std::atoi(argv[at + 1]);
  if (count < 1) usage();
  const int port = open(PELTA_DEVICE, O_RDWR | O_NOCTTY);
  if (port < 0) {
    std::fprintf(stderr, "move_floor: %s: %s\n", PELTA_DEVICE, std::strerror(errno));
    return 1;
  }
  const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const termios settings = pelta::stage_line_settings();
  tcflush(port, TCIFLUSH);
  tcsetattr(port, TCSANOW, &settings);

  // Targets the warm-up did not use, so that every move is a new one.
  for (int warm_up = 0; warm_up < 5; ++warm_up) move(port, cancel, stage, -1 - warm_up, exchanges);
  std::optional<told_thread> told;
  if (tell) told.emplace();
  std::printf("ready\n");
  std::fflush(stdout);
  char cue[16];
  if (!std::fgets(cue, sizeof cue, stdin)) {
    std::fprintf(stderr, "move_floor: no cue on standard input\n");
    return 1;
  }

  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  const double wall = seconds_of(CLOCK_MONOTONIC);
  const double told_cpu = told ? told->cpu_seconds() : 0;
  const long sleeps = sleeps_so_far();
  const auto pace_ns = static_cast<long long>(pace_ms * 1e6);
  timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (int target = 0; target < count; ++target) {
    if (pace_ns > 0 && target > 0) {
      const long long next = due.tv_nsec + pace_ns;
      due.tv_sec += static_cast<time_t>(next / 1000000000);
      due.tv_nsec = static_cast<long>(next % 1000000000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {}
    }
    if (!move(port, cancel, stage, target, exchanges)) {
      std::fprintf(stderr, "move_floor: move %d got no whole reply\n", target);
      return 1;
    }
    if (told) told->tell();
  }
  const double told_used = told ? told->cpu_seconds() - told_cpu : 0;
  std::printf("{\"cpu_s\": %.9f, \"wall_s\": %.9f, \"sleeps\": %.3f, \"told_cpu_s\": %.9f}\n",
              (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu) / count, (seconds_of(CLOCK_MONOTONIC) - wall) / count,
              static_cast<double>(sleeps_so_far() - sleeps) / count, told_used / count);
  close(cancel);
  close(port);
  return 0;
}
