// Who asked for an operation, as Tango identifies the client: its IPv4
// address and process, where known. Set by the Tango layer for the call it
// serves, on that call's thread, and carried by each operation queued
// meanwhile, so that an operation's outcome can be told of with its client.
#pragma once

#include <cstdint>

namespace pelta_tango {

struct caller {
  std::uint32_t address = 0;  // IPv4, in host order; 0: not known
  int pid = 0;                // 0: not known
  bool audited = false;       // its accepted operations' outcomes are logged, not only failures
};

// The caller of the call that this thread serves now.
const caller &current_caller();

// Sets the current caller for as long as it lives.
class serving_caller {
 public:
  explicit serving_caller(const caller &who);
  ~serving_caller();
  serving_caller(const serving_caller &) = delete;
  serving_caller &operator=(const serving_caller &) = delete;

 private:
  caller before_;
};

}  // namespace pelta_tango
