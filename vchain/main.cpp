// vchain: a virtual chain of motorised stages on a pseudo-terminal, and the
// rig that runs an unmodified script where the real serial port would be;
// or, with --pty, the pseudo-terminal alone for a client that opens it.

#include "line_server.h"
#include "rig.h"
#include "stage_chain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char usage[] = R"(usage: vchain [options] -- command [arguments...]
       vchain --pty [options]

Runs the command in a private mount namespace where )" PELTA_DEVICE R"( is a
pseudo-terminal with a chain of stages on its other end.
With --pty, runs no command: prints the path of a new pseudo-terminal's slave
and a newline on standard output, and serves the chain there to whoever opens
it until standard input ends or SIGTERM, SIGINT or SIGHUP comes; then exits 0.
Stages are named by their place in the chain, from 1.

  --stages N             stages in the chain (default 3)
  --position S=VALUE     stage S starts at VALUE (default 0)
  --range S=MIN:MAX      stage S refuses moves outside MIN..MAX with an Error reply
  --number S=DEVICE      stage S answers to DEVICE until renumbered (default S)
  --silent S             stage S hears and answers nothing
  --late S=SECONDS       stage S answers SECONDS late
  --split S=BYTES:MS     stage S delivers the first BYTES of a reply, pauses MS, then the rest
  --errors S             stage S answers everything with an Error reply
  --script S=HEX,...     stage S answers its next frames with these raw bytes ('-' for none)
  --inject SECONDS=HEX   raw bytes reach the host at SECONDS, whatever it sent
  --reset S=FRAMES       stage S loses its position to 0, as a power cycle would,
                         once it has heard FRAMES frames (its answer to the last
                         of them comes first)
  --turnaround MS        from a whole frame in to the reply going out (default 3)
  --baud N               line speed, 0 for none (default 9600)
  --device PATH          the path to bind the pseudo-terminal over (default )" PELTA_DEVICE R"()
  --hide-device          leave the device path absent instead
  --pty                  serve the pseudo-terminal alone, as above
  --trace FILE           write every frame, both ways, with times, to FILE
  --show-trace           print the trace for a person on standard error at the end
)";

struct settings {
  vchain::chain_builder stages;
  vchain::line_timing timing;
  std::vector<vchain::injection> injections;
  vchain::rig_options rig{PELTA_DEVICE, false};
  std::string trace_path;
  bool show_trace = false;
  bool help = false;
  bool pty = false;
  char **command = nullptr;
};

long long whole_number(const std::string &text, long long minimum, long long maximum) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception &) {
    used = 0;
  }
  if (text.empty() || used != text.size() || value < minimum || value > maximum) {
    throw std::invalid_argument("'" + text + "' is not a whole number from " + std::to_string(minimum) + " to " +
                                std::to_string(maximum));
  }
  return value;
}

// Reads whole text as whole_number does, with fractions allowed. Callers that take milliseconds
// divide the result by 1000.
double seconds(const std::string &text) {
  std::size_t used = 0;
  double value = -1;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  // Written as a negation so that NaN, which stod accepts, is refused too: `value < 0` would let
  // it through.
  if (text.empty() || used != text.size() || !(value >= 0)) {
    throw std::invalid_argument("'" + text + "' is not a time of 0 or more");
  }
  return value;
}

// Splits at the first mark and leaves later ones in the second half, so "2=3:40" gives "2" and
// "3:40", ready for a second split at ':'. Either half may come back empty; the caller's parser
// decides whether that is allowed.
std::pair<std::string, std::string> split_at(const std::string &text, char mark) {
  const auto at = text.find(mark);
  if (at == std::string::npos) throw std::invalid_argument("'" + text + "' lacks its '" + mark + "'");
  return {text.substr(0, at), text.substr(at + 1)};
}

// Checks the bounds of any chain, not of this one: --stages may still follow, so build() finds a
// stage beyond the end.
int place(const std::string &text) { return static_cast<int>(whole_number(text, 1, 255)); }

std::int32_t position(const std::string &text) {
  return static_cast<std::int32_t>(whole_number(text, INT32_MIN, INT32_MAX));
}

// Two digits make a byte, so "01ff" gives 1 and 255. Empty text gives no bytes and is no error.
vchain::bytes hex_bytes(const std::string &text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("'" + text + "' is not whole bytes in hex");
  vchain::bytes data;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const std::string pair = text.substr(at, 2);
    // stoul alone would accept a sign or a space: "-1" would wrap round and end up as the byte
    // 255.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw std::invalid_argument("'" + text + "' is not hex");
    }
    data.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return data;
}

// One entry per comma-separated piece, used up one per frame: "-,0102" stays quiet once, then
// sends two bytes. An empty piece is an empty reply, which is distinct from the nullopt of '-'.
std::vector<std::optional<vchain::bytes>> scripted_replies(const std::string &text) {
  std::vector<std::optional<vchain::bytes>> replies;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    replies.push_back(one == "-" ? std::nullopt : std::optional<vchain::bytes>(hex_bytes(one)));
    if (comma == std::string::npos) return replies;
    start = comma + 1;
  }
}

settings parse(int argc, char **argv) {
  settings chosen;
  chosen.stages.stages(3);
  int at = 1;
  bool dashes = false;
  bool device = false;
  const auto value = [&](const std::string &option) -> std::string {
    if (at + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    return argv[++at];
  };
  for (; at < argc; ++at) {
    const std::string option = argv[at];
    if (option == "--") {
      ++at;
      dashes = true;
      break;
    }
    if (option == "--help") {
      chosen.help = true;
      return chosen;
    } else if (option == "--stages") {
      chosen.stages.stages(static_cast<int>(whole_number(value(option), 0, 255)));
    } else if (option == "--position") {
      const auto [stage, start] = split_at(value(option), '=');
      chosen.stages.position(place(stage), position(start));
    } else if (option == "--range") {
      const auto [stage, range] = split_at(value(option), '=');
      const auto [minimum, maximum] = split_at(range, ':');
      chosen.stages.range(place(stage), position(minimum), position(maximum));
    } else if (option == "--number") {
      const auto [stage, device] = split_at(value(option), '=');
      chosen.stages.number(place(stage), static_cast<int>(whole_number(device, 0, 255)));
    } else if (option == "--silent") {
      chosen.stages.silent(place(value(option)));
    } else if (option == "--late") {
      const auto [stage, delay] = split_at(value(option), '=');
      chosen.stages.late(place(stage), seconds(delay));
    } else if (option == "--split") {
      const auto [stage, shape] = split_at(value(option), '=');
      const auto [first, gap] = split_at(shape, ':');
      chosen.stages.split(place(stage), static_cast<std::size_t>(whole_number(first, 1, 5)), seconds(gap) / 1000);
    } else if (option == "--errors") {
      chosen.stages.errors(place(value(option)));
    } else if (option == "--script") {
      const auto [stage, replies] = split_at(value(option), '=');
      chosen.stages.script(place(stage), scripted_replies(replies));
    } else if (option == "--reset") {
      const auto [stage, frames] = split_at(value(option), '=');
      chosen.stages.reset_after(place(stage), static_cast<int>(whole_number(frames, 1, 1000000)));
    } else if (option == "--inject") {
      const auto [when, data] = split_at(value(option), '=');
      chosen.injections.push_back({seconds(when), hex_bytes(data)});
    } else if (option == "--turnaround") {
      chosen.timing.turnaround_seconds = seconds(value(option)) / 1000;
    } else if (option == "--baud") {
      const long long baud = whole_number(value(option), 0, 4000000);
      chosen.timing.byte_seconds = baud == 0 ? 0 : 10.0 / static_cast<double>(baud);
    } else if (option == "--device") {
      chosen.rig.device = value(option);
      device = true;
    } else if (option == "--hide-device") {
      chosen.rig.hide_device = true;
    } else if (option == "--pty") {
      chosen.pty = true;
    } else if (option == "--trace") {
      chosen.trace_path = value(option);
    } else if (option == "--show-trace") {
      chosen.show_trace = true;
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  if (chosen.pty) {
    // The pty has no device path and no command: its client opens it.
    if (dashes) throw std::invalid_argument("--pty runs no command");
    if (device) throw std::invalid_argument("--pty takes no --device");
    if (chosen.rig.hide_device) throw std::invalid_argument("--pty takes no --hide-device");
    return chosen;
  }
  if (at >= argc) throw std::invalid_argument("no command to run");
  chosen.command = argv + at;
  return chosen;
}

// Passes the command's own status on, and a death by signal as shells report it: SIGKILL, 9,
// becomes 137.
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

struct file_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using file = std::unique_ptr<std::FILE, file_closer>;

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// The trace file grew as the frames passed; at the end it is written again,
// in time order.
void finish_trace(const settings &chosen, std::FILE *trace_file, const std::vector<vchain::trace_entry> &trace) {
  if (trace_file) {
    std::rewind(trace_file);
    (void)!ftruncate(fileno(trace_file), 0);
    vchain::write_trace(trace_file, trace);
    std::fflush(trace_file);
  }
  if (chosen.show_trace) {
    std::fputs("\nvirtual chain trace (→ to the stages, ← to the host):\n", stderr);
    vchain::show_trace(stderr, trace);
  }
}

int run_command(const settings &chosen, vchain::chain &stages, std::FILE *trace_file) {
  const vchain::pseudo_terminal line = vchain::open_pseudo_terminal();
  const pid_t child = vchain::start_command(chosen.rig, line, chosen.command);
  // Ctrl-C belongs to the command; the chain goes on until it ends.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  const descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (pidfd.get() < 0) fail("watching the command");
  const auto trace = vchain::serve(line.master, pidfd.get(), stages, chosen.timing, chosen.injections, trace_file);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  finish_trace(chosen, trace_file, trace);
  return exit_status_of(status);
}

// Reads what there is: the end of the input, or an error, is the client's
// word to stop; anything else that it says is not.
bool input_ended(int input) {
  char ignored[256];
  ssize_t count;
  while ((count = read(input, ignored, sizeof ignored)) < 0 && errno == EINTR) {}
  return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int serve_client(const settings &chosen, vchain::chain &stages, std::FILE *trace_file) {
  // The stop signals wait in a signalfd, so that each ends the serving and
  // lets the trace be finished; a parent that dies sends one.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, number);
  const pid_t parent = getppid();
  if (sigprocmask(SIG_BLOCK, &stopping, nullptr) != 0) fail("blocking the stop signals");
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail("following the parent");
  if (getppid() != parent) return 0;  // it died before it could be followed
  const descriptor signals(signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) fail("watching the stop signals");
  // A reader of the path that is gone is an error to report, not a death.
  signal(SIGPIPE, SIG_IGN);

  // The chain holds the slave open too, so the line never hangs up between
  // the client's opens.
  const vchain::pseudo_terminal line = vchain::open_pseudo_terminal(vchain::slave_setup::untouched);
  if (std::printf("%s\n", line.slave_path.c_str()) < 0 || std::fflush(stdout) != 0) {
    fail("writing the pseudo-terminal's path");
  }
  const std::vector<vchain::ending> endings{
      {STDIN_FILENO, [] { return input_ended(STDIN_FILENO); }},
      {signals.get(), [] { return true; }},
  };
  const auto trace = vchain::serve(line.master, endings, stages, chosen.timing, chosen.injections, trace_file);
  finish_trace(chosen, trace_file, trace);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  settings chosen;
  vchain::chain stages({});
  try {
    chosen = parse(argc, argv);
    if (chosen.help) {
      std::fputs(usage, stdout);
      return 0;
    }
    stages = chosen.stages.build();
  } catch (const std::exception &problem) {
    std::fprintf(stderr, "vchain: %s\n\n%s", problem.what(), usage);
    return 2;
  }
  file trace_file;
  if (!chosen.trace_path.empty()) {
    trace_file.reset(std::fopen(chosen.trace_path.c_str(), "we"));
    if (!trace_file) {
      std::fprintf(stderr, "vchain: %s: %s\n", chosen.trace_path.c_str(), std::strerror(errno));
      return 2;
    }
  }
  // Replies are timed to a fraction of a millisecond.
  prctl(PR_SET_TIMERSLACK, 1UL);

  try {
    return chosen.pty ? serve_client(chosen, stages, trace_file.get()) : run_command(chosen, stages, trace_file.get());
  } catch (const std::exception &problem) {
    std::fprintf(stderr, "vchain: %s\n", problem.what());
    return 125;
  }
}
