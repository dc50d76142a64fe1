// The least a cppTango server can do for a client's read and write: one
// device, bench/bare/1, whose DevLong attribute Value stores what is
// written and reads it back; with --pushes N, each write also pushes N
// change events (State and Value in turn, as a stage's move pushes them).
// What it costs is the floor of what pelta-tango's requests and pushes cost.
// No database and no serial port; it listens on loopback only.
//
//   bare_server [--pushes N]      prints "ready 127.0.0.1:PORT" once exported

#include <tango.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pushes_per_write = 0;

// The same interface version as pelta-tango's devices, so that a client
// makes the same requests of both.
class BareDevice : public Tango::Device_4Impl {
 public:
  BareDevice(Tango::DeviceClass *device_class, const std::string &name)
      : Tango::Device_4Impl(device_class, name.c_str(), "The benchmark's bare device") {
    init_device();
  }

  void init_device() override {
    set_state(Tango::ON);
    set_change_event("State", true, false);
    state_ = &get_device_attr()->get_attr_by_name("State");
    value_attribute_ = &get_device_attr()->get_attr_by_name("Value");
  }

  void read_value(Tango::Attribute &attribute) { attribute.set_value(&value_); }

  void write_value(Tango::WAttribute &attribute) {
    attribute.get_write_value(value_);
    // As a move's events go: State, Value, Value, State, and again.
    for (int push = 0; push < pushes_per_write; ++push) {
      if (push % 4 == 0 || push % 4 == 3) {
        set_state(get_state() == Tango::ON ? Tango::MOVING : Tango::ON);
        state_->fire_change_event();
      } else {
        value_attribute_->set_value(&value_);
        value_attribute_->fire_change_event();
      }
    }
  }

 private:
  Tango::DevLong value_ = 0;
  Tango::Attribute *state_ = nullptr;
  Tango::Attribute *value_attribute_ = nullptr;
};

class value_attribute : public Tango::Attr {
 public:
  value_attribute() : Tango::Attr("Value", Tango::DEV_LONG, Tango::READ_WRITE) {
    set_change_event(true, false);  // pushed by the device, every push sent
  }
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<BareDevice *>(device)->read_value(attribute);
  }
  void write(Tango::DeviceImpl *device, Tango::WAttribute &attribute) override {
    static_cast<BareDevice *>(device)->write_value(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

class BareClass : public Tango::DeviceClass {
 public:
  explicit BareClass(std::string name) : Tango::DeviceClass(name) {}
  void command_factory() override {}
  void attribute_factory(std::vector<Tango::Attr *> &attributes) override {
    attributes.push_back(new value_attribute());
  }
  void device_factory(const Tango::DevVarStringArray *names) override {
    for (CORBA::ULong index = 0; index < names->length(); ++index) {
      Tango::DeviceImpl *device = new BareDevice(this, std::string((*names)[index]));
      device_list.push_back(device);
      export_device(device, device->get_name().c_str());
    }
  }
};

// A loopback port that nothing listens on now, for the server to take.
long free_port() {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof where;
  const bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr *>(&where), &length) == 0;
  if (probe >= 0) close(probe);
  return bound ? ntohs(where.sin_port) : -1;
}

}  // namespace

void Tango::DServer::class_factory() { add_class(new BareClass("BareDevice")); }

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pushes") == 0) {
    pushes_per_write = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bare_server [--pushes N]\n");
    return 2;
  }
  const long port = free_port();
  if (port < 0) {
    std::fprintf(stderr, "bare_server: no free port on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::string> arguments = {argv[0], "bare", "-nodb", "-dlist", "bench/bare/1", "-ORBendPoint",
                                        "giop:tcp:127.0.0.1:" + std::to_string(port)};
  std::vector<char *> tango_argv;
  for (std::string &argument : arguments) tango_argv.push_back(argument.data());
  tango_argv.push_back(nullptr);
  try {
    Tango::Util *tango = Tango::Util::init(static_cast<int>(arguments.size()), tango_argv.data());
    tango->server_init(false);
    std::printf("ready 127.0.0.1:%ld\n", port);
    std::fflush(stdout);
    tango->server_run();
    tango->server_cleanup();
  } catch (const CORBA::Exception &failure) {
    Tango::Except::print_exception(failure);
    return 1;
  }
  return 0;
}
