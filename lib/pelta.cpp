#include "pelta.h"
#include "pelta_call.h"
#include "pelta_detail.h"
#include "pelta_exchange.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PELTA_DEVICE
#define PELTA_DEVICE "/dev/ttyS0"
#endif

int fd = 0;
struct termios old_termios;

using pelta::frame;
using pelta::reply_kind;
namespace commands = pelta::commands;

namespace {

constexpr const char *device_path = PELTA_DEVICE;
pelta::line_timings chosen_timings;
constexpr int most_stages = 255;  // device numbers 1 to 255; 0 is every stage

// ------------------------------------------------------------------- calls

pelta_interruption_check interruption_check = nullptr;

// The call in progress. A public function may call others (save_position
// asks through absolute_position); only the outermost one starts the state.
struct call_state {
  int depth = 0;
  bool stopping = false;   // the check said stop: nothing more goes out
  unsigned frames = 0;     // sent so far in this call
  int port = 0;            // the descriptor the call started with
};
call_state current;

// Asked after a signal cut a wait short, before each frame after the first,
// and after each message. Once it has said stop, the call stays stopped.
bool stop_requested() {
  if (!current.stopping && interruption_check && interruption_check()) current.stopping = true;
  return current.stopping;
}

}  // namespace

bool pelta::again_after_signal() { return errno == EINTR && !stop_requested(); }

namespace {

using pelta::again_after_signal;

call_state fresh_call() {
  call_state fresh;
  fresh.depth = 1;
  fresh.port = fd;
  return fresh;
}

class call_scope {
 public:
  call_scope() {
    if (current.depth++ == 0) current = fresh_call();
  }
  ~call_scope() { --current.depth; }
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;

  // A stopped call fails, whatever it had got so far.
  int result(int value) const { return current.stopping ? -1 : value; }
};

// Every public function is one call of `steps`: its scope, and a stopped
// call's -1 whatever the steps gave.
template <typename Steps>
int as_call(Steps steps) {
  const call_scope call;
  return call.result(steps());
}

// ---------------------------------------------------------------- messages

void write_to_stdout(const char *text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

pelta_message_sink message_sink = write_to_stdout;

// Formats a message as printf would and hands it to the sink in one piece,
// however long it is. A stopped call says nothing more.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
  if (current.stopping) return;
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
  stop_requested();  // a sink may have run what stops the call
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

// --------------------------------------------------------------- exchange

bool configured() { return current.port > 0; }

int refuse_unconfigured() {
  say(pelta::messages::not_configured);
  return -1;
}

// A call that needs a configured port: the configured test, then the steps.
template <typename Steps>
int as_configured_call(Steps steps, int (*refuse)() = refuse_unconfigured) {
  return as_call([&] { return configured() ? steps() : refuse(); });
}

// The one rule for the check and frames: it is asked before each frame but a
// call's first, which the caller has just asked for.
void send(const frame &request) {
  if (current.stopping || (current.frames++ > 0 && stop_requested())) return;
  // The line reports nothing back that could be acted on: a short or failed
  // write shows up as a missing reply.
  (void)!write(current.port, request.data(), request.size());
}

void flush_input() {
  if (!current.stopping) tcflush(current.port, TCIFLUSH);
}

// A moment on the monotonic clock, some time from now.
class deadline {
 public:
  explicit deadline(const timespec &from_now) {
    clock_gettime(CLOCK_MONOTONIC, &at_);
    at_.tv_sec += from_now.tv_sec;
    at_.tv_nsec += from_now.tv_nsec;
    if (at_.tv_nsec >= 1000000000L) {
      at_.tv_nsec -= 1000000000L;
      ++at_.tv_sec;
    }
  }
  // The time left until it, or false once it has passed.
  bool left(timespec &remaining) const {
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
  const timespec &at() const { return at_; }

 private:
  timespec at_;
};

constexpr timespec as_timespec(std::chrono::milliseconds span) {
  return {static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000L};
}

enum class waited { ready, nothing, stopped };

// Waits until the port has something to read, or the time `left` is used
// up. The kernel keeps that time: ppoll leaves in it what is still left (the
// C library's wrapper would hide that), so the usual reply, one wait and one
// read, reads no clock at all. After a signal the clock is read, so that
// what the check does counts against the wait too, and unless it says stop
// the wait goes on. A failing wait ends it, as nothing more will come.
waited wait_readable(timespec &left) {
  while (!current.stopping) {
    pollfd port{current.port, POLLIN, 0};
    const long ready = syscall(SYS_ppoll, &port, 1, &left, nullptr, _NSIG / 8);
    if (ready > 0) return waited::ready;
    if (ready == 0 || errno != EINTR) return waited::nothing;
    const deadline until(left);
    if (stop_requested()) break;
    if (!until.left(left)) return waited::nothing;
  }
  return waited::stopped;
}

// One deadline, 10 seconds after the read starts: the reply is collected
// until its six bytes are in, however many pieces the line delivers them
// in. Whatever has not arrived by the deadline reads as zero, and stays in
// the queue for the next flush or read.
frame read_reply() {
  frame reply{};
  timespec left = as_timespec(chosen_timings.reply);
  std::size_t received = 0;
  while (received < reply.size() && wait_readable(left) == waited::ready) {
    const ssize_t count = read(current.port, reply.data() + received, reply.size() - received);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
      continue;
    }
    const bool again = count < 0 && (errno == EAGAIN || again_after_signal());
    if (!again) break;  // the end of the file, a failure or a stop: nothing more will come
  }
  return reply;
}

// The stages take two seconds after a broadcast to the whole chain; a signal
// ends the pause early only when the check says stop.
void pause_for_chain() {
  if (current.stopping) return;
  const deadline until(as_timespec(chosen_timings.chain_pause));
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until.at(), nullptr) == EINTR && !stop_requested()) {
  }
}

// Write the frame, drop what was waiting before the stage could answer, and
// collect the answer.
frame exchange(const frame &request) {
  send(request);
  flush_input();
  return read_reply();
}

int report_no_reply() {
  say(pelta::messages::no_reply);
  return -1;
}

}  // namespace


using pelta::classify;
using pelta::data_field;
using pelta::make_frame;
using pelta::exchange_status;
using pelta::positions_read;

void pelta_set_message_sink(pelta_message_sink sink) {
  message_sink = sink ? sink : write_to_stdout;
}

void pelta_set_interruption_check(pelta_interruption_check check) { interruption_check = check; }

const pelta::line_timings &pelta::timings() { return chosen_timings; }

void pelta::set_timings_for_tests(const line_timings &chosen) { chosen_timings = chosen; }

namespace {

int configure_at(const char *path) {
  return as_call([path] {
    fd = current.port = away_from_standard_streams(open(path, O_RDWR | O_NOCTTY));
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
  });
}

}  // namespace

int configure(void) { return configure_at(device_path); }

int pelta::configure_device(const char *path) { return configure_at(path); }

// ------------------------------------------------------ the whole chain

int restart(void) {
  return as_configured_call([] {
    flush_input();
    send(make_frame(0, commands::reset, 0));
    pause_for_chain();
    return 1;
  });
}

namespace {

// Renumber's probe counts a stage by byte 1 of its reply alone: any command
// number but 0, an Error reply included, is a stage there; what classify
// calls no reply also needs byte 0 to be 0.
bool probe_found_a_stage(const frame &reply) { return reply[1] != 0; }

}  // namespace

int renumber(void) {
  return as_configured_call([] {
    flush_input();
    send(make_frame(0, commands::renumber, 0));
    pause_for_chain();

    // Device numbers are one byte wide: after 255 stages the next number would
    // be 0, which addresses them all, so the count stops there.
    int count = 0;
    while (count < most_stages) {
      flush_input();  // the first time, whatever the stages said during the pause
      send(make_frame(count + 1, commands::return_position, 0));
      flush_input();
      if (!probe_found_a_stage(read_reply())) break;
      ++count;
    }
    return count;
  });
}

// ------------------------------------------------------------- one stage

namespace {

// A move or a position setting succeeds on an answer; no reply and an Error
// reply are reported, the latter with the caller's whole stage number.
[[gnu::format(printf, 2, 0)]] int judge(const frame &reply, const char *out_of_range, int stage) {
  switch (classify(reply)) {
    case reply_kind::none:
      return report_no_reply();
    case reply_kind::error:
      say(out_of_range, stage);
      return -1;
    case reply_kind::answer:
      break;
  }
  return 1;
}

int move(int stage, std::uint8_t command_number, long target) {
  return as_configured_call([=] {
    return judge(exchange(make_frame(stage, command_number, target)), pelta::messages::move_out_of_range, stage);
  });
}

}  // namespace

int move_absolute(int stage, long position) { return move(stage, commands::move_absolute, position); }

int move_relative(int stage, long distance) { return move(stage, commands::move_relative, distance); }

int set_position(int stage, long position) {
  return as_configured_call([=] {
    send(make_frame(stage, commands::set_position, position));
    flush_input();
    // Stage 0 is refused only after its frame went out to every stage.
    if (stage == 0) {
      say("Please use save_position(filename) to save all axes' postions to a file\n");
      return -1;
    }
    return judge(read_reply(), pelta::messages::setting_out_of_range, stage);
  });
}

int absolute_position(int stage) {
  return as_configured_call([=] {
    const frame reply = exchange(make_frame(stage, commands::return_position, 0));
    if (classify(reply) == reply_kind::none) return report_no_reply();
    return int{data_field(reply)};  // an Error reply's data too
  });
}

int command(int stage, int command_number, long data) {
  return as_configured_call([=] {
    const frame reply = exchange(make_frame(stage, command_number, data));
    if (classify(reply) == reply_kind::none) return report_no_reply();
    say("Returned signal is: \n %i %i %li\n", int{reply[0]}, int{reply[1]}, long{data_field(reply)});
    return 1;
  });
}

namespace {

// Collects six bytes in a row that match the request, within one reply
// timeout: a frame that does not match is dropped a byte at a time, so that
// a stray or broken piece before the reply does not hide it.
frame read_matching_reply(const frame &request, pelta::reply_match rule) {
  frame window{};
  std::size_t held = 0;
  timespec left = as_timespec(chosen_timings.reply);
  while (wait_readable(left) == waited::ready) {
    const ssize_t count = read(current.port, window.data() + held, window.size() - held);
    if (count > 0) {
      held += static_cast<std::size_t>(count);
      if (held < window.size()) continue;
      if (pelta::matches(request, window, rule)) return window;
      std::copy(window.begin() + 1, window.end(), window.begin());
      held = window.size() - 1;
      continue;
    }
    const bool again = count < 0 && (errno == EAGAIN || again_after_signal());
    if (!again) break;
  }
  return frame{};
}

}  // namespace

pelta::exchange_scope::exchange_scope() {
  if (current.depth++ == 0) current = fresh_call();
}

pelta::exchange_scope::~exchange_scope() { --current.depth; }

pelta::exchange_outcome pelta::exchange_matching(const frame &request, reply_match rule) {
  const call_scope call;
  if (!configured()) return {exchange_status::not_configured, reply_kind::none, {}};
  if (current.stopping) return {exchange_status::stopped, reply_kind::none, {}};
  // The flush comes first: a reply that arrives while the writer is
  // preempted between its write and a flush after it would be lost.
  flush_input();
  send(request);
  const frame reply = read_matching_reply(request, rule);
  if (current.stopping) return {exchange_status::stopped, reply_kind::none, {}};
  return {exchange_status::done, classify(reply), reply};
}

int home(int stage) {
  return as_configured_call([=] {
    send(make_frame(stage, commands::home, 0));
    // The answer is neither needed nor looked at: one read once a byte is
    // there (bytes already waiting end the wait at once), none after 10 s.
    timespec left = as_timespec(chosen_timings.reply);
    if (wait_readable(left) == waited::ready) {
      frame reply;
      (void)!read(current.port, reply.data(), reply.size());
    }
    return 1;
  });
}

// --------------------------------------------------------- position files

namespace {

// A descriptor of the call's own, closed on every way out of it.
class owned_descriptor {
 public:
  explicit owned_descriptor(int descriptor) : descriptor_(descriptor) {}
  owned_descriptor(const owned_descriptor &) = delete;
  owned_descriptor &operator=(const owned_descriptor &) = delete;
  ~owned_descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  int get() const { return descriptor_; }
  // Closes it now, for a caller that wants to know how that went.
  int close_now() {
    const int result = close(descriptor_);
    descriptor_ = -1;
    return result;
  }

 private:
  int descriptor_;
};

struct stream_closer {
  void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using owned_stream = std::unique_ptr<std::FILE, stream_closer>;

// No chain holds more stages than there are device numbers: a count beyond
// them would reach device 0, every stage at once.
bool within_addressable(int stage_count) {
  if (stage_count <= most_stages) return true;
  say("At most 255 stages can be addressed, not %i\n", stage_count);
  return false;
}

struct file_for_saving {
  int descriptor = -1;
  bool created = false;  // by this call: a stopped save takes it away again
};

// Not truncated here: the file changes only once every stage has answered.
// Opening a FIFO waits for its other end: a signal asks the check.
file_for_saving open_for_saving(const char *filename) {
  for (;;) {
    int file = open(filename, O_WRONLY);
    if (file >= 0) return {away_from_standard_streams(file), false};
    if (errno == ENOENT) {
      file = open(filename, O_WRONLY | O_CREAT | O_EXCL, 0660);
      if (file >= 0) return {away_from_standard_streams(file), true};
      // Made meanwhile, or a link to nothing yet: opened as before.
      if (errno == EEXIST) file = open(filename, O_WRONLY | O_CREAT, 0660);
      if (file >= 0) return {away_from_standard_streams(file), false};
    }
    if (!again_after_signal()) return {};
  }
}

// Removes the file this call created, while the name still leads to it.
void remove_created(const char *filename, int file) {
  struct stat opened, named;
  if (fstat(file, &opened) == 0 && stat(filename, &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    unlink(filename);
  }
}

owned_stream open_for_reading(const char *filename) {
  for (;;) {
    std::FILE *file = std::fopen(filename, "r");
    if (file || !again_after_signal()) return owned_stream(file);
  }
}

bool is_regular_file(int file) {
  struct stat found;
  return fstat(file, &found) == 0 && S_ISREG(found.st_mode);
}

// The whole line reaches the file, or the error that stopped it is returned:
// a short write goes on with the rest, which then fails with the reason.
int write_whole(int file, const char *text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(file, text, length);
    if (written < 0 && again_after_signal()) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return 0;
}

int report_unwritten(const char *filename, int error) {
  say("Could not write positions to %s: %s\n", filename, std::strerror(error));
  return -1;
}

// Only a regular file is emptied and given the mode of a position file: a
// device or a FIFO named as the file keeps its own.
int prepare_for_positions(int file) {
  if (!is_regular_file(file)) return 0;
  if (ftruncate(file, 0) != 0) return errno;
  fchmod(file, 0660);
  return 0;
}

// Writes the positions, one line and one write each.
int write_positions(int file, const std::int32_t *positions, int stage_count) {
  for (int stage = 1; stage <= stage_count; ++stage) {
    char line[16];
    const int length = std::snprintf(line, sizeof line, "%li\n", long{positions[stage - 1]});
    if (const int error = write_whole(file, line, static_cast<std::size_t>(length))) return error;
  }
  return 0;
}

// recall_position and index_position set the port up anew, then read every
// line that they need before the first frame goes out, so that a file that
// falls short leaves no stage of the chain half done.
bool configure_and_read(const char *filename, int stage_count, std::vector<std::int32_t> &positions) {
  if (!within_addressable(stage_count)) return false;  // before the port is touched
  if (configure() < 0) {
    say("Could not open RS-232 interface.  Reset permissions on %s\n", device_path);
    return false;
  }
  const owned_stream file = open_for_reading(filename);
  if (!file) {
    say(pelta::messages::file_invalid);
    return false;
  }
  switch (pelta::read_positions(file.get(), stage_count, positions)) {
    case positions_read::complete:
      return true;
    case positions_read::too_few:
      say(pelta::messages::too_few_positions, filename,
          static_cast<int>(positions.size()), stage_count);
      return false;
    case positions_read::too_long:
      static_assert(pelta::longest_position_line == 4096);
      say(pelta::messages::line_too_long, filename,
          static_cast<int>(positions.size()) + 1);
      return false;
    case positions_read::failure:
      say(pelta::messages::file_invalid);
      return false;
  }
  return false;
}


// save_position's refusal ends with a full stop where the others' do not:
// it is the text that scripts have always seen from it.
int refuse_unconfigured_save() {
  say("Please configure serial port first with configure().\n");
  return -1;
}

}  // namespace

// A stopped call's later steps cost nothing: no frame goes out and no wait is
// made, so the loops below need no test of their own.
int save_position(char *filename, int stage_count) {
  return as_configured_call(
      [=] {
        if (!within_addressable(stage_count)) return -1;
        const file_for_saving opened = open_for_saving(filename);
        owned_descriptor file(opened.descriptor);
        if (file.get() < 0) {
          say("Please choose another file name.\n");
          return -1;
        }
        // Every stage is asked before the file changes at all, so a save that
        // does not get that far leaves the old positions in place.
        std::array<std::int32_t, most_stages> positions{};
        for (int stage = 1; stage <= stage_count; ++stage) {
          positions[static_cast<std::size_t>(stage) - 1] = absolute_position(stage);
        }
        if (current.stopping) {
          if (opened.created) remove_created(filename, file.get());
          return -1;
        }
        if (const int error = prepare_for_positions(file.get())) return report_unwritten(filename, error);
        if (const int error = write_positions(file.get(), positions.data(), stage_count)) {
          return report_unwritten(filename, error);
        }
        if (file.close_now() != 0) return report_unwritten(filename, errno);
        say(pelta::messages::saved, filename);
        return 1;
      },
      refuse_unconfigured_save);
}

int recall_position(char *filename, int stage_count) {
  return as_call([=] {
    std::vector<std::int32_t> positions;
    if (!configure_and_read(filename, stage_count, positions)) return -1;
    // A stage that does not answer, or refuses, has had its message; the others still move.
    for (int stage = 1; stage <= stage_count; ++stage) {
      move_absolute(stage, positions[static_cast<std::size_t>(stage) - 1]);
    }
    say(pelta::messages::recalled, filename);
    return 1;
  });
}

int index_position(char *filename, int stage_count) {
  return as_call([=] {
    std::vector<std::int32_t> positions;
    if (!configure_and_read(filename, stage_count, positions)) return -1;
    // Back to back: no flush, no read, no pause.
    for (int stage = 1; stage <= stage_count; ++stage) {
      send(make_frame(stage, commands::set_position, positions[static_cast<std::size_t>(stage) - 1]));
    }
    say(pelta::messages::indexed, filename);
    return 1;
  });
}

pelta::positions_read pelta::read_positions_from(int descriptor, int count, std::vector<std::int32_t> &positions) {
  const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (own < 0) return positions_read::failure;
  std::FILE *stream = fdopen(own, "r");
  if (!stream) {
    close(own);
    return positions_read::failure;
  }
  const owned_stream file(stream);
  return read_positions(file.get(), count, positions);
}

int pelta::write_positions_to(int descriptor, const std::int32_t *positions, int count) {
  return write_positions(descriptor, positions, count);
}
