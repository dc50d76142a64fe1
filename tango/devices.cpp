/*
 * Turns Tango requests into operations queued on the chain server, and the server's state back
 * into Tango states, qualities, texts and events. The library calls class_factory, and the two
 * classes added there then supply the commands, attributes and devices. A command or write checks
 * its input, queues and returns before the operation is done, or throws DevFailed. Reads take a
 * fresh view from the chain server, while publish compares such a view with the last one and
 * pushes what differs. A stage device must first claim its number in the registry; without one it
 * still exists, but shows the reason and refuses its operations.
 */
#include "devices.h"

#include "arguments.h"
#include "file_names.h"
#include "server.h"

#include <functional>

#include <sys/time.h>

namespace pelta_tango {
namespace {

// Both helpers go through pelta_server::current() at each call and keep no reference of their own.
// The teardown paths use pelta_server::running() instead, because that one can be null.
chain_server &served() { return pelta_server::current().chain(); }
device_registry &registry() { return pelta_server::current().registry(); }

// There is no default label: fault, and a value outside the enum, leave the switch and end as
// FAULT, so an unmapped state shows as trouble and not as ON.
Tango::DevState as_tango(shown_state state) {
  switch (state) {
    case shown_state::on:
      return Tango::ON;
    case shown_state::moving:
      return Tango::MOVING;
    case shown_state::running:
      return Tango::RUNNING;
    case shown_state::alarm:
      return Tango::ALARM;
    case shown_state::fault:
      break;
  }
  return Tango::FAULT;
}

// Built like the state mapping: what is neither valid nor changing comes out as ATTR_INVALID.
Tango::AttrQuality as_tango(shown_quality quality) {
  switch (quality) {
    case shown_quality::valid:
      return Tango::ATTR_VALID;
    case shown_quality::changing:
      return Tango::ATTR_CHANGING;
    case shown_quality::invalid:
      break;
  }
  return Tango::ATTR_INVALID;
}

// A message from the chain server wins over the stock sentence. With an empty message and ON, the
// text is "The device is in ON state."
std::string status_text(Tango::DevState state, const std::string &message) {
  if (!message.empty()) return message;
  return std::string("The device is in ") + Tango::DevStateName[state] + " state.";
}

// The noreturn mark matters to callers: stage() relies on it to return only a real number, and the
// cases in Reply rely on it to not fall through.
[[noreturn]] void refuse(const std::string &reason, const char *where) {
  Tango::Except::throw_exception("PELTA_BadArgument", reason, where);
}

// An operation that cannot be queued is refused to its caller, never dropped.
void refuse_unless_queued(posted how, const char *where) {
  // Queued is the one outcome that returns to the caller. The other two throw under different
  // reasons, so that a client can tell a full queue, worth another try, from a server that is
  // going down.
  switch (how) {
    case posted::queued:
      return;
    case posted::queue_full:
      Tango::Except::throw_exception("PELTA_QueueFull",
                                     "The queue is full: " + std::to_string(line_worker::most_waiting) +
                                         " operations wait for the line. Try again later, or Stop.",
                                     where);
    case posted::stopping:
      break;
  }
  Tango::Except::throw_exception("PELTA_ShuttingDown", "The server is shutting down: nothing more is queued", where);
}

// True only with a real database server behind the process. A property file counts as no database
// here, so property reads and stored attribute settings are then left alone.
bool with_database() { return Tango::Util::_UseDb && !Tango::Util::_FileDb; }

// The stage number: the device property Stage, else the last field of the
// name; a whole number from 1 to 255, or none, with the reason.
int stage_number_of(Tango::DeviceImpl &device, std::string &problem) {
  // A Stage property that is present decides alone: if its text is no valid number the result is 0
  // with a problem, and the name is not tried. An absent or empty property falls through to the
  // name.
  if (with_database()) {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Stage"));
    device.get_db_device()->get_property(data);
    if (!data[0].is_empty()) {
      std::string text;
      data[0] >> text;
      const int number = stage_number(text);
      if (!number) problem = "The property Stage is '" + printable_name(text) + "': a stage is a whole number from 1 to 255.";
      return number;
    }
  }
  const std::string &name = device.get_name();
  // For a device named a/b/7, rfind finds the last slash and the rest, "7", gives stage 7. If
  // there were no slash, npos + 1 wraps to 0 and the whole name would be tried.
  const int number = stage_number(name.substr(name.rfind('/') + 1));
  if (!number) {
    problem = "The name " + name + " ends in no stage number from 1 to 255: give the device a property Stage.";
  }
  return number;
}

// What a GUI shows of a command: its input and output, and who sees it.
struct described {
  const char *input;
  const char *output;
  // The default lets a command leave the level out of its braces, as Reply does, and still be
  // shown to operators.
  Tango::DispLevel level = Tango::OPERATOR;
};

constexpr const char nothing[] = "none";
constexpr const char sent_stays_sent[] =
    " A frame already sent stays sent: the stages have no command that stops a move, so a stage that got its "
    "move still finishes it.";

// Adapts a callable to a Tango command, so that each command is one lambda in a command_factory
// and needs no class of its own. The callable gets the command itself too, because extract and
// insert are its members.
template <typename Device>
class device_command : public Tango::Command {
 public:
  using action = std::function<CORBA::Any *(Device &, Tango::Command &, const CORBA::Any &)>;
  device_command(const char *name, Tango::CmdArgType in, Tango::CmdArgType out, const described &text, action act)
      : Tango::Command(name, in, out, text.input, text.output, text.level), act_(std::move(act)) {}
  CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
    // The cast is unchecked. It holds because each class's command_factory registers commands for
    // the Device type that its own device_factory makes; a command put in the other class's list
    // would cast to the wrong type.
    return act_(*static_cast<Device *>(device), *this, in);
  }
  // Allowed in every state, so Stop and Abort work while the device is MOVING or in FAULT.
  // Refusals come from the action itself, with a reason in the exception.
  bool is_allowed(Tango::DeviceImpl *, const CORBA::Any &) override { return true; }

 private:
  action act_;
};

// A command without input or output.
template <typename Device>
Tango::Command *plain_command(const char *name, const char *does, std::function<void(Device &)> act,
                              Tango::DispLevel level = Tango::OPERATOR) {
  // The lambda holds act by value, because the command lives on long after this function's
  // parameter is gone. A void command must still return an Any, which the argumentless insert
  // makes.
  return new device_command<Device>(name, Tango::DEV_VOID, Tango::DEV_VOID, {does, nothing, level},
                                    [act](Device &device, Tango::Command &self, const CORBA::Any &) {
                                      act(device);
                                      return self.insert();
                                    });
}

// A stage command that takes one DevLong.
Tango::Command *stage_value_command(const char *name, const char *input,
                                    posted (chain_server::*queue)(int, std::int32_t)) {
  // MoveRelative and DefinePosition differ only in the chain_server method that takes the value,
  // so that method is passed as a member pointer. The lambda keeps name as a bare pointer, which
  // works because the callers pass string literals.
  return new device_command<StageDevice>(
      name, Tango::DEV_LONG, Tango::DEV_VOID, {input, nothing},
      [queue, name](StageDevice &device, Tango::Command &self, const CORBA::Any &in) {
        Tango::DevLong value = 0;
        self.extract(in, value);
        // device.stage() throws before anything is queued when the device has no stage, so the
        // queue is not handed stage 0 from here.
        refuse_unless_queued((served().*queue)(device.stage(), value), name);
        return self.insert();
      });
}

// The read-only scalar counterpart of device_command: a member pointer names the device method
// that fills the attribute. The unchecked cast rests on the same rule, that the attribute is
// registered by the class of that very Device type.
template <typename Device>
class device_attribute : public Tango::Attr {
 public:
  using reader = void (Device::*)(Tango::Attribute &);
  device_attribute(const char *name, long type, reader read) : Tango::Attr(name, type, Tango::READ), read_(read) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    (static_cast<Device *>(device)->*read_)(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }

 private:
  reader read_;
};

// The stages count in units of their own (motor steps or encoder counts,
// whatever the stage was set up with): no unit is claimed for them.
class position_attribute : public Tango::Attr {
 public:
  position_attribute() : Tango::Attr("Position", Tango::DEV_LONG, Tango::READ_WRITE) {
    Tango::UserDefaultAttrProp shown;
    shown.set_label("Position");
    shown.set_description(
        "Where the stage says it is, in the stage's own position units (steps or counts, as the stage is set "
        "up; so no unit is given). Writing it moves the stage there. INVALID while not known, CHANGING while an "
        "operation of the stage waits or runs.");
    shown.set_format("%d");
    shown.set_event_abs_change("1");
    shown.set_archive_event_abs_change("1");
    set_default_properties(shown);
    // True says that the server pushes these events itself; false turns off the library's own
    // check of the change criteria. What publish pushes therefore goes out as it is, and publish
    // alone decides whether something changed. The archive events are set up likewise.
    set_change_event(true, false);
    set_archive_event(true, false);
  }
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<StageDevice *>(device)->read_position(attribute);
  }
  void write(Tango::DeviceImpl *device, Tango::WAttribute &attribute) override {
    static_cast<StageDevice *>(device)->write_position(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

class last_reply_attribute : public Tango::SpectrumAttr {
 public:
  // Four is the largest length the spectrum may have. The actual length is given with each read or
  // push.
  last_reply_attribute() : Tango::SpectrumAttr("LastReply", Tango::DEV_LONG, Tango::READ, 4) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<ChainDevice *>(device)->read_last_reply(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};



// A device on its way out at shutdown stops the line first, so that nothing
// more goes out once shutdown began.
void leave_for_good(const void *device) {
  pelta_server *server = pelta_server::running();
  // With no server running there is no line to stop and no registry to leave, so a late destructor
  // ends here.
  if (!server) return;
  // A device can also be destroyed while the server goes on, for instance when it is restarted
  // alone. The line is then left running for the others, and only this device leaves the registry.
  if (Tango::Util::instance(false)->is_svr_shutting_down()) server->stop();
  server->registry().leave_for_good(device);
}

}  // namespace

// ------------------------------------------------------------------ stage

// ------------------------------------------------------------- devices

namespace {

const char stage_description[] =
    "One motorised stage of the chain. Position is where the stage says it is, in its own position units; "
    "writing it moves the stage there. ON when idle, MOVING while an operation of the stage waits or runs, "
    "ALARM after a refused move, FAULT after no reply.";
const char chain_description[] =
    "The chain of stages on one serial port: restart, renumber, position files, raw commands. RUNNING while an "
    "operation of the chain waits or runs, ALARM when it was only partly done, FAULT after a failure.";

}  // namespace

device_base::device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description)
    : Tango::Device_4Impl(device_class, name.c_str(), description) {}

// Without a database, a client's settings take effect for the life of the
// process, on this device: libtango's own path would write them to the
// database that is not there, and die.
template <typename Settings>
void device_base::apply_settings_list(const Settings &list) {
  // Holds the device's monitor until the function returns, so that the whole list is applied
  // without another request to this device in between.
  Tango::AutoTangoMonitor sync(this, true);
  for (CORBA::ULong index = 0; index < list.length(); ++index) {
    // Entries are applied in order. A name that the device does not have makes get_attr_by_name
    // throw, which ends the loop with the earlier entries already in effect.
    apply_settings(get_device_attr()->get_attr_by_name(list[index].name.in()), list[index]);
  }
}

// The three overrides make the same choice for three generations of the client interface. Their
// list types share no base, which is why the functions that apply them are templates.
void device_base::set_attribute_config(const Tango::AttributeConfigList &settings) {
  if (with_database()) return Tango::Device_4Impl::set_attribute_config(settings);
  apply_settings_list(settings);
}

void device_base::set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) {
  if (with_database()) return Tango::Device_4Impl::set_attribute_config_3(settings);
  apply_settings_list(settings);
}

void device_base::set_attribute_config_4(const Tango::AttributeConfigList_3 &settings,
                                         const Tango::ClntIdent &client) {
  // The client's identity matters only to the library's path; settings applied without a database
  // do not use it.
  if (with_database()) return Tango::Device_4Impl::set_attribute_config_4(settings, client);
  apply_settings_list(settings);
}

// Settings for this process's life, in this device's attribute only; what a
// database would have been told of them is left out.
template <typename Settings>
void device_base::apply_settings(Tango::Attribute &attribute, const Settings &settings) {
  // set_properties fills this list with what it would have stored. It is local and simply dropped,
  // so the settings are gone after a restart of the process.
  std::vector<Tango::Attribute::AttPropDb> for_database;
  std::string device = get_name();
  attribute.set_properties(settings, device, false, for_database);
}

// ------------------------------------------------------------------ stage

StageDevice::StageDevice(Tango::DeviceClass *device_class, const std::string &name)
    : device_base(device_class, name, stage_description) {
  // Called here because a base constructor cannot reach an override of this class. Init later runs
  // the same function again, after delete_device.
  init_device();
}

StageDevice::~StageDevice() {
  // Init's first half runs first, then the final leave, so the registry hears leave before
  // leave_for_good. At this point the object is still a whole StageDevice, and the call reaches
  // this class's own delete_device.
  delete_device();
  leave_for_good(this);
}

// Also Init's second half: the settings are read anew, and once the server
// runs, the stage is asked where it is.
void StageDevice::init_device() {
  // A reason from an earlier Init must not outlive it: view() and stage() report problem_ whenever
  // stage_ is 0.
  problem_.clear();
  stage_ = stage_number_of(*this, problem_);
  if (stage_) {
    // claim answers with the present holder's name, or with an empty string when the stage is now
    // this device's. If another device holds stage 3, this one keeps a message naming that holder
    // and goes on with stage_ 0. The message is built before stage_ is cleared, since it quotes
    // the number.
    const std::string holder = registry().claim(stage_, this);
    if (!holder.empty()) {
      problem_ = "Stage " + std::to_string(stage_) + " is shown by " + holder +
                 " already: give this device another property Stage.";
      stage_ = 0;
    }
  }
  set_change_event("State", true, false);
  set_archive_event("State", true, false);
  // Comes after the claim is settled, because the label and limits depend on the final stage_.
  describe_position();
  // With no last push on record, the next publish takes everything as changed and offers State and
  // Position anew to whoever listens.
  pushed_.reset();
  // While the server is still starting, started() is false and nothing is asked here. The answer
  // of refresh is not looked at, so a full queue does not make Init fail.
  if (stage_ && served().started()) served().refresh(stage_);
}

// Position's label names its stage, so that a GUI's rows can be told apart;
// the limits given for it are checked by Tango before a write is queued.
void StageDevice::describe_position() {
  Tango::Attribute &position = get_device_attr()->get_attr_by_name("Position");
  Tango::AttributeConfig_5 settings;
  // Starts from the settings in force, so that the description, format and event criteria survive
  // and only the label and limits are replaced.
  position.get_properties(settings);
  // The string is a temporary that dies at the end of the statement. Assigning a const char
  // pointer to a CORBA string member copies the text, so nothing is left dangling.
  settings.label = (stage_ ? "Stage " + std::to_string(stage_) + " position" : std::string("Position (no stage)")).c_str();
  // Stage 0 gives a null pointer without a lookup. A null result leaves the limits in settings as
  // get_properties gave them.
  if (const position_limits *limits = stage_ ? pelta_server::current().limits_of(stage_) : nullptr) {
    settings.min_value = std::to_string(limits->minimum).c_str();
    settings.max_value = std::to_string(limits->maximum).c_str();
  }
  apply_settings(position, settings);
}

// Init's first half: the device shows nothing until it has claimed again.
// The line, the worker and the other devices go on.
void StageDevice::delete_device() {
  // Leaves the registry only: stage_ and problem_ stay as they were until init_device sets them
  // again. During teardown the server may be gone already, hence running() and its null check.
  if (pelta_server *server = pelta_server::running()) server->registry().leave(this);
}

// The gate for every operation on a stage: commands and writes get their number here, so a device
// without a stage answers each of them with the reason kept in problem_.
int StageDevice::stage() const {
  if (!stage_) refuse(problem_, "PeltaStage");
  return stage_;
}

// Without a stage it makes up a view that carries the trouble and its reason. State, status,
// position and events can then be worked out by the same functions for every device, and reading
// such a device does not throw.
stage_view StageDevice::view() const {
  if (stage_) return served().stage(stage_);
  stage_view none;
  none.trouble = stage_trouble::bad_number;
  none.failure = problem_;
  return none;
}

Tango::DevState StageDevice::dev_state() {
  // Also stores the state in the base class, which keeps it in step with the answer given to the
  // client.
  set_state(as_tango(state_of(view())));
  return get_state();
}

Tango::ConstDevString StageDevice::dev_status() {
  // One view serves both the state and the message, so the text cannot mix two moments.
  const stage_shown now = shown(view());
  status_ = status_text(as_tango(now.state), now.failure);
  // The library gets a bare pointer, so the text has to live in a member. It stays valid until the
  // next call assigns status_ again.
  return status_.c_str();
}

void StageDevice::read_position(Tango::Attribute &attribute) {
  const stage_view now = view();
  // set_value is given an address and not a value, so the number must outlive this call, hence the
  // member. An unknown position is put as 0, and it is the quality set below that tells a client
  // whether the number counts.
  position_ = now.position.value_or(0);
  attribute.set_value(&position_);
  attribute.set_quality(as_tango(quality_of(now)));
}

void StageDevice::write_position(Tango::WAttribute &attribute) {
  Tango::DevLong target = 0;
  attribute.get_write_value(target);
  // The write returns once the move is queued, not when the stage has arrived. stage() is
  // evaluated before the call, so a device without a stage throws and queues nothing.
  refuse_unless_queued(served().move_absolute(stage(), target), "PeltaStage Position");
}

namespace {

enum event_kind { change, archive };

// Whether a client listens to the attribute's events of that kind: pushing
// costs the server more than anything else it does for a move.
bool listened(Tango::DeviceImpl &device, const char *attribute, event_kind kind) {
  Tango::Attribute &found = device.get_device_attr()->get_attr_by_name(attribute);
  return kind == change ? found.change_event_subscribed() : found.archive_event_subscribed();
}

// State's change and archive events, to whoever listens.
void push_state(Tango::DeviceImpl &device) {
  // No value is passed for State: the library takes the state stored in the device. The caller
  // must therefore have called set_state first, as both publish methods do.
  if (listened(device, "State", change)) device.push_change_event("State");
  if (listened(device, "State", archive)) device.push_archive_event("State");
}

}  // namespace

void StageDevice::publish() {
  // Taken because publish writes position_ and the stored state and status, which a client's
  // request to this device uses too.
  Tango::AutoTangoMonitor sync(this, true);
  const stage_shown now = shown(view());
  const Tango::DevState state = as_tango(now.state);
  set_state(state);
  set_status(status_text(state, now.failure));
  // State and Position are compared apart, so a move that changes only the position pushes no
  // State event. A changed failure text alone updates the status but pushes nothing.
  if (!pushed_ || pushed_->state != now.state) push_state(*this);
  // Quality counts as a change of its own. If 500 was pushed as changing and the stage now stands
  // at 500 as valid, the position is equal but the event still goes out, so a listener learns that
  // the move is over.
  if (!pushed_ || pushed_->position != now.position || pushed_->quality != now.quality) {
    position_ = now.position.value_or(0);
    // The time is taken once, so that the change and the archive event of one update carry the
    // same stamp.
    timeval when;
    gettimeofday(&when, nullptr);
    const Tango::AttrQuality quality = as_tango(now.quality);
    if (listened(*this, "Position", change)) push_change_event("Position", &position_, when, quality);
    if (listened(*this, "Position", archive)) push_archive_event("Position", &position_, when, quality);
  }
  // Recorded even when nobody listened: the next comparison is with the last publish, not with the
  // last event actually sent.
  pushed_ = now;
}

// ------------------------------------------------------------------ chain

ChainDevice::ChainDevice(Tango::DeviceClass *device_class, const std::string &name)
    : device_base(device_class, name, chain_description) {
  init_device();
}

ChainDevice::~ChainDevice() {
  delete_device();
  leave_for_good(this);
}

void ChainDevice::init_device() {
  set_change_event("State", true, false);
  set_archive_event("State", true, false);
  // Of the chain's own attributes only LastReply has events, and only change events; publish
  // pushes no others besides State.
  set_change_event("LastReply", true, false);
  pushed_.reset();
  registry().claim_chain(this);
}

void ChainDevice::delete_device() {
  if (pelta_server *server = pelta_server::running()) server->registry().leave(this);
}

Tango::DevState ChainDevice::dev_state() {
  set_state(as_tango(state_of(served().chain())));
  return get_state();
}

Tango::ConstDevString ChainDevice::dev_status() {
  const chain_view view = served().chain();
  status_ = status_text(as_tango(state_of(view)), view.message);
  return status_.c_str();
}

void ChainDevice::read_stage_count(Tango::Attribute &attribute) {
  // As with a stage's position, the attribute is given the address of a member, because a local
  // would be gone when the library sends the value.
  stage_count_ = served().chain().stage_count;
  attribute.set_value(&stage_count_);
}

void ChainDevice::read_last_reply(Tango::Attribute &attribute) {
  const chain_view view = served().chain();
  // The view is a local copy that ends with this function, so the reply is copied into
  // last_reply_, whose storage stays until the next read or push.
  last_reply_.assign(view.last_reply.begin(), view.last_reply.end());
  attribute.set_value(last_reply_.data(), static_cast<long>(last_reply_.size()));
}

void ChainDevice::read_last_operation(Tango::Attribute &attribute) {
  last_operation_ = served().chain().last_operation;
  attribute.set_value(&last_operation_);
}

void ChainDevice::publish() {
  Tango::AutoTangoMonitor sync(this, true);
  const chain_shown now = shown(served().chain());
  const Tango::DevState state = as_tango(now.state);
  set_state(state);
  set_status(status_text(state, now.message));
  if (!pushed_ || pushed_->state != now.state) push_state(*this);
  // Here the listener is part of the condition, so last_reply_ is not refilled for nobody. That
  // loses nothing, since read_last_reply fills it afresh for each read.
  if ((!pushed_ || pushed_->last_reply != now.last_reply) && listened(*this, "LastReply", change)) {
    last_reply_.assign(now.last_reply.begin(), now.last_reply.end());
    push_change_event("LastReply", last_reply_.data(), static_cast<long>(last_reply_.size()));
  }
  pushed_ = now;
}

void ChainDevice::use_checked_file(const Tango::DevString name, chain_server::file_use use) {
  // A null string from the client is checked as an empty name. From here on only checked.name is
  // used, never the client's own text.
  const checked_name checked = check_file_name(served().files(), name ? name : "");
  if (!checked.refusal.empty()) refuse("Refused " + checked.refusal, "PeltaChain file name");
  refuse_unless_queued(served().use_file(use, checked.name), "PeltaChain file name");
}

// --------------------------------------------------------------- classes

device_class_base::device_class_base(const std::string &name)
    : Tango::DeviceClass(const_cast<std::string &>(name)) {}

// Without a database, each device is exported under its own name.
template <typename Device>
void device_class_base::make_and_export(const Tango::DevVarStringArray *names) {
  for (CORBA::ULong index = 0; index < names->length(); ++index) {
    // The constructor already claims the stage, so the order of the names counts: of two devices
    // set to the same stage, the later one finds it claimed and comes up without a stage.
    Tango::DeviceImpl *device = new Device(this, std::string((*names)[index]));
    // The library's list holds the device from here on; it is entered before it is exported to
    // clients.
    device_list.push_back(device);
    if (with_database()) {
      export_device(device);
    } else {
      // The database would otherwise tell clients how to reach the device. Without it the name
      // itself serves as the CORBA object name.
      export_device(device, device->get_name().c_str());
    }
  }
}

namespace {

// The properties that the server reads, as Jive shows them.
void declare(Tango::DeviceClass &device_class, const char *name, const char *description, const char *otherwise) {
  std::string property = name, text = description, fallback = otherwise;
  // This only describes the property to configuration tools. The fallback is text to show, not a
  // value that is read back: stage_number_of works out the stage for itself when the property is
  // missing.
  device_class.add_wiz_dev_prop(property, text, fallback);
}

}  // namespace

StageClass::StageClass(const std::string &name) : device_class_base(name) {
  set_type("Motorised stage");
  declare(*this, "Stage",
          "The stage's number in the chain: a whole number from 1 to 255, one device's only. Without it, the last "
          "field of the device's name.",
          "the last field of the device's name");
}

void StageClass::command_factory() {
  command_list.push_back(plain_command<StageDevice>(
      "Home", "none: homes the stage, then asks where it is",
      [](StageDevice &device) { refuse_unless_queued(served().home(device.stage()), "PeltaStage Home"); }));
  command_list.push_back(plain_command<StageDevice>(
      "Refresh", "none: asks the stage where it is", [](StageDevice &device) {
        refuse_unless_queued(served().refresh(device.stage()), "PeltaStage Refresh");
      }));
  command_list.push_back(stage_value_command(
      "MoveRelative", "the distance to move by, in the stage's position units", &chain_server::move_relative));
  command_list.push_back(stage_value_command("DefinePosition",
                                             "the position that the stage's current one is to be called, in its "
                                             "position units (nothing moves)",
                                             &chain_server::define_position));
  // Static because described holds bare pointers: the joined text needs storage that does not end
  // with this function.
  static const std::string stop = std::string("none: drops the stage's waiting operations.") + sent_stays_sent;
  static const std::string abort = std::string("none: drops the stage's waiting operations and ends the wait of "
                                               "its operation on the line.") + sent_stays_sent;
  // Stop and Abort call the chain server directly and have no queueing result to check, so a full
  // queue cannot refuse them. That is why the full-queue message can name Stop as a way out.
  command_list.push_back(plain_command<StageDevice>(
      "Stop", stop.c_str(), [](StageDevice &device) { served().stop_stage(device.stage()); }));
  command_list.push_back(plain_command<StageDevice>(
      "Abort", abort.c_str(), [](StageDevice &device) { served().abort_stage(device.stage()); }));
}

void StageClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(new position_attribute());
}

void StageClass::device_factory(const Tango::DevVarStringArray *names) { make_and_export<StageDevice>(names); }

ChainClass::ChainClass(const std::string &name) : device_class_base(name) {
  set_type("Chain of motorised stages");
  declare(*this, "Device", "The serial device that the chain hangs on (the command line's --device wins).",
          PELTA_DEVICE);
  declare(*this, "Stages", "The stages served, 1 to this (the command line's --stages wins).", "3");
  declare(*this, "Files",
          "The folder that clients' position-file names are taken in (the command line's --files wins).",
          "positions, under the working directory");
  declare(*this, "RefreshPeriod",
          "Seconds of an idle line after which the server asks every stage where it is; 0: never (the command "
          "line's --refresh wins).",
          "0");
}

void ChainClass::command_factory() {
  using command = device_command<ChainDevice>;
  command_list.push_back(plain_command<ChainDevice>(
      "Restart", "none: resets every stage (device 0), then asks each where it is",
      [](ChainDevice &) { refuse_unless_queued(served().restart(), "PeltaChain Restart"); }, Tango::EXPERT));
  command_list.push_back(new command("Renumber", Tango::DEV_VOID, Tango::DEV_LONG,
                                     {"none: renumbers the chain 1, 2, 3, ... and counts its stages (StageCount)",
                                      "the operation's number, which LastOperation shows once it is done",
                                      Tango::EXPERT},
                                     [](ChainDevice &, Tango::Command &self, const CORBA::Any &) {
                                       // The result carries both the queueing outcome and the
                                       // operation number. The outcome is checked first, so a
                                       // client gets no number for an operation that will not run.
                                       const auto renumber = served().renumber();
                                       refuse_unless_queued(renumber.how, "PeltaChain Renumber");
                                       return self.insert(renumber.operation);
                                     }));
  struct file_command {
    const char *name;
    chain_server::file_use use;
    const char *input;
    Tango::DispLevel level;
  };
  // The three file commands differ only in this data, and the loop below makes one command from
  // each row.
  const file_command file_commands[] = {
      {"SavePositions", chain_server::file_use::save,
       "a file name within the server's files folder: every stage's position, one line each, replacing the file "
       "only once every stage answered",
       Tango::OPERATOR},
      {"RecallPositions", chain_server::file_use::recall,
       "a file name within the server's files folder: each stage moves to the position on its line",
       Tango::OPERATOR},
      {"IndexPositions", chain_server::file_use::index,
       "a file name within the server's files folder: each stage's current position is set to its line "
       "(nothing moves)",
       Tango::EXPERT}};
  for (const file_command &file : file_commands) {
    command_list.push_back(new command(file.name, Tango::DEV_STRING, Tango::DEV_VOID, {file.input, nothing, file.level},
                                       [use = file.use](ChainDevice &device, Tango::Command &self, const CORBA::Any &in) {
                                         Tango::DevString file = nullptr;
                                         self.extract(in, file);
                                         device.use_checked_file(file, use);
                                         return self.insert();
                                       }));
  }
  command_list.push_back(new command(
      "Command", Tango::DEVVAR_LONG64ARRAY, Tango::DEV_LONG,
      {"[stage (0: every stage), command number 0 to 255, data (a 32-bit word, signed or unsigned)]: sent as it "
       "is",
       "the operation's number: Reply gives its reply", Tango::EXPERT},
      [](ChainDevice &, Tango::Command &self, const CORBA::Any &in) {
        const Tango::DevVarLong64Array *given = nullptr;
        self.extract(in, given);
        std::vector<std::int64_t> words;
        // Without an array the loop does not run, and check_command gets an empty list to judge
        // like other input. The words keep their 64 bits until then, so a value out of range is
        // seen before it is narrowed.
        for (CORBA::ULong index = 0; given && index < given->length(); ++index) words.push_back((*given)[index]);
        const command_words checked = check_command(words);
        if (!checked.refusal.empty()) refuse(checked.refusal, "PeltaChain Command");
        // Returns as soon as the command is queued. The client passes the number to Reply later to
        // fetch the answer.
        const auto sent = served().command(checked.stage, checked.number, checked.data);
        refuse_unless_queued(sent.how, "PeltaChain Command");
        return self.insert(sent.operation);
      }));
  command_list.push_back(new command(
      "Reply", Tango::DEV_LONG, Tango::DEVVAR_LONGARRAY,
      {"the operation number that Command gave",
       "[operation, device, command, data] of its reply, or [operation] when none came"},
      [](ChainDevice &, Tango::Command &self, const CORBA::Any &in) {
        Tango::DevLong operation = 0;
        self.extract(in, operation);
        std::vector<std::int32_t> words;
        // A command that is done but got no reply counts as known: words then holds the operation
        // number alone. The first two cases need no break, because refuse always throws.
        switch (served().reply(operation, words)) {
          case chain_server::reply_known::waiting:
            refuse("Command " + std::to_string(operation) + " still waits for the line", "PeltaChain Reply");
          case chain_server::reply_known::unknown:
            refuse("No Command " + std::to_string(operation) + " is known: never issued, or older than the last " +
                       std::to_string(chain_server::replies_kept) + " Commands",
                   "PeltaChain Reply");
          case chain_server::reply_known::known:
            break;
        }
        // Made only after the refusals above, so an exception leaves nothing to free. Inserting by
        // pointer hands the sequence over to the returned Any, so it must not be deleted here.
        auto *reply = new Tango::DevVarLongArray();
        reply->length(static_cast<CORBA::ULong>(words.size()));
        for (std::size_t index = 0; index < words.size(); ++index) (*reply)[static_cast<CORBA::ULong>(index)] = words[index];
        return self.insert(reply);
      }));
  static const std::string stop = std::string("none: drops every waiting operation, of the chain and of every "
                                              "stage.") + sent_stays_sent;
  static const std::string abort = std::string("none: drops every waiting operation and ends the wait of the "
                                               "operation on the line, whoever's it is.") + sent_stays_sent;
  // Unlike a stage's Stop and Abort, these need no stage number and reach the waiting operations
  // of every device.
  command_list.push_back(
      plain_command<ChainDevice>("Stop", stop.c_str(), [](ChainDevice &) { served().stop_chain(); }));
  command_list.push_back(
      plain_command<ChainDevice>("Abort", abort.c_str(), [](ChainDevice &) { served().abort_chain(); }));
}

void ChainClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  // StageCount and LastOperation are plain numbers and share the generic reader. LastReply has a
  // class of its own because it is a spectrum.
  attributes.push_back(new device_attribute<ChainDevice>("StageCount", Tango::DEV_LONG, &ChainDevice::read_stage_count));
  attributes.push_back(new last_reply_attribute());
  attributes.push_back(
      new device_attribute<ChainDevice>("LastOperation", Tango::DEV_LONG, &ChainDevice::read_last_operation));
}

void ChainClass::device_factory(const Tango::DevVarStringArray *names) { make_and_export<ChainDevice>(names); }

}  // namespace pelta_tango

// The library calls this hook at startup to learn which classes the server has. With a database,
// the names given here are those under which it looks up the devices to make, so they must match
// the registered class names.
void Tango::DServer::class_factory() {
  add_class(new pelta_tango::ChainClass("PeltaChain"));
  add_class(new pelta_tango::StageClass("PeltaStage"));
}
