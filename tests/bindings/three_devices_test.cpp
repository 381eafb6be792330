// Three in-process devices on a simulated BLE line A–B–C, driven through the
// C interface's bodies: A's message reaches C through B and C's
// acknowledgement comes back the same way, B counts both frames and takes
// the relay role, and signed control traffic (presence, typing, read
// receipts, connection requests) crosses between neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "facade_fixture.h"
#include "mls_host_stores.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi::testing {
namespace three_devices_test {

// No jitter and budgets that never bind, so that a frame leaves at the
// relay's next tick.
BrenvikProtocolConfig line_config(std::string id) {
  BrenvikProtocolConfig c = plain_config(std::move(id));
  MeshRelayTunables t;
  t.jitter_min = 0;
  t.jitter_max = 0;
  t.rate_per_sec = 10'000;
  t.burst = 10'000;
  t.peer_rate_per_sec = 10'000;
  t.peer_burst = 10'000;
  c.mesh_relay = t;
  return c;
}

class ThreeDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
    init_mls(a, 110);
    init_mls(b, 120);
    init_mls(c, 130);
    for (Device* d : {&a, &b, &c}) ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
    see(a, b);
    see(b, c);
    for (Device* d : {&a, &b, &c}) d->drain_events();
  }
  static void see(Device& x, Device& y) {
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*x, y.id, -50).ok());
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*y, x.id, -50).ok());
  }
  // Moves every pulled fragment to the device it is for, then lets each
  // device tick, until the line is quiet.
  void run_line() {
    for (int round = 0; round < 32; ++round) {
      size_t moved = 0;
      for (Device* from : {&a, &b, &c}) {
        while (auto f = body::brenvikprotocol_ble_get_next_fragment(**from).read()) {
          ++moved;
          for (Device* to : {&a, &b, &c})
            if (to->id == f->peer_id) {
              ASSERT_TRUE(
                  body::brenvikprotocol_ble_fragment_received(**to, from->id, f->data).ok());
            }
        }
      }
      clock.advance(std::chrono::milliseconds(1));
      for (Device* d : {&a, &b, &c}) ASSERT_TRUE(body::brenvikprotocol_process(**d).ok());
      if (moved == 0 && round > 0) return;
    }
  }
  template <typename F>
  auto with_core(Device& d, F&& f) {
    auto g = (*d).lock_inner();
    return f(***g);
  }

  ManualClock clock;
  Device a{line_config("alice"), clock};
  Device b{line_config("bob"), clock};
  Device c{line_config("carol"), clock};
};

TEST_F(ThreeDevices, AMessageCrossesTheRelayAndItsAcknowledgementComesBack) {
  auto id =
      body::brenvikprotocol_send_message(*a, c.id, "over the hill", MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok()) << id.error().display();
  run_line();

  auto relayed = of_type(b.drain_events(), "message_relayed");
  ASSERT_EQ(relayed.size(), 2u) << "the message and its acknowledgement";
  EXPECT_EQ(relayed[0].at("message_id"), *id);
  EXPECT_EQ(relayed[0].at("sender"), a.id);
  EXPECT_EQ(relayed[0].at("recipient"), c.id);
  EXPECT_EQ(relayed[0].at("hop_count"), 1);
  EXPECT_EQ(relayed[1].at("sender"), c.id);
  EXPECT_EQ(relayed[1].at("recipient"), a.id);

  auto received = of_type(c.drain_events(), "message_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("content"), "over the hill");
  EXPECT_EQ(received[0].at("hop_count"), 1);

  auto delivered = of_type(a.drain_events(), "message_delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].at("message_id"), *id);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);

  MeshRelayStats s = body::brenvikprotocol_get_mesh_relay_stats(*b);
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.forwarded, 2u);
  EXPECT_EQ(s.delivered_direct, 2u);
  EXPECT_EQ(s.queue_length, 0u);
  EXPECT_EQ(s.hop_limit_reached + s.rate_limited + s.queue_full + s.stale_dropped, 0u);
}

TEST_F(ThreeDevices, TheRelayIsPromotedAfterAWindowOfTrafficForOthers) {
  EXPECT_FALSE(body::brenvikprotocol_is_relay(*b));
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE(
        body::brenvikprotocol_send_message(*a, c.id, text, MessagePriority::Medium, {}).ok());
    run_line();
  }
  EXPECT_EQ(body::brenvikprotocol_get_mesh_relay_stats(*b).forwarded, 4u);
  b.drain_events();
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
  auto promoted = of_type(b.drain_events(), "relay_promoted");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_TRUE(body::brenvikprotocol_is_relay(*b));
  EXPECT_FALSE(body::brenvikprotocol_is_relay(*a)) << "the ends carried nothing for others";
}

TEST_F(ThreeDevices, SignedSignalsReachTheNeighbourAsTheirEvents) {
  ASSERT_TRUE(body::brenvikprotocol_send_presence_update(*a, b.id, PresenceStatus::Away).ok());
  ASSERT_TRUE(body::brenvikprotocol_send_typing_indicator(*a, b.id, "chat-1", true).ok());
  ASSERT_TRUE(body::brenvikprotocol_send_read_receipt(*a, b.id, {"m-1", "m-2"}).ok());
  run_line();
  auto events = b.drain_events();
  auto presence = of_type(events, "presence_updated");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].at("peer_id"), a.id);
  auto typing = of_type(events, "typing_indicator_received");
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].at("conversation_id"), "chat-1");
  auto receipts = of_type(events, "read_receipt_received");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("message_ids"), (nlohmann::json{"m-1", "m-2"}));
  EXPECT_TRUE(of_type(events, "security_warning").empty());
}

TEST_F(ThreeDevices, AConnectionRequestIsAnsweredAndTheAnswerClearsTheRecord) {
  // A key package as the MLS layer makes it; bytes that are not one are
  // refused at the call (CallsThatCouldNeverStandAreRefusedAndChangeNothing).
  auto kp = body::brenvikprotocol_mls_generate_key_package(*a);
  ASSERT_TRUE(kp.ok());
  const Bytes key_package = kp->key_package_data;
  auto req = body::brenvikprotocol_send_connection_request(*a, b.id, "Alice", key_package,
                                                           std::string("hello"));
  ASSERT_TRUE(req.ok()) << req.error().display();
  EXPECT_EQ(with_core(a,
                      [](ProtocolCore& core) {
                        return ProtocolCoreTestAccess::outbox(core).connection_request_count();
                      }),
            1u);
  run_line();
  auto got = of_type(b.drain_events(), "connection_request_received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("sender"), a.id);
  EXPECT_EQ(got[0].at("sender_name"), "Alice");
  EXPECT_EQ(got[0].at("initial_message"), "hello");
  EXPECT_FALSE(got[0].at("key_package").is_null());

  ASSERT_TRUE(body::brenvikprotocol_accept_connection_request(*b, a.id, "Bob", std::nullopt).ok());
  run_line();
  auto accepted = of_type(a.drain_events(), "connection_accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].at("accepted_by"), b.id);
  EXPECT_EQ(accepted[0].at("accepted_by_name"), "Bob");
  EXPECT_EQ(with_core(a,
                      [](ProtocolCore& core) {
                        return ProtocolCoreTestAccess::outbox(core).connection_request_count();
                      }),
            0u);

  auto too_long = body::brenvikprotocol_send_connection_request(*a, b.id, "Alice", std::nullopt,
                                                                std::string(4097, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().display().find("initial_message exceeds 4096 bytes (got 4097)"),
            std::string::npos)
      << too_long.error().display();
}

// First contact beyond one hop: A holds C's key package (received from C,
// or imported by the host after an out-of-band exchange) but only B is in
// A's reach. The session's Welcome and the group invitation's Welcome cross
// B like any frame for another device, and C answers the same way.
class SecureLine : public ThreeDevices {
 protected:
  static BrenvikProtocolConfig secure(std::string id) {
    BrenvikProtocolConfig c = line_config(std::move(id));
    c.encryption_enabled = true;
    c.auto_establish_sessions = true;  // a send waits for its session
    return c;
  }
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
    init_mls(x, 140);
    init_mls(y, 150);
    init_mls(z, 160);
    for (Device* d : {&x, &y, &z}) ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
    see(x, y);
    see(y, z);
    run(x, y, z);
    for (Device* d : {&x, &y, &z}) d->drain_events();
  }
  void import_package_of(Device& from, Device& into) {
    auto kp = body::brenvikprotocol_mls_generate_key_package(*from);
    ASSERT_TRUE(kp.ok()) << kp.error().display();
    auto r = body::brenvikprotocol_mls_import_key_package(*into, from.id, kp->key_package_data);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void run(Device& p, Device& q, Device& r) {
    for (int round = 0; round < 32; ++round) {
      size_t moved = 0;
      for (Device* from : {&p, &q, &r})
        while (auto f = body::brenvikprotocol_ble_get_next_fragment(**from).read()) {
          ++moved;
          for (Device* to : {&p, &q, &r}) {
            if (to->id == f->peer_id) {
              ASSERT_TRUE(
                  body::brenvikprotocol_ble_fragment_received(**to, from->id, f->data).ok());
            }
          }
        }
      clock.advance(std::chrono::milliseconds(1));
      for (Device* d : {&p, &q, &r}) ASSERT_TRUE(body::brenvikprotocol_process(**d).ok());
      if (moved == 0 && round > 0) return;
    }
  }
  Device x{secure("xavier"), clock};
  Device y{secure("yusuf"), clock};
  Device z{secure("zoe"), clock};
};

TEST_F(SecureLine, ASessionAndAGroupInvitationReachAPeerTwoHopsAway) {
  announce_key_package(*z, *x, z.id);
  auto welcome = body::brenvikprotocol_establish_secure_session(*x, z.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  run(x, y, z);
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*x, z.id),
            SessionEstablishmentState::SessionConfirmed);
  EXPECT_TRUE(body::brenvikprotocol_mls_has_session(*z, x.id));

  // The invitation spends another package zoe sent (key packages travel to
  // neighbours and over Nostr; here it is put in place as received).
  auto group = body::brenvikprotocol_create_group(*x, "hilltop");
  ASSERT_TRUE(group.ok()) << group.error().display();
  announce_key_package(*z, *x, z.id);
  auto invited = body::brenvikprotocol_invite_to_group(*x, group->group_id, z.id);
  ASSERT_TRUE(invited.ok()) << invited.error().display();
  run(x, y, z);
  auto groups = body::brenvikprotocol_list_groups(*z);
  ASSERT_TRUE(groups.ok());
  EXPECT_NE(std::find(groups->begin(), groups->end(), group->group_id), groups->end())
      << "zoe joined from the Welcome that crossed yusuf";
}

// An invitation takes only a package the invitee sent. One imported by the
// host (carried out of band) serves the manual road, not the invitation,
// which fails before the group changes; once a package zoe sent is held
// (met on a carrier, or found on Nostr; put in place here), the same
// invitation goes through.
TEST_F(SecureLine, AnInvitationTakesAPackageThePeerSentNotAnImportedOne) {
  auto group = body::brenvikprotocol_create_group(*x, "hilltop");
  ASSERT_TRUE(group.ok()) << group.error().display();
  import_package_of(z, x);
  auto refused = body::brenvikprotocol_invite_to_group(*x, group->group_id, z.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), InterfaceError::Kind::NoKeyPackage);
  EXPECT_EQ(refused.error().display(), "No key package available for recipient: " + z.id);
  auto info = body::brenvikprotocol_get_group_info(*x, group->group_id);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->members, std::vector<std::string>{x.id}) << "the group did not change";
  auto manual = body::brenvikprotocol_mls_create_session(*x, z.id);
  EXPECT_TRUE(manual.ok()) << "the imported package serves the manual road";

  announce_key_package(*z, *x, z.id);
  EXPECT_TRUE(body::brenvikprotocol_has_pending_key_package(*x, z.id));
  auto invited = body::brenvikprotocol_invite_to_group(*x, group->group_id, z.id);
  ASSERT_TRUE(invited.ok()) << invited.error().display();
  run(x, y, z);
  auto groups = body::brenvikprotocol_list_groups(*z);
  ASSERT_TRUE(groups.ok());
  EXPECT_NE(std::find(groups->begin(), groups->end(), group->group_id), groups->end());
}

// A session made by hand beyond one hop: the library does not carry the
// Welcome of mls_create_session. Until the host delivers it, both ends say
// so: the sender's message waits (its establishment state stays
// SessionPending, and no message_sent comes), and the far device,
// probed for a session it never joined, raises secure_session_failed once
// (however often it is probed). Once the Welcome is processed there, the
// probe that crosses the relay confirms the session and the message arrives.
TEST_F(SecureLine, AManualSessionBeyondOneHopFailsLoudlyUntilItsWelcomeIsDelivered) {
  import_package_of(z, x);
  auto welcome = body::brenvikprotocol_mls_create_session(*x, z.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  auto sent =
      body::brenvikprotocol_send_message(*x, z.id, "across", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      run(x, y, z);
      clock.advance(std::chrono::seconds(6));
    }
  };
  rounds(10);
  auto waiting = x.drain_events();
  EXPECT_TRUE(of_type(waiting, "message_deferred").empty()) << "the wait raises no event";
  EXPECT_TRUE(of_type(waiting, "message_sent").empty());
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*x, z.id),
            SessionEstablishmentState::SessionPending);
  auto far = z.drain_events();
  EXPECT_TRUE(of_type(far, "message_received").empty());
  auto failed = of_type(far, "secure_session_failed");
  ASSERT_EQ(failed.size(), 1u) << "the far end says so, once";
  EXPECT_EQ(failed[0].at("peer_id"), x.id);

  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*z, *welcome).ok());
  rounds(10);
  std::vector<std::string> texts;
  for (const auto& e : of_type(z.drain_events(), "message_received"))
    texts.push_back(e.at("content").get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"across"}));
  auto near = x.drain_events();
  bool delivered = false;
  for (const auto& e : of_type(near, "message_delivered")) delivered |= e.at("message_id") == *sent;
  EXPECT_TRUE(delivered) << "the id the send returned is reported delivered";
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*x, z.id),
            SessionEstablishmentState::SessionConfirmed);
}

}  // namespace three_devices_test
}  // namespace brenvik::ffi::testing
