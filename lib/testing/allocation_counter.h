// Counts the heap allocations that the calling thread makes, for the tests
// and the benchmark that show an exchange makes none. Link it into the
// executable: it takes malloc's place there.
#pragma once

#include <cstddef>

namespace allocation_counter {

// False under AddressSanitizer, which owns malloc itself.
bool available();
void start();
// The allocations since start().
std::size_t stop();

}  // namespace allocation_counter
