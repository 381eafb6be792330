// The mesh forwarder alone, on an injected clock, with fake links: which
// frames it takes and how it trims them, how duplicates narrow the fan-out,
// what a full queue gives up, when a frame is overdue, whom a due frame goes
// to, and that its delay is a pure function of the frame and the device.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol/mesh/mesh_relay_budget.h"
#include "util/clock.h"

namespace brenvik {
namespace {

struct FakeLinks final : RelayLinks {
  std::vector<NeighborEntry> neighbors;
  std::set<std::string> refusing;
  std::vector<std::pair<std::string, Message>> sent;

  std::vector<NeighborEntry> connected_neighbors() override { return neighbors; }
  Result<TransportType, ProtocolError> send_to_peer(const std::string& peer,
                                                    const Message& m) override {
    if (refusing.contains(peer)) return Err(ProtocolError::internal("link down"));
    sent.emplace_back(peer, m);
    return TransportType::Ble;
  }
  void connect(const std::string& peer, std::optional<int16_t> rssi = std::nullopt) {
    neighbors.push_back({ConnectedPeer{peer, rssi}, TransportType::Ble});
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& [p, m] : sent) out.push_back(p);
    return out;
  }
};

// A relay "me" with jitter off, roomy budgets and neighbours in reach.
class ForwardingTest : public ::testing::Test {
 protected:
  ManualClock clock;
  MeshRelayConfig mesh = [] {
    MeshRelayConfig m;
    m.jitter_min = ConfigDuration::from_millis(0);
    m.jitter_max = ConfigDuration::from_millis(0);
    m.burst = 1000;
    m.rate_per_sec = 1000;
    return m;
  }();
  RelayConfig relay;
  BatteryReading battery;
  MeshRelayBudget budget{mesh, clock.monotonic(), clock};
  FakeLinks links;
  MeshForwarder fwd;

  ForwardingContext ctx() { return {mesh, relay, battery, "me", budget}; }
  ForwardVerdict consider(const Message& m) {
    return fwd.consider(m, clock.monotonic(), ctx(), links);
  }
  FanOutResult fan_out() { return fwd.fan_out(clock.monotonic(), ctx(), links); }

  static Message frame(uint8_t ttl = 8, uint8_t hops = 0, std::string sender = "origin",
                       std::string recipient = "far") {
    Message m;
    m.id = new_message_id();
    m.sender = std::move(sender);
    m.recipient = std::move(recipient);
    m.ttl = ttl;
    m.hop_count = hops;
    m.transport_peer_id = "left";
    return m;
  }
};

TEST_F(ForwardingTest, TheDecisionTrimsTheHopBudgetAndRefusesWhatItMayNotCarry) {
  struct Case {
    const char* name;
    uint8_t ttl;
    uint8_t hops;
    size_t neighbors;
    RelayConfig relay;
    BatteryReading battery;
    ForwardVerdict verdict;
    uint8_t ttl_out;  // of the queued copy
    uint64_t hop_limit, ttl_capped;
  };
  RelayConfig off;
  off.enabled = false;
  RelayConfig priority_off;
  priority_off.priority = RelayPriority::Low;
  RelayConfig floor30;  // min_battery_percent 30 by default
  const Case cases[] = {
      {"hop count 16", 8, 16, 1, {}, {}, ForwardVerdict::HopLimitReached, 0, 1, 0},
      {"hop count 15 still goes", 8, 15, 1, {}, {}, ForwardVerdict::Queued, 7, 0, 0},
      {"ttl 2 under cap 8", 2, 0, 1, {}, {}, ForwardVerdict::Queued, 1, 0, 0},
      {"ttl 1", 1, 0, 1, {}, {}, ForwardVerdict::HopLimitReached, 0, 1, 0},
      {"ttl 255 cut to the cap", 255, 0, 1, {}, {}, ForwardVerdict::Queued, 7, 0, 1},
      {"6 neighbours: dense cap 5", 8, 0, 6, {}, {}, ForwardVerdict::Queued, 4, 0, 1},
      {"5 neighbours: cap 8", 8, 0, 5, {}, {}, ForwardVerdict::Queued, 7, 0, 0},
      {"relay switched off", 8, 0, 1, off, {}, ForwardVerdict::RelayDisabled, 0, 0, 0},
      {"relay priority off", 8, 0, 1, priority_off, {}, ForwardVerdict::RelayDisabled, 0, 0, 0},
      {"battery 20 under floor 30",
       8,
       0,
       1,
       floor30,
       {true, 20, false},
       ForwardVerdict::BatteryLow,
       0,
       0,
       0},
      {"battery 20 charging: floor 15",
       8,
       0,
       1,
       floor30,
       {true, 20, true},
       ForwardVerdict::Queued,
       7,
       0,
       0},
      {"battery 30 at floor 30",
       8,
       0,
       1,
       floor30,
       {true, 30, false},
       ForwardVerdict::Queued,
       7,
       0,
       0},
  };
  for (const Case& c : cases) {
    MeshForwarder f;
    links.neighbors.clear();
    for (size_t i = 0; i < c.neighbors; ++i) links.connect("n" + std::to_string(i));
    relay = c.relay;
    battery = c.battery;
    Message m = frame(c.ttl, c.hops);
    m.metadata["__custody"] = "req";
    EXPECT_EQ(f.consider(m, clock.monotonic(), ctx(), links), c.verdict) << c.name;
    EXPECT_EQ(f.stats().hop_limit_reached, c.hop_limit) << c.name;
    EXPECT_EQ(f.stats().ttl_capped, c.ttl_capped) << c.name;
    if (c.verdict != ForwardVerdict::Queued) {
      EXPECT_EQ(f.queue_length(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(f.queue_length(), 1u) << c.name;
    const QueuedFrame& q = f.queue().front();
    EXPECT_EQ(q.message.ttl, c.ttl_out) << c.name;
    EXPECT_EQ(q.message.hop_count, c.hops + 1) << c.name;
    EXPECT_FALSE(q.message.metadata.contains("__custody")) << c.name;
    EXPECT_EQ(q.custody_request, "req") << c.name;
    EXPECT_EQ(q.source_peer, "left") << c.name;
    EXPECT_EQ(f.stats().queued, 1u) << c.name;
  }
}

TEST_F(ForwardingTest, ADuplicateNarrowsAQueuedCopyAndIsDroppedSilentlyOnceItLeft) {
  links.connect("left");
  links.connect("right");
  links.connect("third");
  Message m = frame();
  ASSERT_EQ(consider(m), ForwardVerdict::Queued);
  Message again = m;
  again.transport_peer_id = "right";
  EXPECT_EQ(consider(again), ForwardVerdict::NarrowedByDuplicate);
  EXPECT_EQ(consider(again), ForwardVerdict::NarrowedByDuplicate);
  again.transport_peer_id = "left";  // the source itself is not a holder
  EXPECT_EQ(consider(again), ForwardVerdict::NarrowedByDuplicate);
  EXPECT_EQ(fwd.queue().front().holders, std::vector<std::string>{"right"});
  EXPECT_EQ(fwd.stats().dropped_seen, 0u);

  fan_out();
  EXPECT_EQ(links.targets(), std::vector<std::string>{"third"})
      << "neither the source nor a holder gets the frame back";
  // Once the copy has left, a copy from another neighbour, or one that went
  // round the mesh (more hops), is dropped silently.
  Message echo = m;
  echo.transport_peer_id = "right";
  EXPECT_EQ(consider(echo), ForwardVerdict::AlreadySeen);
  echo.transport_peer_id = "left";
  echo.hop_count = uint8_t(m.hop_count + 1);
  EXPECT_EQ(consider(echo), ForwardVerdict::AlreadySeen);
  EXPECT_EQ(fwd.stats().dropped_seen, 2u);
  EXPECT_EQ(fwd.queue_length(), 0u);
}

// The sender's resend reaches the relay the way its first copy did: from
// the same neighbour with the same hop count. The relay carries it again
// (its recipient's acknowledgement may have been lost on the way back);
// once that copy has left too, an echo is still dropped.
TEST_F(ForwardingTest, TheSendersResendIsCarriedAgainAfterItsCopyLeft) {
  links.connect("left");
  links.connect("right");
  Message m = frame();
  ASSERT_EQ(consider(m), ForwardVerdict::Queued);
  fan_out();
  ASSERT_EQ(links.targets(), std::vector<std::string>{"right"});

  EXPECT_EQ(consider(m), ForwardVerdict::Queued) << "the resend";
  EXPECT_EQ(fwd.stats().dropped_seen, 0u);
  EXPECT_EQ(consider(m), ForwardVerdict::NarrowedByDuplicate) << "its copy is queued";
  fan_out();
  EXPECT_EQ(links.targets(), (std::vector<std::string>{"right", "right"}));
  Message echo = m;
  echo.transport_peer_id = "right";
  EXPECT_EQ(consider(echo), ForwardVerdict::AlreadySeen);
  // A frame whose transport names no neighbour cannot be told from an echo.
  Message unnamed = frame();
  unnamed.transport_peer_id.reset();
  ASSERT_EQ(consider(unnamed), ForwardVerdict::Queued);
  fan_out();
  EXPECT_EQ(consider(unnamed), ForwardVerdict::AlreadySeen);
}

// Under a long burst the relay takes thousands of frames while the first
// one's id is still seen: its sender's resend is recognised all the same,
// however many frames were taken since (a record pushed out by another
// frame would swallow every resend until the seen window forgot the id).
TEST_F(ForwardingTest, TheSendersResendIsRecognisedAfterThousandsOfOtherFrames) {
  mesh.peer_burst = 1e6;
  mesh.peer_rate_per_sec = 1e6;
  MeshRelayBudget roomy{mesh, clock.monotonic(), clock};
  ForwardingContext c{mesh, relay, battery, "me", roomy};
  auto take = [&](const Message& m) { return fwd.consider(m, clock.monotonic(), c, links); };
  links.connect("left");
  links.connect("right");
  Message first = frame();
  ASSERT_EQ(take(first), ForwardVerdict::Queued);
  // An id that differs from the first in one high bit only: a table that
  // picks its slot from the id's low bits would put both on one slot.
  Message near = frame();
  near.id = first.id;
  near.id.bytes[7] ^= 0x10;
  ASSERT_EQ(take(near), ForwardVerdict::Queued);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(take(frame()), ForwardVerdict::Queued) << i;
    if (i % 100 != 0) continue;
    clock.advance(std::chrono::seconds(1));  // the budgets refill
    fwd.fan_out(clock.monotonic(), c, links);
  }
  fwd.fan_out(clock.monotonic(), c, links);
  ASSERT_TRUE(roomy.seen_window().contains(display_message_id(first.id)));
  EXPECT_EQ(take(first), ForwardVerdict::Queued) << "the resend, thousands of frames later";
  EXPECT_EQ(fwd.stats().dropped_seen, 0u);
}

// A neighbour's delivery acknowledgements come in on an intake of their
// own: a burst of its messages that spent its frame intake does not make
// the relay drop the acknowledgements it carries back, and neither kind
// takes more than its own share.
TEST_F(ForwardingTest, AcknowledgementsHaveAnIntakeOfTheirOwnPerNeighbour) {
  mesh.peer_burst = 3;
  mesh.peer_rate_per_sec = 1;
  MeshRelayBudget small{mesh, clock.monotonic(), clock};
  ForwardingContext c{mesh, relay, battery, "me", small};
  links.connect("left");
  links.connect("right");
  auto ack = [] {
    Message m = frame();
    m.metadata["ack_for"] = display_message_id(new_message_id());
    return m;
  };
  auto take = [&](const Message& m) { return fwd.consider(m, clock.monotonic(), c, links); };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(take(frame()), ForwardVerdict::Queued);
  EXPECT_EQ(take(frame()), ForwardVerdict::PeerRateLimited) << "the frame intake is spent";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(ack()), ForwardVerdict::Queued) << "ack " << i;
  EXPECT_EQ(take(ack()), ForwardVerdict::PeerRateLimited) << "so is the acknowledgements' own";
  // A frame that names an acknowledged id but carries content is a message,
  // not an acknowledgement: it cannot borrow the acknowledgements' intake.
  clock.advance(std::chrono::seconds(1));
  Message dressed = ack();
  dressed.content = "not an acknowledgement";
  EXPECT_EQ(take(dressed), ForwardVerdict::Queued) << "one frame token refilled";
  EXPECT_EQ(take(ack()), ForwardVerdict::Queued) << "one ack token refilled";
  Message dressed_again = ack();
  dressed_again.content = "again";
  EXPECT_EQ(take(dressed_again), ForwardVerdict::PeerRateLimited);
}

TEST_F(ForwardingTest, AFullQueueEvictsANotYetDueLowerFrameFirstAndRefusesWhenNoneIsLower) {
  mesh.queue_capacity = 2;
  mesh.jitter_max = ConfigDuration::from_millis(1);  // spread 1: still no delay
  links.connect("next");
  Message due_low = frame();
  due_low.priority = MessagePriority::Low;
  ASSERT_EQ(consider(due_low), ForwardVerdict::Queued);
  // The second low frame waits: its delay reaches past now.
  mesh.jitter_min = ConfigDuration::from_millis(100);
  Message later_low = frame();
  later_low.priority = MessagePriority::Low;
  ASSERT_EQ(consider(later_low), ForwardVerdict::Queued);

  Message critical = frame();
  critical.priority = MessagePriority::Critical;
  ASSERT_EQ(consider(critical), ForwardVerdict::Queued);
  ASSERT_EQ(fwd.queue_length(), 2u);
  EXPECT_EQ(fwd.queue()[0].message.id, due_low.id) << "the frame not yet due went first";
  EXPECT_EQ(fwd.queue()[1].message.id, critical.id);
  EXPECT_FALSE(budget.seen_window().contains(display_message_id(later_low.id)))
      << "an evicted frame's id leaves the seen window";
  EXPECT_EQ(fwd.queue_evictions(), 1u);

  Message another_low = frame();
  another_low.priority = MessagePriority::Low;
  ASSERT_EQ(fwd.queue_length(), 2u);
  EXPECT_EQ(consider(another_low), ForwardVerdict::QueueFull);
  EXPECT_EQ(fwd.stats().queue_full, 1u);
}

TEST_F(ForwardingTest, AFrameDueFiveSecondsAgoIsSentAndOneAMillisecondLaterGoesToTheDropPoint) {
  links.connect("next");
  Message on_time = frame();
  ASSERT_EQ(consider(on_time), ForwardVerdict::Queued);
  clock.advance(std::chrono::seconds(5));
  FanOutResult r = fan_out();
  EXPECT_TRUE(r.overdue.empty());
  ASSERT_EQ(r.relayed.size(), 1u);

  Message late = frame();
  ASSERT_EQ(consider(late), ForwardVerdict::Queued);
  clock.advance(std::chrono::microseconds(5'001'000));
  r = fan_out();
  ASSERT_EQ(r.overdue.size(), 1u);
  EXPECT_EQ(r.overdue[0].message.id, late.id);
  EXPECT_EQ(fwd.stats().stale_dropped, 1u);
  EXPECT_EQ(fwd.queue_length(), 0u);
  EXPECT_EQ(consider(late), ForwardVerdict::Queued) << "an overdue id leaves the seen window";
}

TEST_F(ForwardingTest, TheFanOutPicksTargetsByReachQualityAndBudget) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<int16_t>>> neighbors;
    std::set<std::string> refusing;
    uint64_t fanout;
    std::string recipient;
    std::vector<std::string> targets;
    bool relayed;
    uint64_t delivered_direct;
    size_t queue_after;
  };
  const Case cases[] = {
      {"recipient in reach: only it",
       {{"a", -40}, {"far", -90}, {"b", -50}},
       {},
       3,
       "far",
       {"far"},
       true,
       1,
       0},
      {"recipient refuses: the others",
       {{"a", -40}, {"far", -90}},
       {"far"},
       3,
       "far",
       {"a"},
       true,
       0,
       0},
      {"best linked within the fan-out",
       {{"weak", -95}, {"strong", -40}, {"mid", -60}},
       {},
       2,
       "far",
       {"strong", "mid"},
       true,
       0,
       0},
      {"everyone refuses: put back", {{"a", -40}}, {"a"}, 3, "far", {}, false, 0, 1},
      {"only the sender in reach", {{"origin", -40}}, {}, 3, "far", {}, false, 0, 1},
  };
  for (const Case& c : cases) {
    MeshForwarder f;
    links = FakeLinks{};
    for (const auto& [p, rssi] : c.neighbors) links.connect(p, rssi);
    links.refusing = c.refusing;
    mesh.fanout = c.fanout;
    Message m = frame(8, 0, "origin", c.recipient);
    m.transport_peer_id.reset();
    ASSERT_EQ(f.consider(m, clock.monotonic(), ctx(), links), ForwardVerdict::Queued) << c.name;
    FanOutResult r = f.fan_out(clock.monotonic(), ctx(), links);
    EXPECT_EQ(links.targets(), c.targets) << c.name;
    EXPECT_EQ(r.relayed.size(), c.relayed ? 1u : 0u) << c.name;
    EXPECT_EQ(f.stats().delivered_direct, c.delivered_direct) << c.name;
    EXPECT_EQ(f.stats().forwarded, c.targets.size()) << c.name;
    EXPECT_EQ(f.queue_length(), c.queue_after) << c.name;
    if (c.relayed) {
      const auto* e = r.relayed[0].get_if<event::MessageRelayed>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->hop_count, 1);
      EXPECT_EQ(e->remaining_ttl, 7);
      for (const auto& [p, sent] : links.sent) EXPECT_EQ(sent.hop_count, 1) << c.name;
    }
  }
}

TEST_F(ForwardingTest, EveryOnwardNeighbourHoldingTheFrameDropsItWhileNoNeighbourKeepsIt) {
  links.connect("left");
  links.connect("right");
  Message m = frame();
  ASSERT_EQ(consider(m), ForwardVerdict::Queued);
  Message copy = m;
  copy.transport_peer_id = "right";
  (void)consider(copy);
  fan_out();
  EXPECT_TRUE(links.sent.empty());
  EXPECT_EQ(fwd.queue_length(), 0u) << "every onward neighbour holds it";
  EXPECT_EQ(fwd.stats().no_onward_neighbor, 1u);

  links.neighbors.clear();
  Message alone = frame();
  ASSERT_EQ(consider(alone), ForwardVerdict::Queued);
  fan_out();
  EXPECT_EQ(fwd.queue_length(), 1u) << "no neighbour at all: kept for the next tick";
  EXPECT_EQ(fwd.stats().no_onward_neighbor, 2u);
}

TEST_F(ForwardingTest, ABudgetExhaustedHalfWayStopsTheFanOutAndCountsTheReachedAsSuccess) {
  mesh.burst = 12;  // reserve 5, so at most 6 frames pass the shared bucket
  mesh.rate_per_sec = 0.001f;
  MeshRelayBudget tight{mesh, clock.monotonic(), clock};
  for (const char* p : {"a", "b", "c", "d", "e", "f", "g", "h"}) links.connect(p, -50);
  mesh.fanout = 8;
  MeshForwarder f;
  ForwardingContext c{mesh, relay, battery, "me", tight};
  Message m = frame(8, 0, "origin", "far");
  m.transport_peer_id.reset();
  ASSERT_EQ(f.consider(m, clock.monotonic(), c, links), ForwardVerdict::Queued);
  FanOutResult r = f.fan_out(clock.monotonic(), c, links);
  EXPECT_EQ(links.sent.size(), 7u) << "tokens 12 → 5: the reserve is never spent";
  EXPECT_EQ(r.relayed.size(), 1u);
  EXPECT_EQ(f.queue_length(), 0u) << "reached neighbours count; not put back";
  EXPECT_EQ(f.stats().fanout_deferred, 1u);

  Message next = frame(8, 0, "origin", "far");
  next.transport_peer_id.reset();
  ASSERT_EQ(f.consider(next, clock.monotonic(), c, links), ForwardVerdict::Queued);
  r = f.fan_out(clock.monotonic(), c, links);
  EXPECT_TRUE(r.relayed.empty());
  EXPECT_EQ(f.queue_length(), 1u) << "waits on the queue for the budget";
  EXPECT_EQ(f.stats().fanout_deferred, 2u);
}

TEST_F(ForwardingTest, OneNeighbourIsRateLimitedOnItsOwnBucket) {
  mesh.peer_burst = 2;
  mesh.peer_rate_per_sec = 0;
  MeshRelayBudget b{mesh, clock.monotonic(), clock};
  ForwardingContext c{mesh, relay, battery, "me", b};
  links.connect("left");
  MeshForwarder f;
  std::vector<ForwardVerdict> got;
  for (int i = 0; i < 3; ++i) got.push_back(f.consider(frame(), clock.monotonic(), c, links));
  Message other = frame();
  other.transport_peer_id = "right";
  got.push_back(f.consider(other, clock.monotonic(), c, links));
  EXPECT_EQ(got,
            (std::vector<ForwardVerdict>{ForwardVerdict::Queued, ForwardVerdict::Queued,
                                         ForwardVerdict::PeerRateLimited, ForwardVerdict::Queued}));
  EXPECT_EQ(f.stats().rate_limited, 1u);
}

TEST(RelayDelay, IsJitterPlusHandicapPlusAStableHashOfFrameAndDevice) {
  MeshRelayConfig mesh;  // jitter 20..200 ms, handicap up to 400 ms, dense at 6
  const uint64_t h = relay_hash({"frame", "me"});
  EXPECT_EQ(relay_delay_ms(mesh, 1.0f, 0, "frame", "me"), 20 + h % 180);
  EXPECT_EQ(relay_delay_ms(mesh, 1.0f, 6, "frame", "me"), 20 + h % 360) << "dense: wider";
  EXPECT_EQ(relay_delay_ms(mesh, 0.25f, 0, "frame", "me"), 20 + 300 + h % 180);
  EXPECT_EQ(relay_delay_ms(mesh, 1.0f, 0, "frame", "me"),
            relay_delay_ms(mesh, 1.0f, 0, "frame", "me"));
  EXPECT_NE(relay_hash({"frame", "me"}), relay_hash({"frame", "you"}));
  // Each text is closed by 0xFF, so moving a byte across the boundary changes the hash.
  EXPECT_NE(relay_hash({"ab", "c"}), relay_hash({"a", "bc"}));
  mesh.jitter_min = mesh.jitter_max = ConfigDuration::from_millis(0);
  EXPECT_EQ(relay_delay_ms(mesh, 1.0f, 3, "frame", "me"), 0u) << "no spread: no hash part";
}

}  // namespace
}  // namespace brenvik
