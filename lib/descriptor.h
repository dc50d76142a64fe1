// A file descriptor, or a stream, of our own, closed on every way out.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace pelta {

// Moves a new descriptor off standard input, output and error: a descriptor
// 0 reads as "no port", and no message may ever be written into a port or a
// file. Keeps the errno of a failure.
inline int off_standard_streams(int number) {
  if (number < 0 || number > STDERR_FILENO) return number;
  const int moved = fcntl(number, F_DUPFD, STDERR_FILENO + 1);
  const int error = errno;
  ::close(number);
  errno = error;
  return moved;
}

class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int number) : number_(number) {}
  descriptor(descriptor &&other) noexcept : number_(other.release()) {}
  descriptor &operator=(descriptor &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  ~descriptor() { reset(); }

  int get() const { return number_; }
  explicit operator bool() const { return number_ >= 0; }
  // Gives the number up: the caller closes it now.
  int release() {
    const int number = number_;
    number_ = -1;
    return number;
  }
  void reset(int number = -1) {
    if (number_ >= 0) ::close(number_);
    number_ = number;
  }
  // Closes it now, for a caller that wants to know how that went.
  int close() { return ::close(release()); }

 private:
  int number_ = -1;
};

struct stream_closer {
  void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using owned_stream = std::unique_ptr<std::FILE, stream_closer>;

}  // namespace pelta
