// The Tango face stands on the chain's service, and speaks its names as its
// own: a stage_view, a client, a chain_service are what the devices show,
// judge and call.
#pragma once

#include "access_rights.h"
#include "arguments.h"
#include "chain_service.h"
#include "kept_settings.h"
#include "status_text.h"
#include "thread_signals.h"

namespace pelta_tango {
using namespace pelta_service;
}  // namespace pelta_tango
