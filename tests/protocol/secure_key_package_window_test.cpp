// A peer's key package as establishment and the send road meet it: one whose
// validity window has closed by this device's clock is dropped from memory
// and storage and reported once, one whose window has not started is kept
// and reported once, one inside its window starts the session; and a
// package that only storage holds (the memory table is bounded) is found by
// the readiness query and starts the session a send asks for.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "group_devices.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "util/log.h"

namespace brenvik::testing {
namespace secure_key_package_window_test {

constexpr int64_t kDayNs = 86'400'000'000'000;
constexpr int64_t kBaseNs = 1'700'000'000'000'000'000;

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::vector<ProtocolEvent> events;

  std::vector<event::SecurityWarning> window_warnings() const {
    std::vector<event::SecurityWarning> out;
    for (const auto& e : events)
      if (auto w = e.get_if<event::SecurityWarning>();
          w && w->reason_code == SecurityWarningReason::KeyPackageOutsideValidityWindow)
        out.push_back(*w);
    return out;
  }
  bool has_session(const std::string& peer) const {
    auto r =
        (*ProtocolCoreTestAccess::mls_state(*core).manager_handle()->read())->has_session(peer);
    return r.ok() && r.value();
  }
};

void make(Device& d, const Clock& clock, std::shared_ptr<store::MemoryStateStore> state,
          ProtocolConfig c = plaintext_config()) {
  auto r = ProtocolCore::create(std::move(c), clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  d.core = std::move(r).value();
  d.core->add_observer([&d](ProtocolEvent e) { d.events.push_back(std::move(e)); });
  ASSERT_TRUE(
      d.core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), std::move(state))
          .ok());
  d.core->register_transport(TransportType::Internet, std::make_shared<HubTransport>());
  ASSERT_TRUE(d.core->start().ok());
}

// A key package of a fresh peer whose clock reads `offset_ns` from this
// device's, so that its validity window lies where the case wants it.
std::pair<std::string, Bytes> package_made_at(int64_t offset_ns) {
  ManualClock peer_clock(kBaseNs + offset_ns);
  auto m = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, peer_clock);
  EXPECT_TRUE(m.ok());
  auto kp = m.value()->generate_key_package(false);
  EXPECT_TRUE(kp.ok());
  return {m.value()->user_id(), kp.value().key_package_data};
}

bool logged(const ScopedLogCapture& logs, std::string_view text) {
  for (const auto& e : logs.entries())
    if (e.message.starts_with(text)) return true;
  return false;
}

TEST(KeyPackageWindow, EstablishmentDropsAClosedPackageKeepsAFutureOneAndUsesAValidOne) {
  struct Case {
    const char* name;
    int64_t peer_clock_offset_ns;
    const char* first_error;   // empty: a session starts
    const char* second_error;  // what a second attempt meets
    bool package_kept;
    const char* log;
    const char* detail;
  };
  const Case cases[] = {
      {"window closed", -40 * kDayNs,
       "MLS error: Key package is outside its validity window by this device's clock: it has "
       "already closed",
       "Session not ready: NoKeyPackage", false,
       "Peer key package's validity window has closed by this device's clock",
       "The peer's key package has expired by this device's clock. Either this device's date is "
       "ahead, or the package is older than its 30-day window; it is discarded and the next one "
       "the peer sends replaces it."},
      {"window not started", 2 * kDayNs,
       "MLS error: Key package is outside its validity window by this device's clock: it has not "
       "started yet",
       "MLS error: Key package is outside its validity window by this device's clock: it has not "
       "started yet",
       true, "Peer key package's validity window has not started by this device's clock",
       "The peer's key package is not valid yet at this device's time. Check this device's date "
       "and time, then the peer's."},
      {"inside the window", 0, "", "", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kBaseNs);
    auto state = std::make_shared<store::MemoryStateStore>();
    Device d;
    make(d, clock, state);
    const auto [peer, package] = package_made_at(c.peer_clock_offset_ns);
    // Only storage holds it; by this device's bookkeeping it is still fresh.
    ProtocolCoreTestAccess::persistence(*d.core).store_peer_key_package(
        state.get(), peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms()) + 3'600'000});
    ASSERT_EQ(ProtocolCoreTestAccess::key_packages(*d.core).find(peer), nullptr);

    ScopedLogCapture logs(LogLevel::Warn);
    auto first = d.core->establish_secure_session(peer);
    if (*c.first_error == '\0') {
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_TRUE(first.value().has_value());
      EXPECT_TRUE(d.has_session(peer));
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().message(), c.first_error);
      auto second = d.core->establish_secure_session(peer);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().message(), c.second_error);
      EXPECT_FALSE(d.has_session(peer));
    }
    EXPECT_EQ(state->count("peer_key_packages"), c.package_kept ? 1u : 0u);
    EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*d.core).find(peer) != nullptr, c.package_kept);
    auto warnings = d.window_warnings();
    if (c.log == nullptr) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    EXPECT_TRUE(logged(logs, c.log)) << c.log;
    ASSERT_EQ(warnings.size(), 1u) << "one warning per peer, however often it is refused";
    EXPECT_EQ(warnings[0].peer_id, peer);
    EXPECT_EQ(warnings[0].reason, c.detail);
  }
}

TEST(KeyPackageWindow, ASendFindsAPackageThatOnlyStorageHolds) {
  struct Case {
    const char* name;
    int64_t stored_expiry_from_now_ms;
    SessionReadiness readiness_before;
    bool session_started;
  };
  const Case cases[] = {
      {"fresh record", 3'600'000, SessionReadiness::HaveKeyPackage, true},
      {"record expiring now", 0, SessionReadiness::NoKeyPackage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kBaseNs);
    auto state = std::make_shared<store::MemoryStateStore>();
    ProtocolConfig config = plaintext_config();
    config.encryption.enabled = true;
    config.encryption.require_encryption = true;
    config.encryption.auto_establish_sessions = true;
    Device d;
    make(d, clock, state, config);
    const auto [peer, package] = package_made_at(0);
    ProtocolCoreTestAccess::persistence(*d.core).store_peer_key_package(
        state.get(), peer,
        ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms() + c.stored_expiry_from_now_ms)});

    auto readiness = d.core->get_establishment_state(peer);
    ASSERT_TRUE(readiness.ok()) << readiness.error().message();
    EXPECT_EQ(readiness.value(), c.readiness_before);
    // The readiness query does not cache the stored package; it drops an
    // expired one.
    EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*d.core).find(peer), nullptr);
    EXPECT_EQ(state->count("peer_key_packages"), c.session_started ? 1u : 0u);

    auto sent = d.core->send_message(peer, "hello", SendOptions{});
    ASSERT_TRUE(sent.ok()) << sent.error().message();  // it waits for the session
    EXPECT_EQ(d.has_session(peer), c.session_started);
    EXPECT_EQ(state->count("peer_key_packages"), 0u) << "used up, or dropped as expired";
    auto after = d.core->get_establishment_state(peer);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), c.session_started ? SessionReadiness::SessionPending
                                               : SessionReadiness::NoKeyPackage);
  }
}

// The package leaves and the session is recorded Pending only once the
// Welcome is under way: when the Welcome's lifecycle cannot be stored, the
// call fails and leaves the package (memory and storage) and no Pending
// record. The package is marked spent all the same: the session exists,
// and its Welcome (due at the next tick) is built from it, so an
// invitation built from it could never be opened.
TEST(KeyPackageWindow, AWelcomeThatCannotBeHandedOverLeavesThePackageAndNoPendingRecord) {
  ManualClock clock(kBaseNs);
  auto state = std::make_shared<FaultyStateStore>();
  state->store_error["welcome_lifecycles"] =
      storage_error(StateStorageError::Kind::Store, "disk full");
  Device d;
  make(d, clock, state);
  const auto [peer, package] = package_made_at(0);
  ProtocolCoreTestAccess::persistence(*d.core).store_peer_key_package(
      state.get(), peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms()) + 3'600'000});

  auto r = d.core->establish_secure_session(peer);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
  EXPECT_NE(ProtocolCoreTestAccess::key_packages(*d.core).find(peer), nullptr);
  EXPECT_EQ(state->count("peer_key_packages"), 1u);
  EXPECT_FALSE(state->peek("session_states", peer)) << "no Pending record for a Welcome not sent";
  EXPECT_FALSE(d.core->has_pending_key_package(peer)) << "spent on the session's Welcome";
  EXPECT_EQ(state->count("spent_key_packages"), 1u) << "written before the Welcome can leave";
}

// The pending-package question answers from memory alone: a package held in
// memory counts until establishment discards it, also once it has expired.
TEST(KeyPackageWindow, AnExpiredPackageNotYetDiscardedStillCountsAsPending) {
  ManualClock clock(kBaseNs);
  Device d;
  make(d, clock, std::make_shared<store::MemoryStateStore>());
  const auto [peer, package] = package_made_at(0);
  (void)ProtocolCoreTestAccess::key_packages(*d.core).put(
      peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms()) + 1'000});
  EXPECT_TRUE(d.core->has_pending_key_package(peer));

  clock.advance(Nanos(2'000'000'000));
  EXPECT_TRUE(d.core->has_pending_key_package(peer)) << "expired, but not discarded yet";

  auto r = d.core->establish_secure_session(peer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Session not ready: NoKeyPackage");
  EXPECT_FALSE(d.core->has_pending_key_package(peer)) << "establishment discarded it";
}

// A contact package the host imported is the manual road's and the group
// invitations': establishment answers from the packages the peer sent, as
// the readiness query does, also right after an expired one was discarded.
TEST(KeyPackageWindow, AnImportedContactPackageDoesNotStartAnAutomaticSession) {
  for (const bool expired_received : {false, true}) {
    SCOPED_TRACE(expired_received ? "after an expired received package" : "import alone");
    ManualClock clock(kBaseNs);
    auto state = std::make_shared<store::MemoryStateStore>();
    Device d;
    make(d, clock, state);
    const auto [peer, package] = package_made_at(0);
    ASSERT_TRUE((*ProtocolCoreTestAccess::mls_state(*d.core).manager_handle()->read())
                    ->import_key_package(peer, package)
                    .ok());
    if (expired_received)
      ProtocolCoreTestAccess::persistence(*d.core).store_peer_key_package(
          state.get(), peer, ReceivedKeyPackage{package, uint64_t(clock.wall_unix_ms())});
    EXPECT_FALSE(d.core->has_pending_key_package(peer));

    auto r = d.core->establish_secure_session(peer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Session not ready: NoKeyPackage");
    EXPECT_FALSE(d.has_session(peer));
    EXPECT_EQ(state->count("peer_key_packages"), 0u);
    auto readiness = d.core->get_establishment_state(peer);
    ASSERT_TRUE(readiness.ok());
    EXPECT_EQ(readiness.value(), SessionReadiness::NoKeyPackage);
    EXPECT_FALSE(d.core->has_pending_key_package(peer));
  }
}

}  // namespace secure_key_package_window_test
}  // namespace brenvik::testing
