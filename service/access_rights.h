// Tango's access control, held by the server itself: Tango checks its rules
// in the client library only, so that a client started with SUPER_TANGO=true
// writes wherever it likes. The server asks the control system's
// AccessControl service what the caller's address may do with each device,
// and keeps each answer for a short while.
#pragma once

#include "client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelta_service {

// What the service says of an address and a device: true for write access,
// false for read access only, none when it cannot be had now (out of
// reach). An empty address is a caller of no known address: a service that
// exists gives it read access only; without a service everybody writes.
using access_asker = std::function<std::optional<bool>(const std::string &address, const std::string &device)>;

class access_rights {
 public:
  // How long an answer holds before it is asked again. An older one still
  // holds while it is asked again on a thread of its own, so that a client's
  // call never waits for the service but the first time it calls a device;
  // when the service does not answer, the last answer holds on.
  static constexpr std::chrono::seconds kept{10};
  // How long a first call waits for the service, well within a client's own timeout.
  static constexpr std::chrono::milliseconds first_answer_wait{1500};

  // `ask` is asked on a thread of the rights' own; none: nobody is limited.
  // `this_host` are the addresses a caller on this host is judged by.
  access_rights(access_asker ask, std::vector<std::string> this_host);
  ~access_rights();
  access_rights(const access_rights &) = delete;
  access_rights &operator=(const access_rights &) = delete;

  // Those of `devices` that `who` may not write to: each device's answer is
  // its own, a caller on this host may write where any of this host's
  // addresses may (as Tango's client library judges it), and what is not
  // answered in time is refused.
  std::vector<std::string> read_only(const client &who, const std::vector<std::string> &devices);

  // The addresses that `who` is judged by.
  std::vector<std::string> addresses_of(const client &who) const;

  // Ends the thread that asks; safe to call more than once.
  void stop();

 private:
  using key = std::pair<std::string, std::string>;  // address, device
  struct answer {
    bool write = false;
    std::chrono::steady_clock::time_point asked;
  };
  void ask_later(const key &asked);
  void ask_again();

  access_asker ask_;
  std::vector<std::string> this_host_;
  std::mutex mutex_;
  std::condition_variable wake_;      // the thread that asks
  std::condition_variable answered_;  // callers waiting for a first answer
  std::map<key, answer> answers_;
  std::vector<key> to_ask_;
  bool stopping_ = false;
  std::mutex joining_;
  std::thread thread_;
};

}  // namespace pelta_service
