/*
 * Sorts a client's ORB address into this host, IPv4, IPv6 or unknown, and turns the result back
 * into text for messages. The kept bytes stay in network order, as inet_pton writes them and
 * inet_ntop reads them.
 */
#include "client.h"

#include <cstring>

#include <arpa/inet.h>

namespace pelta_service {
namespace {

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

client client_at(const std::string &client_address) {
  client who;
  if (starts_with(client_address, "giop:unix:")) {
    who.from = client::origin::local;
    return who;
  }
  if (!starts_with(client_address, "giop:tcp:")) return who;
  std::string host = client_address.substr(std::strlen("giop:tcp:"));
  // An IPv6 host has colons of its own, so brackets mark its end; otherwise the last colon starts
  // the port, and "host:4000" leaves "host".
  if (!host.empty() && host.front() == '[') {
    const auto closing = host.find(']');
    if (closing == std::string::npos) return who;
    host = host.substr(1, closing - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  in6_addr six{};
  in_addr four{};
  if (inet_pton(AF_INET6, host.c_str(), &six) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&six)) {
      who.from = client::origin::local;
      return who;
    }
    if (!IN6_IS_ADDR_V4MAPPED(&six)) {
      who.from = client::origin::ipv6;
      std::memcpy(who.address.data(), &six, sizeof six);
      return who;
    }
    // An IPv4 address mapped into IPv6 lies in the last 4 of the 16 bytes; taking it out gives the
    // same client for both spellings.
    std::memcpy(&four, reinterpret_cast<const std::uint8_t *>(&six) + 12, sizeof four);
  } else if (inet_pton(AF_INET, host.c_str(), &four) != 1) {
    return who;
  }
  const std::uint32_t address = ntohl(four.s_addr);
  if ((address >> 24) == 127) {
    who.from = client::origin::local;
    return who;
  }
  who.from = client::origin::ipv4;
  std::memcpy(who.address.data(), &four, sizeof four);
  return who;
}

std::string address_text(const client &who) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (who.from) {
    case client::origin::local:
      return "this host";
    case client::origin::ipv4:
      return inet_ntop(AF_INET, who.address.data(), text, sizeof text) ? text : "an unknown client";
    case client::origin::ipv6:
      return inet_ntop(AF_INET6, who.address.data(), text, sizeof text) ? text : "an unknown client";
    case client::origin::unknown:
      break;
  }
  return "an unknown client";
}

}  // namespace pelta_service
