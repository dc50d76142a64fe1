// A pseudo-terminal for the tests: its slave side is a port set up as
// configure() sets one up, its master side is where the stages would be.
#pragma once

#include "pelta_detail.h"

#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

struct pseudo_terminal {
  int master = -1;
  int slave = -1;

  // False when the machine gives none.
  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const termios settings = pelta::stage_line_settings();
    return slave > 0 && tcsetattr(slave, TCSANOW, &settings) == 0;
  }

  void close() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
    slave = master = -1;
  }
};
