/*
 * Takes clients' commands, attribute writes and attribute settings through as_clients, which has
 * judged_call judge and log the request, and then hands them to Tango::Device_4Impl. State, Status
 * and Reply go straight to Tango. Writes also pass through limited_write, which rewords a refusal
 * by limits. Settings go through apply_attribute_config, where they are checked, applied, shown
 * and kept, and taken back when they cannot be kept. The entry points share a per-thread count, so
 * that one of them called from within another opens no second operation.
 */
#include "device_base.h"

#include "attribute_config.h"
#include "audit.h"
#include "client_calls.h"
#include "database_settings.h"
#include "refusals.h"
#include "server_process.h"

#include <vector>

namespace pelta_tango {
namespace {

// Tango's newer entry points call the older ones: a client's request is
// judged and logged once, at the first.
thread_local int entries_served = 0;

// Marks an entry point as open for as long as the object lives. The destructor lowers the count
// when the call throws too, so a refused request does not make later ones on the same thread look
// nested. A copy would lower the count without having raised it, hence no copying.
class serving_entry {
 public:
  serving_entry() { ++entries_served; }
  ~serving_entry() { --entries_served; }
  serving_entry(const serving_entry &) = delete;
  serving_entry &operator=(const serving_entry &) = delete;
  static bool inner() { return entries_served > 0; }
};

// The client identity is a CORBA union: cpp_clnt may be read only while the discriminator says
// CPP. Any other client gives 0, the same value that entry points without an identity pass.
int pid_of(const Tango::ClntIdent &client) {
  return client._d() == Tango::CPP ? static_cast<int>(client.cpp_clnt()) : 0;
}

}  // namespace

chain_service &device_base::chain() { return server_process::current().chain(); }

void device_base::leave_for_good(const published_device &shown) {
  // A device can be destroyed when no server process runs, so null is accepted here and there is
  // nothing to leave.
  server_process *process = server_process::running();
  if (!process) return;
  if (Tango::Util::instance(false)->is_svr_shutting_down()) process->stop();
  process->registry().leave_for_good(&shown);
}

// The match is exact, letter case included: any other spelling goes through as_clients like the
// rest of the commands.
bool read_only_allowed(const std::string &command) {
  return command == "State" || command == "Status" || command == "Reply";
}

device_base::device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description)
    : Tango::Device_4Impl(device_class, name.c_str(), description) {}

std::string device_base::origin(const std::string &operation) {
  return get_device_class()->get_name() + "::" + operation;
}

void device_base::fill_state_and_status_if_polled(Tango::DevState state, const std::string &status, timeval when) {
  if (!is_polled()) return;
  // A DevString is a plain char pointer, so the text needs a writable buffer ending in a null,
  // alive until the last fill below.
  std::vector<char> text(status.begin(), status.end());
  text.push_back('\0');
  Tango::DevString status_text = text.data();
  fill_if_polled("State", state, Tango::ATTR_VALID, when);
  fill_if_polled("Status", status_text, Tango::ATTR_VALID, when);
  // State and Status can be polled as commands apart from the attributes of the same names, so
  // both are filled again here, each with a history of one entry. A DevFailed at State also skips
  // Status.
  try {
    std::string command = "State";
    if (is_command_polled(command)) {
      Tango::CmdHistoryStack<Tango::DevState> history;
      history.push(Tango::TimedCmdData<Tango::DevState>(&state, when));
      Tango::Util::instance()->fill_cmd_polling_buffer(this, command, history);
    }
    command = "Status";
    if (is_command_polled(command)) {
      Tango::CmdHistoryStack<Tango::DevString> history;
      history.push(Tango::TimedCmdData<Tango::DevString>(&status_text, when));
      Tango::Util::instance()->fill_cmd_polling_buffer(this, command, history);
    }
  } catch (const Tango::DevFailed &) {}
}

template <typename Call, typename Describe>
auto device_base::as_clients(const char *operation, int pid, Describe describe, Call call) {
  // An entry already open on this thread means that Tango came here from within a client's
  // request, for instance if its write_attributes_4 calls write_attributes_3. The call then runs
  // bare, since the outer entry has it judged and logged.
  if (serving_entry::inner()) return call();
  const serving_entry entry;
  return judged_call(*this, calling_client(*this, operation, pid), {get_name()}, origin(operation), describe, call);
}

CORBA::Any *device_base::command_inout_4(const char *command, const CORBA::Any &in, Tango::DevSource source,
                                         const Tango::ClntIdent &client) {
  if (read_only_allowed(command)) return Tango::Device_4Impl::command_inout_4(command, in, source, client);
  return as_clients(
      command, pid_of(client), [&] { return command_text(*this, command, in); },
      [&] { return Tango::Device_4Impl::command_inout_4(command, in, source, client); });
}

CORBA::Any *device_base::command_inout_2(const char *command, const CORBA::Any &in, Tango::DevSource source) {
  if (read_only_allowed(command)) return Tango::Device_4Impl::command_inout_2(command, in, source);
  return as_clients(
      command, 0, [&] { return command_text(*this, command, in); },
      [&] { return Tango::Device_4Impl::command_inout_2(command, in, source); });
}

CORBA::Any *device_base::command_inout(const char *command, const CORBA::Any &in) {
  if (read_only_allowed(command)) return Tango::Device_4Impl::command_inout(command, in);
  return as_clients(
      command, 0, [&] { return command_text(*this, command, in); },
      [&] { return Tango::Device_4Impl::command_inout(command, in); });
}

template <typename List, typename Write>
auto device_base::limited_write(const List &values, Write write) {
  // Tango's error is recognised by its reason alone, so the value behind it is searched for in
  // list order: the first one that limits_refusal has words for gives the refusal. Values that are
  // no number are passed over. When none has words, the caller's throw sends Tango's own error on.
  const auto say_again = [&](const Tango::DevErrorList &errors) {
    if (errors.length() == 0 || std::string(errors[0].reason.in()) != "API_WAttrOutsideLimit") return;
    for (CORBA::ULong index = 0; index < values.length(); ++index) {
      const std::optional<double> value = written_number(values[index].value);
      const std::string name = values[index].name.in();
      const std::string refusal = value ? limits_refusal(name, *value) : "";
      if (!refusal.empty()) refuse(reasons::out_of_limits, refusal, origin(name));
    }
  };
  try {
    return write();
  } catch (const Tango::DevFailed &failure) {
    say_again(failure.errors);
    throw;
  } catch (const Tango::MultiDevFailed &failure) {  // one attribute's error, as writes of several report them
    for (CORBA::ULong index = 0; index < failure.errors.length(); ++index) say_again(failure.errors[index].err_list);
    throw;
  }
}

void device_base::write_attributes_4(const Tango::AttributeValueList_4 &values, const Tango::ClntIdent &client) {
  as_clients(
      "write_attributes", pid_of(client), [&] { return writes_text(values); },
      [&] {
        return limited_write(values, [&] {
          Tango::Device_4Impl::write_attributes_4(values, client);
          // Tango's write returns nothing; this only gives the templates a value to hand back,
          // which is dropped in the end.
          return true;
        });
      });
}

Tango::AttributeValueList_4 *device_base::write_read_attributes_4(const Tango::AttributeValueList_4 &values,
                                                                  const Tango::ClntIdent &client) {
  return as_clients(
      "write_read_attributes", pid_of(client), [&] { return writes_text(values); },
      [&] {
        return limited_write(values, [&] { return Tango::Device_4Impl::write_read_attributes_4(values, client); });
      });
}

void device_base::write_attributes_3(const Tango::AttributeValueList &values) {
  as_clients(
      "write_attributes", 0, [&] { return writes_text(values); },
      [&] {
        return limited_write(values, [&] {
          Tango::Device_4Impl::write_attributes_3(values);
          return true;
        });
      });
}

void device_base::write_attributes(const Tango::AttributeValueList &values) {
  as_clients(
      "write_attributes", 0, [&] { return writes_text(values); },
      [&] {
        return limited_write(values, [&] {
          Tango::Device_4Impl::write_attributes(values);
          return true;
        });
      });
}

// ------------------------------------------------------ attribute settings

// The same refusals with and without a database, before anything changes.
template <typename List>
void device_base::check_attribute_config(const List &list) {
  // The whole list is gone through before the first setting applies, so a bad third entry leaves
  // the first two unapplied. An unknown name makes get_attr_by_name throw.
  for (CORBA::ULong index = 0; index < list.length(); ++index) {
    Tango::Attribute &attribute = get_device_attr()->get_attr_by_name(list[index].name.in());
    const std::string refusal = attribute_config_refusal(attribute, list[index]);
    if (!refusal.empty()) refuse(reasons::bad_setting, refusal, origin("set_attribute_config"));
  }
}

// All or nothing, as libtango does it with a database: what was applied
// before a setting that libtango refuses is put back as it was.
template <typename List>
void device_base::apply_without_database(const List &list) {
  // Held over both the applying and the undoing, so that no other thread taking the device's
  // monitor meets a half-applied list.
  Tango::AutoTangoMonitor sync(this, true);
  std::vector<std::pair<Tango::Attribute *, Tango::AttributeConfig_3>> before;
  try {
    for (CORBA::ULong index = 0; index < list.length(); ++index) {
      Tango::Attribute &attribute = get_device_attr()->get_attr_by_name(list[index].name.in());
      // Recorded before the settings apply, so that an attribute whose own applying fails midway
      // is put back too.
      before.emplace_back(&attribute, Tango::AttributeConfig_3());
      attribute.get_properties(before.back().second);
      apply_for_this_process(attribute, list[index], get_name());
    }
  } catch (...) {
    // Backwards, for an attribute listed twice: its second record holds what the first entry set,
    // its first record the original, and the original must be put back last.
    for (auto undone = before.rbegin(); undone != before.rend(); ++undone) {
      apply_for_this_process(*undone->first, undone->second, get_name());
    }
    throw;
  }
}

template <typename List>
List device_base::with_client_range_taken(const List &list) {
  // The client's list is const, so take_client_range gets the two bound texts of a copy to
  // rewrite.
  List kept = list;
  for (CORBA::ULong index = 0; index < kept.length(); ++index) {
    take_client_range(kept[index].name.in(), kept[index].min_value, kept[index].max_value);
  }
  return kept;
}

// Checked, then applied as Tango does with a database, or by us without one;
// settings that cannot be kept are taken back whole.
template <typename List, typename Apply>
void device_base::apply_attribute_config(const List &settings, Apply with_database_apply) {
  // Read before with_client_range_taken, which may already change the range.
  const step_range range_before = client_range();
  // The copy only gives the right type and length; each entry is then overwritten with the
  // attribute's settings of this moment.
  List before = settings;
  for (CORBA::ULong index = 0; index < before.length(); ++index) {
    get_device_attr()->get_attr_by_name(settings[index].name.in()).get_properties(before[index]);
  }
  const List kept = with_client_range_taken(settings);
  const auto apply = [&](const List &list) {
    if (with_database()) {
      with_database_apply(list);
    } else {
      apply_without_database(list);
    }
  };
  try {
    check_attribute_config(kept);
    apply(kept);
  } catch (...) {
    // A failing apply puts back its own part of the list, so only the range is left to restore.
    restore_client_range(range_before);
    throw;
  }
  show_attribute_config();
  try {
    keep_shown_attribute_config();
  } catch (...) {
    // By now the settings are in force, so the old ones go through the same apply. Showing comes
    // last, since it must find both the old settings and the old range.
    apply(before);
    restore_client_range(range_before);
    show_attribute_config();
    throw;
  }
}

void device_base::set_attribute_config(const Tango::AttributeConfigList &settings) {
  as_clients(
      "set_attribute_config", 0, [&] { return attribute_config_text(settings); },
      [&] {
        apply_attribute_config(settings, [this](const Tango::AttributeConfigList &kept) {
          // Named with its class to reach Tango's implementation; a plain call would come back to
          // this override.
          Tango::Device_4Impl::set_attribute_config(kept);
        });
        return true;
      });
}

void device_base::set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) {
  as_clients(
      "set_attribute_config", 0, [&] { return attribute_config_text(settings); },
      [&] {
        apply_attribute_config(settings, [this](const Tango::AttributeConfigList_3 &kept) {
          Tango::Device_4Impl::set_attribute_config_3(kept);
        });
        return true;
      });
}

void device_base::set_attribute_config_4(const Tango::AttributeConfigList_3 &settings, const Tango::ClntIdent &client) {
  as_clients(
      "set_attribute_config", pid_of(client), [&] { return attribute_config_text(settings); },
      [&] {
        apply_attribute_config(settings, [this, &client](const Tango::AttributeConfigList_3 &kept) {
          Tango::Device_4Impl::set_attribute_config_4(kept, client);
        });
        return true;
      });
}

}  // namespace pelta_tango
