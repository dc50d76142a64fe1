// A pseudo-terminal for the tests, from the virtual chain's own rig: its
// slave side is a port set up as a line's open() sets one up, its master
// side is where the stages would be.
#pragma once

#include "line.h"
#include "rig.h"

#include <termios.h>

class test_port {
 public:
  test_port() : pty_(vchain::open_pseudo_terminal()) {
    const termios settings = pelta::stage_line_settings();
    tcsetattr(pty_.slave, TCSANOW, &settings);
  }
  int master() const { return pty_.master; }
  int slave() const { return pty_.slave; }

 private:
  vchain::pseudo_terminal pty_;
};
