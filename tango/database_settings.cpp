/*
 * Keeps a stage's settings in the Tango database as attribute properties, and reads them back.
 * Everything travels as text: settings_in_database fetches all attributes in one request,
 * read_properties turns the flat reply into a map, and each value is checked before it is used. An
 * unusable value ends the reading with a refusal, except for min_value and max_value, which then
 * count as unset. keep_in_database writes under the names that the reading looks for, so a name
 * changed on one side must change on the other.
 */
#include "database_settings.h"

#include "refusals.h"
#include "service.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace pelta_tango {
namespace {

using properties = std::map<std::string, std::map<std::string, std::string>>;  // attribute, property, value

// The attribute properties of these attributes, as the database keeps them.
properties read_properties(Tango::DeviceImpl &device, const std::vector<std::string> &attributes) {
  Tango::DbData data;
  for (const std::string &attribute : attributes) data.push_back(Tango::DbDatum(attribute));
  device.get_db_device()->get_attribute_property(data);
  properties found;
  // The reply is one flat list: an attribute with its count of properties, then those properties.
  // For Offset (1), __value, Sign (0), Position (2), min_step, max_step, this loop starts at 0, 2
  // and 3 and ends at 6.
  for (std::size_t at = 0; at < data.size();) {
    const std::string attribute = data[at].name;
    long count = 0;
    data[at++] >> count;
    // The count ends the attribute's share of the list; the second condition stops a count that is
    // larger than what is left.
    for (long each = 0; each < count && at < data.size(); ++each, ++at) {
      std::vector<std::string> values;
      data[at] >> values;
      std::string joined;
      // A value of several lines becomes one text with newlines, which the number checks below
      // refuse, since parsing stops at the first newline.
      for (const std::string &value : values) joined += (joined.empty() ? "" : "\n") + value;
      found[attribute][data[at].name] = joined;
    }
  }
  return found;
}

// Nothing means that the property is absent; one that is present but empty comes back as an empty
// text, which kept_number and kept_step refuse.
std::optional<std::string> property(const properties &found, const char *attribute, const char *name) {
  const auto of = found.find(attribute);
  if (of == found.end()) return std::nullopt;
  const auto value = of->second.find(name);
  if (value == of->second.end()) return std::nullopt;
  return value->second;
}

[[noreturn]] void refuse_kept(Tango::DeviceImpl &device, const char *attribute, const char *name,
                              const std::string &text, const std::string &why) {
  refuse(reasons::bad_setting,
         "The database keeps " + std::string(attribute) + "'s " + name + " of " + device.get_name() + " as '" +
             printable_name(text) + "', " + why + ": write a usable one, or delete it",
         "PeltaStage::settings");
}

double kept_number(Tango::DeviceImpl &device, const char *attribute, const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Each test catches something else: `*end` a tail as in "1.5mm", errno a number out of range,
  // and isfinite the "inf" and "nan" that strtod accepts.
  if (text.empty() || *end || errno || !std::isfinite(value))
    refuse_kept(device, attribute, "__value", text, "no finite number");
  return value;
}

std::optional<std::int64_t> kept_step(Tango::DeviceImpl &device, const properties &found, const char *name) {
  const std::optional<std::string> text = property(found, "Position", name);
  if (!text) return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // strtoll alone would accept leading blanks and a plus sign; the character test refuses " 5" and
  // "+5" too.
  if (text->empty() || *end || errno || text->find_first_not_of("-0123456789") != std::string::npos) {
    refuse_kept(device, "Position", name, *text, "no whole number of steps");
  }
  return value;
}

// Unlike kept_step, this refuses nothing: an empty, unspecified or unreadable bound leaves that
// side open.
std::optional<double> kept_bound(const properties &found, const char *name) {
  const std::optional<std::string> text = property(found, "Position", name);
  if (!text || text->empty() || *text == Tango::AlrmValueNotSpec) return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (*end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// 17 significant digits bring back the same double: 0.1 is written as 0.10000000000000001 and read
// as 0.1 again.
std::string number_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Appends one attribute in the layout that read_properties takes apart: its name with the count,
// then each property with its value.
void put(Tango::DbData &data, const char *attribute, const std::vector<std::pair<const char *, std::string>> &values) {
  Tango::DbDatum named(attribute);
  named << static_cast<short>(values.size());
  data.push_back(named);
  for (const auto &[name, value] : values) {
    Tango::DbDatum datum(name);
    std::string text = value;  // Tango takes a text to stream it in
    datum << text;
    data.push_back(datum);
  }
}

}  // namespace

// False also when Tango keeps its properties in a file instead of a database server.
bool with_database() { return Tango::Util::_UseDb && !Tango::Util::_FileDb; }

std::optional<kept_stage_settings> settings_in_database(Tango::DeviceImpl &device) {
  const properties found = read_properties(
      device, {"Offset", "Sign", "Step_per_unit", "Position", "Backlash", "Retries", "Deadband", "ReadbackAfterMove"});
  kept_stage_settings kept;
  bool any = false;
  if (const auto text = property(found, "Offset", "__value")) {
    kept.chosen.offset = kept_number(device, "Offset", *text);
    any = true;
  }
  if (const auto text = property(found, "Sign", "__value")) {
    if (*text != "1" && *text != "-1") refuse_kept(device, "Sign", "__value", *text, "not 1 or -1");
    kept.chosen.sign = *text == "1" ? 1 : -1;
    any = true;
  }
  if (const auto text = property(found, "Step_per_unit", "__value")) {
    kept.chosen.steps_per_unit = kept_number(device, "Step_per_unit", *text);
    any = true;
  }
  // Checked only after all three are read, because the coordinates are judged together; one that
  // the database lacks takes part with its default.
  if (any) {
    const std::string refusal = coordinates_refusal(kept.chosen, "Step_per_unit");
    if (!refusal.empty())
      refuse_kept(device, "Step_per_unit", "__value", number_text(kept.chosen.steps_per_unit), refusal);
  }
  if (const auto text = property(found, "Backlash", "__value")) {
    kept.motion.backlash = kept_number(device, "Backlash", *text);
    any = true;
  }
  if (const auto text = property(found, "Retries", "__value")) {
    char *end = nullptr;
    errno = 0;
    const long retries = std::strtol(text->c_str(), &end, 10);
    // The range is judged on the long, before the cast to int below could change the value.
    if (text->empty() || *end || errno || !retries_refusal(retries).empty()) {
      refuse_kept(device, "Retries", "__value", *text, "no whole number from 0 to " + std::to_string(most_retries));
    }
    kept.motion.retries = static_cast<int>(retries);
    any = true;
  }
  if (const auto text = property(found, "Deadband", "__value")) {
    const double deadband = kept_number(device, "Deadband", *text);
    if (deadband < 0) refuse_kept(device, "Deadband", "__value", *text, "below 0");
    kept.motion.deadband = deadband;
    any = true;
  }
  if (const auto text = property(found, "ReadbackAfterMove", "__value")) {
    if (*text != "true" && *text != "false" && *text != "1" && *text != "0") {
      refuse_kept(device, "ReadbackAfterMove", "__value", *text, "neither true nor false");
    }
    kept.motion.readback_after_move = *text == "true" || *text == "1";
    any = true;
  }
  kept.range.minimum = kept_step(device, found, "min_step");
  kept.range.maximum = kept_step(device, found, "max_step");
  // Step bounds win as a pair: with min_step alone, max_value is not consulted and the upper side
  // stays open. Otherwise the bounds in the stage's units are converted, which needs the
  // coordinates read above.
  if (!kept.range.minimum && !kept.range.maximum) {
    kept.range = steps_within(kept.chosen, {kept_bound(found, "min_value"), kept_bound(found, "max_value")});
  }
  // Bounds alone, even those converted from min_value or max_value, are enough for settings to
  // count as found.
  any = any || kept.range.minimum || kept.range.maximum;
  if (!any) return std::nullopt;
  return kept;
}

void keep_in_database(Tango::DeviceImpl &device, const coordinates &chosen, const step_range &range,
                      const motion_settings &motion) {
  Tango::DbData data;
  put(data, "Offset", {{"__value", number_text(chosen.offset)}});
  put(data, "Sign", {{"__value", std::to_string(chosen.sign)}});
  put(data, "Step_per_unit", {{"__value", number_text(chosen.steps_per_unit)}});
  put(data, "Backlash", {{"__value", number_text(motion.backlash)}});
  put(data, "Retries", {{"__value", std::to_string(motion.retries)}});
  if (motion.deadband) put(data, "Deadband", {{"__value", number_text(*motion.deadband)}});  // else half a step
  put(data, "ReadbackAfterMove", {{"__value", motion.readback_after_move ? "true" : "false"}});
  std::vector<std::pair<const char *, std::string>> bounds;
  if (range.minimum) bounds.emplace_back("min_step", std::to_string(*range.minimum));
  if (range.maximum) bounds.emplace_back("max_step", std::to_string(*range.maximum));
  if (!bounds.empty()) put(data, "Position", bounds);
  device.get_db_device()->put_attribute_property(data);
  // Writing leaves properties it doesn't name in place, so a bound that is no longer set must be
  // deleted, or the next reading would bring it back. A range with only a minimum of 0 writes
  // min_step and deletes max_step. With both deleted, the reading turns to min_value and
  // max_value.
  Tango::DbData gone;
  if (!range.minimum) gone.push_back(Tango::DbDatum("min_step"));
  if (!range.maximum) gone.push_back(Tango::DbDatum("max_step"));
  if (gone.empty()) return;
  Tango::DbDatum position("Position");
  position << static_cast<short>(gone.size());
  // The attribute must come first, with a count of the properties after it; the count is taken
  // before this insertion, so it leaves out the attribute's own entry.
  gone.insert(gone.begin(), position);
  device.get_db_device()->delete_attribute_property(gone);
}

}  // namespace pelta_tango
