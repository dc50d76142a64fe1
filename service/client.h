// Who asks for an operation: the client as the ORB names its address (IPv4,
// IPv6, or this host itself) and its process, where known. Every operation
// that a face queues carries it, as an argument from the face that knows who
// calls; fixed in size, so that an operation carries it without an allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pelta_service {

struct client {
  enum class origin : std::uint8_t {
    unknown,  // no client at all (a thread of the server's own), or an address of no known form
    local,    // this host: a unix socket or loopback
    ipv4,
    ipv6,
  };
  origin from = origin::unknown;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first 4 bytes
  int pid = 0;                             // 0: not known
  bool polled = false;                     // a command that Tango's polling runs for the client that set it up
  bool successes_logged = false;           // its operations' outcomes are told when they succeed too
  // ... and logged where the worker that tells them may not write (a face's
  // log that may wait), so that the face takes them on a thread of its own.
  bool successes_logged_off_the_worker = false;
};

// The client in an address as the ORB gives it: "giop:tcp:198.18.23.30:36214",
// "giop:tcp:[::ffff:198.18.23.30]:35632" (IPv4), "giop:tcp:[fe80::1]:4000"
// (IPv6), "giop:unix:/tmp/...", or loopback (this host); anything else is unknown.
client client_at(const std::string &orb_address);

// "198.18.23.30", "fe80::1", "this host", or "an unknown client".
std::string address_text(const client &who);

}  // namespace pelta_service
