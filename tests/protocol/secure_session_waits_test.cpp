// Sends that wait for a 1:1 session, as the core reports them: a send that
// starts waiting raises no event, and the peer's establishment state shows
// the wait; a send after the session's Welcome ran out is taken and asks
// the peer for a new session; the launch
// re-drive of restored messages reads each peer's confirmation state and
// says when it cannot; and a confirmation the retry scan stores offers data
// versions like every other.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "group_devices.h"
#include "message_model/message_id.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/control/control_gate.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/records/key_package_payload.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace secure_session_waits_test {

constexpr int64_t kBaseNs = 1'700'000'000'000'000'000;

ProtocolConfig waiting_config() {
  ProtocolConfig c = plaintext_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  c.encryption.auto_establish_sessions = true;
  return c;
}

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<HubTransport> link = std::make_shared<HubTransport>();
  std::vector<ProtocolEvent> events;

  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    return out;
  }
};

// A core over `state`, restored and started unless `start` is false.
void make(Device& d, const Clock& clock, std::shared_ptr<store::MemoryStateStore> state,
          bool start = true, ProtocolConfig config = waiting_config()) {
  auto r = ProtocolCore::create(std::move(config), clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  d.core = std::move(r).value();
  d.core->add_observer([&d](ProtocolEvent e) { d.events.push_back(std::move(e)); });
  ASSERT_TRUE(
      d.core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), std::move(state))
          .ok());
  d.core->register_transport(TransportType::Internet, d.link);
  if (start) {
    ASSERT_TRUE(d.core->start().ok());
  }
}

// A key package of a fresh peer, with the peer's id.
std::pair<std::string, Bytes> fresh_package(const Clock& clock) {
  auto m = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, clock);
  EXPECT_TRUE(m.ok());
  auto kp = m.value()->generate_key_package(false);
  EXPECT_TRUE(kp.ok());
  return {m.value()->user_id(), kp.value().key_package_data};
}

TEST(SecureSessionWaits, ASendThatWaitsForItsSessionRaisesNoEvent) {
  ManualClock clock(kBaseNs);
  Device d;
  make(d, clock, std::make_shared<store::MemoryStateStore>());
  const auto [peer, package] = fresh_package(clock);
  ProtocolCoreTestAccess::key_packages(*d.core).put(
      peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms()) + 3'600'000});
  auto before = d.core->get_establishment_state(peer);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, SessionReadiness::HaveKeyPackage);

  auto sent = d.core->send_message(peer, "hello", SendOptions{});
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // Ticks that find the session still unconfirmed keep it waiting quietly.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(d.core->process_tick().ok());
  }
  EXPECT_TRUE(d.of<event::MessageDeferred>().empty());
  EXPECT_TRUE(d.of<event::MessageSent>().empty());
  EXPECT_TRUE(d.of<event::MessageFailed>().empty());
  // The host sees the wait in the peer's establishment state.
  auto waiting = d.core->get_establishment_state(peer);
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(*waiting, SessionReadiness::SessionPending);
  EXPECT_EQ(ProtocolCoreTestAccess::session_pending(*d.core).size(), 1u);
}

// A device whose first message to a fresh peer started a session nobody
// answers: its Welcome is retried until its lifetime is over.
class GivenUpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    make(d, clock, state);
    auto [id, package] = fresh_package(clock);
    peer = id;
    ProtocolCoreTestAccess::key_packages(*d.core).put(
        peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms()) + 3'600'000});
    auto sent = d.core->send_message(peer, "before", SendOptions{});
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    first = *sent;
    SessionMachine& sessions = ProtocolCoreTestAccess::sessions(*d.core);
    for (int i = 0; i < 40 && !sessions.welcome_expired(peer); ++i) {
      clock.advance(std::chrono::seconds(15));
      ASSERT_TRUE(d.core->process_tick().ok());
    }
    ASSERT_TRUE(sessions.welcome_expired(peer));
  }

  ManualClock clock{kBaseNs};
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  Device d;
  std::string peer;
  MessageId first;
};

// A send after the Welcome ran out is taken and waits: the given-up session
// is dropped and the peer is asked for a new one (a key package asking for
// a reset, carried now), so the pair is never shut for good. Every later
// send used to be refused at its call ("Welcome delivery failed for
// <peer>") however long the link was healthy again.
TEST_F(GivenUpSession, ASendAfterwardsIsTakenAndTheSessionIsAskedForAgain) {
  const size_t failed_before = d.of<event::MessageFailed>().size();
  const size_t sent_before = d.link->outbound.size();
  auto second = d.core->send_message(peer, "after", SendOptions{});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(d.of<event::MessageFailed>().size(), failed_before);
  EXPECT_FALSE(ProtocolCoreTestAccess::sessions(*d.core).welcome_expired(peer));
  EXPECT_EQ(ProtocolCoreTestAccess::session_pending(*d.core).size(), 1u) << "the message waits";
  EXPECT_TRUE(ProtocolCoreTestAccess::secure(*d.core).pending_resets().contains(peer));
  bool asked = false;
  for (size_t i = sent_before; i < d.link->outbound.size(); ++i) {
    const Message& m = d.link->outbound[i];
    asked |= m.recipient == peer && m.content.find("__MLS_KEY_PKG__") != std::string::npos &&
             m.content.find("\"session_reset\":true") != std::string::npos;
  }
  EXPECT_TRUE(asked) << "a key package asking for a new session went to the peer";
}

// A flush that finds the Welcome given up ends every message it took in one
// MessageFailed with the Welcome's reason: a message it tries again is
// queued, failed and reported by that enqueue, and one it cannot try (past
// its lifetime) is reported by the flush itself. Dropping the latter
// without a report would leave the host an id that never ends.
TEST_F(GivenUpSession, AFlushReportsEachMessageItTookOnce) {
  const int64_t lifetime_s = int64_t(waiting_config().retry.pending_message_max_lifetime_ms / 1000);
  struct Case {
    const char* what;
    int64_t age_s;
  };
  const Case cases[] = {{"a message it tries again", 0}, {"a stale message", lifetime_s + 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What a launch restored waits for the given-up session.
    PendingMessage m;
    m.content = "restored";
    m.message_id = new_message_id();
    m.queued_at = UnixTime{clock.wall_unix_ns() / 1'000'000'000 - c.age_s, 0};
    const std::string id = display_message_id(m.message_id);
    (void)ProtocolCoreTestAccess::session_pending(*d.core).enqueue(peer, std::move(m), 604'800'000);

    (void)ProtocolCoreTestAccess::flush_pending(*d.core, peer);
    std::vector<std::string> reasons;
    for (const auto& f : d.of<event::MessageFailed>())
      if (f.message_id == id) reasons.push_back(f.reason);
    EXPECT_EQ(reasons, std::vector<std::string>{"Welcome delivery failed: RETRY_EXHAUSTED"});
    EXPECT_TRUE(ProtocolCoreTestAccess::session_pending(*d.core).lists().empty());
    EXPECT_EQ(state->count("pending_message_entries"), 0u);
  }
}

// The launch re-drive asks the stored state of each peer with waiting
// messages; a store that cannot answer is logged and the messages wait.
TEST(SecureSessionWaits, ARestoredWaitWhoseStateCannotBeReadIsLoggedAtStart) {
  ManualClock clock(kBaseNs);
  auto state = std::make_shared<FaultyStateStore>();
  Device d;
  auto r = ProtocolCore::create(waiting_config(), clock);
  ASSERT_TRUE(r.ok());
  d.core = std::move(r).value();
  ASSERT_TRUE(
      d.core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), state).ok());
  // What a launch restored from the store waits for the peer's session.
  PendingMessage m;
  m.content = "restored";
  m.message_id = new_message_id();
  m.queued_at = UnixTime{clock.wall_unix_ns() / 1'000'000'000, 0};
  (void)ProtocolCoreTestAccess::session_pending(*d.core).enqueue("peer-1", std::move(m),
                                                                 604'800'000);
  state->load_error["session_states"] = storage_error(StateStorageError::Kind::Load, "device busy");

  ScopedLogCapture logs(LogLevel::Warn);
  d.core->register_transport(TransportType::Internet, d.link);
  ASSERT_TRUE(d.core->start().ok());
  bool logged = false;
  for (const auto& e : logs.entries())
    logged |= e.message.starts_with(
                  "Failed to read session confirmation state while restoring pending messages") &&
              e.message.find("recipient=\"peer-1\"") != std::string::npos &&
              e.message.find("device busy") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(ProtocolCoreTestAccess::session_pending(*d.core).lists().empty())
      << "the message still waits";
}

// A confirmation whose first store failed is stored by the retry scan, and
// that confirmation offers the peer our documents as every other road does.
TEST(SecureSessionWaits, AConfirmationTheRetryScanStoresOffersDataVersions) {
  ManualClock clock(kBaseNs);
  auto state = std::make_shared<FaultyStateStore>();
  ProtocolConfig config = waiting_config();
  config.switches.data_layer_enabled = true;
  config.encryption.auto_key_exchange = false;
  Device d;
  make(d, clock, state, true, config);
  const auto [peer, package] = fresh_package(clock);
  KeyPackagePayload p;
  p.user_id = peer;
  p.key_package_data = package;
  p.data_versions = {1, 2, 3, 4, 5, 6, 7};
  ProtocolCoreTestAccess::secure(*d.core).handle_key_package(
      peer, p.to_json(), ControlAdmission::admit(false), [](auto) {});
  auto established = d.core->establish_secure_session(peer);
  ASSERT_TRUE(established.ok()) << established.error().message();
  SessionMachine& sessions = ProtocolCoreTestAccess::sessions(*d.core);
  state->store_error["session_states"] = storage_error(StateStorageError::Kind::Store, "disk full");
  ASSERT_FALSE(sessions.confirm_session(peer, trigger::kDecryptSuccess).ok());
  state->store_error.clear();
  DataSync& sync = ProtocolCoreTestAccess::data(*d.core).sync();
  ASSERT_FALSE(sync.TEST_offer_stamp(peer).has_value());

  // Past the scan's spacing, before the Welcome's confirmation deadline.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(d.core->process_tick().ok());
  EXPECT_TRUE(sessions.is_confirmed(peer)) << "the retry stored the confirmation";
  EXPECT_TRUE(sync.TEST_offer_stamp(peer).has_value()) << "and offered the peer our versions";
}

}  // namespace secure_session_waits_test
}  // namespace brenvik::testing
