// What the data layer keeps per peer follows the core's capability
// bookkeeping: a key package without the data layer, an unblock, and the
// overflow of the data-capable set end the peer's fetches with "peer_gone"
// and drop its offer stamps; a blocked peer is excluded from the data layer
// whatever it advertised.
#include <gtest/gtest.h>

#include <functional>

#include "core_test_support.h"
#include "datastore/attachment_blob.h"
#include "mls/mls_storage.h"
#include "protocol/control/control_gate.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/records/key_package_payload.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace data_peer_bookkeeping_test {

class DataPeerBookkeeping : public CoreFixture {
 protected:
  void SetUp() override {
    ProtocolConfig c = plaintext_config();
    c.encryption.enabled = true;
    c.encryption.auto_key_exchange = false;
    c.switches.data_layer_enabled = true;
    make_core(c);
    ASSERT_TRUE(
        core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok());
    start();
  }
  void announce(const std::string& peer, VersionList data_versions) {
    KeyPackagePayload p;
    p.user_id = peer;
    p.key_package_data = Bytes{1, 2, 3};
    p.data_versions = std::move(data_versions);
    ProtocolCoreTestAccess::handle_key_package(*core, peer, p.to_json(),
                                               ControlAdmission::admit(false));
  }
  DataSync& sync() { return ProtocolCoreTestAccess::data(*core).sync(); }
  // A second device whose real key packages this core receives.
  void make_peer() {
    auto made = ProtocolCore::create(plaintext_config(), clock);
    ASSERT_TRUE(made.ok());
    peer_core = std::move(made).value();
    ASSERT_TRUE(
        peer_core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok());
  }
  // A fresh key package of the peer, announcing `data_versions`, arriving here.
  void package_from_peer(VersionList data_versions, bool reset) {
    auto kp = (*ProtocolCoreTestAccess::mls_state(*peer_core).manager_handle()->read())
                  ->generate_key_package(false);
    ASSERT_TRUE(kp.ok());
    const std::string peer = peer_core->local_user_id();
    KeyPackagePayload p;
    p.user_id = peer;
    p.key_package_data = kp->key_package_data;
    p.data_versions = std::move(data_versions);
    p.session_reset = reset;
    ProtocolCoreTestAccess::handle_key_package(*core, peer, p.to_json(),
                                               ControlAdmission::admit(false));
  }
  std::unique_ptr<ProtocolCore> peer_core;
  // A fetch of the peer's 1:1 space and an offer stamp of the peer.
  void engage(const std::string& peer, const std::string& hash) {
    ASSERT_TRUE(ProtocolCoreTestAccess::data(*core).attachments().fetch(peer, hash).ok());
    sync().offer_versions_to_peer(peer, "start");
    ASSERT_TRUE(sync().TEST_offer_stamp(peer).has_value());
  }
  std::vector<std::string> gone_peers() {
    std::vector<std::string> out;
    for (const auto& e : events_of<event::DataAttachmentUnavailable>())
      if (e.reason == "peer_gone") out.push_back(e.peer_id);
    return out;
  }
  const VersionList all_data{1, 2, 3, 4, 5, 6, 7};
};

TEST_F(DataPeerBookkeeping, ForgettingAPeerEndsItsFetchesAndDropsItsStamps) {
  const std::string hash = datastore::compute_attachment_hash(Bytes{9});
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a key package without the data layer",
       [this] {
         announce("bob", {2, 3});
       }},
      {"an unblock",
       [this] {
         ASSERT_TRUE(core->block_user("bob").ok());
         ASSERT_TRUE(core->unblock_user("bob").ok());
       }},
  };
  for (const auto& [name, forget] : cases) {
    SCOPED_TRACE(name);
    announce("bob", all_data);
    announce("carol", all_data);
    engage("bob", hash);
    engage("carol", hash);
    const size_t ended_before = gone_peers().size();
    forget();
    ASSERT_EQ(gone_peers().size(), ended_before + 1);
    EXPECT_EQ(gone_peers().back(), "bob");
    EXPECT_FALSE(sync().TEST_offer_stamp("bob").has_value());
    EXPECT_FALSE(ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer("bob"));
    EXPECT_TRUE(sync().TEST_offer_stamp("carol").has_value()) << "another peer keeps its own";
    EXPECT_TRUE(ProtocolCoreTestAccess::data(*core).attachments().TEST_has_fetch("carol", hash));
  }
}

// A key package asking for a session reset voids the peer's exchanges, but
// what the same package announces stands: its versions are recorded before
// the reset, and its stored record keeps them for the next launch, so
// taking the peer out of the data sets here would leave it without data
// sync until it sends another package. Its encryption capability stays: a
// reset must not reopen the plaintext gate.
TEST_F(DataPeerBookkeeping, ASessionResetEndsThePeersExchangesAndKeepsWhatItsPackageAnnounced) {
  make_peer();
  const std::string bob = peer_core->local_user_id();
  auto has_session = [&] {
    auto r = (*ProtocolCoreTestAccess::mls_state(*core).manager_handle()->read())->has_session(bob);
    return r.ok() && *r;
  };
  struct Case {
    const char* name;
    bool reset;
    VersionList announced;
    bool exchanges_end;
    bool data_capable_after;
  };
  const std::vector<Case> cases = {
      {"a package without a reset", false, all_data, false, true},
      {"a reset announcing the data layer", true, all_data, true, true},
      {"a reset announcing no data layer", true, {}, true, false},
  };
  announce("carol", all_data);
  uint8_t n = 0;
  size_t bob_fetches = 0;  // under way; a reset ends each of them once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = datastore::compute_attachment_hash(Bytes{++n});
    if (!has_session()) {
      package_from_peer(all_data, false);
      (void)core->establish_secure_session(bob);  // no carrier: its Welcome waits
    }
    ASSERT_TRUE(has_session());
    ASSERT_TRUE(ProtocolCoreTestAccess::control_gate(*core).is_encryption_capable(bob));
    engage(bob, hash);
    engage("carol", hash);
    ++bob_fetches;
    const size_t ended_before = gone_peers().size();

    package_from_peer(c.announced, c.reset);
    EXPECT_EQ(has_session(), !c.reset);
    EXPECT_EQ(gone_peers().size(), ended_before + (c.exchanges_end ? bob_fetches : 0))
        << "each fetch ends once";
    if (c.exchanges_end) bob_fetches = 0;
    EXPECT_EQ(ProtocolCoreTestAccess::data(*core).attachments().TEST_has_fetch(bob, hash),
              !c.exchanges_end);
    EXPECT_EQ(sync().TEST_offer_stamp(bob).has_value(), !c.exchanges_end);
    EXPECT_EQ(ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer(bob),
              c.data_capable_after);
    for (uint8_t v = 2; v <= 7; ++v)
      EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*core).data_capable(bob, v),
                c.data_capable_after)
          << int(v);
    EXPECT_TRUE(ProtocolCoreTestAccess::control_gate(*core).is_encryption_capable(bob));
    EXPECT_TRUE(ProtocolCoreTestAccess::data(*core).attachments().TEST_has_fetch("carol", hash));
    EXPECT_TRUE(sync().TEST_offer_stamp("carol").has_value());
  }
}

// The reset a key package asks for ends the peer's exchanges at the reset,
// before the automatic key exchange builds a new session from the same
// package: the host hears the fetch end before the new session's Welcome.
TEST_F(DataPeerBookkeeping, AResetEndsThePeersFetchesBeforeTheNewSessionsWelcome) {
  ProtocolConfig config = plaintext_config();
  config.encryption.enabled = true;
  config.encryption.auto_key_exchange = true;
  config.switches.data_layer_enabled = true;
  make_core(config);
  ASSERT_TRUE(core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                           std::make_shared<store::MemoryStateStore>())
                  .ok());
  add_transport(TransportType::Internet);
  start();
  make_peer();
  const std::string bob = peer_core->local_user_id();
  package_from_peer(all_data, false);
  ASSERT_EQ(events_of<event::WelcomeSendAttempted>().size(), 1u) << "the first session";
  engage(bob, datastore::compute_attachment_hash(Bytes{7}));
  events.clear();

  package_from_peer(all_data, true);
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (auto gone = e.get_if<event::DataAttachmentUnavailable>();
        gone && gone->reason == "peer_gone")
      order.push_back("peer_gone");
    if (e.get_if<event::WelcomeSendAttempted>()) order.push_back("welcome_send_attempted");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"peer_gone", "welcome_send_attempted"}));
}

TEST_F(DataPeerBookkeeping, ABlockedPeerIsExcludedFromTheDataLayer) {
  announce("bob", all_data);
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer("bob"));
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*core).attachment_carriage("bob"));
  ASSERT_TRUE(core->block_user("bob").ok());
  EXPECT_FALSE(ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer("bob"));
  EXPECT_FALSE(ProtocolCoreTestAccess::data_capabilities(*core).attachment_carriage("bob"));
  // A rediscovery offers the blocked peer nothing; its space has no route.
  sync().offer_to_peer_when_due("bob", "peer_rediscovered");
  EXPECT_FALSE(sync().TEST_offer_stamp("bob").has_value());
  EXPECT_FALSE(sync().route_for_space("bob", std::nullopt).has_value());
  EXPECT_EQ(ProtocolCoreTestAccess::data(*core)
                .attachments()
                .fetch("bob", std::string(64, 'a'))
                .error()
                .message(),
            "peer bob did not advertise attachment carriage");
}

TEST_F(DataPeerBookkeeping, AnOverflowOfTheDataCapableSetForgetsEveryPeer) {
  const std::string hash = datastore::compute_attachment_hash(Bytes{9});
  for (size_t i = 0; i < CapabilitySet::kCap; ++i) announce("p" + std::to_string(i), all_data);
  engage("p1", hash);
  engage("p2", hash);
  announce("newcomer", all_data);
  EXPECT_EQ(sync().TEST_offer_stamp_count(), 0u);
  auto gone = gone_peers();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(
      ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer("newcomer"));
  EXPECT_FALSE(ProtocolCoreTestAccess::data_capabilities(*core).peer_supports_data_layer("p1"));
}

}  // namespace data_peer_bookkeeping_test
}  // namespace brenvik::testing
