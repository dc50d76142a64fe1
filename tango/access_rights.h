// Tango's access control, held by the server itself: Tango checks its rules
// in the client library only, so that a client started with SUPER_TANGO=true
// writes wherever it likes. The server asks the control system's
// AccessControl service what the caller's host may do, and keeps the answer
// for a short while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <tango.h>

namespace pelta_tango {

// The IPv4 address in a caller's address as Tango gives it
// ("giop:tcp:198.18.23.30:36214", "giop:tcp:[::ffff:198.18.23.30]:35632"),
// or 0: a caller on this host ("giop:unix:...", loopback) or another form.
std::uint32_t address_of_caller(const std::string &client_ip);

// This host's own IPv4 address, by its name; 0 when it has none.
std::uint32_t this_hosts_address();

std::string dotted(std::uint32_t address);

class access_rights {
 public:
  // How long an answer holds before it is asked again. An older one still
  // holds while it is asked again on a thread of its own, so that a client's
  // call never waits for the service but the first time its host calls; when
  // the service does not answer, the last answer holds on.
  static constexpr std::chrono::seconds kept{10};
  // How long a host's first call waits for the service, well within a
  // client's own timeout.
  static constexpr std::chrono::milliseconds first_answer_wait{1500};

  access_rights();
  ~access_rights();
  access_rights(const access_rights &) = delete;
  access_rights &operator=(const access_rights &) = delete;

  // Whether the service gives the host at `address` (0: this host) read
  // access only to `device`. Without a database or an access service,
  // nobody is limited; a host never answered for is refused while the
  // service is out of reach.
  bool read_only(std::uint32_t address, const std::string &device);

  // Ends the thread that asks again; safe to call more than once.
  void stop();

 private:
  using key = std::pair<std::uint32_t, std::string>;
  struct answer {
    bool read_only = false;
    std::chrono::steady_clock::time_point asked;
  };
  std::string service_device();
  std::optional<bool> ask(std::uint32_t address, const std::string &device);
  void remember(const key &asked, std::optional<bool> answered);
  void ask_later(const key &asked);
  void ask_again();

  std::mutex mutex_;
  std::condition_variable wake_;      // the thread that asks
  std::condition_variable answered_;  // a caller waiting for a first answer
  std::map<key, answer> answers_;
  std::vector<key> to_ask_;
  bool stopping_ = false;
  std::unique_ptr<Tango::DeviceProxy> service_;  // asked outside mutex_, one caller at a time
  std::mutex asking_;
  std::mutex joining_;
  std::thread thread_;
};

}  // namespace pelta_tango
