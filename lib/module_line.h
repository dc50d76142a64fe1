// The one line that the module's twelve functions share, for the binding
// that hooks its interpreter into it (where messages go, what stops a call)
// and for tests of those functions.
#pragma once

#include "line.h"

namespace pelta {

// It lives as long as the process; its port is whatever fd holds at the
// start of each call.
line &module_line();

}  // namespace pelta
