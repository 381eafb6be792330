// Username claims, resolutions and cold-contact key packages end to end
// through the exported interface: two devices and a relay stand-in that
// keeps replaceable records per author, kind and "d" tag, honours kind-5
// deletions by address (NIP-09) and answers REQ filters (NIP-01: #p, kinds,
// limit, since) with stored events followed by the end of stored events.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "bindings/callbacks.h"
#include "bindings/ffi_bodies.h"
#include "bindings/nostr_setup.h"
#include "bindings/protocol_facade.h"
#include "brenvik_ffi.h"
#include "ffi_test_util.h"
#include "mls_host_stores.h"
#include "nostr/nostr_event.h"
#include "nostr_host.h"
#include "protocol/nostr/nostr_component.h"
#include "util/base64.h"

namespace brenvik::ffi::testing {
namespace nostr_queries_e2e_test {

BrenvikProtocolConfig discovery_config(std::string user_id) {
  BrenvikProtocolConfig c = nostr_device_config(std::move(user_id));
  c.nostr_username_discovery_enabled = true;
  return c;
}

struct Host {
  uint64_t handle;
  Ref<BrenvikProtocol> p;
  std::string address;

  Host(uint64_t h, std::string user, const Clock& clock) : handle(h) {
    auto r = BrenvikProtocol::create(discovery_config(std::move(user)), clock);
    if (!r.ok()) throw std::runtime_error(r.error().display());
    p = std::move(r).value();
  }
  Result<void, InterfaceError> init() {
    return body::brenvikprotocol_initialize_mls(
        *p, make_proxy<MlsStorageProviderProxy>(handle),
        make_proxy<ProtocolStateStorageProviderProxy>(handle));
  }
  void boot() {
    auto r = init();
    if (!r.ok()) throw std::runtime_error(r.error().display());
    address = *body::brenvikprotocol_local_address(*p);
    if (!body::brenvikprotocol_start(*p).ok()) throw std::runtime_error("start");
    if (!body::brenvikprotocol_nostr_status_changed(*p, true).ok())
      throw std::runtime_error("status");
  }
  BrenvikProtocol& operator*() const { return *p; }
  std::vector<nlohmann::json> events(std::string_view type) {
    return poll_events_of_type(*p, type);
  }
  std::shared_ptr<nostr::NostrTransport> transport() { return nostr_transport_of(*p); }
};

class Relay {
 public:
  // NIP-01 replaceable (kinds 30000-39999 by author, kind and "d"), NIP-09
  // deletions by "a" address of the deleting author's own records.
  bool publish(const std::string& frame) {
    auto j = nlohmann::json::parse(frame);
    if (j.at(0) != "EVENT" || !nostr::verify_nostr_event(j.at(1))) return false;
    nlohmann::json e = j.at(1);
    const uint32_t kind = e.at("kind");
    if (kind == 5) {
      for (const auto& t : e.at("tags"))
        if (t.size() >= 2 && t[0] == "a") deleted.insert(t[1].get<std::string>());
      std::erase_if(stored, [&](const nlohmann::json& s) { return deleted.contains(address(s)); });
      return true;
    }
    if (kind >= 30000 && kind < 40000) {
      if (deleted.contains(address(e))) deleted.erase(address(e));  // re-published later
      std::erase_if(stored, [&](const nlohmann::json& s) { return address(s) == address(e); });
    }
    stored.push_back(e);
    return true;
  }
  // The events a REQ frame selects, newest first, at most its limit.
  std::vector<nlohmann::json> answer(const std::string& req) const {
    auto r = nlohmann::json::parse(req);
    const nlohmann::json& f = r.at(2);
    std::vector<nlohmann::json> out;
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
      const nlohmann::json& e = *it;
      bool kind_ok = false;
      for (const auto& k : f.at("kinds")) kind_ok |= k == e.at("kind");
      bool p_ok = !f.contains("#p");
      if (!p_ok)
        for (const auto& t : e.at("tags"))
          for (const auto& want : f.at("#p"))
            if (t.size() >= 2 && t[0] == "p" && t[1] == want) p_ok = true;
      const bool since_ok = !f.contains("since") || e.at("created_at") >= f.at("since");
      if (kind_ok && p_ok && since_ok) out.push_back(e);
      if (f.contains("limit") && out.size() >= f.at("limit").get<size_t>()) break;
    }
    return out;
  }
  // Publishes everything `h` has, then runs each of its queries.
  void pump(Host& h) {
    while (auto out = body::brenvikprotocol_nostr_get_next_message(*h)) {
      EXPECT_TRUE(publish(out->event_json));
      body::brenvikprotocol_nostr_confirm_sent(*h, out->message_id);
    }
    while (auto q = body::brenvikprotocol_nostr_get_next_query(*h)) {
      ++queries;
      for (const auto& e : answer(q->request_json)) {
        auto r = body::brenvikprotocol_nostr_query_event_received(*h, q->query_id, e.dump());
        EXPECT_TRUE(r.ok()) << r.error().display();
      }
      body::brenvikprotocol_nostr_query_completed(*h, q->query_id);  // after EOSE
    }
  }
  size_t count_kind(uint32_t kind) const {
    return size_t(std::count_if(stored.begin(), stored.end(),
                                [&](const nlohmann::json& e) { return e.at("kind") == kind; }));
  }
  std::set<std::string> d_tags(uint32_t kind) const {
    std::set<std::string> out;
    for (const auto& e : stored)
      if (e.at("kind") == kind) out.insert(e.at("tags").at(0).at(1).get<std::string>());
    return out;
  }

  std::vector<nlohmann::json> stored;
  std::set<std::string> deleted;
  size_t queries = 0;

 private:
  static std::string address(const nlohmann::json& e) {
    std::string d;
    for (const auto& t : e.at("tags"))
      if (t.size() >= 2 && t[0] == "d") d = t[1];
    return std::to_string(e.at("kind").get<uint32_t>()) + ":" + e.at("pubkey").get<std::string>() +
           ":" + d;
  }
};

class NostrQueriesE2E : public ::testing::Test {
 protected:
  void tick(Host& h) { ASSERT_TRUE(body::brenvikprotocol_process(*h).ok()); }
  NostrQueriesE2E() { HandleStores::reset(); }
  ManualClock clock;
  Relay relay;
};

TEST_F(NostrQueriesE2E, ClaimResolveRetractAndColdContact) {
  std::optional<Host> a(std::in_place, 1, "alice", clock);
  Host b(2, "bob", clock);
  a->boot();
  b.boot();
  const std::string a_address = a->address;
  const Bytes a_identity = *body::brenvikprotocol_get_identity_public_key(**a);
  tick(*a);
  relay.pump(*a);
  EXPECT_EQ(relay.count_kind(30443), 5u) << "five key-package slots";
  EXPECT_EQ(relay.count_kind(30777), 1u) << "the claim of alice";
  const std::set<std::string> slot_ids = relay.d_tags(30443);

  // B resolves another spelling of the name.
  b.events("");
  ASSERT_TRUE(*body::brenvikprotocol_resolve_username(*b, "Alice"));
  EXPECT_FALSE(*body::brenvikprotocol_resolve_username(*b, "ALICE"));
  relay.pump(b);
  auto resolved = b.events("username_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].at("username"), "alice");
  ASSERT_EQ(resolved[0].at("claims").size(), 1u);
  EXPECT_EQ(resolved[0].at("claims")[0].at("address"), a_address);
  EXPECT_EQ(resolved[0].at("claims")[0].at("public_key"), base64_encode(a_identity));
  EXPECT_EQ(resolved[0].at("rejected"), 0);

  // A key-package query brings A's published package to B.
  ASSERT_TRUE(b.transport()->queue_key_package_lookup(a_address));
  relay.pump(b);
  {
    // The dispatcher took it as A's signed announcement: A's capabilities,
    // with the Nostr key only a signed announcement may set, are stored.
    const auto& stored = HandleStores::data()[2]["peer_capabilities"];
    auto caps = stored.find(a_address);
    ASSERT_NE(caps, stored.end());
    auto j = nlohmann::json::parse(to_string(caps->second));
    EXPECT_EQ(j.at("nostr_pubkey"), *body::brenvikprotocol_nostr_get_public_key(**a));
  }
  // ... and handed the key to the transport, which seals B's next frame to A
  // with it instead of the key anyone can derive from A's address.
  EXPECT_EQ(b.transport()->peer_pubkey(a_address), body::brenvikprotocol_nostr_get_public_key(**a));

  // A restarts under another user id: the old claim is retracted.
  ASSERT_TRUE(body::brenvikprotocol_stop(**a).ok());
  a.reset();
  a.emplace(1, "alice2", clock);
  a->boot();
  EXPECT_EQ(a->address, a_address);
  tick(*a);
  relay.pump(*a);
  EXPECT_EQ(relay.d_tags(30443), slot_ids) << "the same slots, republished";
  ASSERT_TRUE(*body::brenvikprotocol_resolve_username(*b, "alice"));
  relay.pump(b);
  resolved = b.events("username_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0].at("claims").empty()) << "tombstone and deletion reached the relay";
  ASSERT_TRUE(*body::brenvikprotocol_resolve_username(*b, "alice2"));
  relay.pump(b);
  resolved = b.events("username_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].at("claims").size(), 1u) << "the new name is claimed";

  // A restart under the same user id republishes the claim.
  ASSERT_TRUE(body::brenvikprotocol_stop(**a).ok());
  a.reset();
  const size_t before = relay.stored.size();
  relay.stored.clear();
  a.emplace(1, "alice2", clock);
  a->boot();
  tick(*a);
  relay.pump(*a);
  EXPECT_EQ(relay.d_tags(30443), slot_ids);
  EXPECT_EQ(relay.count_kind(30777), 1u);
  EXPECT_GT(before, 0u);
}

TEST_F(NostrQueriesE2E, HostileQueryEventsAreBounded) {
  Host b(2, "bob", clock);
  b.boot();
  Host a(1, "alice", clock);
  a.boot();
  tick(a);
  relay.pump(a);
  ASSERT_TRUE(*body::brenvikprotocol_resolve_username(*b, "alice"));
  auto q = body::brenvikprotocol_nostr_get_next_query(*b);
  ASSERT_TRUE(q);
  const std::string good = relay.answer(q->request_json).at(0).dump();
  uint64_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    std::string e = good;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      e[size_t(seed >> 33) % e.size()] = char(seed >> 17);
    }
    (void)body::brenvikprotocol_nostr_query_event_received(*b, q->query_id, e);
  }
  EXPECT_EQ(b.transport()->TEST_query_event_count(q->query_id), 64u);
  body::brenvikprotocol_nostr_query_completed(*b, q->query_id);
  EXPECT_EQ(b.events("username_resolved").size(), 1u);
}

// A failed Nostr set-up is owed: repeated initialisations run it again and
// never answer success while the Nostr transport is missing.
TEST_F(NostrQueriesE2E, FailedNostrSetUpIsRetriedByARepeatedInitialisation) {
  Host a(1, "alice", clock);
  TEST_set_nostr_setup_random([](std::span<uint8_t>) -> Result<void, std::string> {
    return Err(std::string("no entropy"));
  });
  auto first = a.init();
  auto second = a.init();
  TEST_set_nostr_setup_random({});
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().display().find("Failed to create Nostr keypair"), std::string::npos);
  ASSERT_FALSE(second.ok()) << "the set-up is still owed";
  EXPECT_FALSE(body::brenvikprotocol_nostr_get_public_key(*a));
  auto third = a.init();
  ASSERT_TRUE(third.ok()) << third.error().display();
  EXPECT_TRUE(body::brenvikprotocol_nostr_get_public_key(*a));
  EXPECT_TRUE(a.init().ok()) << "once set up, a repeat changes nothing";
}

}  // namespace nostr_queries_e2e_test
}  // namespace brenvik::ffi::testing
