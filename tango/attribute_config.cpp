/*
 * Decides whether the range settings a client sends for an attribute may be applied. Both kinds of
 * settings structure are unpacked into the same six texts; each min and max pair is then parsed,
 * held against the range of the attribute's data type and compared with each other. The first
 * problem found comes back as a sentence for the client, and an empty text means no objection.
 */
#include "attribute_config.h"

#include "refusals.h"
#include "service.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace pelta_tango {
namespace {

// Both ends are inclusive and held as doubles, so one comparison in parse_bound serves every type
// listed in range_of.
struct type_range {
  double lowest, highest;
  const char *name;
  const char *span;
};

// The values an attribute of this type can hold; none for types without a range.
std::optional<type_range> range_of(long data_type) {
  switch (data_type) {
    case Tango::DEV_SHORT:
      return type_range{-32768, 32767, "DevShort", "-32768 to 32767"};
    case Tango::DEV_USHORT:
      return type_range{0, 65535, "DevUShort", "0 to 65535"};
    case Tango::DEV_LONG:
      return type_range{-2147483648.0, 2147483647.0, "DevLong", "-2147483648 to 2147483647"};
    case Tango::DEV_ULONG:
      return type_range{0, 4294967295.0, "DevULong", "0 to 4294967295"};
    case Tango::DEV_LONG64:
      return type_range{-9223372036854775808.0, 9223372036854775807.0, "DevLong64",
                        "-9223372036854775808 to 9223372036854775807"};
    case Tango::DEV_ULONG64:
      return type_range{0, 18446744073709551615.0, "DevULong64", "0 to 18446744073709551615"};
    case Tango::DEV_UCHAR:
      return type_range{0, 255, "DevUChar", "0 to 255"};
    case Tango::DEV_FLOAT:
      return type_range{-std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), "DevFloat",
                        "finite numbers of 32 bits"};
    case Tango::DEV_DOUBLE:
      return type_range{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), "DevDouble",
                        "finite numbers"};
    // refusal_of takes this as nothing to check, so bounds on such an attribute pass unread.
    default:
      return std::nullopt;
  }
}

// A bound that a client left unset reads as this, or as nothing.
bool unset(const std::string &text) { return text.empty() || text == Tango::AlrmValueNotSpec; }

// One bound: none, or its number, or why it is none of these.
struct bound {
  // At most one of the two is filled; with both empty, the client left the bound unset and
  // pair_refusal skips the comparison.
  std::optional<double> value;
  std::string refusal;
};

bound parse_bound(const std::string &attribute, const char *property, const std::string &text, const type_range &type) {
  if (unset(text)) return {};
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an older ERANGE would condemn a
  // good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  const std::string named = attribute + "'s " + property + " '" + printable_name(text) + "'";
  // Tells an overflow from an infinity spelt out: '1e999' comes back infinite with ERANGE and is
  // called beyond the type, while 'inf' leaves errno at 0, has no 'e' and is called no number, as
  // is 'nan'.
  const bool infinite = std::isinf(value) && (errno == ERANGE || text.find_first_of("eE") != std::string::npos);
  if (end == text.c_str() || *end || (!std::isfinite(value) && !infinite))
    return {std::nullopt, named + " is no number"};
  // For a DevShort, 32767 passes and 70000 is refused, being above highest.
  if (infinite || errno == ERANGE || value < type.lowest || value > type.highest) {
    return {std::nullopt, named + " is beyond what a " + type.name + " holds, " + type.span};
  }
  return {value, ""};
}

// Each of the pairs is refused alike: a bound that is no number, one beyond
// the type, a minimum not below its maximum.
std::string pair_refusal(const std::string &attribute, const type_range &type, const char *low_name,
                         const std::string &low_text, const char *high_name, const std::string &high_text) {
  const bound low = parse_bound(attribute, low_name, low_text, type);
  if (!low.refusal.empty()) return low.refusal;
  const bound high = parse_bound(attribute, high_name, high_text, type);
  if (!high.refusal.empty()) return high.refusal;
  // Equal bounds are refused too: 5 and 5 fail, 5 and 6 pass. A bound whose partner is unset has
  // nothing to be compared with.
  if (low.value && high.value && !(*low.value < *high.value)) {
    return attribute + "'s " + low_name + " " + printable_name(low_text) + " is not below its " + high_name + " " +
           printable_name(high_text);
  }
  return "";
}

std::string refusal_of(Tango::Attribute &attribute, const std::string &min_value, const std::string &max_value,
                       const std::string &min_alarm, const std::string &max_alarm, const std::string &min_warning,
                       const std::string &max_warning) {
  const std::optional<type_range> type = range_of(attribute.get_data_type());
  if (!type) return "";
  const std::string name = attribute.get_name();
  // All three pairs are worked out before the loop starts; their order decides which refusal the
  // client sees.
  for (const std::string &refusal :
       {pair_refusal(name, *type, "min_value", min_value, "max_value", max_value),
        pair_refusal(name, *type, "min_alarm", min_alarm, "max_alarm", max_alarm),
        pair_refusal(name, *type, "min_warning", min_warning, "max_warning", max_warning)}) {
    if (!refusal.empty()) return refusal;
  }
  return "";
}

}  // namespace

// This structure's warning bounds are given as empty texts, which parse_bound takes as unset.
template <>
std::string attribute_config_refusal(Tango::Attribute &attribute, const Tango::AttributeConfig &settings) {
  return refusal_of(attribute, settings.min_value.in(), settings.max_value.in(), settings.min_alarm.in(),
                    settings.max_alarm.in(), "", "");
}

template <>
std::string attribute_config_refusal(Tango::Attribute &attribute, const Tango::AttributeConfig_3 &settings) {
  return refusal_of(attribute, settings.min_value.in(), settings.max_value.in(), settings.att_alarm.min_alarm.in(),
                    settings.att_alarm.max_alarm.in(), settings.att_alarm.min_warning.in(),
                    settings.att_alarm.max_warning.in());
}

}  // namespace pelta_tango
