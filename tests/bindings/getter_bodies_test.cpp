// The configuration and statistics getters through their bodies, with the
// byte forms the host reads.
#include <string>

#include "bindings/codec.h"
#include "facade_fixture.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi {
namespace getter_bodies_test {

using testing::Device;

// Encodes a value with the codec for its type, so a test can pin the exact bytes and not just the
// decoded fields.
template <typename T>
Bytes bytes_of(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.copy();
}

TEST(FacadeGetters, RelayConfigAndPriorityFromTheConfigurationOrTheirFallback) {
  ManualClock clock;
  Device a("alice", clock);
  EXPECT_EQ(body::brenvikprotocol_get_relay_priority(*a), RelayPriority::Normal);
  // An enum crosses as a four-byte big-endian number, and Normal is 2.
  EXPECT_EQ(bytes_of(body::brenvikprotocol_get_relay_priority(*a)), (Bytes{0, 0, 0, 2}));
  {
    // The guard lives in its own block so that the lock is free again before the getters below
    // run.
    auto g = (*a).lock_inner_or_recover();
    brenvik::RelayConfig r;
    // All three values differ from the fallback of 30, true and Normal, so the checks can tell a
    // configured answer from a default one.
    r.min_battery_percent = 55;
    r.enabled = false;
    r.priority = brenvik::RelayPriority::High;
    ASSERT_TRUE((*g)->update_relay_config(r).ok());
  }
  EXPECT_EQ(body::brenvikprotocol_get_relay_config(*a),
            (RelayConfig{55, false, RelayPriority::High}));
  // A poisoned `inner` gives the defaults, whatever is configured.
  (*a).poison_inner_for_test();
  // Read in order: 0x1E is a battery minimum of 30 percent, 0x01 is enabled, and the last four
  // bytes are Normal. The configured 55, false and High don't show through.
  EXPECT_EQ(bytes_of(body::brenvikprotocol_get_relay_config(*a)),
            (Bytes{0x1E, 0x01, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(body::brenvikprotocol_get_relay_priority(*a), RelayPriority::Normal);
}

TEST(FacadeGetters, MeshRelayDurationsAreWholeMillisecondsAndSaturate) {
  ManualClock clock;
  Device a("alice", clock);
  MeshRelaySettings s = body::brenvikprotocol_get_mesh_relay_tunables(*a);
  EXPECT_EQ(s.jitter_min, 20u);
  EXPECT_EQ(s.jitter_max, 200u);
  EXPECT_EQ(s.bias_max_handicap, 400u);
  // One minute, given in milliseconds like the other durations.
  EXPECT_EQ(s.activity_window, 60'000u);
  EXPECT_EQ(s.max_ttl, 8);
  EXPECT_EQ(s.activity_idle_windows, 2u);
  // The widths add up to 90 bytes. Fields are written back to back with no padding, so adding,
  // dropping or resizing one changes this sum and the layout the host reads.
  EXPECT_EQ(bytes_of(s).size(), 1 + 1 + 8 * 4 + 4 * 4 + 8 + 4 + 8 * 3 + 4u);
}

// Compares an empty table with one filled exactly to its configured limit.
TEST(FacadeGetters, DedupStatsReportTheFillOfTheExactTable) {
  ManualClock clock;
  Device a("alice", clock);
  DedupStats empty = body::brenvikprotocol_get_dedup_stats(*a);
  EXPECT_EQ(empty, (DedupStats{0, 0, 0, "HashMap"}));
  uint64_t cap = 0;
  {
    auto g = (*a).lock_inner_or_recover();
    // Pinning the limit makes a changed default fail here, and not as a puzzling fill figure
    // below.
    cap = (*g)->config().reliability.dedup.max_tracked_messages;
    ASSERT_EQ(cap, 5'000u);
    // The ids go straight into the deduplicator, with no messages sent. They must all be distinct,
    // m0 to m4999, since a repeat would leave the table short of 100 percent.
    for (uint64_t i = 0; i < cap; ++i)
      (void)ProtocolCoreTestAccess::deduplicator(**g).mark_seen("m" + std::to_string(i));
  }
  DedupStats full = body::brenvikprotocol_get_dedup_stats(*a);
  EXPECT_EQ(full.tracked_messages, cap);
  EXPECT_EQ(full.recent_messages, cap);
  EXPECT_EQ(full.fill_percent, 100);
  EXPECT_EQ(full.mode, "HashMap");
}

TEST(FacadeGetters, ANewObjectHasNoRelayTraffic) {
  ManualClock clock;
  Device a("alice", clock);
  EXPECT_EQ(body::brenvikprotocol_get_mesh_relay_stats(*a), MeshRelayStats{});
  // Thirteen values of eight bytes each, 104 in all.
  EXPECT_EQ(bytes_of(MeshRelayStats{}).size(), 13 * 8u);
}

// Some settings have another name on the host's side: failure_threshold is read as
// failure_escalation_count, and peer_count_reference as load_count_limit. Pairing them here
// catches a mix-up in the mapping.
TEST(FacadeGetters, DorsConfigIsTheRoutersConfiguration) {
  ManualClock clock;
  Device a("alice", clock);
  DorsConfig c = body::brenvikprotocol_get_dors_config(*a);
  // The qualifier is needed: inside this namespace a plain DorsConfig is the host-facing type.
  const brenvik::DorsConfig d;
  EXPECT_EQ(c.hysteresis_margin, d.hysteresis_margin);
  EXPECT_EQ(c.failure_escalation_count, d.failure_threshold);
  EXPECT_EQ(c.poor_signal_rssi_dbm, d.poor_rssi_dbm);
  EXPECT_EQ(c.load_count_limit, d.peer_count_reference);
}

TEST(FacadeGetters, AnAcknowledgedMessageReadsDeliveredInTheSendersStatistics) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  testing::link(a, b);
  auto id = body::brenvikprotocol_send_message(*a, "bob", "hello", MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok());
  // Read before any frame moves, so no acknowledgement can have come back yet.
  auto pending = body::brenvikprotocol_get_message_stats(*a);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].message_id, id.value());
  EXPECT_EQ(pending[0].status, "pending");

  clock.advance(std::chrono::milliseconds(250));
  // Carries the message to bob and the acknowledgement back, which turns pending into delivered.
  testing::settle(a, b);
  auto stats = body::brenvikprotocol_get_message_stats(*a);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].status, "delivered");
  EXPECT_TRUE(stats[0].delivered_at_ms.has_value());
  // One message sent and one delivered gives a rate of 1.0.
  EXPECT_FLOAT_EQ(body::brenvikprotocol_get_delivery_success_rate(*a), 1.0f);
  // The receiver keeps no record of a message it did not send, but knows
  // its sender as a node.
  EXPECT_TRUE(body::brenvikprotocol_get_message_stats(*b).empty());
  auto topo = body::brenvikprotocol_get_topology(*b);
  ASSERT_TRUE(topo.ok());
  // The receiver doesn't list itself, so alice is the only node, credited with the one message
  // that arrived.
  ASSERT_EQ(topo.value().nodes.size(), 1u);
  EXPECT_EQ(topo.value().nodes[0].id, "alice");
  EXPECT_EQ(topo.value().nodes[0].message_count, 1u);
}

}  // namespace getter_bodies_test
}  // namespace brenvik::ffi
