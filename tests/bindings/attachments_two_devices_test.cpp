// Data between two devices with a confirmed 1:1 session, through the C
// interface's bodies. Documents: edits on both sides of the shared space
// converge over the encrypted session. Attachments: alice fetches an attachment of her 1:1 space
// with bob, bob's host provides it, and the bytes cross the encrypted media path over the simulated
// BLE link and reach alice's host as data_attachment_received. The refusals of the facade and the
// ending of a fetch when the peer is forgotten go through the same bodies.
#include <gtest/gtest.h>

#include <functional>

#include "datastore/attachment_blob.h"
#include "facade_fixture.h"
#include "ffi_test_util.h"
#include "mls_host_stores.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol_core_test_access.h"
#include "util/base64.h"

namespace brenvik::ffi::testing {
namespace attachments_two_devices_test {

BrenvikProtocolConfig sealed_data_config(std::string user_id) {
  BrenvikProtocolConfig c = plain_config(std::move(user_id));
  c.encryption_enabled = true;
  c.data_layer_enabled = true;
  return c;
}

Bytes attachment_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 29) ^ (i >> 7));
  return b;
}

class AttachmentsTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
    init_mls(a, 30);
    init_mls(b, 40);
    link(a, b);
    // Each side has heard the other's announcement of the data layer with
    // media-path carriage.
    announce(a, b.id);
    announce(b, a.id);
    confirm_session();
    a.drain_events();
    b.drain_events();
    store_a = body::datastore_ctor_new(a.p.clone());
    store_b = body::datastore_ctor_new(b.p.clone());
  }
  template <typename F>
  auto with_core(Device& d, F&& f) {
    auto g = (*d).lock_inner();
    return f(***g);
  }
  void announce(Device& d, const std::string& peer) {
    with_core(d, [&](ProtocolCore& core) {
      KeyPackagePayload p;
      p.user_id = peer;
      p.data_versions = {1, 2, 3, 4, 5, 6, 7};
      ProtocolCoreTestAccess::key_packages(core).record_capabilities(
          peer, p, PeerKeyPackages::Switches{false, false, true});
    });
  }
  void confirm_session() {
    announce_key_package(*b, *a, b.id);
    auto welcome = body::brenvikprotocol_establish_secure_session(*a, b.id);
    ASSERT_TRUE(welcome.ok() && *welcome);
    ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*b, **welcome).ok());
    auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(body::brenvikprotocol_mls_decrypt(*a, *reply).ok());
    settle(a, b, false);  // what the session set-up sent is not part of these tests
    ASSERT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
              SessionEstablishmentState::SessionConfirmed);
  }
  void run(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      settle(a, b);
      clock.advance(std::chrono::milliseconds(50));
      ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
      ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    }
    settle(a, b);
  }

  ManualClock clock;
  Device a{sealed_data_config("alice"), clock}, b{sealed_data_config("bob"), clock};
  Ref<DataStore> store_a, store_b;
};

TEST_F(AttachmentsTwoDevices, DocumentEditsOfBothSidesConvergeOverTheSession) {
  // Each side names the shared space after the other.
  auto created = body::datastore_create_doc(*store_a, b.id, "notes");
  ASSERT_TRUE(created.ok()) << created.error().display();
  ASSERT_TRUE(body::datastore_map_set(*store_a, b.id, "notes", "m", "k",
                                      R"({"kind":"text","value":"from alice"})")
                  .ok());
  ASSERT_TRUE(body::datastore_text_insert(*store_a, b.id, "notes", "t", 0, "hello").ok());
  ASSERT_TRUE(body::datastore_flush(*store_a, b.id, "notes").ok());
  run(80);  // past the quiet-commit offer
  auto on_b = body::datastore_text_value(*store_b, a.id, "notes", "t");
  ASSERT_TRUE(on_b.ok()) << on_b.error().display();
  EXPECT_EQ(*on_b, "hello");

  // Concurrent edits of one text and one key, then both sides agree.
  ASSERT_TRUE(body::datastore_text_insert(*store_b, a.id, "notes", "t", 5, " bob").ok());
  ASSERT_TRUE(body::datastore_map_set(*store_b, a.id, "notes", "m", "k",
                                      R"({"kind":"text","value":"from bob"})")
                  .ok());
  ASSERT_TRUE(body::datastore_text_insert(*store_a, b.id, "notes", "t", 0, ">").ok());
  ASSERT_TRUE(body::datastore_flush(*store_b, a.id, "notes").ok());
  ASSERT_TRUE(body::datastore_flush(*store_a, b.id, "notes").ok());
  run(80);
  auto json_a = body::datastore_doc_json(*store_a, b.id, "notes");
  auto json_b = body::datastore_doc_json(*store_b, a.id, "notes");
  ASSERT_TRUE(json_a.ok() && json_b.ok());
  EXPECT_EQ(*json_a, *json_b);
  EXPECT_EQ(*body::datastore_text_value(*store_a, b.id, "notes", "t"), ">hello bob");
}

// A device that starts, or sees its peer again, offers their shared space
// once the offer period has passed: the offer stamps the peer's gate.
TEST_F(AttachmentsTwoDevices, StartAndRediscoveryOfferTheSharedSpace) {
  ASSERT_TRUE(body::datastore_create_doc(*store_b, a.id, "notes").ok());
  ASSERT_TRUE(body::datastore_flush(*store_b, a.id, "notes").ok());
  run(80);
  // When bob last offered the space to alice.
  auto stamp = [&] {
    return with_core(b, [&](ProtocolCore& core) {
      return ProtocolCoreTestAccess::data(core).sync().TEST_offer_stamp(a.id);
    });
  };
  const std::vector<std::pair<const char*, std::function<void()>>> triggers = {
      {"rediscovery",
       [&] { ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*b, a.id, -50).ok()); }},
      {"start",
       [&] {
         ASSERT_TRUE(body::brenvikprotocol_stop(*b).ok());
         ASSERT_TRUE(body::brenvikprotocol_start(*b).ok());
       }},
  };
  for (const auto& [name, trigger] : triggers) {
    clock.advance(std::chrono::seconds(31));
    trigger();
    EXPECT_EQ(stamp(), clock.monotonic()) << name << ": the space was offered now";
    run(20);
  }
}

// The manual MLS road confirms sessions too: the inviter's decrypt and the
// invitee's Welcome each offer the shared space, as the automatic road does,
// so that a peer's documents do not wait for the next discovery.
TEST_F(AttachmentsTwoDevices, AManualConfirmationOffersTheSharedSpace) {
  ASSERT_TRUE(body::brenvikprotocol_mls_delete_session(*a, b.id).ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_delete_session(*b, a.id).ok());
  clock.advance(std::chrono::seconds(31));  // past the offer period
  auto stamp = [&](Device& d, const std::string& peer) {
    return with_core(d, [&](ProtocolCore& core) {
      return ProtocolCoreTestAccess::data(core).sync().TEST_offer_stamp(peer);
    });
  };
  const auto before_a = stamp(a, b.id), before_b = stamp(b, a.id);

  open_manual_session(a, b);
  EXPECT_EQ(stamp(b, a.id), clock.monotonic()) << "the invitee offered on the Welcome";
  auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_decrypt(*a, *reply).ok());
  EXPECT_EQ(stamp(a, b.id), clock.monotonic()) << "the inviter offered on the decrypt";
  EXPECT_NE(stamp(a, b.id), before_a);
  EXPECT_NE(stamp(b, a.id), before_b);
}

TEST_F(AttachmentsTwoDevices, BytesProvidedByThePeerArriveOverTheMediaPath) {
  const Bytes bytes = attachment_bytes(3 * 4096 + 77);
  const std::string hash = datastore::compute_attachment_hash(bytes);
  ASSERT_TRUE(body::datastore_fetch_attachment(*store_a, b.id, hash).ok());
  ASSERT_TRUE(body::datastore_provide_attachment(*store_b, a.id, a.id, hash, bytes).ok());
  // A second answer while the first is crossing starts no second copy.
  ASSERT_TRUE(body::datastore_provide_attachment(*store_b, a.id, a.id, hash, bytes).ok());
  run(12);

  auto events = a.drain_events();
  auto received = of_type(events, "data_attachment_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("space_id"), b.id);
  EXPECT_EQ(received[0].at("peer_id"), b.id);
  EXPECT_EQ(received[0].at("hash"), hash);
  EXPECT_EQ(base64_decode(received[0].at("data").get<std::string>()).value(), bytes);
  EXPECT_TRUE(of_type(events, "file_received").empty()) << "data-layer bytes are not a file";
  EXPECT_TRUE(of_type(events, "file_progress").empty());
}

// The bytes start to cross, then the link goes silent: after five minutes
// without a chunk the maintenance pass ends the transfer, and the fetch it
// answered ends with it (long before the fetch's own 900 s timeout). The
// host never hears of a file.
TEST_F(AttachmentsTwoDevices, ATransferThatStallsEndsItsFetchWithStaleTimeout) {
  const Bytes bytes = attachment_bytes(8 * 4096);
  const std::string hash = datastore::compute_attachment_hash(bytes);
  ASSERT_TRUE(body::datastore_fetch_attachment(*store_a, b.id, hash).ok());
  ASSERT_TRUE(body::datastore_provide_attachment(*store_b, a.id, a.id, hash, bytes).ok());
  ASSERT_GT(pump(b, a), 0u);  // the first chunks arrive, nothing more ever will
  auto pending = [&] {
    return with_core(a, [&](ProtocolCore& core) {
      return ProtocolCoreTestAccess::data(core).attachments().TEST_fetch_count();
    });
  };
  ASSERT_EQ(pending(), 1u);
  std::vector<nlohmann::json> events;
  int silent_secs = 0;
  for (; silent_secs <= 330 && pending() == 1u; silent_secs += 10) {
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    settle(a, b, false);
    for (auto& e : a.drain_events()) events.push_back(std::move(e));
  }
  EXPECT_GT(silent_secs, 290) << "not before five minutes of silence";
  EXPECT_LE(silent_secs, 310);
  auto ended = of_type(events, "data_attachment_unavailable");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("peer_id"), b.id);
  EXPECT_EQ(ended[0].at("hash"), hash);
  EXPECT_EQ(ended[0].at("reason"), "stale_timeout");
  EXPECT_TRUE(of_type(events, "file_receive_failed").empty());
  EXPECT_TRUE(of_type(events, "file_progress").empty());
}

// A fetch the peer never answers ends in the maintenance pass of the tick
// once it has been left untouched for 900 s.
TEST_F(AttachmentsTwoDevices, AnUnansweredFetchTimesOutInTheTick) {
  const std::string hash = datastore::compute_attachment_hash(attachment_bytes(64));
  ASSERT_TRUE(body::datastore_fetch_attachment(*store_a, b.id, hash).ok());
  settle(a, b, false);
  std::vector<nlohmann::json> ended;
  int secs = 0;
  while (ended.empty() && secs < 1000) {
    clock.advance(std::chrono::seconds(30));
    secs += 30;
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    settle(a, b, false);
    ended = of_type(a.drain_events(), "data_attachment_unavailable");
  }
  EXPECT_EQ(secs, 900);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("hash"), hash);
  EXPECT_EQ(ended[0].at("reason"), "timeout");
}

TEST_F(AttachmentsTwoDevices, BytesNobodyFetchedRaiseNothing) {
  const Bytes bytes = attachment_bytes(500);
  ASSERT_TRUE(body::datastore_provide_attachment(*store_b, a.id, a.id,
                                                 datastore::compute_attachment_hash(bytes), bytes)
                  .ok());
  run(6);
  auto events = a.drain_events();
  EXPECT_TRUE(of_type(events, "data_attachment_received").empty());
  EXPECT_TRUE(of_type(events, "data_attachment_unavailable").empty());
  EXPECT_TRUE(of_type(events, "file_received").empty());
}

TEST_F(AttachmentsTwoDevices, FacadeRefusalsAndAForgottenPeer) {
  const std::string hash(64, 'a');
  auto refused = [](Result<void, InterfaceError> r) {
    return r.ok() ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(refused(body::datastore_fetch_attachment(*store_a, b.id, std::string(64, 'A'))),
            "Invalid argument: invalid attachment: hash must be lowercase hex");
  EXPECT_EQ(refused(body::datastore_fetch_attachment(*store_a, "carol", hash)),
            "Invalid argument: peer carol did not advertise attachment carriage");
  EXPECT_EQ(refused(body::datastore_fetch_attachment_from(*store_a, b.id, b.id, hash)),
            "Invalid argument: space " + b.id + " is not a group; use data_fetch_attachment");
  EXPECT_EQ(refused(body::datastore_provide_attachment(*store_b, a.id, a.id, hash, Bytes{1})),
            "Invalid argument: these bytes hash to " +
                datastore::compute_attachment_hash(Bytes{1}) + ", not to " + hash);
  EXPECT_EQ(refused(body::datastore_decline_attachment(*store_b, a.id, "carol", hash)),
            "Invalid argument: space " + a.id + " is not the 1:1 space with carol");

  // Unblocking a peer forgets what it supports: its fetch ends.
  ASSERT_TRUE(body::datastore_fetch_attachment(*store_a, b.id, hash).ok());
  ASSERT_TRUE(body::brenvikprotocol_block_user(*a, b.id).ok());
  ASSERT_TRUE(body::brenvikprotocol_unblock_user(*a, b.id).ok());
  auto ended = of_type(a.drain_events(), "data_attachment_unavailable");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("reason"), "peer_gone");
  EXPECT_EQ(ended[0].at("peer_id"), b.id);
}

}  // namespace attachments_two_devices_test
}  // namespace brenvik::ffi::testing
