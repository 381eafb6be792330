// The manual MLS road through the facade keeps the session machinery in
// step: a session the host creates is recorded Pending, a decrypt that
// confirms it sends what waited for it, a deletion forgets the records, an
// import marks the contact encryption-capable; and the refusals the host
// sees before MLS is set up or for a blocked peer.
#include <gtest/gtest.h>

#include "facade_fixture.h"
#include "message_model/message.h"
#include "message_model/message_id.h"
#include "mls_host_stores.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol_core_test_access.h"
#include "transport/message_codec.h"
#include "util/log.h"

namespace brenvik::ffi::testing {
namespace mls_manual_road_test {

class MlsManualRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
  }
  void boot() {
    init_mls(a, 50);
    init_mls(b, 60);
    link(a, b);
    a.drain_events();
    b.drain_events();
  }
  // The contents of the messages a device announced to its host.
  std::vector<std::string> received(Device& d) {
    std::vector<std::string> out;
    for (const auto& e : of_type(d.drain_events(), "message_received"))
      out.push_back(e.at("content").get<std::string>());
    return out;
  }
  bool encryption_capable(Device& d, const std::string& peer) {
    return ProtocolCoreTestAccess::control_gate(*(*d).lock_inner_or_recover()->get())
        .is_encryption_capable(peer);
  }

  ManualClock clock;
  Device a{sealing_config("alice"), clock}, b{sealing_config("bob"), clock};
};

TEST_F(MlsManualRoad, AManualSessionIsRecordedConfirmedByADecryptAndForgottenOnDelete) {
  boot();
  auto kp = body::brenvikprotocol_mls_generate_key_package(*b);
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_import_key_package(*a, b.id, kp->key_package_data).ok());
  EXPECT_TRUE(encryption_capable(a, b.id))
      << "an accepted import marks the contact encryption-capable";

  auto welcome = body::brenvikprotocol_mls_create_session(*a, b.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  EXPECT_EQ(HandleStores::data()[51]["session_states"][b.id], to_bytes("\"Pending\""));
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::SessionPending);

  // A message to the unconfirmed session waits for it.
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, b.id, "waited", MessagePriority::Medium, std::nullopt)
          .ok());
  clock.advance(std::chrono::milliseconds(30));
  settle(a, b);
  EXPECT_TRUE(received(b).empty());

  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*b, *welcome).ok());
  auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto plain = body::brenvikprotocol_mls_decrypt(*a, *reply);
  ASSERT_TRUE(plain.ok() && *plain) << (plain.ok() ? "none" : plain.error().display());
  EXPECT_EQ(HandleStores::data()[51]["session_states"][b.id], to_bytes("\"Confirmed\""));
  clock.advance(std::chrono::milliseconds(30));
  settle(a, b);
  EXPECT_EQ(received(b), (std::vector<std::string>{"waited"}))
      << "the confirmation sends what waited, sealed in the session";

  ASSERT_TRUE(body::brenvikprotocol_mls_delete_session(*a, b.id).ok());
  EXPECT_FALSE(HandleStores::data()[51]["session_states"].contains(b.id));
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::NoKeyPackage);
}

// Settling after a manual decrypt confirms a session and sends what waited;
// it marks nobody encryption-capable (the import, the creation and the
// Welcome do that).
TEST_F(MlsManualRoad, AManualDecryptSettlesWithoutMarkingThePeerCapable) {
  boot();
  const std::string stranger = "peer-without-a-session";
  (*a).lock_inner_or_recover()->get()->settle_manual_decrypt(stranger, true);
  EXPECT_FALSE(encryption_capable(a, stranger));
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, stranger),
            SessionEstablishmentState::NoKeyPackage);
}

// One rule for a package the host imported: it is the contact package of
// the manual road and of group invitations. The automatic road answers from
// the packages the peer sent, and every call says the same: no pending
// package, NoKeyPackage, "Session not ready" from establishment, and a send
// that waits raises no event. The manual session then carries what waited,
// under the id the send returned.
TEST_F(MlsManualRoad, AnImportedPackageServesTheManualRoadAndEveryCallSaysSo) {
  boot();
  auto kp = body::brenvikprotocol_mls_generate_key_package(*b);
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_import_key_package(*a, b.id, kp->key_package_data).ok());

  EXPECT_FALSE(body::brenvikprotocol_has_pending_key_package(*a, b.id));
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::NoKeyPackage);
  auto established = body::brenvikprotocol_establish_secure_session(*a, b.id);
  ASSERT_FALSE(established.ok()) << "an imported package does not start an automatic session";
  EXPECT_EQ(established.error().kind(), InterfaceError::Kind::SessionNotReady);
  EXPECT_FALSE(body::brenvikprotocol_mls_has_session(*a, b.id));

  a.drain_events();
  auto sent =
      body::brenvikprotocol_send_message(*a, b.id, "waited", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  auto waiting = a.drain_events();
  EXPECT_TRUE(of_type(waiting, "message_deferred").empty()) << "the wait raises no event";
  EXPECT_TRUE(of_type(waiting, "message_sent").empty());
  // The host sees the wait in the peer's establishment state.
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::NoKeyPackage);

  auto welcome = body::brenvikprotocol_mls_create_session(*a, b.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*b, *welcome).ok());
  auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_decrypt(*a, *reply).ok());
  auto events = a.drain_events();
  auto left = of_type(events, "message_sent");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("message_id"), *sent) << "the wait ends under the id the send returned";
  EXPECT_TRUE(of_type(events, "message_deferred").empty());
  clock.advance(std::chrono::milliseconds(30));
  settle(a, b);
  EXPECT_EQ(received(b), (std::vector<std::string>{"waited"}));
}

// A confirmation that finds the session confirmed already still releases
// what waits for it (a message left waiting by a flush that failed, say):
// the peer's next message sends it.
TEST_F(MlsManualRoad, AConfirmationOfAConfirmedSessionReleasesWhatWaits) {
  boot();
  open_manual_session(a, b);
  auto confirm = [&] {
    auto reply = body::brenvikprotocol_mls_encrypt_for_user(*b, a.id, to_bytes("hi"));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    ASSERT_TRUE(body::brenvikprotocol_mls_decrypt(*a, *reply).ok());
  };
  confirm();
  ASSERT_EQ(*body::brenvikprotocol_get_establishment_state(*a, b.id),
            SessionEstablishmentState::SessionConfirmed);
  {
    auto g = (*a).lock_inner_or_recover();
    PendingMessage m;
    m.content = "waited";
    m.message_id = new_message_id();
    m.queued_at = UnixTime{clock.wall_unix_ns() / 1'000'000'000, 0};
    (void)ProtocolCoreTestAccess::session_pending(*g->get()).enqueue(b.id, std::move(m),
                                                                     604'800'000);
  }
  settle(a, b);
  ASSERT_TRUE(received(b).empty());
  confirm();
  clock.advance(std::chrono::milliseconds(30));
  settle(a, b);
  EXPECT_EQ(received(b), (std::vector<std::string>{"waited"}));
}

// The capability set is a fast path only: once it is full, a peer whose
// session was made by hand is known by its session alone, and still may not
// deliver plaintext, be it text or a file chunk.
TEST_F(MlsManualRoad, APeerWithASessionCannotDeliverPlaintextWhenTheCapabilitySetIsFull) {
  BrenvikProtocolConfig relayed = sealing_config("carol");
  relayed.enable_internet = true;  // plaintext frames are handed over as the relay would
  Device c{relayed, clock};
  init_mls(a, 50);
  init_mls(c, 70);
  link(a, c);
  ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*c, true).ok());
  {
    auto g = (*c).lock_inner_or_recover();
    ControlGate& gate = ProtocolCoreTestAccess::control_gate(*g->get());
    for (size_t i = 0; gate.encryption_capable_count() < ControlGate::kEncryptionCapableCapacity;
         ++i)
      gate.mark_encryption_capable("filler-" + std::to_string(i));
  }

  auto kp = body::brenvikprotocol_mls_generate_key_package(*c);
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_import_key_package(*a, c.id, kp->key_package_data).ok());
  auto welcome = body::brenvikprotocol_mls_create_session(*a, c.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*c, *welcome).ok());
  EXPECT_EQ(*body::brenvikprotocol_get_establishment_state(*c, a.id),
            SessionEstablishmentState::SessionConfirmed);
  ASSERT_FALSE(encryption_capable(c, a.id)) << "the full set took no newcomer";
  c.drain_events();

  auto hand_over = [&](::brenvik::ContentType type, std::string content) {
    MessageBuilder builder(a.id, c.id, "demo.chat");
    builder.with_content(std::move(content)).with_content_type(type).with_requires_ack(true);
    Message m = std::move(builder).build(clock);
    auto bytes = encode_message_for_transport(m);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(body::brenvikprotocol_internet_message_received(*c, a.id, *bytes).ok());
  };
  ScopedLogCapture logs(LogLevel::Warn);
  hand_over(::brenvik::ContentType::Text, "in the clear");
  hand_over(::brenvik::ContentType::FileChunk, "{}");
  hand_over(::brenvik::ContentType::Text, "in the clear again");

  auto events = c.drain_events();
  EXPECT_TRUE(of_type(events, "message_received").empty());
  auto warnings = of_type(events, "security_warning");
  ASSERT_EQ(warnings.size(), 1u) << "warned once per sender";
  EXPECT_EQ(warnings[0].at("reason_code"), "PLAINTEXT_RECEIVE_REJECTED");
  EXPECT_EQ(warnings[0].at("peer_id"), a.id);
  EXPECT_EQ(warnings[0].at("reason"), "Inbound plaintext message rejected by encryption policy");
  size_t text_refusals = 0, chunk_refusals = 0;
  for (const auto& e : logs.entries()) {
    text_refusals += e.message.starts_with(
        "Rejecting unencrypted inbound message (encryption "
        "policy)");
    chunk_refusals +=
        e.message.starts_with("Rejecting unencrypted media chunk (encryption policy)");
  }
  EXPECT_EQ(text_refusals, 2u);
  EXPECT_EQ(chunk_refusals, 1u);
}

TEST_F(MlsManualRoad, RefusalsBeforeInitialisationAndForABlockedPeer) {
  struct Case {
    const char* what;
    Result<void, InterfaceError> r;
    InterfaceError::Kind kind;
    std::string display;
  };
  Case cases[] = {
      {"import", body::brenvikprotocol_mls_import_key_package(*a, "bob", Bytes{1, 2}),
       InterfaceError::Kind::Mls, "MLS error: MLS encryption not initialized"},
      {"delete", body::brenvikprotocol_mls_delete_session(*a, "bob"), InterfaceError::Kind::Mls,
       "MLS error: MLS encryption not initialized"},
      {"mark synced", body::brenvikprotocol_mls_mark_key_package_synced(*a, "x"),
       InterfaceError::Kind::MlsNotInitialized, "MLS not initialized"},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.what;
    EXPECT_EQ(c.r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(c.r.error().display(), c.display) << c.what;
  }
  ASSERT_TRUE(body::brenvikprotocol_block_user(*a, "mallory").ok());
  auto blocked = body::brenvikprotocol_establish_secure_session(*a, "mallory");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), InterfaceError::Kind::UserBlocked)
      << "refused before MLS is looked at";

  boot();
  // A package the MLS layer refuses marks nothing.
  auto bad = body::brenvikprotocol_mls_import_key_package(*a, b.id, Bytes{1, 2, 3});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("MLS error: MLS error: ")) << bad.error().display();
  EXPECT_FALSE(encryption_capable(a, b.id));
  EXPECT_EQ(body::brenvikprotocol_establish_secure_session(*a, "mallory").error().kind(),
            InterfaceError::Kind::UserBlocked);
  // An id that no session could be named after is refused by the session
  // lookup, establishment's own first step, as the MLS layer's error.
  for (const std::string odd : {"", "a/b", ".."}) {
    auto r = body::brenvikprotocol_establish_secure_session(*a, odd);
    ASSERT_FALSE(r.ok()) << odd;
    EXPECT_EQ(r.error().kind(), InterfaceError::Kind::Mls) << odd;
    EXPECT_TRUE(r.error().display().starts_with("MLS error: Invalid group id: "))
        << r.error().display();
  }

  // Marking takes the manager's lock for writing: a poisoned lock is named.
  auto kp = body::brenvikprotocol_mls_generate_key_package(*a);
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(body::brenvikprotocol_mls_mark_key_package_synced(*a, kp->package_id).ok());
  for (const auto& p : body::brenvikprotocol_mls_get_pending_key_packages(*a))
    EXPECT_NE(p.package_id, kp->package_id);
  auto cell =
      ProtocolCoreTestAccess::mls_state(*(*a).lock_inner_or_recover()->get()).manager_handle();
  try {
    auto w = cell->write();
    throw 0;
  } catch (int) {
  }
  auto poisoned = body::brenvikprotocol_mls_mark_key_package_synced(*a, kp->package_id);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().kind(), InterfaceError::Kind::LockPoisoned);
  EXPECT_TRUE(poisoned.error().message().starts_with("mls_manager: "))
      << poisoned.error().message();
}

}  // namespace mls_manual_road_test
}  // namespace brenvik::ffi::testing
