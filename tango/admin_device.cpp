/*
 * Puts a guard around each command of the admin device's class. A guarded command that only reads
 * goes straight to the command it wraps; any other is handed to judged_call with its caller, the
 * devices it touches, its text and the action to run. Once a polling command has succeeded, the
 * running server process is told of it. guard_admin_commands installs the guards in the class's
 * own command list, so it has to run after that list is filled.
 */
#include "admin_device.h"

#include "audit.h"
#include "client_calls.h"
#include "polled_commands.h"
#include "server_process.h"
#include "tango_names.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace pelta_tango {
namespace {

// Names are in lower case because they are looked up that way. A command not listed counts as one
// that changes something, so a new one is judged until it is added here.
const std::set<std::string> &reading_commands() {
  static const std::set<std::string> reading = {"state",
                                                "status",
                                                "querydevice",
                                                "queryclass",
                                                "querysubdevice",
                                                "querywizardclassproperty",
                                                "querywizarddevproperty",
                                                "getloggingtarget",
                                                "getlogginglevel",
                                                "polleddevice",
                                                "devpollstatus",
                                                "devlockstatus",
                                                "eventsubscriptionchange",
                                                "zmqeventsubscriptionchange",
                                                "eventconfirmsubscription"};
  return reading;
}

// Takes the strings out of the three argument types handled here; the numbers of a mixed argument
// are dropped, and any other type gives an empty list. The Any keeps ownership of what is
// extracted, so the strings are copied.
std::vector<std::string> strings_of(const CORBA::Any &in) {
  std::vector<std::string> found;
  const Tango::DevVarStringArray *strings = nullptr;
  const Tango::DevVarLongStringArray *mixed = nullptr;
  const char *one = nullptr;
  if (in >>= strings) {
    for (CORBA::ULong at = 0; at < strings->length(); ++at) found.emplace_back((*strings)[at].in());
  } else if (in >>= mixed) {
    for (CORBA::ULong at = 0; at < mixed->svalue.length(); ++at) found.emplace_back(mixed->svalue[at].in());
  } else if (in >>= one) {
    found.emplace_back(one ? one : "");
  }
  return found;
}

// Each command of the admin device's class, checked and logged before it runs.
class guarded_admin_command : public Tango::Command {
 public:
  // Takes over `inner` and repeats its name, types, descriptions and display level, so that
  // clients see the same command.
  explicit guarded_admin_command(Tango::Command *inner)
      : Tango::Command(inner->get_name().c_str(), inner->get_in_type(), inner->get_out_type(),
                       inner->get_in_type_desc().c_str(), inner->get_out_type_desc().c_str(), inner->get_disp_level()),
        inner_(inner) {}
  ~guarded_admin_command() override { delete inner_; }
  guarded_admin_command(const guarded_admin_command &) = delete;
  guarded_admin_command &operator=(const guarded_admin_command &) = delete;

  // Only the inner command's own state check; the caller is judged in execute.
  bool is_allowed(Tango::DeviceImpl *device, const CORBA::Any &in) override { return inner_->is_allowed(device, in); }

  CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
    const std::string name = get_name();
    if (admin_command_only_reads(name)) return inner_->execute(device, in);
    std::vector<std::string> served;
    for (Tango::DeviceImpl *each : Tango::Util::instance()->get_device_list("*")) served.push_back(each->get_name());
    // The admin device itself is always among the devices judged, even when the argument names
    // none.
    std::vector<std::string> devices = {device->get_name()};
    for (const std::string &named : devices_named(name, in, served)) {
      if (std::find(devices.begin(), devices.end(), named) == devices.end()) devices.push_back(named);
    }
    const client who = calling_client(*device, name, 0);
    return judged_call(
        *device, who, devices, device->get_device_class()->get_name() + "::" + name,
        [&] { return command_text(*device, name, in); },
        [&] {
          CORBA::Any *result = inner_->execute(device, in);
          // Comes after the inner command: if that throws, no polling is noted for a change that
          // was not made.
          note_polling(name, in, who);
          return result;
        });
  }

 private:
  // Polling of a command, set up or removed: [device, "command", name].
  static void note_polling(const std::string &name, const CORBA::Any &in, const client &who) {
    const std::string command = lower_case_name(name);
    if (command != "addobjpolling" && command != "updobjpollingperiod" && command != "remobjpolling") return;
    const std::vector<std::string> words = strings_of(in);
    server_process *process = server_process::running();
    // Polling of attributes is passed over here, as is a call while no server process is running.
    if (!process || words.size() < 3 || lower_case_name(words[1]) != "command") return;
    if (command == "remobjpolling") {
      process->polling().removed(words[0], words[2]);
    } else {
      // An update of the period is passed on like a new polling, with the caller who made it.
      process->polling().set_up(words[0], words[2], who);
    }
  }

  Tango::Command *inner_;
};

}  // namespace

bool admin_command_only_reads(const std::string &command) {
  return reading_commands().count(lower_case_name(command)) > 0;
}

// Picks the device names out of the argument, by the layout each command uses, and returns them
// sorted and without duplicates. A command with no layout here names no device.
std::vector<std::string> devices_named(const std::string &command, const CORBA::Any &in,
                                       const std::vector<std::string> &served) {
  const std::string which = lower_case_name(command);
  std::vector<std::string> words = strings_of(in), named;
  if (which == "addloggingtarget" || which == "removeloggingtarget") {
    // Every second word is a device: ["a/b/1", "t1", "a/b/2", "t2"] gives a/b/1 and a/b/2.
    for (std::size_t at = 0; at < words.size(); at += 2) named.push_back(words[at]);  // [device, target, ...]
  } else if (which == "addobjpolling" || which == "updobjpollingperiod" || which == "remobjpolling" ||
             which == "lockdevice" || which == "devrestart") {
    // Only the first word is a device; for polling, the words after it are the object's kind and
    // name.
    if (!words.empty()) named.push_back(words.front());
  } else if (which == "setlogginglevel" || which == "unlockdevice" || which == "relockdevices") {
    named = words;
  }
  std::vector<std::string> devices;
  for (const std::string &name : named) {
    if (name.find('*') != std::string::npos) {
      devices.insert(devices.end(), served.begin(), served.end());
    } else {
      devices.push_back(name);
    }
  }
  // unique drops only neighbours that are equal, so the sort has to come first.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  return devices;
}

void guard_admin_commands(Tango::DeviceClass &admin_class) {
  for (Tango::Command *&command : admin_class.get_command_list()) {
    // The reference replaces the pointer in the list itself, and the guard then owns the old
    // command. The cast keeps a second call from wrapping a guard in another, which would judge
    // each call twice.
    if (!dynamic_cast<guarded_admin_command *>(command)) command = new guarded_admin_command(command);
  }
}

}  // namespace pelta_tango
