// MLS initialisation over storages that outlive the core: the rollback of a
// failed category restore, the legacy adoption and its marker, and a restart
// that neither loses nor resends what the first core had promised.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/carriage/carriage.h"
#include "protocol/media/media_transfer.h"
#include "protocol/persist/outbox_record.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

// The secure storage of a host, counting the listings the adoption makes.
class CountingMlsStorage final : public mls::MlsStorage {
 public:
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    return inner.store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    return inner.load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    return inner.delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    listed.emplace_back(t);
    return inner.list_keys(t);
  }
  mls::MemoryMlsStorage inner;
  std::vector<std::string> listed;
  bool listed_legacy() const {
    for (const std::string& t : listed)
      for (std::string_view c : persist::kLegacyAdoptionCategories)
        if (t == c) return true;
    return false;
  }
};

class PersistRestoreTest : public CoreFixture {
 protected:
  void SetUp() override { relaunch(); }
  // A new core over the same two storages (the host recreates the object).
  void relaunch() {
    if (core) {
      ASSERT_TRUE(core->stop().ok());
    }
    core.reset();
    events.clear();
    make_core(plaintext_config());
  }
  Result<void, ProtocolError> init() { return core->restore_protocol_state(secure, state); }

  std::shared_ptr<CountingMlsStorage> secure = std::make_shared<CountingMlsStorage>();
  std::shared_ptr<FaultyStateStore> state = std::make_shared<FaultyStateStore>();
};

TEST_F(PersistRestoreTest, FailedCategoryRestoreRollsBackAndCanBeRepeated) {
  const std::string configured = core->local_user_id();
  state->list_error["blocked_users"] = storage_error(StateStorageError::Kind::Load, "disk gone");
  auto r = init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to list blocked users: Failed to load protocol state: disk gone");
  EXPECT_FALSE(core->mls_initialized());
  EXPECT_EQ(core->local_user_id(), configured);
  EXPECT_FALSE(ProtocolCoreTestAccess::persistence(*core).records().has_record_key());
  EXPECT_EQ(ProtocolCoreTestAccess::mls_state(*core).state_storage(), nullptr);
  EXPECT_TRUE(events_of<event::IdentityReady>().empty());

  // A second call repeats the whole restore, and succeeds once the storage
  // answers again.
  state->list_error.clear();
  state->poke("blocked_users", "mallory", ByteView{});
  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(core->mls_initialized());
  EXPECT_NE(core->local_user_id(), configured);
  EXPECT_TRUE(ProtocolCoreTestAccess::persistence(*core).records().has_record_key());
  EXPECT_TRUE(core->is_user_blocked("mallory"));
  EXPECT_EQ(events_of<event::IdentityReady>().size(), 1u);
}

// A restore that fails at its last category has restored every earlier one
// already: the failure must take all of them back (the identity, the record
// key, the clock, blocked users and the outbox), and a second call restores
// them once.
TEST_F(PersistRestoreTest, ARestoreFailingAtItsLastCategoryTakesBackEveryEarlierOne) {
  ASSERT_TRUE(init().ok());
  add_transport(TransportType::Internet);
  start();
  ASSERT_TRUE(core->block_user("mallory").ok());
  auto waiting = core->send_message("bob", "waiting for its ack", {});
  ASSERT_TRUE(waiting.ok());
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(core->send_message("carol", "x", {}).ok());
  ASSERT_TRUE(core->pause().ok());  // writes the clock
  const uint64_t stored_clock =
      ProtocolCoreTestAccess::persistence(*core).persisted_lamport_clock();
  ASSERT_GT(stored_clock, 0u);

  relaunch();
  const std::string configured = core->local_user_id();
  const uint64_t fresh_clock = ProtocolCoreTestAccess::lamport_clock(*core);
  state->list_error["media_descriptors"] = storage_error(StateStorageError::Kind::Corrupted, "x");
  auto r = init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to list media descriptors: Protocol state entry corrupted: x");
  EXPECT_FALSE(core->mls_initialized());
  EXPECT_EQ(core->local_user_id(), configured);
  EXPECT_FALSE(ProtocolCoreTestAccess::persistence(*core).records().has_record_key());
  EXPECT_EQ(ProtocolCoreTestAccess::mls_state(*core).state_storage(), nullptr);
  EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), fresh_clock);
  EXPECT_FALSE(core->is_user_blocked("mallory"));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().empty());

  state->list_error.clear();
  ASSERT_TRUE(init().ok());
  EXPECT_GE(ProtocolCoreTestAccess::lamport_clock(*core), stored_clock);
  EXPECT_TRUE(core->is_user_blocked("mallory"));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(waiting.value()));
}

// A capability record restored into a full set empties it (the set's own
// rule); a restore that fails later must give back the set as it was, not
// the emptied one minus the newcomer, and the received packages with it.
TEST_F(PersistRestoreTest, AFailedRestoreGivesBackCapabilitySetsItsOverflowEmptied) {
  ProtocolConfig config = plaintext_config();
  config.switches.sealed_envelope_enabled = true;
  core.reset();
  make_core(config);
  PeerCapabilities envelope;
  envelope.env_versions = {1};
  for (size_t i = 0; i < CapabilitySet::kCap; ++i)
    ProtocolCoreTestAccess::key_packages(*core).restore_capabilities(
        "known-" + std::to_string(i), envelope, {true, false, false});
  const ReceivedKeyPackage held{Bytes(40, 3), 123};
  (void)ProtocolCoreTestAccess::key_packages(*core).put("held", held);
  state->poke("peer_capabilities", "newcomer", as_bytes(envelope.to_json()));
  state->list_error["welcome_lifecycles"] = storage_error(StateStorageError::Kind::Load, "io");

  auto r = init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to list welcome lifecycles: Failed to load protocol state: io");
  size_t kept = 0;
  for (size_t i = 0; i < CapabilitySet::kCap; ++i)
    kept +=
        ProtocolCoreTestAccess::key_packages(*core).envelope_capable("known-" + std::to_string(i))
            ? 1
            : 0;
  EXPECT_EQ(kept, CapabilitySet::kCap);
  EXPECT_FALSE(ProtocolCoreTestAccess::key_packages(*core).envelope_capable("newcomer"));
  ASSERT_NE(ProtocolCoreTestAccess::key_packages(*core).find("held"), nullptr);
  EXPECT_EQ(*ProtocolCoreTestAccess::key_packages(*core).find("held"), held);

  state->list_error.clear();
  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(ProtocolCoreTestAccess::key_packages(*core).envelope_capable("newcomer"));
}

TEST_F(PersistRestoreTest, RecordKeyAndScrubSecretLastAcrossLaunches) {
  ASSERT_TRUE(init().ok());
  const auto install_id = ProtocolCoreTestAccess::telemetry(*core).install_id();
  ASSERT_TRUE(install_id);
  EXPECT_EQ(install_id->size(), 32u);
  auto key = secure->inner.load("protocol_state_record_key", "current").value();
  ASSERT_TRUE(key && key->size() == 32);
  relaunch();
  ASSERT_TRUE(init().ok());
  EXPECT_EQ(ProtocolCoreTestAccess::telemetry(*core).install_id(), install_id);
  EXPECT_EQ(secure->inner.load("protocol_state_record_key", "current").value(), key);

  // A stored key of the wrong length is replaced, and what it sealed is
  // dropped on reading.
  ASSERT_TRUE(secure->store("protocol_state_record_key", "current", Bytes(31, 1)).ok());
  relaunch();
  ScopedLogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(init().ok());
  bool reason = false;
  for (const auto& e : logs.entries())
    if (e.message.find("reason=\"stored key is 31 bytes, expected 32\"") != std::string::npos)
      reason = true;
  EXPECT_TRUE(reason);
  EXPECT_EQ(secure->inner.load("protocol_state_record_key", "current").value()->size(), 32u);
  EXPECT_TRUE(ProtocolCoreTestAccess::persistence(*core).records().has_record_key());
}

TEST_F(PersistRestoreTest, LegacyStateIsAdoptedOnceBehindItsMarker) {
  const MessageId id = new_message_id();
  Message m;
  m.id = id;
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "from before the split";
  m.app_id = "demo.chat";
  m.requires_ack = true;
  OutboxEntry e;
  e.message = m;
  e.first_sent_at_ns = clock.wall_unix_ns();
  e.last_sent_at_ns = clock.wall_unix_ns();
  const std::string outbox_json =
      persist::outbox_record_to_json(persist::OutboxRecord::from_entry(e));
  ASSERT_TRUE(secure->store("outbox", display_message_id(id), as_bytes(outbox_json)).ok());
  ASSERT_TRUE(secure->store("blocked_users", "carol", ByteView{}).ok());
  // The new store already holds a clock: it wins, the legacy copy stays.
  state->poke("lamport_clock", "current", Bytes{9, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(secure->store("lamport_clock", "current", Bytes{1, 0, 0, 0, 0, 0, 0, 0}).ok());

  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(secure->listed_legacy());
  EXPECT_TRUE(core->is_user_blocked("carol"));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(id));
  EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), 9u);
  // Adopted records left the secure storage; the outbox record is sealed.
  EXPECT_FALSE(secure->inner.load("outbox", display_message_id(id)).value());
  EXPECT_TRUE(secure->inner.load("lamport_clock", "current").value());
  auto sealed = state->peek("outbox", display_message_id(id));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "BPS1");
  auto marker = state->peek("protocol_state_adoption", "v1");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->empty());
  EXPECT_EQ(state->stores_in["protocol_state_adoption"], 1);

  // The second launch finds the marker and lists no legacy category.
  relaunch();
  secure->listed.clear();
  ASSERT_TRUE(init().ok());
  EXPECT_FALSE(secure->listed_legacy());
  EXPECT_EQ(state->stores_in["protocol_state_adoption"], 1);
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(id));
}

TEST_F(PersistRestoreTest, AnOverlongLegacyListingAdoptsAPrefixAndWritesNoMarker) {
  for (int i = 0; i < 20'000; ++i)
    ASSERT_TRUE(
        secure
            ->store("both_create_awaiting_decrypt", "peer" + std::to_string(100000 + i), ByteView{})
            .ok());
  ScopedLogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(init().ok());
  EXPECT_EQ(state->count("both_create_awaiting_decrypt"), 16'384u);
  EXPECT_EQ(secure->inner.list_keys("both_create_awaiting_decrypt").value().size(), 3'616u);
  EXPECT_FALSE(state->peek("protocol_state_adoption", "v1"));
  // The adopted records gate their peers at once (the gate reads keys only).
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*core).in_both_create_gate("peer100000"));
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*core).in_both_create_gate("peer116383"));
  EXPECT_FALSE(ProtocolCoreTestAccess::sessions(*core).in_both_create_gate("peer116384"));
  bool warned = false;
  for (const auto& e : logs.entries())
    if (e.message.find("listed=20000 cap=16384") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
}

// A Welcome whose send was in flight when the last run ended comes back
// Failed and due now; the first tick sends it again as attempt 2.
TEST_F(PersistRestoreTest, AWelcomeInFlightAtTheEndIsSentByTheFirstTick) {
  const int64_t now_s = clock.wall_unix_ns() / 1'000'000'000;
  WelcomeLifecycleRecord rec;
  rec.peer_id = "bob";
  rec.group_id = "session:bob";
  rec.state = WelcomeLifecycleState::SendAttempted;
  rec.attempt = 1;
  rec.welcome_message.id = new_message_id();
  rec.welcome_message.sender = "me";
  rec.welcome_message.recipient = "bob";
  rec.welcome_message.content = "__MLS_WELCOME__{}";
  rec.welcome_message.app_id = "demo.chat";
  rec.created_at = UnixTime{now_s - 10, 0};
  rec.expires_at = UnixTime{now_s + 290, 0};
  state->poke("welcome_lifecycles", "bob", as_bytes(welcome_lifecycle_to_json(rec)));

  ASSERT_TRUE(init().ok());
  const WelcomeLifecycleRecord* restored = ProtocolCoreTestAccess::sessions(*core).lifecycle("bob");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->state, WelcomeLifecycleState::Failed);
  EXPECT_EQ(restored->next_retry_at, (UnixTime{now_s, 0}));

  auto net = add_transport(TransportType::Internet);
  start();
  (void)core->process_tick();
  size_t resent = 0;
  for (const Message& m : net->sent) resent += m.id == rec.welcome_message.id ? 1 : 0;
  EXPECT_EQ(resent, 1u);
  auto attempts = events_of<event::WelcomeSendAttempted>();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].attempt, 2u);
  EXPECT_EQ(ProtocolCoreTestAccess::sessions(*core).lifecycle("bob")->state,
            WelcomeLifecycleState::SendAttempted);
}

TEST_F(PersistRestoreTest, ARestartResendsTheOutboxOnceAndKeepsTheClock) {
  ASSERT_TRUE(init().ok());
  auto net = add_transport(TransportType::Internet);
  start();
  auto delivered = core->send_message("bob", "delivered before the restart", {});
  auto waiting = core->send_message("bob", "waiting for its ack", {});
  ASSERT_TRUE(delivered.ok() && waiting.ok());
  ProtocolCoreTestAccess::delivery(*core).mark_relay_pushed(waiting.value());
  (void)ProtocolCoreTestAccess::carriage(*core).settle(
      delivered.value());  // its acknowledgement came
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(core->send_message("carol", "x", {}).ok());
  const uint64_t clock_before = ProtocolCoreTestAccess::lamport_clock(*core);
  for (int i = 0; i < 70; ++i)
    (void)ProtocolCoreTestAccess::carriage(*core).settle(net->sent[2 + i].id);
  // The stored clock trails by fewer than 64 while running; pause writes it.
  EXPECT_GE(ProtocolCoreTestAccess::persistence(*core).persisted_lamport_clock() + 64,
            clock_before);
  EXPECT_LT(ProtocolCoreTestAccess::persistence(*core).persisted_lamport_clock(), clock_before);
  ASSERT_TRUE(core->pause().ok());
  EXPECT_EQ(ProtocolCoreTestAccess::persistence(*core).persisted_lamport_clock(), clock_before);
  ASSERT_TRUE(core->resume().ok());

  relaunch();
  ASSERT_TRUE(init().ok());
  EXPECT_GE(ProtocolCoreTestAccess::lamport_clock(*core), clock_before);
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().size(), 1u);
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(waiting.value()));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).find(waiting.value())->relay_pushed);
  auto net2 = add_transport(TransportType::Internet);
  start();
  ASSERT_EQ(net2->sent.size(), 1u);
  EXPECT_EQ(net2->sent[0].id, waiting.value());
  EXPECT_EQ(net2->sent[0].content, "waiting for its ack");
  (void)ProtocolCoreTestAccess::carriage(*core).settle(waiting.value());

  // Settled for good: a third launch resends nothing.
  relaunch();
  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().empty());
  EXPECT_EQ(state->count("outbox"), 0u);
}

// The library's own frames keep their kind across a restart: restored, they
// count against their own room, never against the user's. Restored as the
// user's, 64 read receipts took 64 of the host's places.
TEST_F(PersistRestoreTest, TheUsersRoomAfterARestartIsWhatItWasBefore) {
  ASSERT_TRUE(init().ok());
  start();
  constexpr size_t kUserTexts = 400;
  for (size_t i = 0; i < kUserTexts; ++i)
    ASSERT_TRUE(core->send_message("bob", "text " + std::to_string(i), {}).ok());
  for (size_t i = 0; i < Outbox::kSignalCapacity; ++i)
    ASSERT_TRUE(core->send_read_receipt("bob", {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"}).ok());
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).own_frame_count(), Outbox::kSignalCapacity);
  // The texts that fit before the first refusal or failure for room.
  auto room = [&] {
    events.clear();
    size_t fit = 0;
    for (;; ++fit) {
      if (!core->send_message("bob", "more " + std::to_string(fit), {}).ok()) break;
      bool failed = false;
      for (const auto& f : events_of<event::MessageFailed>())
        failed |= f.reason.find("capacity") != std::string::npos;
      if (failed) break;
      if (fit > Outbox::kCapacity) break;
    }
    return fit;
  };

  relaunch();
  ASSERT_TRUE(init().ok());
  start();
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).own_frame_count(), Outbox::kSignalCapacity);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).count_of(Outbox::Room::kSignal),
            Outbox::kSignalCapacity);
  EXPECT_EQ(room(), Outbox::kCapacity - kUserTexts);
}

// Each room comes back from a restart as it was, whether the core was
// stopped or killed: the host's full room of texts, its signals, frames of
// the library's own and replication frames are all restored, and none is
// reported failed. Cut to 500 in all, the restore failed the host's oldest
// texts and ids the host never had (the library's frames).
struct RestartKind {
  const char* name;
  bool killed;
};
class RoomsAcrossARestart : public PersistRestoreTest,
                            public ::testing::WithParamInterface<RestartKind> {
 protected:
  // The row's restart (killed: no stop, whatever the records hold is all
  // there is), then the device up again.
  void restart_as_the_row_says() {
    if (GetParam().killed) {
      core.reset();
      events.clear();
      make_core(plaintext_config());
    } else {
      relaunch();
    }
    ASSERT_TRUE(init().ok());
    start();
  }
};

TEST_P(RoomsAcrossARestart, EveryRoomIsRestoredToItsOwnBound) {
  ASSERT_TRUE(init().ok());
  start();
  for (size_t i = 0; i < Outbox::kCapacity; ++i)
    ASSERT_TRUE(core->send_message("bob", "text " + std::to_string(i), {}).ok());
  for (size_t i = 0; i < Outbox::kSignalCapacity; ++i)
    ASSERT_TRUE(core->send_read_receipt("bob", {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"}).ok());
  constexpr size_t kLibraryFrames = 200;
  for (size_t i = 0; i < kLibraryFrames; ++i)
    (void)ProtocolCoreTestAccess::carriage(*core).carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                      .recipient = "bob",
                      .content = "a commit " + std::to_string(i)});
  for (size_t i = 0; i < Outbox::kReplicationCapacity; ++i)
    (void)ProtocolCoreTestAccess::carriage(*core).carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                      .recipient = "bob",
                      .content = "an offer " + std::to_string(i),
                      .replication = true});
  const Outbox& before = ProtocolCoreTestAccess::outbox(*core);
  const std::vector<std::pair<Outbox::Room, size_t>> rooms = {
      {Outbox::Room::kUser, Outbox::kCapacity},
      {Outbox::Room::kSignal, Outbox::kSignalCapacity},
      {Outbox::Room::kLibrary, kLibraryFrames},
      {Outbox::Room::kReplication, Outbox::kReplicationCapacity}};
  for (const auto& [room, held] : rooms) ASSERT_EQ(before.count_of(room), held);
  ASSERT_TRUE(events_of<event::MessageFailed>().empty());

  ASSERT_NO_FATAL_FAILURE(restart_as_the_row_says());
  const Outbox& after = ProtocolCoreTestAccess::outbox(*core);
  for (const auto& [room, held] : rooms) EXPECT_EQ(after.count_of(room), held) << int(room);
  EXPECT_TRUE(events_of<event::MessageFailed>().empty());
}

// Texts a carrier took may still arrive: the running outbox keeps every
// one of them past the room (the bound fails only texts that never left),
// and so must a restart, stopped or killed, with a full room of texts that
// never left beside them. Restored as if each counted against the room, the
// 1200 texts came back as the newest 500 and 700 reported failed.
TEST_P(RoomsAcrossARestart, TextsACarrierTookAreKeptPastTheRoom) {
  ASSERT_TRUE(init().ok());
  auto net = add_transport(TransportType::Internet);
  start();
  constexpr size_t kTaken = Outbox::kCapacity + 200;
  for (size_t i = 0; i < kTaken; ++i) {
    advance_ms(1);
    ASSERT_TRUE(core->send_message("bob", "taken " + std::to_string(i), {}).ok());
  }
  // With the carrier gone, texts that never left fill the room up to the
  // point where the next one would push the oldest out.
  net->refuse = TransportError::send_failed("link down");
  constexpr size_t kNeverLeft = Outbox::kCapacity;
  for (size_t i = 0; i < kNeverLeft; ++i) {
    advance_ms(1);
    auto id = core->send_message("bob", "waiting " + std::to_string(i), {});
    ASSERT_TRUE(id.ok()) << i << ": " << id.error().message();
  }
  const size_t held = ProtocolCoreTestAccess::outbox(*core).count_of(Outbox::Room::kUser);
  ASSERT_EQ(held, kTaken + kNeverLeft);
  ASSERT_TRUE(events_of<event::MessageFailed>().empty());

  ASSERT_NO_FATAL_FAILURE(restart_as_the_row_says());
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).count_of(Outbox::Room::kUser), held);
  EXPECT_TRUE(events_of<event::MessageFailed>().empty());
}

INSTANTIATE_TEST_SUITE_P(Restarts, RoomsAcrossARestart,
                         ::testing::Values(RestartKind{"stopped", false},
                                           RestartKind{"killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What is known of whether a text left survives a restart. After 500 texts
// of which only the first was taken by a carrier, and a restart, the next
// text (with a carrier up whose sends fail) pushes out the oldest text that
// never left, as it does without a restart. Restored as "may have left",
// all 500 made the outbox refuse it as full of messages on their way.
TEST_F(PersistRestoreTest, ARestartKeepsWhichTextsNeverLeft) {
  ASSERT_TRUE(init().ok());
  auto net = add_transport(TransportType::Internet);
  start();
  auto left = core->send_message("bob", "taken by a carrier", {});
  ASSERT_TRUE(left.ok());
  net->refuse = TransportError::send_failed("link down");
  std::vector<MessageId> waiting;
  for (size_t i = 1; i < Outbox::kCapacity; ++i) {
    advance_ms(1);  // the oldest is the first
    auto id = core->send_message("bob", "text " + std::to_string(i), {});
    ASSERT_TRUE(id.ok());
    waiting.push_back(id.value());
  }
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).count_of(Outbox::Room::kUser), Outbox::kCapacity);

  relaunch();
  ASSERT_TRUE(init().ok());
  auto down = add_transport(TransportType::Internet);
  down->refuse = TransportError::send_failed("link down");
  start();
  events.clear();
  auto next = core->send_message("bob", "after the restart", {});
  ASSERT_TRUE(next.ok()) << next.error().message();
  const auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, display_message_id(waiting.front()));
  EXPECT_EQ(failed[0].reason, "Outbox capacity exceeded");
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(left.value()));
}

// A file cut by a restart is announced at every start until the host
// resends it: its descriptor stays in memory and in storage (maintenance
// does not let it go), so that a resend after the second restart is still
// checked against the recorded recipient and checksum. The resend replaces
// it, and once the resent file arrived no record is left to announce.
TEST_F(PersistRestoreTest, AnInterruptedFileIsAnnouncedAtEveryStartUntilTheHostResendsIt) {
  ASSERT_TRUE(init().ok());
  add_transport(TransportType::Internet);
  start();
  const Bytes data(20'000, 0x5C);
  MediaSendRequest req;
  req.file_id = "file-1";
  ASSERT_TRUE(core->send_media("bob", data, "big.bin", ContentType::File, req).ok());
  EXPECT_EQ(state->count("media_descriptors"), 1u);

  std::shared_ptr<FakeTransport> net;
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    clock.advance(std::chrono::seconds(400));
    relaunch();
    ASSERT_TRUE(init().ok());
    ASSERT_EQ(ProtocolCoreTestAccess::media(*core).descriptors().count("file-1"), 1u);
    net = add_transport(TransportType::Internet);
    start();
    auto resend = events_of<event::MediaResendRequired>();
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0].file_id, "file-1");
    EXPECT_EQ(resend[0].recipient, "bob");
    EXPECT_EQ(resend[0].file_name, "big.bin");
    EXPECT_EQ(resend[0].file_size, 20'000u);
    EXPECT_EQ(state->count("media_descriptors"), 1u) << "announcing does not delete the record";
    // Well past five minutes since its send started, the maintenance pass
    // keeps what waits for the host.
    ProtocolCoreTestAccess::impl(*core).run_maintenance();
    EXPECT_EQ(ProtocolCoreTestAccess::media(*core).descriptors().count("file-1"), 1u);
    EXPECT_EQ(state->count("media_descriptors"), 1u);
    EXPECT_TRUE(events_of<event::MediaSendFailed>().empty());
  }

  // After the second restart the resend is still checked.
  struct Refusal {
    const char* recipient;
    Bytes bytes;
    const char* text;
  };
  for (const Refusal& r :
       {Refusal{"carol", data, "belongs to an interrupted transfer to a different recipient"},
        Refusal{"bob", Bytes(20'000, 0x5D), "resend bytes do not match"}}) {
    auto refused = core->send_media(r.recipient, r.bytes, "big.bin", ContentType::File, req);
    ASSERT_FALSE(refused.ok()) << r.text;
    EXPECT_NE(refused.error().message().find(r.text), std::string::npos)
        << refused.error().message();
  }
  auto again = core->send_media("bob", data, "big.bin", ContentType::File, req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value(), "file-1");
  ASSERT_EQ(ProtocolCoreTestAccess::media(*core).descriptors().count("file-1"), 1u);
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).descriptors().at("file-1").queued_at_ns,
            clock.wall_unix_ns())
      << "the resend's own descriptor replaced the interrupted one";

  // The resent file arrives: its descriptor goes, and the next start has
  // nothing to announce.
  ASSERT_EQ(net->sent.size(), 1u);
  MessageBuilder ack("bob", core->local_user_id(), "com.example.chat");
  ack.with_metadata("ack_for", display_message_id(net->sent[0].id));
  ProtocolCoreTestAccess::acknowledge(*core, std::move(ack).build(clock));
  ASSERT_EQ(events_of<event::MediaSent>().size(), 1u);
  EXPECT_EQ(state->count("media_descriptors"), 0u);
  relaunch();
  ASSERT_TRUE(init().ok());
  add_transport(TransportType::Internet);
  start();
  EXPECT_TRUE(events_of<event::MediaResendRequired>().empty());
}

// A group may attest any number of versions for a member; its capability
// record keeps the first eight, in their order.
TEST_F(PersistRestoreTest, AttestedVersionListsAreCutToEightEntries) {
  ASSERT_TRUE(init().ok());
  const VersionList attested{2, 6, 3, 4, 5, 7, 8, 9, 10, 11};
  ProtocolCoreTestAccess::group_env(*core).record_attested_versions("dave", attested, false);
  ProtocolCoreTestAccess::group_env(*core).record_attested_versions(
      "dave", VersionList{1, 2, 3, 4, 5, 6, 7, 8, 9}, true);
  auto stored = state->peek("peer_capabilities", "dave");
  ASSERT_TRUE(stored.has_value());
  auto caps = PeerCapabilities::from_json(*stored);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->attested_data_versions, (VersionList{2, 6, 3, 4, 5, 7, 8, 9}));
  EXPECT_EQ(caps->attested_rich_versions, (VersionList{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace brenvik::testing
