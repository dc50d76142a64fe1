// The module's own line on a pseudo-terminal, for tests of the twelve
// functions: fd names the pty's slave, messages are dropped, and the waits
// are short (a missing reply costs 300 ms, not 10 s). All of it undone when
// it goes.
#pragma once

#include "module_line.h"
#include "pelta.h"
#include "test_port.h"

#include <chrono>
#include <cstddef>

class test_line {
 public:
  test_line() {
    fd = port_.slave();
    pelta_module::the_module_line().set_message_sink(drop, nullptr);
    pelta_module::the_module_line().set_timings({std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  }
  ~test_line() {
    pelta_module::the_module_line().set_timings({});
    pelta_module::the_module_line().set_message_sink(nullptr, nullptr);
    fd = 0;
  }
  test_line(const test_line &) = delete;
  test_line &operator=(const test_line &) = delete;

  int master() const { return port_.master(); }
  int slave() const { return port_.slave(); }

 private:
  static void drop(void *, const char *, std::size_t) {}
  test_port port_;
};
