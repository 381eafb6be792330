/*
 * Checks how protocol events leave the shared state: straight to observers and the telemetry sink,
 * or into a deferred buffer while the protocol isn't running, and how security warnings are
 * limited per peer and reason. Tests add observers and a telemetry tap to the shared state under
 * its lock, then emit and compare what arrived, what was logged and what stayed buffered. Many set
 * the lifecycle or poison the mutex first, since those two conditions decide between delivering,
 * deferring and dropping. The observers capture test variables by reference, so these must outlive
 * the last emit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/emit/event_delivery.h"
#include "protocol/emit/security_warnings.h"
#include "protocol/helpers/scrub_hash.h"
#include "util/log.h"

namespace brenvik {
namespace {

// A one-string event serves as a label, so tests can follow order and loss by peer id alone.
ProtocolEvent neighbor_lost(const std::string& peer) {
  return event::NeighborLost{peer};
}

// Another kind of event yields a marker text, so a mix-up fails the comparison instead of
// dereferencing null.
std::string peer_of(const ProtocolEvent& e) {
  auto* lost = e.get_if<event::NeighborLost>();
  return lost ? lost->peer_id : std::string("<other kind>");
}

// A telemetry sink double: declines or consumes in observe, keeps what it
// records, and can be told to throw.
class RecordingSink final : public TelemetrySink {
 public:
  bool consume = false;
  bool throw_on_record = false;
  std::vector<ProtocolEvent> recorded;
  int observed = 0;

  void record(TelemetryInput input) override {
    if (throw_on_record) throw std::runtime_error("sink exploded");
    // The input only points at the event, so a copy is kept. Any other kind of input makes
    // std::get throw.
    recorded.push_back(*std::get<TelemetryEventInput>(input).event);
  }
  bool observe(const ProtocolEvent&) override {
    ++observed;
    // True claims the event, and record is then not called for it.
    return consume;
  }
};

class EmitTest : public ::testing::Test {
 protected:
  // Registers an observer that appends the peer id of what it sees.
  void observe_into(std::vector<std::string>& seen) {
    // The guard is a temporary that lives to the end of the statement, so the push happens under
    // the lock and the lock is free again afterwards.
    shared->lock()->event_observers.push_back(
        std::make_shared<EventObserver>([&seen](ProtocolEvent e) { seen.push_back(peer_of(e)); }));
  }
  void set_lifecycle(LifecycleState s) { shared->lock()->lifecycle = s; }
  void poison() {
    try {
      auto g = shared->lock();
      // The guard is destroyed while the exception unwinds, and that is what poisons the mutex;
      // leaving the block normally would not.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shared->is_poisoned());
  }
  // The sink is shared with the tap, so a test can change its flags or read its records after
  // attaching it. Without a key, identifiers are recorded as they are.
  std::shared_ptr<RecordingSink> attach_sink(std::optional<ScrubKey> key) {
    auto sink = std::make_shared<RecordingSink>();
    auto tap = std::make_shared<TelemetryTap>();
    tap->sink = sink;
    tap->scrub_key = key;
    shared->lock()->telemetry_tap = tap;
    return sink;
  }

  std::shared_ptr<SharedStateMutex> shared = std::make_shared<SharedStateMutex>();
  DeferredEvents deferred;
};

TEST_F(EmitTest, ThrowingObserverDoesNotStopTheOthers) {
  std::vector<std::string> first, third;
  observe_into(first);
  // Placed between two working observers, to show that the one before and the one after it both
  // still get the event.
  shared->lock()->event_observers.push_back(
      std::make_shared<EventObserver>([](ProtocolEvent) { throw std::runtime_error("bad"); }));
  observe_into(third);

  ScopedLogCapture logs(LogLevel::Warn);
  emit_event(*shared, neighbor_lost("peer-secret"));
  EXPECT_EQ(first, std::vector<std::string>{"peer-secret"});
  EXPECT_EQ(third, std::vector<std::string>{"peer-secret"});

  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Error);
  EXPECT_EQ(entries[0].target, "brenvik_protocol::protocol::types");
  EXPECT_NE(entries[0].message.find("EventCallback panicked; continuing. Handlers must not panic "
                                    "\xE2\x80\x94 see BrenvikProtocol::on_event."),
            std::string::npos);
  EXPECT_NE(entries[0].message.find("NeighborLost"), std::string::npos) << entries[0].message;
  // The log line may name the kind of event but must not leak the peer id it carries.
  EXPECT_EQ(entries[0].message.find("peer-secret"), std::string::npos) << entries[0].message;
}

TEST_F(EmitTest, EmitOnPoisonedStateDropsTheEventSilently) {
  std::vector<std::string> seen;
  observe_into(seen);
  poison();
  ScopedLogCapture logs(LogLevel::Trace);
  emit_event(*shared, neighbor_lost("p"));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.entries().empty());
  // The same poisoned mutex is an explicit error for callers of lock_shared_state, while
  // emit_event above says nothing at all.
  EXPECT_FALSE(lock_shared_state(*shared).ok());
  EXPECT_EQ(lock_shared_state(*shared).error(),
            ProtocolError::internal("Shared state mutex poisoned"));
}

TEST_F(EmitTest, EmitDeliversWhateverTheLifecycle) {
  std::vector<std::string> seen;
  observe_into(seen);
  // emit_event ignores the lifecycle; only the emit_or_defer forms hold events back.
  for (LifecycleState s : {LifecycleState::Stopped, LifecycleState::Paused}) {
    set_lifecycle(s);
    emit_event(*shared, neighbor_lost("p"));
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(EmitTest, FullDeferredBufferDropsTheNewestAndReportsOnceAtFlush) {
  std::vector<std::string> seen;
  observe_into(seen);
  set_lifecycle(LifecycleState::Paused);
  // Leaves room for two more below the cap of 8192. Of the batch of five, b0 and b1 fit at indexes
  // 8190 and 8191, and b2 to b4 are dropped, hence dropped == 3.
  for (int i = 0; i < 8190; ++i) ASSERT_TRUE(deferred.defer(neighbor_lost("old")));

  std::vector<ProtocolEvent> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(neighbor_lost("b" + std::to_string(i)));
  emit_or_defer_event_batch(*shared, deferred, std::move(batch));
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(deferred.events.size(), 8192u);
  EXPECT_EQ(peer_of(deferred.events[8190]), "b0");
  EXPECT_EQ(peer_of(deferred.events[8191]), "b1");
  EXPECT_EQ(deferred.dropped, 3u);

  set_lifecycle(LifecycleState::Running);
  ScopedLogCapture logs(LogLevel::Warn);
  // Delivers the buffer in order, empties it and resets the drop count, so the loss is logged in
  // one line rather than once per lost event.
  flush_deferred_events(*shared, deferred);
  ASSERT_EQ(seen.size(), 8192u);
  EXPECT_EQ(seen.back(), "b1");
  EXPECT_TRUE(deferred.events.empty());
  EXPECT_EQ(deferred.dropped, 0u);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_NE(entries[0].message.find("suppressed=3"), std::string::npos) << entries[0].message;
  EXPECT_NE(entries[0].message.find("cap=8192"), std::string::npos) << entries[0].message;

  // Nothing dropped since: a second flush logs nothing.
  flush_deferred_events(*shared, deferred);
  EXPECT_EQ(logs.entries().size(), 1u);
}

TEST_F(EmitTest, BatchReadsTheLifecycleOnce) {
  std::vector<std::string> seen;
  SharedState* state = nullptr;
  {
    auto g = shared->lock();
    // The observer already runs under the lock, so it reaches the state through this pointer
    // instead of locking again. The pointer stays valid because shared owns the state.
    state = &*g;
  }
  // The observer runs under the lock; it stops the protocol mid-batch.
  shared->lock()->event_observers.push_back(std::make_shared<EventObserver>([&](ProtocolEvent e) {
    seen.push_back(peer_of(e));
    state->lifecycle = LifecycleState::Stopped;
  }));
  set_lifecycle(LifecycleState::Running);
  emit_or_defer_event_batch(*shared, deferred,
                            {neighbor_lost("a"), neighbor_lost("b"), neighbor_lost("c")});
  // The state turned Stopped during "a", yet "b" and "c" still arrive: the choice to deliver was
  // made once for the whole batch.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(deferred.events.empty());

  // Now stopped: the single-event form defers.
  emit_or_defer_event(*shared, deferred, neighbor_lost("d"));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(deferred.events.size(), 1u);
}

TEST_F(EmitTest, PoisonedLockCountsAsNotRunning) {
  // Set before the poisoning, so that only the poisoned lock can explain why both events are
  // deferred.
  set_lifecycle(LifecycleState::Running);
  poison();
  emit_or_defer_event_batch(*shared, deferred, {neighbor_lost("a"), neighbor_lost("b")});
  EXPECT_EQ(deferred.events.size(), 2u);
}

TEST_F(EmitTest, TelemetryRecordsScrubbedCopyObserversSeeTheOriginal) {
  ScrubKey key;
  key.fill(0x42);
  auto sink = attach_sink(key);
  std::vector<ProtocolEvent> observed;
  shared->lock()->event_observers.push_back(
      std::make_shared<EventObserver>([&](ProtocolEvent e) { observed.push_back(e); }));

  const event::UsernameResolved original{
      "alice", {{"npub1aaa", "pk-a", 1}, {"npub1bbb", "pk-b", 2}}, 4, 5};
  // Sent twice so that the two recorded copies can be compared: the same key must give the same
  // hashes, or records about one user could not be linked.
  emit_event(*shared, ProtocolEvent(original));
  emit_event(*shared, ProtocolEvent(original));

  ASSERT_EQ(observed.size(), 2u);
  // Scrubbing works on a copy; the observer still gets the plain names.
  EXPECT_EQ(*observed[0].get_if<event::UsernameResolved>(), original);
  ASSERT_EQ(sink->recorded.size(), 2u);
  const auto* r = sink->recorded[0].get_if<event::UsernameResolved>();
  ASSERT_NE(r, nullptr);
  // The expected value is computed with the same key, so the check covers which fields are hashed,
  // not a fixed digest.
  EXPECT_EQ(r->username, keyed_scrub_hash(key, std::string_view("alice")));
  ASSERT_EQ(r->claims.size(), 2u);
  EXPECT_EQ(r->claims[1].address, keyed_scrub_hash(key, std::string_view("npub1bbb")));
  EXPECT_EQ(r->claims[1].public_key, keyed_scrub_hash(key, std::string_view("pk-b")));
  EXPECT_EQ(r->claims[1].issued_at_ms, 2);  // numbers are never scrubbed
  EXPECT_EQ(r->rejected, 4u);
  EXPECT_EQ(sink->recorded[1], sink->recorded[0]);  // stable under one key
}

TEST_F(EmitTest, TelemetryWithoutKeyKeepsIdentifiers) {
  auto sink = attach_sink(std::nullopt);
  emit_event(*shared, neighbor_lost("peer-1"));
  ASSERT_EQ(sink->recorded.size(), 1u);
  EXPECT_EQ(peer_of(sink->recorded[0]), "peer-1");
}

TEST_F(EmitTest, MediaKeyMaterialNeverReachesTelemetry) {
  // There is no scrub key here, so the iv goes missing by a rule of its own that doesn't depend on
  // hashing being switched on.
  auto sink = attach_sink(std::nullopt);
  std::vector<ProtocolEvent> observed;
  shared->lock()->event_observers.push_back(
      std::make_shared<EventObserver>([&](ProtocolEvent e) { observed.push_back(e); }));

  event::MessageReceived m;
  m.message_id = "m1";
  m.sender = "bob";
  MediaMetadata media;
  media.mime_type = "image/png";
  media.iv = "iv-bytes";
  m.media_metadata = media;
  emit_event(*shared, ProtocolEvent(m));

  ASSERT_EQ(observed.size(), 1u);
  // The application still needs the iv, so the observer's copy keeps it.
  EXPECT_EQ(observed[0].get_if<event::MessageReceived>()->media_metadata->iv, "iv-bytes");
  ASSERT_EQ(sink->recorded.size(), 1u);
  const auto& recorded = *sink->recorded[0].get_if<event::MessageReceived>()->media_metadata;
  EXPECT_FALSE(recorded.iv.has_value());
  EXPECT_FALSE(recorded.encryption_key.has_value());
  EXPECT_EQ(recorded.mime_type, "image/png");
}

TEST_F(EmitTest, ConsumingOrDisabledSinkGetsNoCopy) {
  auto sink = attach_sink(std::nullopt);
  sink->consume = true;
  emit_event(*shared, neighbor_lost("p"));
  // The sink was asked and claimed the event, so nothing was recorded.
  EXPECT_EQ(sink->observed, 1);
  EXPECT_TRUE(sink->recorded.empty());

  sink->consume = false;
  shared->lock()->telemetry_tap->enabled->store(false);
  emit_event(*shared, neighbor_lost("p"));
  // The count stays at 1: with the tap disabled the sink isn't even asked.
  EXPECT_EQ(sink->observed, 1);
  EXPECT_TRUE(sink->recorded.empty());
}

TEST_F(EmitTest, ThrowingSinkLosesOnlyItsInput) {
  auto sink = attach_sink(std::nullopt);
  sink->throw_on_record = true;
  std::vector<std::string> seen;
  observe_into(seen);

  ScopedLogCapture logs(LogLevel::Warn);
  emit_event(*shared, ProtocolEvent(event::UsernameResolved{"alice", {}, 0, 0}));
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "brenvik_protocol::telemetry::dispatch");
  EXPECT_NE(entries[0].message.find("TelemetrySink panicked; record dropped."), std::string::npos);
  // The warning gives the event's telemetry name and the exception's text, so the lost record can
  // be traced.
  EXPECT_NE(entries[0].message.find("protocol.username.resolved"), std::string::npos)
      << entries[0].message;
  EXPECT_NE(entries[0].message.find("sink exploded"), std::string::npos);
  // The observer is served although the sink threw.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EmitTest, TransportSinkRecoversFromPoisonAndDelivers) {
  std::vector<std::string> seen;
  observe_into(seen);
  poison();
  ScopedLogCapture logs(LogLevel::Warn);
  // Unlike emit_event, which drops events on a poisoned mutex, this sink takes the lock anyway,
  // warns and delivers.
  EventObserver sink = make_transport_event_sink(shared);
  sink(neighbor_lost("p1"));
  sink(neighbor_lost("p2"));
  EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2"}));
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 2u);  // the poison mark stays: every lock warns
  EXPECT_NE(entries[0].message.find("Mutex poisoned"), std::string::npos);
}

TEST_F(EmitTest, EvictedFragmentAssemblyRaisesItsEvent) {
  std::vector<ProtocolEvent> observed;
  shared->lock()->event_observers.push_back(
      std::make_shared<EventObserver>([&](ProtocolEvent e) { observed.push_back(e); }));
  set_lifecycle(LifecycleState::Stopped);  // never deferred
  EvictionObserver evict = make_fragment_eviction_callback(shared);
  evict(EvictedAssembly{"link-7", "msg-9", 40});
  ASSERT_EQ(observed.size(), 1u);
  // The message id and the number 40 carry over, the link name does not, and the callback adds
  // "capacity" as the reason.
  EXPECT_EQ(*observed[0].get_if<event::FragmentAssemblyEvicted>(),
            (event::FragmentAssemblyEvicted{"msg-9", 40, "capacity"}));
}

// Security warnings.

using R = SecurityWarningReason;

// Adds a throttle and an observer that keeps only security warnings, so raised.size() counts the
// warnings that got past the throttle.
class SecurityWarningTest : public EmitTest {
 protected:
  void SetUp() override {
    shared->lock()->event_observers.push_back(
        std::make_shared<EventObserver>([this](ProtocolEvent e) {
          if (auto* w = e.get_if<event::SecurityWarning>()) raised.push_back(*w);
        }));
  }
  void warn(const std::string& peer, R reason) {
    emit_security_warning_throttled(*shared, throttle, peer, reason, "detail");
  }
  SecurityWarningThrottle throttle;
  std::vector<event::SecurityWarning> raised;
};

TEST_F(SecurityWarningTest, ThrottledOncePerPeerAndReason) {
  warn("peer", R::StaleControlFrame);
  warn("peer", R::StaleControlFrame);
  EXPECT_EQ(raised.size(), 1u);
  // The key is the pair of peer and reason, so a new reason for a known peer is raised.
  warn("peer", R::ControlSignatureInvalid);
  EXPECT_EQ(raised.size(), 2u);
  warn("Peer", R::StaleControlFrame);  // case matters
  EXPECT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0], (event::SecurityWarning{"peer", R::StaleControlFrame, "detail"}));
}

TEST_F(SecurityWarningTest, UnthrottledReasonsRaiseEveryTime) {
  warn("peer", R::PlaintextSend);
  warn("peer", R::PlaintextSend);
  EXPECT_EQ(raised.size(), 2u);
  // A reason that isn't throttled leaves no entry, so it takes up no room in the limited peer map.
  EXPECT_EQ(throttle.peer_count(), 0u);

  const R throttled[] = {R::SenderAddressMismatch,   R::TransportIdentityMismatch,
                         R::ControlSignatureInvalid, R::UnsignedControlRejected,
                         R::StaleControlFrame,       R::KeyPackageOutsideValidityWindow};
  for (R r : throttled) EXPECT_TRUE(SecurityWarningThrottle::is_throttled(r));
  EXPECT_FALSE(SecurityWarningThrottle::is_throttled(R::SessionRekeyTriggered));
}

TEST_F(SecurityWarningTest, FullMapEmptiesOnlyForANewPeer) {
  // Fills the map to its limit of 1000 peers, p0 to p999, with one reason each.
  for (int i = 0; i < 1000; ++i) warn("p" + std::to_string(i), R::StaleControlFrame);
  ASSERT_EQ(throttle.peer_count(), 1000u);

  // The limit counts peers, not pairs, so another reason for p5 fits into a full map.
  warn("p5", R::SenderAddressMismatch);  // known peer, new reason: no clearing
  EXPECT_EQ(throttle.peer_count(), 1000u);
  const size_t before = raised.size();
  warn("p7", R::StaleControlFrame);
  EXPECT_EQ(raised.size(), before);  // still suppressed

  // Peer number 1001 empties the whole map before it is entered, which leaves a count of 1. Every
  // earlier suppression is lost with it, as p7 shows next.
  warn("newcomer", R::StaleControlFrame);
  EXPECT_EQ(throttle.peer_count(), 1u);
  EXPECT_EQ(raised.size(), before + 1);
  warn("p7", R::StaleControlFrame);  // forgotten, raised again
  EXPECT_EQ(raised.size(), before + 2);
}

TEST_F(SecurityWarningTest, PoisonedStateLosesTheEventButRecordsThePair) {
  poison();
  warn("peer", R::StaleControlFrame);
  EXPECT_TRUE(raised.empty());
  // The throttle lives outside the shared state, so the pair is noted even though the poisoned
  // mutex swallowed the event.
  EXPECT_EQ(throttle.peer_count(), 1u);
}

}  // namespace
}  // namespace brenvik
