// The neighbour component alone: the bounded known-peer table, what
// forgetting a peer clears, the stale cut, and the relay gate driven by
// readings handed in rather than by transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/gateway/gateway_capabilities.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "util/clock.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// Each test starts with a fresh `MeshNeighbors` on a clock that moves only when the test advances
// it, so ages and windows come out exact to the tick. Sightings go in with an explicit time. The
// tests then read the effect back through the peer table, the budget, the stale list or the event
// the relay gate returns. The gateway capability test at the end needs no clock and works on a
// plain local object.
class MeshNeighborsTest : public ::testing::Test {
 protected:
  ManualClock clock;
  MeshRelayConfig mesh_config = MeshRelayConfig{};
  // Members initialise in declaration order, so this one has to stay below the config and the
  // clock it is built from.
  MeshNeighbors mesh{mesh_config, clock.monotonic(), clock};
};

TEST_F(MeshNeighborsTest, AFullTableForgetsTheLeastRecentlySeenPeerEverywhere) {
  for (size_t i = 0; i < KnownPeers::kCapacity; ++i) {
    EXPECT_FALSE(mesh.record_sighting("peer" + std::to_string(i), clock.monotonic()));
    // The step gives every peer its own sighting time, which makes peer0 strictly the oldest
    // rather than one of many tied.
    clock.advance(1ms);
  }
  ASSERT_TRUE(mesh.budget().neighbor_is_eligible("peer0", clock.monotonic()));
  // A known peer refreshes without evicting.
  EXPECT_FALSE(mesh.record_sighting("peer5", clock.monotonic()));
  std::optional<std::string> evicted = mesh.record_sighting("newcomer", clock.monotonic());
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, "peer0");
  EXPECT_EQ(mesh.known_peers().size(), KnownPeers::kCapacity);
  EXPECT_FALSE(mesh.known_peers().contains("peer0"));
  EXPECT_FALSE(mesh.budget().has_neighbor_bucket("peer0")) << "its intake bucket goes too";
}

TEST_F(MeshNeighborsTest, StalePeersAreThoseSeenLongerAgoThanTheLifetime) {
  mesh.record_sighting("old", clock.monotonic());
  clock.advance(10s);
  mesh.record_sighting("edge", clock.monotonic());
  clock.advance(20s);
  // The time is now 30s after the start: "old" is 30s of age and "edge" exactly 20s, so only a
  // strict comparison leaves "edge" out.
  std::vector<std::string> stale = mesh.stale_peers(clock.monotonic(), 20s);
  EXPECT_EQ(stale, std::vector<std::string>{"old"}) << "exactly the lifetime is still fresh";
  mesh.forget("old");
  // Forgetting a name that has no entry must leave the other peers in place.
  mesh.forget("never-seen");
  EXPECT_FALSE(mesh.known_peers().contains("old"));
  EXPECT_TRUE(mesh.known_peers().contains("edge"));
}

TEST_F(MeshNeighborsTest, TheGateReturnsTheEventOfEachChangeAndNothingOtherwise) {
  RelayConfig relay;
  relay.enabled = true;
  relay.priority = RelayPriority::Normal;
  BatteryReading full{true, 90, false};
  mesh.record_sighting("bob", clock.monotonic());
  // At least one forward is counted even if the configured minimum is zero.
  for (uint64_t i = 0; i < std::max<uint64_t>(mesh_config.activity_min_forwards, 1); ++i)
    mesh.count_forward_for_others();
  EXPECT_FALSE(mesh.run_relay_gate(clock.monotonic(), relay, mesh_config, full))
      << "the window has not closed";
  clock.advance(std::chrono::seconds(mesh_config.activity_window.secs + 1));
  std::optional<ProtocolEvent> promoted =
      mesh.run_relay_gate(clock.monotonic(), relay, mesh_config, full);
  ASSERT_TRUE(promoted);
  const auto* p = promoted->get_if<event::RelayPromoted>();
  ASSERT_NE(p, nullptr);
  // bob is the only peer sighted, hence the count of one.
  EXPECT_EQ(p->connection_count, 1u);
  EXPECT_TRUE(mesh.is_relay());

  BatteryReading low{true, 3, false};
  // The clock has not moved since the promotion, so a low reading demotes at once, without waiting
  // for another window to close.
  std::optional<ProtocolEvent> demoted =
      mesh.run_relay_gate(clock.monotonic(), relay, mesh_config, low);
  ASSERT_TRUE(demoted);
  EXPECT_NE(demoted->get_if<event::RelayDemotedBattery>(), nullptr);
  EXPECT_FALSE(mesh.is_relay());
  // The same reading again changes no state, so there is no second event.
  EXPECT_FALSE(mesh.run_relay_gate(clock.monotonic(), relay, mesh_config, low));
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

TEST(GatewayCapabilities, AnnouncementsAreBoundedAndReplaceTheSet) {
  GatewayCapabilities caps;
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("cap" + std::to_string(i));
  caps.replace(seventy);
  // The first texts win: cap0 to cap63 fill the 64 places and cap64 onwards are dropped.
  EXPECT_EQ(caps.size(), GatewayCapabilities::kMaxTexts);
  EXPECT_TRUE(caps.contains("cap63"));
  EXPECT_FALSE(caps.contains("cap64"));
  // Repeats count toward the limit; empty and over-long texts do not.
  std::vector<std::string> repeats(64, "same");
  // This is the 65th entry; the 64 repeats before it use up the limit although they collapse into
  // one stored text.
  repeats.push_back("late");
  caps.replace(repeats);
  EXPECT_EQ(caps.size(), 1u);
  EXPECT_FALSE(caps.contains("late"));
  caps.replace({"", std::string(129, 'x'), std::string(128, 'y')});
  EXPECT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps.contains(std::string(128, 'y')));
  // One text of 129 bytes still replaces the old set, leaving it empty.
  caps.replace({std::string(129, 'x')});
  EXPECT_EQ(caps.size(), 0u);
  EXPECT_FALSE(caps.clear()) << "clearing an empty set reports nothing to do";
  caps.replace({"relay"});
  // The result tells whether there was anything to remove, so it is true here and false for the
  // empty set above.
  EXPECT_TRUE(caps.clear());
  EXPECT_EQ(caps.size(), 0u);
}

}  // namespace
}  // namespace brenvik
