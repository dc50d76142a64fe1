// The floor that no binding can beat: only the system calls of one exchange
// (write the frame, flush the input, wait for the reply, read it) on a port
// set up as the library sets it up.
//
//   exchange_floor DEVICE COUNT      prints {"cpu_s": ..., "wall_s": ...} per exchange

#include "line.h"
#include "seconds.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool exchange(int port) {
  static const unsigned char request[6] = {1, 60, 0, 0, 0, 0};
  unsigned char reply[6];
  if (write(port, request, sizeof request) != sizeof request) return false;
  tcflush(port, TCIFLUSH);
  for (std::size_t received = 0; received < sizeof reply;) {
    pollfd line{port, POLLIN, 0};
    if (poll(&line, 1, 10000) <= 0) return false;
    const ssize_t count = read(port, reply + received, sizeof reply - received);
    if (count <= 0) return false;
    received += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exchange_floor DEVICE COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const int port = open(argv[1], O_RDWR | O_NOCTTY);
  if (port < 0) {
    std::fprintf(stderr, "exchange_floor: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const termios settings = pelta::stage_line_settings();
  tcflush(port, TCIFLUSH);
  tcsetattr(port, TCSANOW, &settings);

  for (int warm_up = 0; warm_up < 10; ++warm_up) exchange(port);
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  const double wall = seconds_of(CLOCK_MONOTONIC);
  for (int round = 0; round < count; ++round) {
    if (!exchange(port)) {
      std::fprintf(stderr, "exchange_floor: exchange %d got no whole reply\n", round);
      return 1;
    }
  }
  std::printf("{\"cpu_s\": %.9f, \"wall_s\": %.9f}\n", (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu) / count,
              (seconds_of(CLOCK_MONOTONIC) - wall) / count);
  close(port);
  return 0;
}
