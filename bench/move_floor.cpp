// The line's floor of one move as pelta-tango makes it: two exchanges, Move
// Absolute and then Return Current Position, each only the system calls that
// the server's worker makes for it, in its order (flush the input, write the
// frame, wait on the port beside a cancel handle, read the reply), on a port
// set up as the library sets it up. Its CPU is the floor of the worker's,
// its pace the floor of the server's moves. It opens the build's serial
// device, as the server does: run it under the virtual chain.
//
//   move_floor STAGE COUNT      prints {"cpu_s": ..., "wall_s": ...} per move

#include "line.h"
#include "seconds.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

bool move(int port, int cancel, unsigned char stage, std::int32_t target) {
  return exchange(port, cancel, stage, move_absolute, target) && exchange(port, cancel, stage, return_position, 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: move_floor STAGE COUNT\n");
    return 2;
  }
  const auto stage = static_cast<unsigned char>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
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
  for (int warm_up = 0; warm_up < 5; ++warm_up) move(port, cancel, stage, -1 - warm_up);
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  const double wall = seconds_of(CLOCK_MONOTONIC);
  for (int target = 0; target < count; ++target) {
    if (!move(port, cancel, stage, target)) {
      std::fprintf(stderr, "move_floor: move %d got no whole reply\n", target);
      return 1;
    }
  }
  std::printf("{\"cpu_s\": %.9f, \"wall_s\": %.9f}\n", (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu) / count,
              (seconds_of(CLOCK_MONOTONIC) - wall) / count);
  close(cancel);
  close(port);
  return 0;
}
