// Who asked for an operation, as Tango identifies the client: the address
// it called from (IPv4, IPv6, or this host itself) and its process, where
// known. Set by the Tango layer for the call it serves, on that call's
// thread, and carried by each operation queued meanwhile, so that an
// operation's outcome can be told of with its client. Fixed in size: an
// operation carries it without an allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pelta_tango {

struct caller {
  enum class origin : std::uint8_t {
    unknown,  // no client at all (a thread of the server's own), or an address of no known form
    local,    // this host: a unix socket or loopback
    ipv4,
    ipv6,
  };
  origin from = origin::unknown;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first 4 bytes
  int pid = 0;                              // 0: not known
  bool polled = false;                      // a command Tango's polling runs for the client that set it up
  bool outcome_logged = false;              // its accepted operations' outcomes are logged, not only failures
};

// The caller in a client's address as Tango gives it: "giop:tcp:198.18.23.30:36214",
// "giop:tcp:[::ffff:198.18.23.30]:35632" (IPv4), "giop:tcp:[fe80::1]:4000"
// (IPv6), "giop:unix:/tmp/...", or loopback (this host); anything else is unknown.
caller caller_at(const std::string &client_address);

// "198.18.23.30", "fe80::1", "this host", or "an unknown client".
std::string address_text(const caller &who);

// The caller of the call that this thread serves now.
const caller &current_caller();

// Sets the current caller for as long as it lives.
class serving_caller {
 public:
  explicit serving_caller(const caller &who);
  ~serving_caller();
  serving_caller(const serving_caller &) = delete;
  serving_caller &operator=(const serving_caller &) = delete;

 private:
  caller before_;
};

}  // namespace pelta_tango
