// The least a cppTango server can do for a client's read and write: one
// device, bench/bare/1, whose DevLong attribute Value stores what is
// written and reads it back; with --pushes N, each write also pushes N
// change events as a stage's move pushes them, in two bursts: the first
// half (State MOVING, then Value CHANGING) from the write's own request,
// the rest (Value, then State ON) from a thread of its own once the write's
// "move" is over, --outcome-after MS later (20 by default). What it costs is the floor of
// what pelta-tango's requests and pushes cost. No database and no serial
// port; it listens on loopback only.
//
//   bare_server [--pushes N [--outcome-after MS]]   prints "ready 127.0.0.1:PORT" once exported

#include <tango.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

int pushes_per_write = 0;
std::chrono::milliseconds outcome_after{20};

// The same interface version as pelta-tango's devices, so that a client
// makes the same requests of both.
class BareDevice : public Tango::Device_4Impl {
 public:
  BareDevice(Tango::DeviceClass *device_class, const std::string &name)
      : Tango::Device_4Impl(device_class, name.c_str(), "The benchmark's bare device") {
    init_device();
    if (pushes_per_write > 1) outcome_thread_ = std::thread([this] { push_outcomes(); });
  }

  ~BareDevice() override {
    stopping_ = true;
    arm(std::chrono::nanoseconds(1));
    if (outcome_thread_.joinable()) outcome_thread_.join();
    close(timer_);
  }

  void init_device() override {
    set_state(Tango::ON);
    set_change_event("State", true, false);
    state_ = &get_device_attr()->get_attr_by_name("State");
    value_attribute_ = &get_device_attr()->get_attr_by_name("Value");
  }

  void read_value(Tango::Attribute &attribute) { attribute.set_value(&value_); }

  // The move's first burst, from the write's request: what a move shows at
  // once. Its outcome comes from the other thread once the move is over.
  void write_value(Tango::WAttribute &attribute) {
    attribute.get_write_value(value_);
    const int first = pushes_per_write > 1 ? pushes_per_write / 2 : pushes_per_write;
    push(0, first, Tango::MOVING, Tango::ATTR_CHANGING);
    if (first < pushes_per_write) arm(outcome_after);
  }

 private:
  // Pushes [from, to) of a move's events: State, Value, Value, State, and again.
  void push(int from, int to, Tango::DevState state, Tango::AttrQuality quality) {
    for (int at = from; at < to; ++at) {
      if (at % 4 == 0 || at % 4 == 3) {
        set_state(state);
        state_->fire_change_event();
      } else {
        timeval now;
        gettimeofday(&now, nullptr);
        value_attribute_->set_value_date_quality(&value_, now, quality);
        value_attribute_->fire_change_event();
      }
    }
  }

  // The outcome's thread wakes once a move, when the timer that the write
  // set runs out, as pelta-tango's event thread wakes once for each burst.
  void arm(std::chrono::nanoseconds after) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
    timerfd_settime(timer_, 0, &when, nullptr);
  }

  // As pelta-tango's event thread pushes a move's outcome: under the
  // device's monitor, from a thread that is not the request's.
  void push_outcomes() {
    omni_thread::ensure_self self;  // Tango's locks expect an omniORB thread
    for (;;) {
      std::uint64_t expired = 0;
      if (read(timer_, &expired, sizeof expired) != sizeof expired) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopping_) return;
      Tango::AutoTangoMonitor sync(this, true);
      push(pushes_per_write / 2, pushes_per_write, Tango::ON, Tango::ATTR_VALID);
    }
  }

  Tango::DevLong value_ = 0;
  Tango::Attribute *state_ = nullptr;
  Tango::Attribute *value_attribute_ = nullptr;
  const int timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  std::atomic<bool> stopping_{false};
  std::thread outcome_thread_;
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
  for (int at = 1; at < argc; at += 2) {
    if (at + 1 < argc && std::strcmp(argv[at], "--pushes") == 0) {
      pushes_per_write = std::atoi(argv[at + 1]);
    } else if (at + 1 < argc && std::strcmp(argv[at], "--outcome-after") == 0) {
      outcome_after = std::chrono::milliseconds(std::atoi(argv[at + 1]));
    } else {
      std::fprintf(stderr, "usage: bare_server [--pushes N [--outcome-after MS]]\n");
      return 2;
    }
  }
  const long port = free_port();
  if (port < 0) {
    std::fprintf(stderr, "bare_server: no free port on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::string> arguments = {
      argv[0], "bare", "-nodb", "-dlist", "bench/bare/1", "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)};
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
