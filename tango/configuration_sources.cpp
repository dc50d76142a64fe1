/*
 * Settles the chain's settings from three sources. read_chain_properties fetches what the database
 * holds, and resolve_configuration takes each setting from the command line, else from the
 * properties, else from a default. check_limits needs the resolved result, because the number of
 * stages may come from any of the three.
 */
#include "configuration_sources.h"

#include "service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace pelta_tango {
namespace {

// Puts the working directory before a relative name: "data" in /srv gives "/srv/data". Parts such
// as ".." stay as they are.
std::string absolute(const std::string &folder) {
  if (!folder.empty() && folder.front() == '/') return folder;
  char here[4096];
  if (!getcwd(here, sizeof here)) throw std::system_error(errno, std::generic_category(), "no working directory");
  return std::string(here) + "/" + folder;
}

}  // namespace

chain_properties read_chain_properties(Tango::Database &database, const std::string &chain_device) {
  chain_properties found;
  // The order matters: the results are read back below by index, 0 for Device to 3 for
  // RefreshPeriod.
  Tango::DbData data = {Tango::DbDatum("Device"), Tango::DbDatum("Stages"), Tango::DbDatum("Files"),
                        Tango::DbDatum("RefreshPeriod")};
  database.get_device_property(const_cast<std::string &>(chain_device), data);
  std::string text;
  // A property that is missing or holds an empty text stays unset, so resolve_configuration goes
  // on to the default.
  if (!data[0].is_empty() && (data[0] >> text) && !text.empty()) found.device = text;
  if (!data[1].is_empty() && (data[1] >> text) && !text.empty()) {
    found.stages = whole_number(text, 0, 255, "The property Stages");
  }
  if (!data[2].is_empty() && (data[2] >> text) && !text.empty()) found.files = text;
  if (!data[3].is_empty() && (data[3] >> text) && !text.empty()) {
    found.refresh = whole_number(text, 0, 86400, "The property RefreshPeriod");
  }
  return found;
}

chain_configuration resolve_configuration(const options &given, const chain_properties &found,
                                          const std::string &instance) {
  chain_configuration resolved;
  resolved.stages = given.stages ? *given.stages : static_cast<int>(found.stages.value_or(3));
  // Run only when neither the command line nor a property names a folder, so a missing home folder
  // is no error for a server that was given one.
  const auto by_default = [&] {
    const std::string folder =
        default_files_folder(instance, geteuid(), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (folder.empty()) throw std::invalid_argument("no home folder for the position files: give --files DIR");
    return folder;
  };
  resolved.files = absolute(given.files ? *given.files : found.files ? *found.files : by_default());
  resolved.device = given.device ? *given.device : found.device.value_or(PELTA_DEVICE);
  resolved.refresh =
      std::chrono::seconds(given.refresh ? *given.refresh : found.refresh.value_or(default_refresh_seconds));
  resolved.limits = given.limits;
  resolved.limits_named = {"--limits", "Position's min_value", "Position's max_value"};
  return resolved;
}

void check_limits(const chain_configuration &resolved) {
  for (const auto &[stage, limits] : resolved.limits) {
    // With 3 stages served, limits for stage 3 pass and limits for stage 4 throw.
    if (stage > resolved.stages) {
      throw std::invalid_argument("--limits names stage " + std::to_string(stage) +
                                  ", but the chain serves stages 1 to " + std::to_string(resolved.stages));
    }
  }
}

}  // namespace pelta_tango
