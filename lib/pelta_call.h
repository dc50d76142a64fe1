// What the library's sources share of the call in progress.
#pragma once

namespace pelta {

// A system call that a signal cut short (EINTR) is made again, unless the
// interruption check says stop.
bool again_after_signal();

}  // namespace pelta
