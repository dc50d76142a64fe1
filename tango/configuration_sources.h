// Where the chain's settings come from: the command line wins, then, with a
// database, the chain device's properties, then the defaults. Read at start,
// and again at the chain's Init.
#pragma once

#include "options.h"
#include "service.h"

#include <optional>
#include <string>

#include <tango.h>

namespace pelta_tango {

// How long the line is idle, by default, before the server asks every stage
// where it is: a stage that was moved or reset by another hand shows so
// within seconds, and the questions give way to every client's operation.
constexpr long default_refresh_seconds = 5;

// The chain device's properties, where the database sets them.
struct chain_properties {
  std::optional<std::string> device, files;
  std::optional<long> stages, refresh;
};

// Throws std::invalid_argument for a property that holds no usable value.
chain_properties read_chain_properties(Tango::Database &database, const std::string &chain_device);

// `instance` is the server's instance name, which names its own folder.
chain_configuration resolve_configuration(const options &given, const chain_properties &found,
                                          const std::string &instance);

// Throws std::invalid_argument when --limits names a stage that is not served.
void check_limits(const chain_configuration &resolved);

}  // namespace pelta_tango
