/*
 * Drives peer discovery, peer loss and the periodic tick on a started core with one fake BLE
 * transport. Discovery puts a peer in the mesh's known-peer table and sends what the outbox holds
 * for it. A peer leaves that table by being reported lost, by eviction when the table is full, or
 * by going unseen for too long. The tests follow what leaves with it, such as its relay bucket,
 * and what stays, such as its waiting messages. Recency and expiry run on the fixture's manual
 * clock, so the order of clock steps and discoveries decides each outcome.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

class NeighborsTest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    ble = add_transport(TransportType::Ble);
    start();
  }
  // A message to `peer` that the radio refused, now waiting in the outbox.
  MessageId waiting_message_to(const std::string& peer) {
    // The refusal lasts for just this one send: it makes the message wait in the outbox, and the
    // reset lets the next attempt through.
    ble->refuse = TransportError::send_failed("out of range");
    auto id = core->send_message(peer, "hi", SendOptions{});
    ble->refuse.reset();
    // A failed send has no id, so a default one is looked up instead, and the error text is
    // printed if the check fails.
    EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(id.ok() ? id.value()
                                                                                 : MessageId{}))
        << (id.ok() ? "" : id.error().message());
    // Clearing the record means that whatever a test finds in ble->sent afterwards was sent after
    // the message began to wait.
    ble->sent.clear();
    return id.ok() ? id.value() : MessageId{};
  }
  size_t sent_to(const std::string& peer) const {
    size_t n = 0;
    for (const Message& m : ble->sent) n += m.recipient == peer ? 1 : 0;
    return n;
  }

  std::shared_ptr<testing::FakeTransport> ble;
};

TEST_F(NeighborsTest, ARediscoveredPeerGetsWhatWaitedForIt) {
  const MessageId waiting = waiting_message_to("bob");
  core->on_neighbor_discovered("bob", std::nullopt);
  ASSERT_EQ(sent_to("bob"), 1u);
  EXPECT_EQ(ble->sent[0].id, waiting);
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("bob"));
  // Delivery to the radio does not end the matter: the message now waits for an acknowledgement.
  EXPECT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(waiting));
}

TEST_F(NeighborsTest, OwnIdAndBlockedPeersChangeNothing) {
  (void)waiting_message_to("mallory");
  // The message is queued before the block is set, so there is something for mallory that a
  // discovery which was not ignored could send.
  ProtocolCoreTestAccess::set_user_blocked(*core, "mallory", true);
  ScopedLogCapture logs(LogLevel::Debug);
  core->on_neighbor_discovered("mallory", std::nullopt);
  core->on_neighbor_discovered(core->local_user_id(), std::nullopt);
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), 0u);
  EXPECT_TRUE(ble->sent.empty());
  size_t ignored = 0;
  for (const auto& e : logs.entries())
    ignored += e.message.find("Ignoring neighbor discovery for blocked user") != std::string::npos;
  // Two discoveries are made but one log entry is expected: the line is for the blocked user, and
  // the core's own id is passed over without it.
  EXPECT_EQ(ignored, 1u);
}

TEST_F(NeighborsTest, AFullTableEvictsExactlyTheLeastRecentlySeenPeer) {
  // The 1 ms steps give every peer a different time of last sighting, so there is exactly one
  // oldest peer when the table is full.
  for (size_t i = 0; i < KnownPeers::kCapacity; ++i) {
    core->on_neighbor_discovered("peer" + std::to_string(i), std::nullopt);
    advance_ms(1);
  }
  // peer0 is the oldest until it is seen again; then peer1 is.
  core->on_neighbor_discovered("peer0", std::nullopt);
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), KnownPeers::kCapacity);
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("peer0"));

  // peer1 is used in the relay budget and given a push record before it is evicted, so the checks
  // below that both are gone concern a peer that had been active there.
  ASSERT_TRUE(ProtocolCoreTestAccess::mesh(*core).budget().neighbor_is_eligible("peer1",
                                                                                clock.monotonic()));
  ProtocolCoreTestAccess::key_packages(*core).note_push("peer1", clock.monotonic(), false);
  core->on_neighbor_discovered("newcomer", std::nullopt);
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), KnownPeers::kCapacity);
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("newcomer"));
  // Seeing peer0 again made peer1 the oldest. Eviction by order of insertion would have removed
  // peer0 instead, which is why its neighbours on both sides are checked too.
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("peer1"));
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("peer0"));
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("peer2"));
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).budget().has_neighbor_bucket("peer1"))
      << "evicted through peer_lost";
  EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*core).push("peer1"), nullptr)
      << "its push record went with it";

  // A peer already known at capacity evicts nobody.
  const auto before = ProtocolCoreTestAccess::mesh(*core).known_peers().size();
  // peer2 is now the oldest entry and peer3 the next. Treating this sighting as a newcomer would
  // push one of them out.
  core->on_neighbor_discovered("peer2", std::nullopt);
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), before);
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("peer3"));
}

TEST_F(NeighborsTest, ALostPeerLeavesTheKnownTableAndItsRelayBucket) {
  core->on_neighbor_discovered("bob", std::nullopt);
  ASSERT_TRUE(
      ProtocolCoreTestAccess::mesh(*core).budget().neighbor_is_eligible("bob", clock.monotonic()));
  // The message is queued after bob was discovered, so that discovery cannot have sent it and it
  // is still waiting when he is lost.
  const MessageId waiting = waiting_message_to("bob");
  core->on_peer_lost("bob");
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("bob"));
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).budget().has_neighbor_bucket("bob"));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(waiting))
      << "the outbox is not the peer's state";
  core->on_peer_lost("nobody");  // unknown: nothing happens
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), 0u);
}

TEST_F(NeighborsTest, TheTickForgetsPeersNotSeenForMoreThanHalfAnHour) {
  core->on_neighbor_discovered("old", std::nullopt);
  clock.advance(1s);
  core->on_neighbor_discovered("fresh", std::nullopt);
  // At this point "old" was last seen 1800 s ago and "fresh" 1799 s ago. The limit itself is still
  // allowed, so one more nanosecond is enough to expire "old" while "fresh" has almost a second
  // left.
  clock.advance(1799s);  // "old" exactly 1800 s ago: still known
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("old"));
  clock.advance(1ns);
  // Capture starts after the first tick, so the single entry counted below belongs to the second
  // one.
  ScopedLogCapture logs(LogLevel::Debug);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("old"));
  EXPECT_TRUE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("fresh"));
  size_t evictions = 0;
  for (const auto& e : logs.entries())
    evictions += e.message.find("Evicting stale known peers") != std::string::npos;
  EXPECT_EQ(evictions, 1u);
}

}  // namespace
}  // namespace brenvik
