#include "access_service.h"

#include "database_settings.h"

#include <memory>
#include <mutex>

#include <tango.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace pelta_tango {
namespace {

// The device that the control system registered as its AccessControl
// service, or an empty text when it has none.
std::string service_device() {
  std::string service = "AccessControl", instance = "tango";
  Tango::DbDatum services = Tango::Util::instance()->get_database()->get_services(service, instance);
  std::vector<std::string> devices;
  if (!services.is_empty()) services >> devices;
  return devices.empty() ? "" : devices.front();
}

// Asked on one thread at a time. The proxy lives as long as the process,
// whose ORB goes with it: it is never taken apart.
struct service_proxy {
  std::mutex asking;
  Tango::DeviceProxy *proxy = nullptr;
};

}  // namespace

access_asker tango_access_service() {
  if (!with_database()) return nullptr;
  auto service = std::make_shared<service_proxy>();
  return [service](const std::string &address, const std::string &device) -> std::optional<bool> {
    const std::lock_guard<std::mutex> one_at_a_time(service->asking);
    omni_thread::ensure_self self;  // Tango's calls expect an omniORB thread
    try {
      if (!service->proxy) {
        std::string found = service_device();
        if (found.empty()) return true;  // no access control: nobody is limited
        service->proxy = new Tango::DeviceProxy(found);
        service->proxy->set_timeout_millis(1000);
      }
      if (address.empty()) return false;  // no address to judge: read access only
      Tango::DeviceData in, out;
      std::vector<std::string> asked = {"*", address, device};
      in << asked;
      out = service->proxy->command_inout("GetAccess", in);
      std::string right;
      out >> right;
      return right == "write";
    } catch (const Tango::DevFailed &) {
      return std::nullopt;
    }
  };
}

std::vector<std::string> this_hosts_addresses() {
  std::vector<std::string> found;
  ifaddrs *interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return found;
  for (const ifaddrs *each = interfaces; each; each = each->ifa_next) {
    if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in *>(each->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text)) found.emplace_back(text);
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace pelta_tango
