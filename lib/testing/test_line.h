// The line of the library's exchange tests: a pseudo-terminal whose slave
// side is the port, the library's messages dropped, and its waits short (a
// missing reply costs 300 ms, not 10 s). All of it undone when it goes.
#pragma once

#include "pelta.h"
#include "pelta_detail.h"
#include "pseudo_terminal.h"

#include <chrono>
#include <cstddef>

class test_line {
 public:
  test_line() {
    opened_ = pty_.open();
    fd = pty_.slave;
    pelta_set_message_sink(drop);
    pelta::set_timings_for_tests({std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  }
  ~test_line() {
    pelta::set_timings_for_tests({});
    pelta_set_message_sink(nullptr);
    fd = 0;
    pty_.close();
  }
  test_line(const test_line &) = delete;
  test_line &operator=(const test_line &) = delete;

  bool opened() const { return opened_; }
  int master() const { return pty_.master; }
  int slave() const { return pty_.slave; }

 private:
  static void drop(const char *, std::size_t) {}
  pseudo_terminal pty_;
  bool opened_ = false;
};
