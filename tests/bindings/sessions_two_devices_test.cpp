// Two devices with MLS initialised, driven through the C interface's bodies
// over a simulated BLE link: signed control traffic and a tampered frame, a
// session from its Welcome to confirmation, an unsigned relay removal that
// must not touch the group, and blocked users across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "bindings/callbacks.h"
#include "facade_fixture.h"
#include "ffi_test_util.h"
#include "mls/mls_manager.h"
#include "mls_host_stores.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "transport/ble_transport.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::ffi::testing {
namespace sessions_two_devices_test {

// A device on the link between `from` and `to`: decodes what `from` sends,
// and puts a (possibly changed) message on the air to `to` as if `from` had.
struct Tap {
  explicit Tap(const Clock& clock) : in(clock), out(clock) {
    (void)in.start();
    (void)out.start();
  }
  std::vector<Message> intercept(Device& from) {
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*from).read())
      (void)in.on_fragment_received_from(from.id, std::move(f->data));
    std::vector<Message> got;
    while (auto m = in.receive()) {
      if (!m.value()) break;
      got.push_back(std::move(**m));
    }
    return got;
  }
  void inject(const Device& from, Device& to, const Message& m) {
    out.peer_discovered(BlePeer{to.id, -40});
    ASSERT_TRUE(out.send_to_peer(to.id, m).ok());
    while (auto f = out.get_next_fragment()) {
      if (!f.value()) break;
      ASSERT_TRUE(body::brenvikprotocol_ble_fragment_received(*to, from.id, (*f)->bytes).ok());
    }
  }
  BleTransport in;
  BleTransport out;
};

class SessionsTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
    init_mls(a, 10);
    init_mls(b, 20);
    link(a, b);
    a.drain_events();
    b.drain_events();
  }
  template <typename F>
  auto with_core(Device& d, F&& f) {
    auto g = (*d).lock_inner();
    return f(***g);
  }

  ManualClock clock;
  Device a{"alice", clock}, b{"bob", clock};
};

TEST_F(SessionsTwoDevices, ControlFramesAreSignedAndATamperedOneIsRejected) {
  ScopedLogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(body::brenvikprotocol_send_presence_update(*a, b.id, PresenceStatus::Online).ok());
  Tap tap(clock);
  auto sent = tap.intercept(a);
  ASSERT_EQ(sent.size(), 1u);
  Message tampered = sent[0];
  ASSERT_TRUE(tampered.metadata.contains("__ctrl_sig"));
  ASSERT_TRUE(tampered.metadata.contains("__ctrl_pk"));
  Bytes sig = *base64_decode(tampered.metadata["__ctrl_sig"]);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(base64_decode(tampered.metadata["__ctrl_pk"])->size(), 32u);
  sig[10] ^= 0x01;
  tampered.metadata["__ctrl_sig"] = base64_encode(sig);
  tap.inject(a, b, tampered);

  auto events = b.drain_events();
  EXPECT_TRUE(of_type(events, "presence_updated").empty()) << "the tampered frame is dropped";
  auto warnings = of_type(events, "security_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("reason_code"), "CONTROL_SIGNATURE_INVALID");
  EXPECT_EQ(warnings[0].at("reason"),
            "Control message rejected: its signature, signing metadata, or sender/key "
            "derivation failed verification");
  bool logged = false;
  for (const auto& e : logs.entries())
    logged |= e.level == LogLevel::Warn &&
              e.message.starts_with("Dropping control message: signature verification failed") &&
              e.message.ends_with("error=\"Control message signature verification failed\"");
  EXPECT_TRUE(logged);

  // An untouched signed frame is admitted, and proves the sender runs MLS.
  ASSERT_TRUE(body::brenvikprotocol_send_presence_update(*a, b.id, PresenceStatus::Away).ok());
  auto clean = tap.intercept(a);
  ASSERT_EQ(clean.size(), 1u);
  tap.inject(a, b, clean[0]);
  auto presence = of_type(b.drain_events(), "presence_updated");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].at("peer_id"), a.id);
  EXPECT_TRUE(HandleStores::data()[20]["encryption_capable_peers"].contains(a.id))
      << "the capability record of a verified sender is written";
}

TEST_F(SessionsTwoDevices, ASessionGoesFromItsWelcomeToConfirmed) {
  announce_key_package(*b, *a, b.id);
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::HaveKeyPackage);
  auto welcome = body::brenvikprotocol_establish_secure_session(*a, b.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(*welcome);
  auto attempted = of_type(a.drain_events(), "welcome_send_attempted");
  ASSERT_EQ(attempted.size(), 1u);
  EXPECT_EQ(attempted[0].at("attempt"), 1);
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::SessionPending);
  EXPECT_FALSE(*body::brenvikprotocol_establish_secure_session(*a, b.id)) << "session exists";

  Tap tap(clock);
  std::optional<Message> carried;
  for (auto& m : tap.intercept(a))
    if (m.content.starts_with("__MLS_WELCOME__")) carried = m;
  ASSERT_TRUE(carried);
  EXPECT_TRUE(carried->metadata.contains("__ctrl_sig"));
  EXPECT_EQ(carried->priority, ::brenvik::MessagePriority::High);
  EXPECT_NE(carried->content.find("\"group_name\":null"), std::string::npos);

  auto joined = body::brenvikprotocol_mls_process_welcome(*b, **welcome);
  ASSERT_TRUE(joined.ok()) << joined.error().display();
  auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto plain = body::brenvikprotocol_mls_decrypt(*a, *reply);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  ASSERT_TRUE(*plain);
  EXPECT_EQ(**plain, to_bytes("hi"));
  auto succeeded = of_type(a.drain_events(), "welcome_send_succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].at("peer_id"), b.id);
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::SessionConfirmed);
  EXPECT_EQ(HandleStores::data()[11]["session_states"][b.id], to_bytes("\"Confirmed\""));
}

// A copy of a sealed message damaged on the air (a flipped bit in its
// ciphertext) reaches the receiver ahead of the intact message. The damaged
// copy fails to decrypt; the intact one that follows must still be delivered,
// so the acknowledgement the sender sees is true.
TEST_F(SessionsTwoDevices, ADamagedCopyAheadOfTheIntactMessageDoesNotLoseIt) {
  auto sealed = [](std::string id) {
    BrenvikProtocolConfig c = plain_config(std::move(id));
    c.encryption_enabled = true;
    c.auto_key_exchange = true;
    c.auto_establish_sessions = true;
    c.require_encryption = true;
    return c;
  };
  Device c(sealed("carol"), clock), d(sealed("dave"), clock);
  init_mls(c, 50);
  init_mls(d, 60);
  link(c, d);
  settle(c, d);
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*c, d.id, "first", MessagePriority::Medium, std::nullopt)
          .ok());
  settle(c, d);
  ASSERT_EQ(of_type(d.drain_events(), "message_received").size(), 1u) << "the session works";
  c.drain_events();

  auto id =
      body::brenvikprotocol_send_message(*c, d.id, "second", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id.ok());
  Tap tap(clock);
  std::vector<Message> sent = tap.intercept(c);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].content.starts_with("__MLS_ENC__"));
  Message damaged = sent[0];
  // One letter of the ciphertext turned into its neighbour: still well-formed
  // text, no longer what was sealed.
  size_t at = damaged.content.size() / 2;
  while (at < damaged.content.size() &&
         !((damaged.content[at] >= 'b' && damaged.content[at] <= 'y') ||
           (damaged.content[at] >= 'B' && damaged.content[at] <= 'Y')))
    ++at;
  ASSERT_LT(at, damaged.content.size());
  damaged.content[at] = char(damaged.content[at] ^ 0x01);

  tap.inject(c, d, damaged);
  auto after_damage = d.drain_events();
  EXPECT_EQ(of_type(after_damage, "message_decryption_failed").size(), 1u);
  EXPECT_TRUE(of_type(after_damage, "message_received").empty());
  tap.inject(c, d, sent[0]);
  auto received = of_type(d.drain_events(), "message_received");
  ASSERT_EQ(received.size(), 1u) << "the intact message is delivered after the damaged copy";
  EXPECT_EQ(received[0].at("content"), "second");

  settle(c, d);
  auto delivered = of_type(c.drain_events(), "message_delivered");
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered[0].at("message_id"), *id);
}

// The damaged copy is the only one that arrives. The receiver could not
// read it, so it was not received: the sender must not hear of a delivery
// until its resend brings the intact message, whatever the receiver's
// report_decryption_failures says.
TEST_F(SessionsTwoDevices, ADamagedOnlyCopyIsNeverReportedDeliveredAndItsResendArrives) {
  for (bool report_failures : {false, true}) {
    SCOPED_TRACE(report_failures ? "report_decryption_failures on" : "switch off (default)");
    auto sealed = [&](std::string id) {
      BrenvikProtocolConfig c = plain_config(std::move(id));
      c.encryption_enabled = true;
      c.auto_key_exchange = true;
      c.auto_establish_sessions = true;
      c.require_encryption = true;
      c.report_decryption_failures = report_failures;
      return c;
    };
    Device c(sealed("carol"), clock), d(sealed("dave"), clock);
    init_mls(c, report_failures ? 150 : 170);
    init_mls(d, report_failures ? 160 : 180);
    link(c, d);
    settle(c, d);
    ASSERT_TRUE(
        body::brenvikprotocol_send_message(*c, d.id, "first", MessagePriority::Medium, std::nullopt)
            .ok());
    settle(c, d);
    ASSERT_EQ(of_type(d.drain_events(), "message_received").size(), 1u) << "the session works";
    c.drain_events();

    auto id = body::brenvikprotocol_send_message(*c, d.id, "second", MessagePriority::Medium,
                                                 std::nullopt);
    ASSERT_TRUE(id.ok());
    Tap tap(clock);
    std::vector<Message> sent = tap.intercept(c);
    ASSERT_EQ(sent.size(), 1u);
    Message damaged = sent[0];
    size_t at = damaged.content.size() / 2;
    while (at < damaged.content.size() &&
           !((damaged.content[at] >= 'b' && damaged.content[at] <= 'y') ||
             (damaged.content[at] >= 'B' && damaged.content[at] <= 'Y')))
      ++at;
    ASSERT_LT(at, damaged.content.size());
    damaged.content[at] = char(damaged.content[at] ^ 0x01);
    tap.inject(c, d, damaged);
    EXPECT_EQ(of_type(d.drain_events(), "message_decryption_failed").size(), 1u);
    settle(c, d);
    EXPECT_TRUE(of_type(c.drain_events(), "message_delivered").empty())
        << "a message the receiver could not read was reported delivered";

    // The acknowledgement time-out resends the message; the intact copy
    // arrives and only then is the delivery reported.
    std::vector<nlohmann::json> at_c, at_d;
    for (int i = 0; i < 4; ++i) {
      clock.advance(std::chrono::seconds(12));
      ASSERT_TRUE(body::brenvikprotocol_process(*c).ok());
      ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
      settle(c, d);
      for (auto& e : c.drain_events()) at_c.push_back(std::move(e));
      for (auto& e : d.drain_events()) at_d.push_back(std::move(e));
    }
    auto received = of_type(at_d, "message_received");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("content"), "second");
    auto delivered = of_type(at_c, "message_delivered");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].at("message_id"), *id);
  }
}

// Once MLS is initialised a device goes by its address only. A send to a
// name nobody answers to is accepted (a peer across the mesh could still go
// by it) but must end in a failure event for the host, not in silence.
TEST_F(SessionsTwoDevices, ASendToANameNobodyAnswersToEndsInMessageFailed) {
  auto sealed = [](std::string id) {
    BrenvikProtocolConfig c = plain_config(std::move(id));
    c.encryption_enabled = true;
    c.auto_key_exchange = true;
    c.auto_establish_sessions = true;
    c.require_encryption = true;
    return c;
  };
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "sealed devices" : "plaintext devices");
    Device c(encrypted ? sealed("carol") : plain_config("carol"), clock);
    Device d(encrypted ? sealed("dave") : plain_config("dave"), clock);
    init_mls(c, encrypted ? 70 : 90);
    init_mls(d, encrypted ? 80 : 100);
    link(c, d);
    settle(c, d);
    c.drain_events();
    d.drain_events();

    auto id = body::brenvikprotocol_send_message(*c, "dave", "to the old name",
                                                 MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().display();
    std::vector<nlohmann::json> at_c, at_d;
    // Eight days of maintenance, an hour at a time, with the link carried.
    for (int hour = 0; hour < 8 * 24; ++hour) {
      settle(c, d);
      for (auto& e : c.drain_events()) at_c.push_back(std::move(e));
      for (auto& e : d.drain_events()) at_d.push_back(std::move(e));
      clock.advance(std::chrono::hours(1));
      ASSERT_TRUE(body::brenvikprotocol_process(*c).ok());
      ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
    }
    size_t failed = 0;
    for (const auto& e : of_type(at_c, "message_failed")) failed += e.at("message_id") == *id;
    EXPECT_EQ(failed, 1u) << "the send ends in exactly one message_failed";
    EXPECT_TRUE(of_type(at_c, "message_delivered").empty());
    EXPECT_TRUE(of_type(at_d, "message_received").empty());
  }
}

// With encryption on, establishment follows its Welcome with the device's
// own key package; with it off (the devices above) nothing follows.
TEST_F(SessionsTwoDevices, WithEncryptionOnTheWelcomeIsFollowedByOwnKeyPackage) {
  auto config = [](std::string id) {
    BrenvikProtocolConfig c = plain_config(std::move(id));
    c.encryption_enabled = true;
    return c;
  };
  Device c(config("carol"), clock), d(config("dave"), clock);
  init_mls(c, 30);
  init_mls(d, 40);
  link(c, d);
  announce_key_package(*d, *c, d.id);
  auto welcome = body::brenvikprotocol_establish_secure_session(*c, d.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(*welcome);
  Tap tap(clock);
  std::vector<std::string> kinds;
  for (auto& m : tap.intercept(c)) {
    if (m.content.starts_with("__MLS_WELCOME__")) kinds.push_back("welcome");
    if (m.content.starts_with("__MLS_KEY_PKG__")) kinds.push_back("key package");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"welcome", "key package"}));
}

// Anyone who reaches the relay can write an unsigned removal notice, naming
// any sender: it is judged and logged, but the group stays, nothing is
// reported to the host, even when the claimed sender is the group's admin.
TEST_F(SessionsTwoDevices, AnUnsignedRelayRemovalLeavesTheGroupUsableAndTellsTheHostNothing) {
  std::string group_id;
  with_core(a, [&](ProtocolCore& core) {
    auto cell = ProtocolCoreTestAccess::mls_state(core).manager_handle();
    auto m = cell->read();
    auto g = (*m)->create_group("team");
    ASSERT_TRUE(g.ok());
    group_id = g->group_id;
  });
  struct Case {
    const char* name;
    std::string sender;
    std::string removed;
    const char* log;
  };
  const Case cases[] = {
      {"this device, by the relay", "relay", a.id,
       "SECURITY: Group removal notification from non-admin sender, ignoring"},
      {"another member, by the relay", "relay", b.id,
       "SECURITY: Group member-removal from non-admin sender, ignoring"},
      {"this device, claimed by the admin", a.id, a.id,
       "SECURITY: unsigned group removal notice cannot prove its admin sender, ignoring"},
      {"another member, claimed by the admin", a.id, b.id,
       "SECURITY: unsigned group removal notice cannot prove its admin sender, ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message removal;
    removal.id = new_message_id();
    removal.sender = c.sender;
    removal.recipient = a.id;
    removal.app_id = "demo.chat";
    removal.content = "__GROUP_MEMBER_REMOVED__{\"group_id\":\"" + group_id + "\",\"user_id\":\"" +
                      c.removed + "\",\"removed_by\":\"" + a.id + "\"}";
    ScopedLogCapture logs(LogLevel::Warn);
    with_core(a, [&](ProtocolCore& core) {
      auto outcome = ProtocolCoreTestAccess::receive_road(core).dispatch_message(
          removal, ::brenvik::TransportType::Internet);
      EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Consumed);
    });
    EXPECT_TRUE(of_type(a.drain_events(), "group_member_removed").empty());
    bool logged = false;
    for (const auto& e : logs.entries()) logged |= e.message.starts_with(c.log);
    EXPECT_TRUE(logged) << c.log;
    with_core(a, [&](ProtocolCore& core) {
      auto cell = ProtocolCoreTestAccess::mls_state(core).manager_handle();
      auto m = cell->read();
      EXPECT_TRUE(*(*m)->group_exists(group_id));
      EXPECT_TRUE((*m)->encrypt_group_message(group_id, to_bytes("still here")).ok());
    });
  }
}

TEST_F(SessionsTwoDevices, BlockedUsersSurviveARestartOverTheSameStorage) {
  for (const char* id : {"b", "a", "ab"})
    ASSERT_TRUE(body::brenvikprotocol_block_user(*a, id).ok());
  EXPECT_EQ(*body::brenvikprotocol_get_blocked_users(*a),
            (std::vector<std::string>{"a", "ab", "b"}));
  auto own = body::brenvikprotocol_block_user(*a, a.id);
  EXPECT_EQ(own.error().display(), "Invalid configuration: Cannot block own user ID");
  ASSERT_TRUE(body::brenvikprotocol_unblock_user(*a, "ab").ok());
  auto types = a.drain_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "user_blocked"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "user_unblocked"), 1);

  Device again("alice", clock);
  init_mls(again, 10);
  EXPECT_EQ(again.id, a.id) << "the same identity";
  EXPECT_EQ(*body::brenvikprotocol_get_blocked_users(*again), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(*body::brenvikprotocol_is_user_blocked(*again, "ab"));
}

}  // namespace sessions_two_devices_test
}  // namespace brenvik::ffi::testing
