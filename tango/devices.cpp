#include "devices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/time.h>

namespace pelta_tango {
namespace {

chain_server *the_chain = nullptr;

// Which device shows which view. A device leaves before it is deleted, and a
// change is published under the same lock, so no event reaches a deleted one.
std::mutex registry_mutex;
std::map<int, StageDevice *> stage_devices;
ChainDevice *chain_device = nullptr;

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

std::string status_text(Tango::DevState state, const std::string &failure) {
  if (!failure.empty()) return as_status(failure);
  return std::string("The device is in ") + Tango::DevStateName[state] + " state.";
}

// A change made on our own worker: that thread is no omniORB thread, and a
// device's monitor that cannot be had in time throws. Nothing may leave it.
void publish_safely(const std::function<void()> &publish) {
  if (worker_stopping()) return;
  try {
    publish();
  } catch (const Tango::DevFailed &failure) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed: %s\n",
                 failure.errors.length() ? failure.errors[0].desc.in() : "unknown");
  } catch (...) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed\n");
  }
}

// Events are pushed by a thread of their own, never by the worker: pushing
// takes the device's monitor, which a client's call may hold, and the line
// must not wait for that. Changes that come faster than they can be pushed
// are merged: a device's event always shows its view as it is now.
class event_publisher {
 public:
  event_publisher() : thread_([this] { serve(); }) {}
  ~event_publisher() { stop(); }

  void stage_changed(int stage) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stages_.insert(stage);
    }
    wake_.notify_one();
  }
  void chain_changed() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      chain_ = true;
    }
    wake_.notify_one();
  }

  // Bounded, as the worker's: a push held up by a monitor is left behind.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (int tick = 0; tick < 900 && !done_; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  void serve() {
    block_shutdown_signals();
    omni_thread::ensure_self self;  // Tango's locks expect an omniORB thread
    for (;;) {
      std::set<int> stages;
      bool chain = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || chain_ || !stages_.empty(); });
        if (stopping_) break;
        stages.swap(stages_);
        std::swap(chain, chain_);
      }
      const std::lock_guard<std::mutex> lock(registry_mutex);
      for (const int stage : stages) {
        const auto found = stage_devices.find(stage);
        if (found != stage_devices.end()) publish_safely([&] { found->second->publish(); });
      }
      if (chain && chain_device) publish_safely([] { chain_device->publish(); });
    }
    done_ = true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<int> stages_;
  bool chain_ = false;
  bool stopping_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

event_publisher *publisher = nullptr;

[[noreturn]] void refuse(const std::string &reason, const char *where) {
  Tango::Except::throw_exception("PELTA_BadArgument", reason, where);
}

// The stage number: the device property Stage, else the last field of the name.
int stage_number_of(Tango::DeviceImpl &device) {
  if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Stage"));
    device.get_db_device()->get_property(data);
    Tango::DevLong number = 0;
    if (!data[0].is_empty() && (data[0] >> number)) return static_cast<int>(number);
  }
  const std::string &name = device.get_name();
  return std::atoi(name.substr(name.rfind('/') + 1).c_str());
}

template <typename Device>
class device_command : public Tango::Command {
 public:
  using action = std::function<CORBA::Any *(Device &, Tango::Command &, const CORBA::Any &)>;
  device_command(const char *name, Tango::CmdArgType in, Tango::CmdArgType out, action act)
      : Tango::Command(name, in, out), act_(std::move(act)) {}
  CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
    return act_(*static_cast<Device *>(device), *this, in);
  }
  bool is_allowed(Tango::DeviceImpl *, const CORBA::Any &) override { return true; }

 private:
  action act_;
};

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

class position_attribute : public Tango::Attr {
 public:
  position_attribute() : Tango::Attr("Position", Tango::DEV_LONG, Tango::READ_WRITE) {}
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
  last_reply_attribute() : Tango::SpectrumAttr("LastReply", Tango::DEV_LONG, Tango::READ, 4) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<ChainDevice *>(device)->read_last_reply(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

template <typename Device>
std::vector<Tango::DeviceImpl *> make_devices(Tango::DeviceClass &device_class, std::vector<Tango::DeviceImpl *> &list,
                                              const Tango::DevVarStringArray *names) {
  std::vector<Tango::DeviceImpl *> made;
  for (CORBA::ULong index = 0; index < names->length(); ++index) {
    made.push_back(new Device(&device_class, std::string((*names)[index])));
    list.push_back(made.back());
  }
  return made;
}

bool with_database() { return Tango::Util::_UseDb && !Tango::Util::_FileDb; }

}  // namespace

chain_server &served_chain() { return *the_chain; }

void serve_chain(chain_server *server) {
  if (server) {
    if (!publisher) publisher = new event_publisher();
    server->listen([](int stage) { publisher->stage_changed(stage); }, [] { publisher->chain_changed(); });
  } else if (the_chain) {
    the_chain->listen(nullptr, nullptr);
  }
  the_chain = server;
}

void stop_serving() {
  if (the_chain) the_chain->stop();
  if (publisher) publisher->stop();
}

// ------------------------------------------------------------------ stage

StageDevice::StageDevice(Tango::DeviceClass *device_class, const std::string &name)
    : Tango::Device_4Impl(device_class, name.c_str()) {
  init_device();
}

StageDevice::~StageDevice() { delete_device(); }

void StageDevice::init_device() {
  stage_ = stage_number_of(*this);
  set_change_event("Position", true, false);
  set_change_event("State", true, false);
  const std::lock_guard<std::mutex> lock(registry_mutex);
  stage_devices[stage_] = this;
}

// Shutdown deletes the devices: the line stops first, so that nothing more
// goes out and no event is pushed to a device on its way out.
void StageDevice::delete_device() {
  stop_serving();
  const std::lock_guard<std::mutex> lock(registry_mutex);
  const auto found = stage_devices.find(stage_);
  if (found != stage_devices.end() && found->second == this) stage_devices.erase(found);
}

Tango::DevState StageDevice::dev_state() {
  set_state(as_tango(state_of(served_chain().stage(stage_))));
  return get_state();
}

Tango::ConstDevString StageDevice::dev_status() {
  const stage_view view = served_chain().stage(stage_);
  status_ = status_text(as_tango(state_of(view)), view.trouble == stage_trouble::none ? "" : view.failure);
  return status_.c_str();
}

void StageDevice::read_position(Tango::Attribute &attribute) {
  const stage_view view = served_chain().stage(stage_);
  position_ = view.position.value_or(0);
  attribute.set_value(&position_);
  if (!view.position) attribute.set_quality(Tango::ATTR_INVALID);
}

void StageDevice::write_position(Tango::WAttribute &attribute) {
  Tango::DevLong target = 0;
  attribute.get_write_value(target);
  served_chain().move_absolute(stage_, target);
}

void StageDevice::publish() {
  Tango::AutoTangoMonitor sync(this, true);
  const stage_view view = served_chain().stage(stage_);
  const Tango::DevState state = as_tango(state_of(view));
  set_state(state);
  set_status(status_text(state, view.trouble == stage_trouble::none ? "" : view.failure));
  push_change_event("State");
  position_ = view.position.value_or(0);
  timeval now;
  gettimeofday(&now, nullptr);
  push_change_event("Position", &position_, now, view.position ? Tango::ATTR_VALID : Tango::ATTR_INVALID);
}

// ------------------------------------------------------------------ chain

ChainDevice::ChainDevice(Tango::DeviceClass *device_class, const std::string &name)
    : Tango::Device_4Impl(device_class, name.c_str()) {
  init_device();
}

ChainDevice::~ChainDevice() { delete_device(); }

void ChainDevice::init_device() {
  set_change_event("State", true, false);
  const std::lock_guard<std::mutex> lock(registry_mutex);
  chain_device = this;
}

void ChainDevice::delete_device() {
  stop_serving();
  const std::lock_guard<std::mutex> lock(registry_mutex);
  if (chain_device == this) chain_device = nullptr;
}

Tango::DevState ChainDevice::dev_state() {
  set_state(as_tango(state_of(served_chain().chain())));
  return get_state();
}

Tango::ConstDevString ChainDevice::dev_status() {
  const chain_view view = served_chain().chain();
  status_ = status_text(as_tango(state_of(view)), view.failure);
  return status_.c_str();
}

void ChainDevice::read_stage_count(Tango::Attribute &attribute) {
  stage_count_ = served_chain().chain().stage_count;
  attribute.set_value(&stage_count_);
}

void ChainDevice::read_last_reply(Tango::Attribute &attribute) {
  const chain_view view = served_chain().chain();
  last_reply_.assign(view.last_reply.begin(), view.last_reply.end());
  attribute.set_value(last_reply_.data(), static_cast<long>(last_reply_.size()));
}

void ChainDevice::read_last_operation(Tango::Attribute &attribute) {
  last_operation_ = served_chain().chain().last_operation;
  attribute.set_value(&last_operation_);
}

void ChainDevice::publish() {
  Tango::AutoTangoMonitor sync(this, true);
  const chain_view view = served_chain().chain();
  const Tango::DevState state = as_tango(state_of(view));
  set_state(state);
  set_status(status_text(state, view.failure));
  push_change_event("State");
}

void ChainDevice::use_checked_file(const Tango::DevString name, chain_server::file_use use) {
  const checked_name checked = check_file_name(served_chain().files(), name ? name : "");
  if (!checked.refusal.empty()) refuse("Refused " + checked.refusal, "PeltaChain file name");
  served_chain().use_file(use, checked.path);
}

// --------------------------------------------------------------- classes

StageClass::StageClass(const std::string &name) : Tango::DeviceClass(const_cast<std::string &>(name)) {}

void StageClass::command_factory() {
  using command = device_command<StageDevice>;
  command_list.push_back(new command("Home", Tango::DEV_VOID, Tango::DEV_VOID,
                                     [](StageDevice &device, Tango::Command &self, const CORBA::Any &) {
                                       served_chain().home(device.stage());
                                       return self.insert();
                                     }));
  command_list.push_back(new command("Refresh", Tango::DEV_VOID, Tango::DEV_VOID,
                                     [](StageDevice &device, Tango::Command &self, const CORBA::Any &) {
                                       served_chain().refresh(device.stage());
                                       return self.insert();
                                     }));
  command_list.push_back(new command("MoveRelative", Tango::DEV_LONG, Tango::DEV_VOID,
                                     [](StageDevice &device, Tango::Command &self, const CORBA::Any &in) {
                                       Tango::DevLong distance = 0;
                                       self.extract(in, distance);
                                       served_chain().move_relative(device.stage(), distance);
                                       return self.insert();
                                     }));
  command_list.push_back(new command("DefinePosition", Tango::DEV_LONG, Tango::DEV_VOID,
                                     [](StageDevice &device, Tango::Command &self, const CORBA::Any &in) {
                                       Tango::DevLong value = 0;
                                       self.extract(in, value);
                                       served_chain().define_position(device.stage(), value);
                                       return self.insert();
                                     }));
}

void StageClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(new position_attribute());
}

void StageClass::device_factory(const Tango::DevVarStringArray *names) {
  for (Tango::DeviceImpl *device : make_devices<StageDevice>(*this, device_list, names)) {
    if (with_database()) {
      export_device(device);
    } else {
      export_device(device, device->get_name().c_str());
    }
  }
}

ChainClass::ChainClass(const std::string &name) : Tango::DeviceClass(const_cast<std::string &>(name)) {}

void ChainClass::command_factory() {
  using command = device_command<ChainDevice>;
  command_list.push_back(new command("Restart", Tango::DEV_VOID, Tango::DEV_VOID,
                                     [](ChainDevice &, Tango::Command &self, const CORBA::Any &) {
                                       served_chain().restart();
                                       return self.insert();
                                     }));
  command_list.push_back(new command("Renumber", Tango::DEV_VOID, Tango::DEV_LONG,
                                     [](ChainDevice &, Tango::Command &self, const CORBA::Any &) {
                                       return self.insert(served_chain().renumber());
                                     }));
  const std::pair<const char *, chain_server::file_use> file_commands[] = {
      {"SavePositions", chain_server::file_use::save},
      {"RecallPositions", chain_server::file_use::recall},
      {"IndexPositions", chain_server::file_use::index}};
  for (const auto &[name, use] : file_commands) {
    command_list.push_back(new command(name, Tango::DEV_STRING, Tango::DEV_VOID,
                                       [use = use](ChainDevice &device, Tango::Command &self, const CORBA::Any &in) {
                                         Tango::DevString file = nullptr;
                                         self.extract(in, file);
                                         device.use_checked_file(file, use);
                                         return self.insert();
                                       }));
  }
  command_list.push_back(new command(
      "Command", Tango::DEVVAR_LONGARRAY, Tango::DEV_LONG,
      [](ChainDevice &, Tango::Command &self, const CORBA::Any &in) {
        const Tango::DevVarLongArray *words = nullptr;
        self.extract(in, words);
        if (!words || words->length() != 3) refuse("Command takes [stage, command number, data]", "PeltaChain Command");
        const Tango::DevLong stage = (*words)[0], number = (*words)[1], data = (*words)[2];
        if (stage < 0 || stage > 255) refuse("A stage is 0 to 255, not " + std::to_string(stage), "PeltaChain Command");
        if (number < 0 || number > 255) {
          refuse("A command number is 0 to 255, not " + std::to_string(number), "PeltaChain Command");
        }
        return self.insert(served_chain().command(stage, number, data));
      }));
}

void ChainClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(new device_attribute<ChainDevice>("StageCount", Tango::DEV_LONG, &ChainDevice::read_stage_count));
  attributes.push_back(new last_reply_attribute());
  attributes.push_back(
      new device_attribute<ChainDevice>("LastOperation", Tango::DEV_LONG, &ChainDevice::read_last_operation));
}

void ChainClass::device_factory(const Tango::DevVarStringArray *names) {
  for (Tango::DeviceImpl *device : make_devices<ChainDevice>(*this, device_list, names)) {
    if (with_database()) {
      export_device(device);
    } else {
      export_device(device, device->get_name().c_str());
    }
  }
}

}  // namespace pelta_tango

void Tango::DServer::class_factory() {
  add_class(new pelta_tango::ChainClass("PeltaChain"));
  add_class(new pelta_tango::StageClass("PeltaStage"));
}
