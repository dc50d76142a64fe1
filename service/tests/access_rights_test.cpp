// Who is asking, and what access control says of them: a caller by the
// address Tango gives, each device by its own answer, a caller on this host
// by this host's own addresses, and what cannot be answered refused.
#include "access_rights.h"
#include "case_names.h"
#include "client.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using pelta_service::access_rights;
using pelta_service::client;

// One connection string, with the origin and the text expected from it.
struct address_case {
  const char *what;
  const char *client_address;
  client::origin from;
  const char *text;
};

class ClientAt : public testing::TestWithParam<address_case> {};

// Checks both steps on one client: client_at sorts the connection string into an origin, then
// address_text turns that client into words.
TEST_P(ClientAt, IsTheAddressTangoGivesOrThisHost) {
  const client who = pelta_service::client_at(GetParam().client_address);
  EXPECT_EQ(who.from, GetParam().from);
  EXPECT_EQ(pelta_service::address_text(who), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientAt,
    testing::Values(
        address_case{"ipv4", "giop:tcp:198.18.23.30:36214", client::origin::ipv4, "198.18.23.30"},
        address_case{"ipv4_mapped", "giop:tcp:[::ffff:198.18.23.30]:35632", client::origin::ipv4, "198.18.23.30"},
        address_case{"ipv6", "giop:tcp:[fe80::1]:4000", client::origin::ipv6, "fe80::1"},
        address_case{"ipv6_loopback", "giop:tcp:[::1]:4000", client::origin::local, "this host"},
        address_case{"loopback", "giop:tcp:127.0.0.1:4000", client::origin::local, "this host"},
        address_case{"mapped_loopback", "giop:tcp:[::ffff:127.0.0.2]:1", client::origin::local, "this host"},
        address_case{"unix_socket", "giop:unix:/tmp/omni-x/0000123-1", client::origin::local, "this host"},
        address_case{"unclosed", "giop:tcp:[fe80::1:4000", client::origin::unknown, "an unknown client"},
        address_case{"other_form", "giop:ssl:1.2.3.4:5", client::origin::unknown, "an unknown client"}),
    named_by_what());

client at(const char *client_address) { return pelta_service::client_at(client_address); }

// A service whose answers the test gives: write or read by address and
// device; none where it says nothing.
struct service {
  // Keyed by address, then device; a pair must match exactly to get an answer.
  std::map<std::pair<std::string, std::string>, bool> rules;
  std::atomic<bool> reachable{true};
  std::atomic<int> asked{0};
  // The returned function holds a pointer to this object, so the service must outlive the
  // access_rights that asks it. The tests declare it first for that reason.
  pelta_service::access_asker asker() {
    return [this](const std::string &address, const std::string &device) -> std::optional<bool> {
      ++asked;
      // No value means no answer, which differs from false, a definite refusal. This is tested
      // before the rules, so an unreachable service answers nothing even for a pair it has a rule
      // for.
      if (!reachable) return std::nullopt;
      if (address.empty()) return false;  // no address to judge
      const auto found = rules.find({address, device});
      // The value is wrapped explicitly because nullopt and a plain bool have no common type for
      // the conditional.
      return found == rules.end() ? std::nullopt : std::optional<bool>(found->second);
    };
  }
};

TEST(AccessRights, WithoutAServiceEverybodyWrites) {
  access_rights rights(nullptr, {});
  // read_only returns the devices the caller may not write, so an empty list means it may write
  // them all. Without an asker that holds even for a default client, which is refused once there
  // is a service.
  EXPECT_TRUE(rights.read_only(client{}, {"pelta/stage/1"}).empty());
}

TEST(AccessRights, EachDeviceIsJudgedByItsOwnAnswerFromTheFirstCall) {
  service rules;
  rules.rules = {{{"10.1.2.10", "pelta/stage/1"}, true}, {{"10.1.2.10", "pelta/stage/2"}, false}};
  access_rights rights(rules.asker(), {"10.1.2.20"});
  EXPECT_TRUE(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/1"}).empty());
  EXPECT_EQ(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/2"}), std::vector<std::string>{"pelta/stage/2"});
  // Asked about both devices together, only the refused one comes back: write access to stage 1
  // neither carries over to stage 2 nor is lost through it.
  EXPECT_EQ(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/1", "pelta/stage/2"}),
            std::vector<std::string>{"pelta/stage/2"});
}

TEST(AccessRights, ACallerOnThisHostMayWriteWhereAnyOfItsAddressesMay) {
  service rules;
  // The refusal belongs to the first address and the permission to the second, so stopping at the
  // first answer would fail this test.
  rules.rules = {{{"10.0.0.1", "pelta/stage/1"}, false}, {{"10.0.0.2", "pelta/stage/1"}, true}};
  access_rights rights(rules.asker(), {"10.0.0.1", "10.0.0.2"});
  EXPECT_TRUE(rights.read_only(at("giop:unix:/tmp/x"), {"pelta/stage/1"}).empty());
  EXPECT_EQ(rights.addresses_of(at("giop:tcp:127.0.0.1:9")), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(AccessRights, WhatCannotBeJudgedIsRefused) {
  service rules;
  rules.rules = {{{"10.1.2.10", "pelta/stage/1"}, true}};
  access_rights rights(rules.asker(), {"10.1.2.20"});
  // A caller of no known address, a device the service says nothing of, an IPv6 caller no rule names.
  EXPECT_FALSE(rights.read_only(client{}, {"pelta/stage/1"}).empty());
  // The address is known but the pair has no rule, so the service gives no value, and that counts
  // as a refusal.
  EXPECT_FALSE(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/9"}).empty());
  EXPECT_FALSE(rights.read_only(at("giop:tcp:[fe80::1]:1"), {"pelta/stage/1"}).empty());
}

TEST(AccessRights, AnAnswerHoldsWhileTheServiceIsOutOfReach) {
  service rules;
  rules.rules = {{{"10.1.2.10", "pelta/stage/1"}, true}};
  access_rights rights(rules.asker(), {"10.1.2.20"});
  // This call must come while the service is reachable, since it obtains the answer the later one
  // relies on; hence ASSERT.
  ASSERT_TRUE(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/1"}).empty());
  rules.reachable = false;
  EXPECT_TRUE(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/1"}).empty());
  // Only the pair already answered is held: the same caller is refused on stage 2.
  EXPECT_FALSE(rights.read_only(at("giop:tcp:10.1.2.10:1"), {"pelta/stage/2"}).empty());  // never answered
}

}  // namespace
