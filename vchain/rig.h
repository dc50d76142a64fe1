// Runs a command where the device path is the virtual chain's pseudo-terminal:
// in a private mount namespace of its own, so that nothing of it reaches the
// host, and never before the bind has been checked.
#pragma once

#include <sys/types.h>
#include <string>

namespace vchain {

// Both sides of a pseudo-terminal, closed with it.
struct pseudo_terminal {
  int master = -1;  // not blocking: the chain reads what there is
  int slave = -1;   // kept open by the chain, so the line never hangs up
  std::string slave_path;

  pseudo_terminal() = default;
  pseudo_terminal(pseudo_terminal &&other) noexcept;
  pseudo_terminal &operator=(pseudo_terminal &&other) noexcept;
  pseudo_terminal(const pseudo_terminal &) = delete;
  pseudo_terminal &operator=(const pseudo_terminal &) = delete;
  ~pseudo_terminal();
};

// How the slave of a new pty starts.
enum class slave_setup {
  // As a fresh serial port would, but without echo, so that the chain can
  // never hear its own replies: for a command that may not set it up.
  without_echo,
  // As the kernel makes it: for a client that sets the line up itself, as
  // it does a real port.
  untouched,
};

// A new pty. Throws std::system_error when the machine gives none.
pseudo_terminal open_pseudo_terminal(slave_setup setup = slave_setup::without_echo);

struct rig_options {
  std::string device;
  bool hide_device = false;  // the device path absent rather than bound
};

// Forks the command into its namespace. The child stops loudly, before the
// command runs, if the device path is not the pty (or, hidden, not absent).
// Returns the child's pid.
pid_t start_command(const rig_options &options, const pseudo_terminal &line, char *const argv[]);

}  // namespace vchain
