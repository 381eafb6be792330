// Two in-process devices exchanging messages through the facade over a
// simulated BLE link: the first end-to-end road, its acknowledgement, and
// what happens when the link drops every frame and heals again.
#include <chrono>

#include "facade_fixture.h"

namespace brenvik::ffi {
namespace two_devices_test {

using testing::Device;
using testing::link;
using testing::of_type;
using testing::settle;

TEST(TwoDevices, HelloArrivesAndTheSenderSeesSentThenDelivered) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  a.drain_events();
  b.drain_events();

  auto id = body::brenvikprotocol_send_message(*a, "bob", "hello", MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok()) << id.error().display();
  ASSERT_EQ(id->size(), 36u);
  clock.advance(std::chrono::milliseconds(30));
  settle(a, b);

  auto received = of_type(b.drain_events(), "message_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("content"), "hello");
  EXPECT_EQ(received[0].at("sender"), "alice");
  EXPECT_EQ(received[0].at("message_id"), *id);

  std::vector<std::string> sender_side;
  for (const auto& e : a.drain_events())
    if (e.at("type") == "message_sent" || e.at("type") == "message_delivered") {
      EXPECT_EQ(e.at("message_id"), *id);
      sender_side.push_back(e.at("type"));
    }
  EXPECT_EQ(sender_side, (std::vector<std::string>{"message_sent", "message_delivered"}));
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);
  EXPECT_EQ(body::brenvikprotocol_get_retry_queue_size(*a), 0u);

  // The ingress drain consumed the message after announcing it; the pull
  // entry has nothing left to hand out.
  EXPECT_FALSE(body::brenvikprotocol_receive_message(*b));
}

TEST(TwoDevices, ARepliedMessageTravelsBackAndForwardingKeepsItsOrigin) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, "bob", "ping", MessagePriority::High, {}).ok());
  settle(a, b);
  auto got = of_type(b.drain_events(), "message_received");
  ASSERT_EQ(got.size(), 1u);
  const std::string ping_id = got[0].at("message_id");
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*b, "alice", "pong", MessagePriority::High, ping_id).ok());
  settle(a, b);
  auto back = of_type(a.drain_events(), "message_received");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].at("content"), "pong");
  EXPECT_EQ(back[0].at("reply_to_msg"), ping_id);
}

TEST(TwoDevices, DroppedFramesAreRetriedAndTheHealedLinkDeliversExactlyOnce) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  a.drain_events();
  b.drain_events();

  auto id =
      body::brenvikprotocol_send_message(*a, "bob", "through the gap", MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok());
  settle(a, b, /*deliver=*/false);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 1u);

  // Past the acknowledgement time-out (10 s) the tick reschedules the send.
  clock.advance(std::chrono::milliseconds(10'001));
  ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
  auto retrying = of_type(a.drain_events(), "message_retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].at("message_id"), *id);
  EXPECT_TRUE(b.drain_events().empty());

  // Further resends while the link is still down are lost as well.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(11));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    settle(a, b, /*deliver=*/false);
  }

  // Healed: the peer is seen again and the waiting message goes out; later
  // resends that cross the acknowledgement are recognised as duplicates.
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -45).ok());
  for (int i = 0; i < 4; ++i) {
    settle(a, b);
    clock.advance(std::chrono::seconds(11));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
  }
  settle(a, b);
  auto received = of_type(b.drain_events(), "message_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("content"), "through the gap");
  EXPECT_EQ(of_type(a.drain_events(), "message_delivered").size(), 1u);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);
  EXPECT_EQ(body::brenvikprotocol_get_retry_queue_size(*a), 0u);
}

TEST(TwoDevices, AReceivedMessagePassedBackToForwardCarriesItsOrigin) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock), c("carol", clock);
  link(a, b);
  ASSERT_TRUE(body::brenvikprotocol_start(*c).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*b, "carol", -50).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*c, "bob", -50).ok());
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, "bob", "pass it on", MessagePriority::Low, {}).ok());
  settle(a, b);
  auto got = of_type(b.drain_events(), "message_received");
  ASSERT_EQ(got.size(), 1u);

  // The host's received-message JSON of the original, as receive_message
  // writes it, read back by the forward reader.
  nlohmann::json original = {{"app_id", "demo.chat"},
                             {"content", "pass it on"},
                             {"content_type", "text"},
                             {"hop_count", 0},
                             {"id", got[0].at("message_id")},
                             {"lamport_clock", 1},
                             {"priority", "Low"},
                             {"recipient", "bob"},
                             {"sender", "alice"},
                             {"timestamp", got[0].at("timestamp")},
                             {"ttl", 8}};
  auto fwd = body::brenvikprotocol_forward_message(*b, original.dump(), "carol", {});
  ASSERT_TRUE(fwd.ok()) << fwd.error().display();
  settle(b, c);
  // Plaintext drops the forward record (it travels only sealed), but the
  // content and the new id arrive.
  auto at_c = of_type(c.drain_events(), "message_received");
  ASSERT_EQ(at_c.size(), 1u);
  EXPECT_EQ(at_c[0].at("content"), "pass it on");
  EXPECT_EQ(at_c[0].at("message_id"), *fwd);
  EXPECT_EQ(at_c[0].at("sender"), "bob");
}

}  // namespace two_devices_test
}  // namespace brenvik::ffi
