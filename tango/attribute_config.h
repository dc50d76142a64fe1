// Clients' attribute settings, checked alike with and without a database.
// libtango alone would write them to a database that is not there, and die;
// and it lets through a value beyond the attribute's type, which then reads
// back as another number.
#pragma once

#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

// Applies the settings to the attribute for the life of the process; what a
// database would have been told of them is left out.
template <typename Settings>
void apply_for_this_process(Tango::Attribute &attribute, const Settings &settings, std::string device) {
  std::vector<Tango::Attribute::AttPropDb> for_database;
  attribute.set_properties(settings, device, false, for_database);
}

// Why a client's settings for the attribute are refused (a range bound that
// is no number, or beyond the attribute's type, or a minimum not below its
// maximum), or an empty text.
template <typename Settings>
std::string attribute_config_refusal(Tango::Attribute &attribute, const Settings &settings);

}  // namespace pelta_tango
