/*
 * Drives a TransportManager over fake transports and checks which transport it picks, what it
 * reports when sending fails, and what it remembers about links and peers. Tests register fakes
 * through the fixture, then change their status, peers or refusals to steer the manager's next
 * call. Time comes from a manual clock or is passed in, so nothing waits. Router events reach the
 * shared event list only after a test installs a sink.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core_test_support.h"
#include "protocol/transport_manager.h"

namespace brenvik::testing {
namespace {

// Members are initialised in declaration order, so clock has to stand before tm, which is built
// from it.
class RegistryTest : public ::testing::Test {
 protected:
  // Returns the same object the manager holds, so a test can alter the fake after registering it
  // and the manager sees the change.
  std::shared_ptr<FakeTransport> add(TransportType t,
                                     TransportStatus s = TransportStatus::Available) {
    auto f = std::make_shared<FakeTransport>(t, s);
    tm.register_transport(t, f);
    return f;
  }
  ManualClock clock;
  TransportManager tm{DorsConfig{}, clock};
  std::vector<ProtocolEvent> events;
};

// BLE is still connecting, so only Internet is listed. Nine acknowledgements and one failure give
// rates of 9/10 and 1/10, and the reported battery level of 150 is capped at 100.
TEST_F(RegistryTest, AvailableSetMergesLinkStatisticsAndBattery) {
  add(TransportType::Ble, TransportStatus::Connecting);
  add(TransportType::Internet);
  for (int i = 0; i < 9; ++i) tm.record_ack_latency(TransportType::Internet, 100, 1);
  tm.record_transport_failure(TransportType::Internet);
  tm.set_battery_status(150, true);
  auto a = tm.available_transports();
  ASSERT_EQ(a.size(), 1u);
  const TransportMetrics& m = a.at(TransportType::Internet);
  EXPECT_EQ(m.messages_delivered, 9u);
  EXPECT_EQ(m.messages_failed, 1u);
  EXPECT_NEAR(*m.success_rate, 0.9f, 1e-6);
  EXPECT_NEAR(*m.failure_rate, 0.1f, 1e-6);
  EXPECT_EQ(m.battery_level, 100);
  EXPECT_TRUE(m.is_charging);
}

// The first sample sets each average and later ones are blended in: 100 + 0.3 * (200 - 100) = 130
// ms, and 1 + 0.2 * (3 - 1) = 1.4 hops.
TEST_F(RegistryTest, LinkStatisticsAverageAndHalve) {
  tm.record_ack_latency(TransportType::Ble, 100, 1);
  tm.record_ack_latency(TransportType::Ble, 200, 3);
  auto s = tm.link_stats(TransportType::Ble);
  EXPECT_NEAR(*s->rtt_ewma_ms, 130.0f, 1e-3);
  EXPECT_NEAR(*s->hop_ewma, 1.4f, 1e-5);
  // These bring the total to 10001 successes, which integer halving turns into 5000. Halving
  // already at 10000 would leave 5001 after the last sample.
  for (int i = 0; i < 9999; ++i) tm.record_ack_latency(TransportType::Ble, 10, 0);
  EXPECT_EQ(tm.link_stats(TransportType::Ble)->successes, 5000u);
}

TEST_F(RegistryTest, SendRaisesRouterEventsAndFallsBack) {
  tm.set_event_sink([this](ProtocolEvent e) { events.push_back(std::move(e)); });
  auto net = add(TransportType::Internet);
  ASSERT_TRUE(tm.send(MessageBuilder("a", "b", "x").build(clock)).ok());
  // Going from no transport to Internet counts as a switch, hence the third event. The second send
  // stays on Internet and raises one event fewer.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].get_if<event::DorsScoreUpdated>());
  EXPECT_EQ(events[1].get_if<event::DorsTransportSelected>()->reason_code,
            TransportSelectionReason::InitialSelection);
  EXPECT_EQ(events[2].get_if<event::DorsTransportSwitched>()->reason_code,
            TransportSelectionReason::PrimarySuccess);
  EXPECT_EQ(tm.current_transport(), TransportType::Internet);
  events.clear();
  ASSERT_TRUE(tm.send(MessageBuilder("a", "b", "x").build(clock)).ok());
  EXPECT_EQ(events.size(), 2u);
  // The only candidate fails: the error lists what was tried.
  net->refuse = TransportError::send_failed("boom");
  auto r = tm.send(MessageBuilder("a", "b", "x").build(clock));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().transport_error()->text, "All transports failed (tried [Internet])");
  EXPECT_EQ(tm.router().failures(TransportType::Internet), 1u);
  // Unlike a failed send, this error reaches the caller under its own code, and the router's
  // failure count stays at the 1 left by the earlier refusal.
  net->refuse = TransportError::peer_not_reachable("nope");
  r = tm.send(MessageBuilder("a", "b", "x").build(clock));
  EXPECT_EQ(r.error().code(), "peer_not_reachable");
  EXPECT_EQ(tm.router().failures(TransportType::Internet), 1u);  // unreachable is not a failure
}

// BLE is registered but disconnected, while Reticulum was never added, so send_via gives each its
// own error. Failed sends leave the current transport unset.
TEST_F(RegistryTest, NoAvailableTransport) {
  add(TransportType::Ble, TransportStatus::Disconnected);
  auto r = tm.send(MessageBuilder("a", "b", "x").build(clock));
  EXPECT_EQ(
      r.error().message(),
      "Transport error: " + TransportError::not_available("No available transport").message());
  auto v = tm.send_via(MessageBuilder("a", "b", "x").build(clock), TransportType::Ble);
  EXPECT_EQ(v.error().message(), "Transport BLE is not available");
  EXPECT_FALSE(tm.current_transport().has_value());
  v = tm.send_via(MessageBuilder("a", "b", "x").build(clock), TransportType::Reticulum);
  EXPECT_EQ(v.error().message(), "Transport Reticulum not found");
}

TEST_F(RegistryTest, APeerOnBothMeshTransportsIsListedOnceInSmallAndLargeNeighbourhoods) {
  // Small lists are checked by a scan, large ones by a set: both keep the
  // first transport's entry and every other peer once, in order.
  for (size_t overlap_from : {size_t(2), size_t(10), size_t(30)}) {
    for (size_t wifi_count : {size_t(3), size_t(40)}) {
      // A manager for each combination keeps peers of one round out of the next; the fixture's tm
      // is not used here.
      TransportManager m{DorsConfig{}, clock};
      auto wifi = std::make_shared<FakeTransport>(TransportType::WifiDirect);
      auto ble = std::make_shared<FakeTransport>(TransportType::Ble);
      m.register_transport(TransportType::WifiDirect, wifi);
      m.register_transport(TransportType::Ble, ble);
      for (size_t i = 0; i < wifi_count; ++i)
        wifi->peers.push_back({"p" + std::to_string(i), std::nullopt});
      // BLE reaches peers overlap_from .. overlap_from + 49.
      for (size_t i = overlap_from; i < overlap_from + 50; ++i)
        ble->peers.push_back({"p" + std::to_string(i), -50});
      // The comparison guards against unsigned wrap-around when the ranges do not meet. With 40
      // Wi-Fi peers and an overlap from p2, 38 are shared and 40 + 50 - 38 = 52 remain; with 3
      // Wi-Fi peers and an overlap from p10, none are shared and 53 remain. The formula needs the
      // overlap to stay within BLE's 50 peers.
      const size_t shared = wifi_count > overlap_from ? wifi_count - overlap_from : 0;
      const size_t unique = wifi_count + 50 - shared;
      auto n = m.connected_neighbors();
      ASSERT_EQ(n.size(), unique) << overlap_from << "/" << wifi_count;
      // The list length alone would miss one peer listed twice while another is left out; the set
      // of ids rules that out.
      std::set<std::string> ids;
      for (size_t i = 0; i < n.size(); ++i) {
        ids.insert(n[i].peer.peer_id);
        EXPECT_EQ(n[i].transport, i < wifi_count ? TransportType::WifiDirect : TransportType::Ble)
            << i;
      }
      EXPECT_EQ(ids.size(), unique);
    }
  }
}

TEST_F(RegistryTest, PeersLinksAndRemoval) {
  auto wifi = add(TransportType::WifiDirect);
  auto ble = add(TransportType::Ble);
  wifi->peers = {{"p1", std::nullopt}};
  ble->peers = {{"p1", -50}, {"p2", -60}};
  // Both transports reach p1, but the Wi-Fi entry wins whole: its missing signal strength is not
  // filled in from BLE's -50.
  auto n = tm.connected_neighbors();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].transport, TransportType::WifiDirect);
  EXPECT_FALSE(n[0].peer.rssi_dbm.has_value());
  EXPECT_EQ(tm.direct_link_transport("p1"), TransportType::WifiDirect);
  EXPECT_EQ(tm.direct_link_transport("p2"), TransportType::Ble);
  // A transport that is not available holds no direct link, so p1 falls to BLE until Wi-Fi
  // returns.
  wifi->set_status(TransportStatus::Connecting);
  EXPECT_EQ(tm.direct_link_transport("p1"), TransportType::Ble);
  EXPECT_FALSE(tm.has_direct_mesh_link(TransportType::Reticulum, "p1"));
  wifi->set_status(TransportStatus::Available);
  wifi->refuse_peer = TransportError::send_failed("busy");
  ble->refuse_peer = TransportError::send_failed("gone");
  // Both transports refuse, and the error text quotes only the BLE refusal, not the Wi-Fi one.
  auto r = tm.send_to_peer("p9", MessageBuilder("a", "b", "x").build(clock));
  EXPECT_EQ(r.error().transport_error()->text, "no mesh transport holds a link to p9 (" +
                                                   TransportError::send_failed("gone").message() +
                                                   ")");
  // Makes BLE the current transport, so that removing it must also clear that choice.
  ASSERT_TRUE(tm.send_via(MessageBuilder("a", "b", "x").build(clock), TransportType::Ble).ok());
  tm.remove(TransportType::Ble);
  EXPECT_FALSE(tm.current_transport().has_value());
  EXPECT_EQ(tm.active_transports(), std::vector<TransportType>{TransportType::WifiDirect});
}

// Records are kept per peer and transport, so "a" holds two. The fourth argument shortens the
// lifetime: "b" is gone by 300 s, while "a" is still there at 599 s and gone at exactly 600 s.
TEST_F(RegistryTest, PeerFailureLifetimes) {
  MonoTime t0 = clock.monotonic();
  tm.record_peer_failure("a", TransportType::Internet, false, false, t0);
  tm.record_peer_failure("b", TransportType::Internet, false, true, t0);
  tm.record_peer_failure("a", TransportType::Reticulum, false, false, t0);
  EXPECT_EQ(tm.peer_failure_entry("a")->records.size(), 2u);
  tm.evict_peer_failures(t0 + std::chrono::seconds(300));
  EXPECT_EQ(tm.peer_failure_entry("b"), nullptr);
  tm.evict_peer_failures(t0 + std::chrono::seconds(599));
  EXPECT_NE(tm.peer_failure_entry("a"), nullptr);
  tm.evict_peer_failures(t0 + std::chrono::seconds(600));
  EXPECT_EQ(tm.peer_failure_entry("a"), nullptr);
}

// Setting a known peer again changes nothing, even with 4096 held. One new peer beyond that
// empties the set and leaves only the newcomer, which still gets the compact format.
TEST_F(RegistryTest, WireV1SetIsBounded) {
  for (int i = 0; i < 4096; ++i) tm.set_peer_wire_v1("p" + std::to_string(i), true);
  tm.set_peer_wire_v1("p5", true);
  EXPECT_EQ(tm.wire_v1_peer_count(), 4096u);
  tm.set_peer_wire_v1("new", true);
  EXPECT_EQ(tm.wire_v1_peer_count(), 1u);
  auto m = MessageBuilder("a", "new", "x").build(clock);
  EXPECT_TRUE(tm.apply_wire_format(m)->compact_wire);
}

// Internet starts, BLE fails and Wi-Fi is never tried. The message names the failing transport,
// and the code is that of the underlying error.
TEST_F(RegistryTest, StartAllStopsAtTheFirstFailure) {
  auto net = add(TransportType::Internet);
  auto ble = add(TransportType::Ble);
  auto wifi = add(TransportType::WifiDirect);
  ble->fail_start = true;
  auto r = tm.start_all();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Failed to start transport BLE: "));
  EXPECT_EQ(r.error().code(), "transport_send_failed");
  EXPECT_EQ(net->start_calls, 1);
  EXPECT_EQ(wifi->start_calls, 0);
}

// Each transport holds one message, so two calls find one each and the third finds none. The order
// between transports is not checked.
TEST_F(RegistryTest, ReceiveDrainsEachTransport) {
  auto net = add(TransportType::Internet);
  auto ble = add(TransportType::Ble);
  net->inbound.push_back(MessageBuilder("a", "b", "x").build(clock));
  ble->inbound.push_back(MessageBuilder("c", "b", "x").build(clock));
  EXPECT_TRUE(tm.receive().has_value());
  EXPECT_TRUE(tm.receive().has_value());
  EXPECT_FALSE(tm.receive().has_value());
}

}  // namespace
}  // namespace brenvik::testing
