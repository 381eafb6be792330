/*
 * Drives a core through start, pause, resume and stop, and checks what each state lets through.
 * Most tests use a core that is built but not started, on a manual clock, with an observer that
 * collects its events; the construction tests build their own. Fake transports refuse on command
 * and count sends, while ProtocolCoreTestAccess reaches the retry queue, the deferred events and
 * the shared state. Order matters throughout: what is queued or deferred before start comes out
 * during it.
 */
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

// Builds the core but leaves starting to each test, so transports, deferred events and queued
// messages can be put in place first.
class CoreLifecycleTest : public CoreFixture {
 protected:
  void SetUp() override { make_core(); }
};

TEST(CoreConstruction, InvalidConfigurationGivesTheValidatorsMessage) {
  ProtocolConfig c = plaintext_config();
  c.initial_ttl = 0;
  // Taken from the validator itself, so the test checks that create passes the message on and does
  // not fix its wording.
  std::string expected = *c.first_violation();
  auto r = ProtocolCore::create(c, system_clock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid configuration: " + expected);
}

TEST(CoreConstruction, TwoCoresHaveDifferentScrubSecrets) {
  auto a = ProtocolCore::create(plaintext_config());
  auto b = ProtocolCore::create(plaintext_config());
  ASSERT_TRUE(a.ok() && b.ok());
  // Both cores have the same configuration, so the difference cannot come from there.
  EXPECT_NE(ProtocolCoreTestAccess::scrub_secret(*a.value()),
            ProtocolCoreTestAccess::scrub_secret(*b.value()));
}

TEST_F(CoreLifecycleTest, TransitionsAndTheirRefusals) {
  EXPECT_EQ(core->lifecycle().value(), LifecycleState::Stopped);
  EXPECT_EQ(core->pause().error().message(), "Protocol not started");
  EXPECT_EQ(core->resume().error().message(), "Invalid configuration: Protocol is not paused");
  EXPECT_TRUE(core->stop().ok());  // stopped: nothing to do
  ASSERT_TRUE(core->start().ok());
  EXPECT_EQ(core->start().error().message(), "Protocol already started");
  EXPECT_EQ(core->resume().error().message(), "Invalid configuration: Protocol is not paused");
  ASSERT_TRUE(core->pause().ok());
  // A paused core still counts as started: start is refused, and a second pause gives the same
  // error as one before any start.
  EXPECT_EQ(core->start().error().message(), "Protocol already started");
  EXPECT_EQ(core->pause().error().message(), "Protocol not started");
  ASSERT_TRUE(core->resume().ok());
  ASSERT_TRUE(core->pause().ok());
  // Stops straight from paused, with no resume in between.
  ASSERT_TRUE(core->stop().ok());
  EXPECT_EQ(core->lifecycle().value(), LifecycleState::Stopped);
}

TEST_F(CoreLifecycleTest, FailedTransportStartLeavesTheCoreStoppedAndStartableAgain) {
  auto ble = add_transport(TransportType::Ble);
  // The transport refuses to start, so the core has to undo its own start: back to Stopped and the
  // event sink detached. Otherwise the retry below would be refused as already started.
  ble->fail_start = true;
  auto r = core->start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to start transport BLE: " +
                                     TransportError::configuration("radio off").message());
  EXPECT_EQ(core->lifecycle().value(), LifecycleState::Stopped);
  EXPECT_FALSE(ProtocolCoreTestAccess::transports(*core).has_event_sink());
  ble->fail_start = false;
  EXPECT_TRUE(core->start().ok());
  EXPECT_TRUE(ProtocolCoreTestAccess::transports(*core).has_event_sink());
  EXPECT_TRUE(core->stop().ok());
  EXPECT_FALSE(ProtocolCoreTestAccess::transports(*core).has_event_sink());
}

TEST_F(CoreLifecycleTest, DeferredEventsAreCappedAndDeliveredInOrderAtStart) {
  // The index travels as retry_count and serves as a sequence number. Of 8200 events 8192 are kept
  // and 8 dropped; the loop further down finds 0 to 8191, so it is the newest that are lost.
  for (uint32_t i = 0; i < 8200; ++i)
    ProtocolCoreTestAccess::impl(*core).emit_or_defer_event(event::MessageFailed{"m", "r", i});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(ProtocolCoreTestAccess::deferred_event_count(*core), 8192u);
  EXPECT_EQ(ProtocolCoreTestAccess::deferred_events_dropped(*core), 8u);
  start();
  auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 8192u);
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(failed[i].retry_count, i);
  EXPECT_EQ(ProtocolCoreTestAccess::deferred_events_dropped(*core), 0u);
  // While running, events go out at once.
  ProtocolCoreTestAccess::impl(*core).emit_or_defer_event(event::MessageFailed{"x", "r", 1});
  // Counts events of every kind: 8192 deferred and 1 direct, so the start raised nothing of its
  // own.
  EXPECT_EQ(events.size(), 8193u);
}

TEST_F(CoreLifecycleTest, TickWhileStoppedOrPausedChangesNothing) {
  auto ble = add_transport(TransportType::Ble);
  Message m = MessageBuilder("alice", "bob", "com.example.chat").build(clock);
  (void)ProtocolCoreTestAccess::retry_queue(*core).schedule(m, 0, 0);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(core->retry_queue_length(), 1u);
  EXPECT_EQ(ble->send_calls, 0);
  // Start flushes what waited while stopped.
  start();
  // No tick has run since start, so the send came from the start itself.
  EXPECT_EQ(ble->send_calls, 1);
  EXPECT_EQ(core->retry_queue_length(), 0u);
  ASSERT_TRUE(core->pause().ok());
  Message m2 = MessageBuilder("alice", "bob", "com.example.chat").build(clock);
  (void)ProtocolCoreTestAccess::retry_queue(*core).schedule(m2, 0, 0);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(core->retry_queue_length(), 1u);
  EXPECT_EQ(ble->send_calls, 1);
  ASSERT_TRUE(core->resume().ok());
  // After a pause the test resumes and then ticks before it expects the second message to have
  // gone out.
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(core->retry_queue_length(), 0u);
  EXPECT_EQ(ble->send_calls, 2);
}

TEST_F(CoreLifecycleTest, PoisonedSharedStateFailsTheTick) {
  start();
  try {
    // The guard must be alive when the exception is thrown: its destructor runs during the
    // unwinding, and that marks the state as poisoned. Releasing it earlier would leave the state
    // usable.
    auto g = ProtocolCoreTestAccess::shared(*core)->lock();
    throw 1;
  } catch (int) {
  }
  // The poisoning comes back as an error result; the tick does not throw.
  auto r = core->process_tick();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Shared state mutex poisoned");
}

}  // namespace
}  // namespace brenvik::testing
