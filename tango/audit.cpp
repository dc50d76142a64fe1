/*
 * Builds the audit log's lines and writes them. The text functions turn a call, a refusal or an
 * ended operation into words; audit and audit_outcome pass these through one_line to the plain
 * audit log, if the running server keeps one, and to the device's Tango log if its level is
 * enabled. An outcome may be written in two steps: audit_outcome_at_once puts it in the plain file
 * and audit_outcome adds the Tango entry, with plain_outcomes_at_once telling which of them writes
 * the plain line.
 */
#include "audit.h"

#include "server_process.h"
#include "service.h"
#include "shown_in_tango.h"
#include "tango_names.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace pelta_tango {
namespace {

// The value of a command's input, as its type says.
std::string argument_text(const CORBA::Any &in, long type) {
  std::ostringstream text;
  switch (type) {
    case Tango::DEV_VOID:
      return "";
    case Tango::DEV_LONG: {
      Tango::DevLong value = 0;
      // Extraction fails when the client sent another type than the command declares; the text
      // then stays empty and command_text shows the name alone. The other extracting cases do the
      // same.
      if (in >>= value) text << value;
      break;
    }
    case Tango::DEV_DOUBLE: {
      Tango::DevDouble value = 0;
      if (in >>= value) return user_text(value);
      break;
    }
    case Tango::DEV_SHORT: {
      Tango::DevShort value = 0;
      if (in >>= value) text << value;
      break;
    }
    case Tango::DEV_STRING: {
      const char *value = nullptr;
      // A null string is shown as an empty name, so quoted_name gets no null. The Any still owns
      // the characters.
      if (in >>= value) text << quoted_name(value ? value : "");
      break;
    }
    case Tango::DEVVAR_STRINGARRAY: {
      const Tango::DevVarStringArray *values = nullptr;
      if (in >>= values) {
        text << "[";
        for (CORBA::ULong index = 0; index < values->length(); ++index) {
          text << (index ? ", " : "") << quoted_name((*values)[index].in());
        }
        text << "]";
      }
      break;
    }
    case Tango::DEVVAR_LONGSTRINGARRAY: {
      const Tango::DevVarLongStringArray *values = nullptr;
      if (in >>= values) {
        text << "[[";
        for (CORBA::ULong index = 0; index < values->lvalue.length(); ++index) {
          text << (index ? ", " : "") << values->lvalue[index];
        }
        text << "], [";
        for (CORBA::ULong index = 0; index < values->svalue.length(); ++index) {
          text << (index ? ", " : "") << quoted_name(values->svalue[index].in());
        }
        text << "]]";
      }
      break;
    }
    case Tango::DEVVAR_LONG64ARRAY: {
      const Tango::DevVarLong64Array *values = nullptr;
      if (in >>= values) {
        text << "[";
        for (CORBA::ULong index = 0; index < values->length(); ++index) text << (index ? ", " : "") << (*values)[index];
        text << "]";
      }
      break;
    }
    // An argument of an unlisted type is left out of the entry rather than shown wrongly.
    default:
      return "";
  }
  return text.str();
}

}  // namespace

// Later elements of a spectrum are ignored, and an empty sequence or another type gives nothing.
// Integers of 16 or 32 bits become doubles without losing a digit.
std::optional<double> written_number(const Tango::AttrValUnion &value) {
  switch (value._d()) {
    case Tango::ATT_LONG:
      if (value.long_att_value().length()) return value.long_att_value()[0];
      break;
    case Tango::ATT_DOUBLE:
      if (value.double_att_value().length()) return value.double_att_value()[0];
      break;
    case Tango::ATT_SHORT:
      if (value.short_att_value().length()) return value.short_att_value()[0];
      break;
    default:
      break;
  }
  return std::nullopt;
}

// An Any gives out a pointer only if it holds exactly that sequence type, so at most one of the
// three tries succeeds. The sequences stay the Any's and must not be deleted.
std::optional<double> written_number(const CORBA::Any &value) {
  const Tango::DevVarLongArray *longs = nullptr;
  const Tango::DevVarDoubleArray *doubles = nullptr;
  const Tango::DevVarShortArray *shorts = nullptr;
  if ((value >>= longs) && longs->length()) return (*longs)[0];
  if ((value >>= doubles) && doubles->length()) return (*doubles)[0];
  if ((value >>= shorts) && shorts->length()) return (*shorts)[0];
  return std::nullopt;
}

namespace {

// The first value of an attribute written, a number as an outcome shows it.
std::string written_text(const Tango::AttrValUnion &value) {
  if (value._d() == Tango::ATT_STRING) {
    return value.string_att_value().length() ? quoted_name(value.string_att_value()[0].in()) : "";
  }
  const std::optional<double> number = written_number(value);
  return number ? user_text(*number) : "";
}

std::string written_text(const CORBA::Any &value) {
  const std::optional<double> number = written_number(value);
  return number ? user_text(*number) : "";
}

template <typename List>
std::string listed_writes(const List &values) {
  std::string text;
  for (CORBA::ULong index = 0; index < values.length(); ++index) {
    // Two writes read 'Position write 500, Offset write 2'. The name is the client's own spelling,
    // hence escaped.
    text +=
        (index ? ", " : "") + printable_name(values[index].name.in()) + " write " + written_text(values[index].value);
  }
  return text;
}

template <typename List>
std::string listed_attribute_config(const List &settings) {
  std::string text = "set_attribute_config of ";
  for (CORBA::ULong index = 0; index < settings.length(); ++index) {
    text += (index ? ", " : "") + printable_name(settings[index].name.in());
  }
  return text;
}

}  // namespace

std::string client_text(const client &who) {
  std::string text = address_text(who);
  if (who.pid) text += " (pid " + std::to_string(who.pid) + ")";
  if (who.polled) text += " through Tango's polling";
  return text;
}

// A command that the class does not know keeps the type DEV_VOID, so its argument is not decoded
// and the entry shows just the escaped name.
std::string command_text(Tango::DeviceImpl &device, const std::string &command, const CORBA::Any &in) {
  long type = Tango::DEV_VOID;
  const std::string lower = lower_case_name(command);
  std::string named = printable_name(command);
  // A command as its class names it, however the client spelt it (Tango's polling: in lower case).
  for (Tango::Command *known : device.get_device_class()->get_command_list()) {
    if (known->get_lower_name() != lower) continue;
    type = known->get_in_type();
    named = known->get_name();
  }
  const std::string argument = argument_text(in, type);
  return argument.empty() ? named : named + " " + argument;
}

std::string writes_text(const Tango::AttributeValueList_4 &values) { return listed_writes(values); }

std::string writes_text(const Tango::AttributeValueList &values) { return listed_writes(values); }

std::string attribute_config_text(const Tango::AttributeConfigList &settings) {
  return listed_attribute_config(settings);
}

std::string attribute_config_text(const Tango::AttributeConfigList_3 &settings) {
  return listed_attribute_config(settings);
}

// asked is the client's figure, and value the step or data word that goes with it. Renumber and
// Command also show an operation number, since both commands hand one back to the client and the
// entry can be matched to it.
std::string operation_text(const ended_operation &ended) {
  const std::string value = std::to_string(ended.value);
  switch (ended.kind) {
    case operation_kind::move_absolute:
      return "Position write " + user_text(ended.asked) + " (step " + value + ")";
    case operation_kind::move_relative:
      return "MoveRelative " + user_text(ended.asked);
    case operation_kind::define_position:
      return "DefinePosition " + user_text(ended.asked) + " (step " + value + ")";
    case operation_kind::home:
      return "Home";
    case operation_kind::refresh:
      return "Refresh";
    case operation_kind::restart:
      return "Restart";
    case operation_kind::renumber:
      return "Renumber (operation " + std::to_string(ended.ticket) + ")";
    case operation_kind::save_positions:
      return "SavePositions";
    case operation_kind::recall_positions:
      return "RecallPositions";
    case operation_kind::index_positions:
      return "IndexPositions";
    case operation_kind::command:
      return "Command [" + std::to_string(ended.stage) + ", " + std::to_string(ended.number) + ", " + value +
             "] (operation " + std::to_string(ended.ticket) + ")";
    default:
      return "an operation";
  }
}

}  // namespace pelta_tango

namespace pelta_tango {

std::string refusal_text(const Tango::DevErrorList &errors) {
  if (errors.length() == 0) return "DevFailed";
  const std::string reason = errors[0].reason.in(), description = errors[0].desc.in();
  // rfind with position 0 can match only at the start, so a reason that merely contains PELTA_
  // still has its text escaped.
  return reason.rfind("PELTA_", 0) == 0 ? description : printable_name(description);
}

// A file target of Tango's writes each entry into XML, inside CDATA.
std::string one_line(const std::string &entry) {
  std::string line;
  line.reserve(entry.size());
  for (std::size_t at = 0; at < entry.size(); ++at) {
    const auto byte = static_cast<unsigned char>(entry[at]);
    // Escaping the first bracket is enough: of ']]>' the rest, ']>', goes out as it is and no
    // longer ends the CDATA. Near the end of the entry, compare looks at fewer characters and
    // simply finds no match.
    const bool ends_cdata = entry.compare(at, 3, "]]>") == 0;
    // Space to '~' pass; line breaks, tabs, DEL and each byte of a UTF-8 letter outside ASCII are
    // escaped one by one.
    if (byte >= 0x20 && byte < 0x7f && !ends_cdata) {
      line += entry[at];
    } else {
      append_escaped(line, byte);
    }
  }
  return line;
}

bool logs_at(Tango::DeviceImpl &device, audit_level level) {
  log4tango::Logger *logger = device.get_logger();
  return level == audit_level::info ? logger->is_info_enabled() : logger->is_warn_enabled();
}

namespace {

// Null when no server process is running or when it keeps no plain log, so callers check before
// use.
plain_audit_log *plain_log() {
  server_process *process = server_process::running();
  return process ? process->plain_audit() : nullptr;
}

}  // namespace

bool plain_audit_kept() { return plain_log() != nullptr; }

bool plain_outcomes_at_once() {
  const plain_audit_log *plain = plain_log();
  return plain && plain->to_file();
}

namespace {

// The entry in `plain`, if given, and in the device's Tango log if its level takes it.
template <typename Entry>
void log_entry(Tango::DeviceImpl &device, audit_level level, Entry entry, plain_audit_log *plain) {
  // The level is asked before entry() runs, so an entry that neither log takes costs no text
  // building. The plain log is not held to Tango's level.
  const bool tangos = logs_at(device, level);
  if (!plain && !tangos) return;
  const std::string line = one_line(entry());
  if (plain) plain->write(level, device.get_name(), line);
  if (!tangos) return;
  if (level == audit_level::info) {
    device.get_logger()->info(line);
  } else {
    device.get_logger()->warn(line);
  }
}

}  // namespace

void audit(Tango::DeviceImpl &device, audit_level level, const std::string &entry) {
  const auto given = [&] { return entry; };
  log_entry(device, level, given, plain_log());
}

std::string outcome_text(const ended_operation &ended) {
  const std::string what = operation_text(ended) + " from " + client_text(ended.who);
  const Tango::DevState state = as_tango(ended.state);
  if (!ended.done) return what + ": not done, " + status_shown(state, ended.status);
  // An operation of the chain's own shows its status where a stage's operation shows its position.
  if (ended.owner == chain_owner) return what + ": done, " + status_shown(state, ended.status);
  // A position set moves nothing: the entry says what changed instead.
  const std::string did =
      ended.kind == operation_kind::define_position
          ? "the stage's register set to step " + std::to_string(ended.value) + " (nothing moved; Offset stays), "
          : "";
  return what + ": done, " + did + Tango::DevStateName[state] +
         (ended.position ? ", at " + user_text(*ended.position) : "");
}

// Takes the device's name, so the worker needs no Tango device. It does not ask
// plain_outcomes_at_once itself: the caller must, or audit_outcome writes the same line to the
// plain log again. one_line is applied here because log_entry is bypassed.
void audit_outcome_at_once(const std::string &device, const ended_operation &ended) {
  if (plain_audit_log *plain = plain_log()) {
    plain->write(ended.done ? audit_level::info : audit_level::warn, device, one_line(outcome_text(ended)));
  }
}

// Passing null for the plain log when the worker writes there keeps an outcome from appearing
// twice in it; the Tango log is served either way.
void audit_outcome(Tango::DeviceImpl &device, const ended_operation &ended) {
  log_entry(
      device, ended.done ? audit_level::info : audit_level::warn, [&] { return outcome_text(ended); },
      plain_outcomes_at_once() ? nullptr : plain_log());
}

}  // namespace pelta_tango
