#include "pelta.h"
#include "pelta_detail.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PELTA_DEVICE
#define PELTA_DEVICE "/dev/ttyS0"
#endif

int fd = 0;
struct termios old_termios;

namespace {

constexpr const char *device_path = PELTA_DEVICE;

// ---------------------------------------------------------------- messages

void write_to_stdout(const char *text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

pelta_message_sink message_sink = write_to_stdout;

// Formats a message as printf would and hands it to the sink in one piece,
// however long it is.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
  char text[256];
  std::va_list args;
  va_start(args, format);
  std::va_list args_again;
  va_copy(args_again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    message_sink(text, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    std::vector<char> long_text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(long_text.data(), long_text.size(), format, args_again);
    message_sink(long_text.data(), static_cast<std::size_t>(length));
  }
  va_end(args_again);
}

// -------------------------------------------------------------------- port

// The descriptor that configure() opened last, with the identity of the file
// behind it: a later configure() closes it only while the number still names
// that file, since a script may have closed it and reused the number.
struct opened_port {
  int descriptor = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
opened_port last_opened;

bool still_names(const opened_port &port) {
  struct stat now;
  return port.descriptor >= 0 && fstat(port.descriptor, &now) == 0 &&
         now.st_dev == port.device && now.st_ino == port.inode;
}

opened_port identify(int descriptor) {
  struct stat now;
  if (fstat(descriptor, &now) != 0) return {};
  return {descriptor, now.st_dev, now.st_ino};
}

// Keeps the port off standard input, output and error: descriptor 0 reads as
// "not configured", and no message may ever be written into the port.
int away_from_standard_streams(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD, STDERR_FILENO + 1);
  const int error = errno;
  close(descriptor);
  errno = error;
  return moved;
}

}  // namespace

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

}  // namespace pelta

void pelta_set_message_sink(pelta_message_sink sink) {
  message_sink = sink ? sink : write_to_stdout;
}

int configure(void) {
  fd = away_from_standard_streams(open(device_path, O_RDWR | O_NOCTTY));
  if (fd < 0) {
    const int error = errno;
    say("open error %d %s\n", error, std::strerror(error));
    return fd;
  }
  // A script may have closed the earlier port, and this open reused its number.
  if (last_opened.descriptor != fd && still_names(last_opened)) close(last_opened.descriptor);
  last_opened = identify(fd);

  tcgetattr(fd, &old_termios);
  const termios settings = pelta::stage_line_settings();
  tcflush(fd, TCIFLUSH);
  tcsetattr(fd, TCSANOW, &settings);
  return 1;
}
