#include "access_rights.h"

#include "tango_adapters.h"
#include "thread_signals.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

namespace pelta_tango {

std::uint32_t address_of_caller(const std::string &client_ip) {
  const std::string tcp = "giop:tcp:";
  if (client_ip.compare(0, tcp.size(), tcp) != 0) return 0;
  std::string host = client_ip.substr(tcp.size());
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
    const std::string mapped = "::ffff:";
    if (host.compare(0, mapped.size(), mapped) != 0) return 0;
    host = host.substr(mapped.size());
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return 0;
  const std::uint32_t address = ntohl(parsed.s_addr);
  return (address >> 24) == 127 ? 0 : address;  // loopback: this host
}

std::uint32_t this_hosts_address() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  addrinfo wanted{};
  wanted.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &wanted, &found) != 0 || !found) return 0;
  std::uint32_t address = 0;
  for (const addrinfo *each = found; each && !address; each = each->ai_next) {
    const std::uint32_t candidate = ntohl(reinterpret_cast<const sockaddr_in *>(each->ai_addr)->sin_addr.s_addr);
    if ((candidate >> 24) != 127) address = candidate;
  }
  freeaddrinfo(found);
  return address;
}

std::string dotted(std::uint32_t address) {
  in_addr shown{};
  shown.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &shown, text, sizeof text);
  return text;
}

// The device that the control system registered as its AccessControl
// service, or an empty text when it has none.
std::string access_rights::service_device() {
  std::string service = "AccessControl", instance = "tango";
  Tango::DbDatum services = Tango::Util::instance()->get_database()->get_services(service, instance);
  std::vector<std::string> devices;
  if (!services.is_empty()) services >> devices;
  return devices.empty() ? "" : devices.front();
}

// The service's answer for any user from that host; none when it cannot be had.
std::optional<bool> access_rights::ask(std::uint32_t address, const std::string &device) {
  const std::lock_guard<std::mutex> one_at_a_time(asking_);
  try {
    if (!service_) {
      std::string found = service_device();
      if (found.empty()) return false;  // no access control: nobody is limited
      service_ = std::make_unique<Tango::DeviceProxy>(found);
      service_->set_timeout_millis(1000);
    }
    Tango::DeviceData in, out;
    std::vector<std::string> asked = {"*", dotted(address ? address : this_hosts_address()), device};
    in << asked;
    out = service_->command_inout("GetAccess", in);
    std::string right;
    out >> right;
    return right != "write";
  } catch (const Tango::DevFailed &) {
    return std::nullopt;
  }
}

access_rights::access_rights() : thread_([this] { ask_again(); }) {}

access_rights::~access_rights() { stop(); }

void access_rights::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  answered_.notify_all();
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
  // The process is ending, its ORB with it: the proxy is not taken apart.
  (void)service_.release();
}

void access_rights::remember(const key &asked, std::optional<bool> answered) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (answered) answers_[asked] = {*answered, std::chrono::steady_clock::now()};
  }
  answered_.notify_all();
}

// Asks on the thread that asks again, never on the caller's: a service out of
// reach must not hold up a client's call beyond what it can wait.
void access_rights::ask_later(const key &asked) {
  if (std::find(to_ask_.begin(), to_ask_.end(), asked) != to_ask_.end()) return;
  to_ask_.push_back(asked);
  wake_.notify_one();
}

bool access_rights::read_only(std::uint32_t address, const std::string &device) {
  if (!with_database()) return false;
  const key asked{address, device};
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = answers_.find(asked);
  if (found != answers_.end()) {
    if (std::chrono::steady_clock::now() - found->second.asked >= kept) ask_later(asked);
    return found->second.read_only;
  }
  ask_later(asked);
  // A host known for another device: its answer there holds until this one's comes.
  for (const auto &[each, known] : answers_) {
    if (each.first == address) return known.read_only;
  }
  // A host never answered for: waited for a while, then refused.
  const bool in_time = answered_.wait_for(lock, first_answer_wait, [&] { return answers_.count(asked) > 0; });
  return in_time ? answers_[asked].read_only : true;
}

void access_rights::ask_again() {
  block_shutdown_signals();
  omni_thread::ensure_self self;  // Tango's calls expect an omniORB thread
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !to_ask_.empty(); });
    if (stopping_) return;
    const key asked = to_ask_.back();
    lock.unlock();
    const std::optional<bool> answered = ask(asked.first, asked.second);
    remember(asked, answered);
    lock.lock();
    to_ask_.erase(std::find(to_ask_.begin(), to_ask_.end(), asked));
    if (!answered) {
      // Out of reach: the old answers hold, and are asked again a while later.
      for (auto &each : answers_) each.second.asked = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace pelta_tango
