/*
 * Exercises the BLE, Wi-Fi Direct, internet and Reticulum transports through their public calls,
 * with a ManualClock in place of real time so that timeouts and latency are exact. The usual path
 * is: make the transport available, register a peer where one is needed, send() a message, pull it
 * back as frames or whole messages, then check contents, metrics and log lines. The BLE tests
 * often feed pulled or hand-cut frames into a transport to see them reassembled. The internet and
 * Reticulum tests follow a pulled message until a verdict, a timeout or a disconnect settles it.
 * The last test runs senders and a puller on separate threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "transport/ble_transport.h"
#include "transport/confirming_transport.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "transport/transport.h"
#include "transport/wifi_direct_transport.h"
#include "util/log.h"

namespace brenvik {
namespace transports_test {
namespace {

// prefix followed by n (built by appending, which GCC 12 does not misread
// as an overlapping copy the way it does literal + string).
std::string named(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// Content is a run of 'x', which JSON does not escape, so one more character of content is one
// more encoded byte; the size-limit test depends on that. Each call builds a new message, and
// tests that need the same message twice keep the returned value instead of calling again.
Message make_message(std::string recipient = "bob", size_t content = 10) {
  return MessageBuilder("alice", std::move(recipient), "app")
      .with_content(std::string(content, 'x'))
      .build();
}

// Only the id and the signal strength are set; the other BlePeer fields keep their defaults.
BlePeer ble_peer(std::string id, int16_t rssi) {
  BlePeer p;
  p.peer_id = std::move(id);
  p.rssi_dbm = rssi;
  return p;
}

// The level must match exactly but the text may be any part of the message, so a check can name
// just the stable words. The capture has to be constructed before the action whose log line is
// looked for.
bool logged(const ScopedLogCapture& cap, LogLevel level, std::string_view text) {
  for (const auto& e : cap.entries()) {
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// None of the transports is started here, yet the expected kind is Other and not NotAvailable:
// these calls are refused because the transport does not support them, whatever its status.
TEST(TransportDefaults, RefusalTexts) {
  ManualClock clock;
  InternetTransport internet(clock);
  WifiDirectTransport wifi(clock);
  BleTransport ble(clock);
  ReticulumTransport reticulum(clock);
  struct Case {
    const char* name;
    Result<void, TransportError> result;
    std::string text;
  };
  // The calls run while this array is being initialised; the loop below only inspects the stored
  // results. The texts are compared in full, so rewording an error message means changing it here
  // too.
  Case cases[] = {
      {"internet send_to_peer", internet.send_to_peer("abc", make_message()),
       "internet transport cannot address peer abc independently of the recipient"},
      {"reticulum send_to_peer", reticulum.send_to_peer("p", make_message()),
       "reticulum transport cannot address peer p independently of the recipient"},
      {"wifi fragment", wifi.on_fragment_received(Bytes{1}),
       "wifiDirect transport does not reassemble fragments; use on_data_received instead"},
      {"wifi fragment from", wifi.on_fragment_received_from("p", Bytes{1}),
       "wifiDirect transport does not reassemble fragments; use on_data_received_from instead"},
      {"ble data", ble.on_data_received(Bytes{1}),
       "ble transport does not accept whole-message data; use the transport's fragment/event "
       "ingress instead"},
      {"ble data from", ble.on_data_received_from("p", Bytes{1}),
       "ble transport does not accept whole-message data; use the transport's fragment/event "
       "ingress instead"},
  };
  for (const Case& c : cases) {
    // ASSERT rather than EXPECT, because error() is read on the next lines and makes sense only
    // for a failed result.
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().kind, TransportError::Kind::Other) << c.name;
    EXPECT_EQ(c.result.error().message(), c.text) << c.name;
  }
}

// Optional calls that a transport has no use for must leave a log line and otherwise do nothing.
// The level differs: a dropped callback or MTU is a warning, while a needless confirm_sent is only
// a debug line.
TEST(TransportDefaults, LoggedIgnores) {
  ManualClock clock;
  InternetTransport internet(clock);
  WifiDirectTransport wifi(clock);
  ScopedLogCapture cap;
  bool called = false;
  // InternetTransport drops this callback, so the successful send further down must leave called
  // false. ReticulumTransport, also a confirming transport, does keep its callback, as a later
  // test checks.
  internet.set_on_messages_available([&] { called = true; });
  ASSERT_TRUE(internet.send(make_message()).ok() == false);  // not available: nothing queued
  internet.set_status(TransportStatus::Available);
  ASSERT_TRUE(internet.send(make_message()).ok());
  EXPECT_FALSE(called);
  EXPECT_TRUE(logged(cap, LogLevel::Warn,
                     "set_on_messages_available: transport has no outbound-available callback; "
                     "callback dropped"));
  wifi.set_peer_mtu("p", 300);
  EXPECT_TRUE(logged(cap, LogLevel::Warn, "set_peer_mtu: transport is not MTU-aware; ignoring"));
  wifi.confirm_sent("id");
  EXPECT_TRUE(
      logged(cap, LogLevel::Debug, "confirm_sent: transport has no confirmation loop; ignoring"));
  // A transport that hands out whole messages answers a fragment pull with success and no value,
  // not with an error, so a caller can poll it like one whose queue is empty.
  EXPECT_TRUE(wifi.get_next_fragment().value() == std::nullopt);
}

TEST(TransportMetricsRates, DerivedRates) {
  struct Case {
    std::optional<float> explicit_failure;
    uint32_t delivered, failed;
    std::optional<float> success, failure;
  };
  // With 3 delivered and 1 failed the rates are 3/4 and 1/4. With no outcomes there is nothing to
  // divide, so both stay empty. An explicit failure rate wins over the counts and is clamped to
  // 0..1: 1.7 gives 1.0, and -0.2 gives 0.0 even though 5 of 10 failed. The success rate still
  // comes from the counts, hence 0.5 in that last row.
  const Case cases[] = {
      {std::nullopt, 3, 1, 0.75f, 0.25f},
      {std::nullopt, 0, 0, std::nullopt, std::nullopt},
      {1.7f, 0, 0, std::nullopt, 1.0f},
      {-0.2f, 5, 5, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    TransportMetrics m;
    m.failure_rate = c.explicit_failure;
    m.messages_delivered = c.delivered;
    m.messages_failed = c.failed;
    EXPECT_EQ(m.effective_success_rate(), c.success);
    EXPECT_EQ(m.effective_failure_rate(), c.failure);
  }
  TransportMetrics m;
  // One below the 32-bit maximum, so adding 5 would wrap around to 3. The counter must stop at
  // 0xFFFFFFFF instead, and record_failures also has to refresh both stored rates.
  m.messages_failed = 0xFFFFFFFE;
  m.record_failures(5);
  EXPECT_EQ(m.messages_failed, 0xFFFFFFFFu);
  EXPECT_EQ(m.failure_rate, 1.0f);
  EXPECT_EQ(m.success_rate, 0.0f);
}

TEST(TransportSignal, RssiToQuality) {
  // The expected values lie on straight pieces that meet at -50, -70, -85 and -100 dBm, with
  // fractions cut off, not rounded. Between -50 and -70 the drop is 1.5 per dB, so -51 gives 98.5
  // and then 98; between -70 and -85 it is 2 per dB, so -71 gives 68; below that it is 40/15 per
  // dB, so -99 gives 2.67 and then 2. Both ends are flat, down to the smallest int16_t.
  const std::pair<int16_t, uint8_t> cases[] = {{-40, 100}, {-50, 100}, {-51, 98}, {-60, 85},
                                               {-70, 70},  {-71, 68},  {-85, 40}, {-86, 37},
                                               {-99, 2},   {-100, 0},  {-120, 0}, {-32768, 0}};
  for (auto [r, q] : cases) EXPECT_EQ(rssi_to_quality(r), q) << r;
}

// Gives each test a started BLE transport with no peers, so a test has to report a peer before it
// can send.
class BleTransportTest : public ::testing::Test {
 protected:
  // Declared before ble, which is constructed from it: members are built in declaration order and
  // destroyed in reverse, so the clock outlives the transport.
  ManualClock clock;
  BleTransport ble{clock};

  void SetUp() override { (void)ble.start(); }
  // Pulls until the transport reports that nothing waits, which leaves the outbound side empty for
  // the next step of a test. An error also ends the loop, after being recorded as a failure, so a
  // broken pull cannot spin forever.
  std::vector<OutboundFrame> pull_all() {
    std::vector<OutboundFrame> out;
    while (true) {
      auto f = ble.get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) break;
      out.push_back(std::move(*f.value()));
    }
    return out;
  }
};

TEST_F(BleTransportTest, PeerSizesDecideFrameSizes) {
  ble.peer_discovered(ble_peer("bob", -60));
  ble.set_peer_mtu("bob", 512);
  Message m = make_message("bob", 3000);
  ASSERT_TRUE(ble.send(m).ok());
  auto frames = pull_all();
  ASSERT_GT(frames.size(), 1u);
  // The last frame is left out because it carries only the remainder and may be shorter than the
  // stored size.
  for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].bytes.size(), 512u);
  EXPECT_EQ(frames[0].target, "bob");
  EXPECT_EQ(ble.fragment_fallback_count(), 0u);

  ble.clear_peer_mtu("bob");
  ASSERT_TRUE(ble.send(m).ok());
  frames = pull_all();
  EXPECT_EQ(frames[0].bytes.size(), 185u);
  // The fallback is counted once per message, not once per frame: the 3000-byte message is cut
  // into many 185-byte frames, yet the count rises only from 0 to 1.
  EXPECT_EQ(ble.fragment_fallback_count(), 1u);

  // The frames reassemble into the message on a second transport.
  BleTransport rx(clock);
  for (auto& f : frames) ASSERT_TRUE(rx.on_fragment_received_from("alice-link", f.bytes).ok());
  auto got = rx.receive();
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(got.value()->content, m.content);
  // The peer id on a received message is the link the frames came in on, not the sender named
  // inside the message, which is "alice".
  EXPECT_EQ(got.value()->transport_peer_id, "alice-link");
}

// The pull that cuts each frame into the caller's room gives, frame for
// frame, what get_next_fragment gives: same peers, same bytes, same end,
// across peers, frame sizes, a size change while a message is half out and
// a message of a single frame.
TEST_F(BleTransportTest, PullIntoRoomMatchesPullOfFrames) {
  struct Room final : BleTransport::FrameRoom {
    std::vector<OutboundFrame> frames;
    uint8_t* room_for(std::string_view peer, size_t size) override {
      // The buffer is filled with 0xEE so that a byte the transport fails to write shows up as a
      // difference from the reference frame. The pointer is taken after push_back, from the stored
      // element, because the frame passed in is a temporary.
      frames.push_back(OutboundFrame{std::string(peer), Bytes(size, 0xEE), {}, {}});
      return frames.back().bytes.data();
    }
  };
  BleTransport other{clock};
  (void)other.start();
  Room room;
  EXPECT_FALSE(other.pull_next_fragment(room).value()) << "nothing waits";
  const Message messages[] = {make_message("bob", 3000), make_message("carol", 10),
                              make_message("carol", 2000), make_message("bob", 1)};
  // Both transports get the same peers, sizes and messages in the same order; any difference found
  // later can then come only from the two ways of pulling. Bob has no reported size yet, so his
  // first message starts at the fallback size.
  for (BleTransport* t : {&ble, &other}) {
    t->peer_discovered(ble_peer("bob", -60));
    t->peer_discovered(ble_peer("carol", -60));
    t->set_peer_mtu("carol", 300);
    for (const Message& m : messages) ASSERT_TRUE(t->send(m).ok());
  }
  std::vector<OutboundFrame> reference;
  for (int i = 0; i < 3; ++i) {  // part of the first message at bob's first size
    reference.push_back(std::move(*ble.get_next_fragment().value()));
    ASSERT_TRUE(other.pull_next_fragment(room).value());
  }
  // Reported to both after three pulls each, while bob's 3000-byte message is still half out. The
  // two pull paths must agree on where the new size takes effect.
  ble.set_peer_mtu("bob", 512);
  other.set_peer_mtu("bob", 512);
  for (auto& f : pull_all()) reference.push_back(std::move(f));
  while (other.pull_next_fragment(room).value()) {
  }
  // Comparing the counts first keeps the indexing below in range and also proves that both pulls
  // reached their end after the same number of frames.
  ASSERT_EQ(room.frames.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(room.frames[i].target, reference[i].target);
    EXPECT_EQ(room.frames[i].bytes, reference[i].bytes);
  }
  EXPECT_EQ(other.queue_stats().outbound_queued, 0u);
}

TEST_F(BleTransportTest, AMessageKeepsTheFrameSizeOfItsFirstPull) {
  // Frames are cut as they are pulled; a size reported while a message is
  // half out applies from the next message on, so the frames of one message
  // are exactly those fragment_encoded cuts at the first pull's size.
  ble.peer_discovered(ble_peer("bob", -60));
  Message m = make_message("bob", 3000);
  ASSERT_TRUE(ble.send(m).ok());
  auto first = ble.get_next_fragment();
  ASSERT_TRUE(first.ok() && first.value());
  ble.set_peer_mtu("bob", 512);
  std::vector<Bytes> pulled{first.value()->bytes};
  for (auto& f : pull_all()) {
    EXPECT_EQ(f.target, "bob");
    pulled.push_back(std::move(f.bytes));
  }
  const Bytes encoded = encode_message_for_transport(m).value();
  // Cutting the encoded message independently at 185 and comparing whole vectors checks the count,
  // order and bytes of the frames together, including those pulled after the size changed.
  EXPECT_EQ(pulled, fragment_encoded(display_message_id(m.id), encoded, 185).value());
  ASSERT_TRUE(ble.send(m).ok());
  EXPECT_EQ(pull_all().front().bytes.size(), 512u);
}

TEST_F(BleTransportTest, MtuReports) {
  struct Case {
    uint32_t reported;
    std::optional<size_t> frame_size;  // first frame size of the next message; none: 185 fallback
    uint64_t undersized;
  };
  ble.peer_discovered(ble_peer("bob", -60));
  ble.set_peer_mtu("bob", 300);
  // The rows run in order on one transport, so state carries over. A report of 184 is below the
  // 185 minimum: it is counted and also wipes the 300 stored before, so the next message falls
  // back. 185 is accepted, 1000 is capped at 512, and 100 raises the count to 2 and discards that
  // 512.
  const Case cases[] = {
      {184, std::nullopt, 1}, {185, 185, 1}, {1000, 512, 1}, {100, std::nullopt, 2}};
  for (const Case& c : cases) {
    ble.set_peer_mtu("bob", c.reported);
    ASSERT_TRUE(ble.send(make_message("bob", 3000)).ok());
    auto frames = pull_all();
    EXPECT_EQ(frames[0].bytes.size(), c.frame_size.value_or(185)) << c.reported;
    EXPECT_EQ(ble.undersized_mtu_reports(), c.undersized) << c.reported;
  }
}

TEST_F(BleTransportTest, TooLargeForBleIsRefusedWhenQueued) {
  ble.peer_discovered(ble_peer("bob", -60));
  // The JSON around the content takes some bytes: find the largest content
  // that still fits 512 frames of 185 bytes, then one byte more.
  const uint64_t limit = max_fragmentable_bytes(185);
  Message probe = make_message("bob", 0);
  // Measured on a message with empty content. The two messages below are copies of this probe, so
  // they share its id and other fields, and the encoded size differs from this overhead only by
  // the content length.
  const size_t overhead = encode_message_for_transport(probe).value().size();
  Message fits = probe;
  fits.content = std::string(limit - overhead, 'x');
  Message too_big = probe;
  too_big.content = std::string(limit - overhead + 1, 'x');

  // The size check belongs to send(), not to the first pull: the caller learns of the refusal at
  // once, and nothing is left in the queue.
  auto refused = ble.send(too_big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TransportError::Kind::MessageTooLarge);
  EXPECT_EQ(refused.error().limit, limit);
  EXPECT_EQ(ble.queue_stats().outbound_queued, 0u);

  ASSERT_TRUE(ble.send(fits).ok());
  // A message of exactly the limit fills all 512 frames, which shows that max_fragmentable_bytes
  // is exact and not merely a rough upper bound.
  EXPECT_EQ(pull_all().size(), 512u);
  // A larger stored size raises the limit.
  ble.set_peer_mtu("bob", 512);
  EXPECT_TRUE(ble.send(too_big).ok());
}

TEST_F(BleTransportTest, RefusalsAndRecipientMismatchCounter) {
  auto none = ble.send(make_message("carol"));
  EXPECT_EQ(none.error().message(),
            "Peer not reachable: BLE: no connected peer for recipient carol");
  // With no peers at all the refusal is an ordinary one. The counter moves only when peers are
  // connected and none of them carries the recipient's name, which hints that peers are keyed by
  // something other than the recipient id.
  EXPECT_EQ(ble.recipient_not_among_peers_count(), 0u);
  ble.peer_discovered(ble_peer("dev-1", -60));
  ble.peer_discovered(ble_peer("dev-2", -70));
  ScopedLogCapture cap;
  EXPECT_FALSE(ble.send(make_message("carol")).ok());
  EXPECT_EQ(ble.recipient_not_among_peers_count(), 1u);
  EXPECT_TRUE(logged(cap, LogLevel::Warn, "keying mismatch"));
  auto peer = ble.send_to_peer("carol", make_message());
  EXPECT_EQ(peer.error().message(), "Peer not reachable: BLE: carol is not a connected peer");
  // When the peer is named explicitly, the recipient inside the message need not match it, so a
  // message for carol may leave through dev-1.
  EXPECT_TRUE(ble.send_to_peer("dev-1", make_message("carol")).ok());
  ble.set_status(TransportStatus::Error);
  auto down = ble.send_to_peer("dev-1", make_message());
  EXPECT_EQ(down.error().kind, TransportError::Kind::NotAvailable);
  EXPECT_EQ(down.error().message(),
            "Transport not available: BLE transport is not available (status: Error)");
}

TEST_F(BleTransportTest, LeavingAvailableForgetsEverythingOtherTransitionsNothing) {
  ble.set_status(TransportStatus::Unavailable);
  // Reported while Unavailable. The peer must survive the moves to Connecting and then to
  // Available, since only a move out of Available clears state.
  ble.peer_discovered(ble_peer("bob", -60));
  ble.set_peer_mtu("bob", 400);
  ble.set_status(TransportStatus::Connecting);  // not from Available: kept
  EXPECT_TRUE(ble.connected_peers().empty());   // only Available lists peers
  EXPECT_FALSE(ble.is_connected_peer("bob"));   // and the single check agrees
  ble.set_status(TransportStatus::Available);
  ASSERT_EQ(ble.connected_peers().size(), 1u);
  EXPECT_EQ(ble.connected_peers()[0], (ConnectedPeer{"bob", -60}));
  EXPECT_TRUE(ble.is_connected_peer("bob"));
  EXPECT_FALSE(ble.is_connected_peer("carol"));
  ASSERT_TRUE(ble.send(make_message("bob", 2000)).ok());
  ASSERT_TRUE(ble.get_next_fragment().value());  // split: frames wait
  // Only the first frame of a longer message is delivered, so a partial assembly exists and the
  // test can see it discarded along with the peers and the queue.
  auto frames = fragment_message(make_message("x", 1000), 185).value();
  ASSERT_TRUE(ble.on_fragment_received_from("x", frames[0]).ok());
  EXPECT_EQ(ble.assembly_count(), 1u);
  EXPECT_GT(ble.metrics().queue_depth, 0u);

  // Leaving Available is what clears; coming back must not restore anything. The checks run after
  // the return because peers are listed only while Available, so an empty list before it would
  // prove nothing.
  ble.set_status(TransportStatus::Connecting);
  ble.set_status(TransportStatus::Available);
  EXPECT_TRUE(ble.connected_peers().empty());
  EXPECT_FALSE(ble.is_connected_peer("bob"));
  EXPECT_EQ(ble.assembly_count(), 0u);
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
  EXPECT_FALSE(ble.get_next_fragment().value());
}

TEST_F(BleTransportTest, MessagesArePulledWholeOneAfterAnother) {
  ble.peer_discovered(ble_peer("bob", -60));
  Message a = make_message("bob", 500), b = make_message("bob", 500);
  int notified = 0;
  ble.set_on_messages_available([&] { ++notified; });
  ASSERT_TRUE(ble.send(a).ok());
  ASSERT_TRUE(ble.send(b).ok());
  EXPECT_EQ(notified, 2);
  auto frames = pull_all();
  const std::string ida = display_message_id(a.id), idb = display_message_id(b.id);
  // Index of the first frame of the second message, with 0 meaning not seen yet. Once it is set, a
  // later frame of the first message fails the check, so the two messages cannot be interleaved.
  // The final check that it is above 0 also rejects a run that never reached the second message.
  size_t switched = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto h = parse_fragment(frames[i].bytes).value();
    if (h.message_id == idb && switched == 0) switched = i;
    EXPECT_EQ(h.message_id, switched == 0 || i < switched ? ida : idb) << i;
  }
  EXPECT_GT(switched, 0u);
}

TEST_F(BleTransportTest, QueueDepthFollowsEveryPullAcrossTwoPeers) {
  // Depth counts whole messages not yet cut plus fragments cut but not yet
  // pulled; each pull, the empty ones included, leaves it exact.
  ble.peer_discovered(ble_peer("bob", -60));
  ble.peer_discovered(ble_peer("carol", -60));
  Message a = make_message("bob", 200), b = make_message("carol", 500);
  ASSERT_TRUE(ble.send(a).ok());
  ASSERT_TRUE(ble.send(b).ok());
  EXPECT_EQ(ble.metrics().queue_depth, 2u);
  const size_t na = fragment_message(a, 185).value().size();
  const size_t nb = fragment_message(b, 185).value().size();
  ASSERT_GT(na, 1u);
  ASSERT_GT(nb, 1u);
  std::vector<std::pair<std::string, Bytes>> pulled;
  for (size_t i = 0; i < na + nb; ++i) {
    auto f = ble.get_next_fragment();
    ASSERT_TRUE(f.ok() && f.value()) << i;
    pulled.emplace_back(f.value()->target, f.value()->bytes);
    // While a is being pulled, its remaining frames count singly and b counts as one uncut
    // message; after that only b's frames remain. If a has 3 frames and b has 5, the depths are 3,
    // 2, 1 and then 4, 3, 2, 1, 0: the value rises when b is cut.
    const size_t left = i < na ? (na - 1 - i) + 1 : na + nb - 1 - i;
    EXPECT_EQ(ble.metrics().queue_depth, left) << i;
  }
  EXPECT_FALSE(ble.get_next_fragment().value());
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
  // Each peer's fragments, in pull order, rebuild its message.
  BleTransport at_bob(clock), at_carol(clock);
  (void)at_bob.start();
  (void)at_carol.start();
  for (auto& [target, bytes] : pulled)
    ASSERT_TRUE((target == "bob" ? at_bob : at_carol).on_fragment_received_from("me", bytes).ok());
  // The assertion above that each peer's frames were accepted is not enough; only a message coming
  // out of receive() shows that its set was complete.
  auto got_a = at_bob.receive().value(), got_b = at_carol.receive().value();
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->id, a.id);
  EXPECT_EQ(got_b->id, b.id);
  EXPECT_EQ(got_b->content, b.content);
  // Queued again after the queues ran dry: the depth is written again.
  ASSERT_TRUE(ble.send(a).ok());
  EXPECT_EQ(ble.metrics().queue_depth, 1u);
}

TEST_F(BleTransportTest, OutboundQueueIsBoundedAndDropsAreCounted) {
  // A separate transport with room for three messages, so the bound is reached quickly. The
  // refused fourth send is counted as dropped and must not displace a queued message.
  BleTransport small(clock, 3);
  (void)small.start();
  small.peer_discovered(ble_peer("bob", -60));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.send(make_message("bob")).ok());
  auto full = small.send(make_message("bob"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, TransportError::Kind::SendFailed);
  auto st = small.queue_stats();
  EXPECT_EQ(st.outbound_dropped, 1u);
  EXPECT_EQ(st.outbound_queued, 3u);
  EXPECT_EQ(st.outbound_capacity, 3u);
  // Pulling makes room again.
  ASSERT_TRUE(small.get_next_fragment().value());
  while (small.get_next_fragment().value()) {
  }
  EXPECT_TRUE(small.send(make_message("bob")).ok());
}

TEST_F(BleTransportTest, EvictionReachesObserverAndCountsFailure) {
  std::vector<EvictedAssembly> seen;
  ble.set_eviction_observer([&](const EvictedAssembly& e) { seen.push_back(e); });
  // Each pass leaves one unfinished assembly, because 600 bytes of content do not fit in a single
  // 185-byte frame. Spread over five peers, that makes 13 for each; the 65th pushes out exactly
  // one, so 64 may be held in total.
  for (int i = 0; i < 65; ++i) {
    auto frames = fragment_message(make_message("x", 600), 185).value();
    ASSERT_TRUE(ble.on_fragment_received_from(named("p", i % 5), frames[0]).ok());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ble.metrics().messages_failed, 1u);
  EXPECT_EQ(ble.metrics().failure_rate, 1.0f);
  // Removing the observer must not stop the accounting: the next eviction raises messages_failed
  // to 2 while the list of seen evictions stays at one.
  ble.set_eviction_observer(std::nullopt);
  auto frames = fragment_message(make_message("x", 600), 185).value();
  ASSERT_TRUE(ble.on_fragment_received_from("q", frames[0]).ok());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(ble.metrics().messages_failed, 2u);
}

TEST_F(BleTransportTest, BadFragmentsAreDroppedNotReturned) {
  ScopedLogCapture cap;
  // Success is returned although the frame is unusable, so one bad frame does not look like a
  // failing transport to the caller.
  EXPECT_TRUE(ble.on_fragment_received(Bytes{1, 2, 3}).ok());
  EXPECT_TRUE(logged(cap, LogLevel::Warn, "Error processing fragment, dropping bad fragment"));
  // A complete frame set whose bytes are not a message is dropped too.
  auto frames = fragment_encoded("id", Bytes(400, 'z'), 185).value();
  for (auto& f : frames) EXPECT_TRUE(ble.on_fragment_received_from("p", f).ok());
  EXPECT_FALSE(ble.receive().value());
  // Counts complete frame sets that do not decode. The three-byte frame at the start was dropped
  // earlier and is not included, so the count is 1 and not 2.
  EXPECT_EQ(ble.queue_stats().inbound_malformed, 1u);
}

// A poll passes a transport whose may_have_inbound() is false without
// asking it: the answer must follow the queue exactly, through ingress,
// refused ingress and receive.
TEST(TransportInboundHint, FollowsTheQueue) {
  ManualClock clock;
  struct Case {
    const char* name;
    std::unique_ptr<Transport> t;
    // Hands over one whole message, or one frame that completes nothing.
    std::function<void(Transport&, const Message&)> deliver;
  };
  // Transports that take whole messages and BLE, which takes fragments, need different ingress
  // calls; the two lambdas hide that difference so that one loop can test all four.
  auto whole = [](Transport& t, const Message& m) {
    ASSERT_TRUE(t.on_data_received(encode_message_for_transport(m).value()).ok());
  };
  auto fragments = [](Transport& t, const Message& m) {
    const auto frames = fragment_message(m, 185).value();
    for (const auto& f : frames) ASSERT_TRUE(t.on_fragment_received_from("p", f).ok());
  };
  std::vector<Case> cases;
  cases.push_back({"wifi", std::make_unique<WifiDirectTransport>(clock), whole});
  cases.push_back({"internet", std::make_unique<InternetTransport>(clock), whole});
  cases.push_back({"reticulum", std::make_unique<ReticulumTransport>(clock), whole});
  cases.push_back({"ble", std::make_unique<BleTransport>(clock), fragments});
  for (auto& c : cases) {
    Transport& t = *c.t;
    (void)t.start();
    EXPECT_FALSE(t.may_have_inbound()) << c.name;
    // Refused or undecodable ingress queues nothing.
    (void)t.on_data_received(Bytes{'{', 'x'});
    (void)t.on_fragment_received_from("p", Bytes{1, 2, 3});
    EXPECT_FALSE(t.may_have_inbound()) << c.name;
    c.deliver(t, make_message("x", 400));
    c.deliver(t, make_message("x", 20));
    // Two messages wait, so the hint must stay true after the first receive() and turn false only
    // after the second. Clearing it on any receive would strand the remaining message.
    for (int left = 2; left > 0; --left) {
      EXPECT_TRUE(t.may_have_inbound()) << c.name << " " << left;
      auto r = t.receive();
      ASSERT_TRUE(r.ok() && r.value().has_value()) << c.name << " " << left;
    }
    EXPECT_FALSE(t.may_have_inbound()) << c.name;
    EXPECT_FALSE(t.receive().value().has_value()) << c.name;
  }
  // A BLE frame that completes nothing leaves the hint off; its last frame
  // turns it on.
  BleTransport ble(clock);
  (void)ble.start();
  auto frames = fragment_message(make_message("x", 600), 185).value();
  ASSERT_GT(frames.size(), 2u);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_TRUE(ble.on_fragment_received_from("p", frames[i]).ok());
    EXPECT_FALSE(ble.may_have_inbound()) << i;
  }
  ASSERT_TRUE(ble.on_fragment_received_from("p", frames.back()).ok());
  EXPECT_TRUE(ble.may_have_inbound());
}

TEST_F(BleTransportTest, LatencySampleSmoothing) {
  // The first frame opens the assembly, the clock then moves, and the remaining frames complete
  // it, so the sample is exactly the time from first to last frame. At least two frames are needed
  // for that, hence 400 bytes of content.
  auto send_with_delay = [&](int ms) {
    auto frames = fragment_message(make_message("x", 400), 185).value();
    ASSERT_TRUE(ble.on_fragment_received_from("p", frames[0]).ok());
    clock.advance(milliseconds(ms));
    for (size_t i = 1; i < frames.size(); ++i) {
      ASSERT_TRUE(ble.on_fragment_received_from("p", frames[i]).ok());
    }
  };
  send_with_delay(100);
  // The first sample is taken as it is; smoothing against an initial zero would give 30 here.
  EXPECT_EQ(ble.metrics().latency_ms, 100u);
  send_with_delay(200);
  EXPECT_EQ(ble.metrics().latency_ms, 130u);  // 0.3 * 200 + 0.7 * 100
}

TEST(WifiDirectTransportTest, StatusPeersAndQueueMetrics) {
  ManualClock clock;
  WifiDirectTransport wifi(clock);
  wifi.peer_connected("bob");  // while Unavailable: kept
  // An empty id must not leave a peer behind: the peer list is expected to be empty once bob has
  // gone.
  wifi.peer_connected("");
  wifi.set_status(TransportStatus::Available);
  EXPECT_EQ(wifi.status(), TransportStatus::Available);
  EXPECT_FALSE(wifi.peer_disconnected("nobody"));
  EXPECT_TRUE(wifi.peer_disconnected("bob"));
  // Losing the last peer moves the transport from Available back to Connecting by itself, without
  // a set_status call.
  EXPECT_EQ(wifi.status(), TransportStatus::Connecting);
  EXPECT_TRUE(wifi.connected_peers().empty());
  EXPECT_FALSE(wifi.is_connected_peer("bob"));
  auto r = wifi.send_to_peer("bob", make_message());
  EXPECT_EQ(r.error().message(), "Peer not reachable: Wi-Fi Direct: bob is not a connected peer");
  // send() and send_to_peer() refuse an absent peer with different texts, so both are pinned here.
  EXPECT_EQ(wifi.send(make_message("bob")).error().message(),
            "Peer not reachable: peer stream: no stream has proved bob");

  wifi.peer_connected("bob");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wifi.send(make_message("bob")).ok());
  EXPECT_EQ(wifi.metrics().queue_depth, 3u);
  // Utilization is measured against 20 messages: 3 waiting give 3/20 = 0.15, and the 20 sent
  // below, after the queue was emptied, give 1.0.
  EXPECT_FLOAT_EQ(wifi.metrics().queue_utilization, 0.15f);
  for (int i = 0; i < 3; ++i) {
    auto f = wifi.get_next_message();
    ASSERT_TRUE(f.ok() && f.value());
    EXPECT_EQ(f.value()->target, "bob");
    EXPECT_TRUE(decode_message(f.value()->bytes).ok());
  }
  EXPECT_EQ(wifi.metrics().queue_depth, 3u);  // a pull does not refresh it
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(wifi.send(make_message("bob")).ok());
  EXPECT_FLOAT_EQ(wifi.metrics().queue_utilization, 1.0f);

  wifi.set_status(TransportStatus::Error);
  EXPECT_EQ(wifi.metrics().queue_depth, 0u);
  EXPECT_FALSE(wifi.get_next_message().value());
  EXPECT_EQ(wifi.send(make_message("bob")).error().kind, TransportError::Kind::NotAvailable);
}

TEST(WifiDirectTransportTest, IngressLimits) {
  ManualClock clock;
  WifiDirectTransport wifi(clock);
  // The limit is 1048576 bytes and is inclusive. One byte more is refused for its size; exactly
  // the limit passes that check, then fails to decode and is dropped, so the call succeeds but
  // receive() has nothing.
  auto big = wifi.on_data_received(Bytes(1048577, 'x'));
  EXPECT_EQ(big.error().kind, TransportError::Kind::MessageTooLarge);
  EXPECT_TRUE(wifi.on_data_received(Bytes(1048576, 'x')).ok());
  EXPECT_FALSE(wifi.receive().value());
  Bytes good = encode_message_for_transport(make_message()).value();
  // When a peer id is given it must not be empty; the same bytes are accepted once the link has a
  // name.
  EXPECT_FALSE(wifi.on_data_received_from("", good).ok());
  EXPECT_TRUE(wifi.on_data_received_from("link-7", good).ok());
  auto m = wifi.receive().value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transport_peer_id, "link-7");
}

TEST(WifiDirectTransportTest, OutboundBound) {
  ManualClock clock;
  WifiDirectTransport wifi(clock, 2);
  wifi.set_status(TransportStatus::Available);
  wifi.peer_connected("bob");
  ASSERT_TRUE(wifi.send(make_message("bob")).ok());
  ASSERT_TRUE(wifi.send(make_message("bob")).ok());
  EXPECT_EQ(wifi.send(make_message("bob")).error().kind, TransportError::Kind::SendFailed);
  EXPECT_EQ(wifi.queue_stats().outbound_dropped, 1u);
}

// One transport kind with two delays on either side of its verdict timeout. The factory lets every
// run start with a new transport and clock.
struct ConfirmCase {
  const char* name;
  std::function<std::unique_ptr<ConfirmingTransport>(const Clock&)> make;
  milliseconds still_pending;
  milliseconds expired;
};

TEST(ConfirmingTransportTest, VerdictTimeouts) {
  // The boundary differs between the two: the internet transport has given up at exactly 15000 ms,
  // while Reticulum is still waiting at exactly 120000 ms. Changing a comparison between < and <=
  // would therefore show up here.
  const ConfirmCase cases[] = {
      {"internet", [](const Clock& c) { return std::make_unique<InternetTransport>(c); },
       milliseconds(14900), milliseconds(15000)},
      {"reticulum", [](const Clock& c) { return std::make_unique<ReticulumTransport>(c); },
       milliseconds(120000), milliseconds(120500)},
  };
  for (const ConfirmCase& c : cases) {
    for (bool expire : {false, true}) {
      ManualClock clock;
      auto t = c.make(clock);
      t->set_status(TransportStatus::Available);
      ASSERT_TRUE(t->send(make_message()).ok());
      // The second message exists only to be pulled later: a pull is what triggers the sweep. It
      // becomes pending itself, so after expiry one failure and one pending entry remain, and
      // without expiry there are two pending.
      ASSERT_TRUE(t->send(make_message()).ok());
      ASSERT_TRUE(t->get_next_message().value());
      clock.advance(expire ? c.expired : c.still_pending);
      ASSERT_TRUE(t->get_next_message().value());  // the pull runs the sweep
      EXPECT_EQ(t->metrics().messages_failed, expire ? 1u : 0u) << c.name << " " << expire;
      EXPECT_EQ(t->pending_confirmation_count(), expire ? 1u : 2u) << c.name;
    }
  }
}

TEST(ConfirmingTransportTest, VerdictsCountOnce) {
  ManualClock clock;
  InternetTransport t(clock);
  t.set_status(TransportStatus::Available);
  Message m = make_message();
  ASSERT_TRUE(t.send(m).ok());
  auto f = t.get_next_message().value();
  ASSERT_TRUE(f);
  // For a confirming transport the target of a pulled frame is the display id of the message, and
  // that is the key confirm_sent and report_send_failure expect.
  EXPECT_EQ(f->target, display_message_id(m.id));
  ScopedLogCapture cap;
  t.confirm_sent(f->target);
  t.confirm_sent(f->target);
  // The first verdict settles the message. A repeated confirmation or a late failure finds no
  // pending entry and must leave the counts at 1 delivered and 0 failed.
  t.report_send_failure(f->target);
  EXPECT_EQ(t.metrics().messages_delivered, 1u);
  EXPECT_EQ(t.metrics().messages_failed, 0u);
  EXPECT_EQ(t.metrics().success_rate, 1.0f);
  EXPECT_TRUE(logged(cap, LogLevel::Debug, "confirm_sent: unknown or already-resolved message"));
}

TEST(ConfirmingTransportTest, DisconnectFailsOutstandingAndKeepsQueue) {
  ManualClock clock;
  InternetTransport t(clock);
  t.set_status(TransportStatus::Available);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.send(make_message()).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.get_next_message().value());
  ScopedLogCapture cap;
  t.set_status(TransportStatus::Disconnected);
  // Of the five messages, the three already pulled have no verdict and fail with the disconnect,
  // since their fate is unknown. The two still queued are kept, even through stop(), and are the
  // only ones handed out after reconnecting.
  EXPECT_EQ(t.metrics().messages_failed, 3u);
  EXPECT_TRUE(logged(cap, LogLevel::Warn,
                     "Internet transport disconnected with 2 messages in queue (will retry)"));
  EXPECT_EQ(t.send(make_message()).error().message(),
            "Transport not available: Internet transport is not available");
  (void)t.stop();
  t.set_status(TransportStatus::Available);
  EXPECT_TRUE(
      logged(cap, LogLevel::Info, "Internet transport available, 2 messages pending in queue"));
  EXPECT_TRUE(t.get_next_message().value());
  EXPECT_TRUE(t.get_next_message().value());
  EXPECT_FALSE(t.get_next_message().value());
}

TEST(ConfirmingTransportTest, ReticulumStopDropsQueuesAndCompactFlagDiffers) {
  ManualClock clock;
  ReticulumTransport ret(clock);
  InternetTransport net(clock);
  int notified = 0;
  ret.set_on_messages_available([&] { ++notified; });
  ret.set_status(TransportStatus::Available);
  net.set_status(TransportStatus::Available);
  EXPECT_EQ(ret.send(make_message()).ok(), true);
  EXPECT_EQ(notified, 1);
  Message compact = make_message();
  compact.compact_wire = true;
  ASSERT_TRUE(ret.send(compact).ok());
  ASSERT_TRUE(net.send(compact).ok());
  // Takes the first, ordinary message out of the way so that the next pull returns the compact
  // one.
  ASSERT_TRUE(ret.get_next_message().value());
  auto rf = ret.get_next_message().value();
  auto nf = net.get_next_message().value();
  // Only Reticulum honours compact_wire; the internet transport ignores the flag and still writes
  // JSON, which starts with a brace.
  EXPECT_EQ(rf->bytes.at(0), 0xF5);
  EXPECT_EQ(nf->bytes.at(0), '{');
  // Leaves one message waiting in each direction, so the checks after stop() show that both queues
  // were emptied. Unlike the internet transport, Reticulum does not keep its queue for a later
  // reconnect.
  ASSERT_TRUE(ret.send(make_message()).ok());
  ASSERT_TRUE(ret.on_data_received(encode_message_for_transport(make_message()).value()).ok());
  (void)ret.stop();
  EXPECT_FALSE(ret.get_next_message().value());
  EXPECT_FALSE(ret.receive().value());
  EXPECT_EQ(ret.metrics().messages_failed, 2u);  // both pulled frames were pending
  EXPECT_EQ(ret.send(make_message()).error().message(),
            "Transport not available: Reticulum transport is Disconnected");
}

TEST(ConfirmingTransportTest, PendingTableIsBounded) {
  ManualClock clock;
  // The queue never holds more than one message, because each is pulled right after it is sent.
  // What grows is the table of pulled messages without a verdict.
  ReticulumTransport t(clock, ConfirmingTransport::kMaxPendingConfirmations + 10);
  t.set_status(TransportStatus::Available);
  for (size_t i = 0; i < ConfirmingTransport::kMaxPendingConfirmations + 5; ++i) {
    ASSERT_TRUE(t.send(make_message()).ok());
    ASSERT_TRUE(t.get_next_message().value());
    clock.advance(milliseconds(1));
  }
  EXPECT_EQ(t.pending_confirmation_count(), ConfirmingTransport::kMaxPendingConfirmations);
  // The five pulls beyond the bound each push one entry out, and every entry lost that way counts
  // as a failed message instead of vanishing silently.
  EXPECT_EQ(t.metrics().messages_failed, 5u);
}

// Senders, a puller that feeds the frames into a second transport, and a
// receiver, all on their own threads; the callback re-enters the transport
// (it must run with no lock held). Every message arrives once.
TEST(BleTransportThreads, ConcurrentSendPullAndReassemble) {
  ManualClock clock;
  // The sender side has room for 10000 messages, far above the 200 sent, so no send may be refused
  // even if the puller lags behind.
  BleTransport tx(clock, 10000), rx(clock);
  (void)tx.start();
  (void)rx.start();
  tx.peer_discovered(ble_peer("bob", -60));
  std::atomic<int> notified{0};
  // Installed before any thread starts, so no send can miss it. The nested queue_stats() call
  // would deadlock if the transport still held a non-recursive lock while notifying.
  tx.set_on_messages_available([&] {
    ++notified;
    (void)tx.queue_stats();
  });
  constexpr int kSenders = 4, kPerSender = 50;
  std::atomic<int> senders_done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(tx.send(make_message("bob", 400)).ok());
      // Raised only after the sender's last send() has returned, so a full count means that
      // nothing more will be queued.
      ++senders_done;
    });
  }
  std::atomic<int> received{0};
  std::thread puller([&] {
    while (true) {
      auto f = tx.get_next_fragment();
      ASSERT_TRUE(f.ok());
      if (!f.value()) {
        // The order matters: the sender count is read first, and once it is complete an empty
        // queue is final. Reading the queue first could see it empty just before a last message
        // arrives and end the puller too early.
        if (senders_done == kSenders && tx.queue_stats().outbound_queued == 0) break;
        std::this_thread::yield();
        continue;
      }
      ASSERT_TRUE(rx.on_fragment_received_from("alice", f.value()->bytes).ok());
      while (rx.receive().value()) ++received;
    }
  });
  for (auto& t : threads) t.join();
  // Joined after the senders, because it stops only when they are all done. From here on a single
  // thread is left, and the last drain and the checks need no synchronisation.
  puller.join();
  while (rx.receive().value()) ++received;
  EXPECT_EQ(received, kSenders * kPerSender);
  // One notification for each accepted send, 4 * 50 = 200, with none merged when several senders
  // run at once.
  EXPECT_EQ(notified, kSenders * kPerSender);
  EXPECT_EQ(rx.assembly_count(), 0u);
}

}  // namespace
}  // namespace transports_test
}  // namespace brenvik
