// Custody inside the core: a frame the relay gives up goes into custody and
// reaches its recipient when that one comes into reach; the sweep ends old
// holds; receipts from our own custodians are read, capped and bounded; the
// erase clears holds, redeliveries and receipts.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/custody/custody_record.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace custody_core_test {

constexpr int64_t kDayMs = 86'400'000;

class CustodyCore : public CoreFixture {
 protected:
  void SetUp() override {
    ProtocolConfig c = plaintext_config();
    c.custody.enabled = true;
    c.mesh_relay.jitter_min = ConfigDuration::from_millis(0);
    c.mesh_relay.jitter_max = ConfigDuration::from_millis(0);
    make_core(c);
    ble = add_transport(TransportType::Ble);
    ble->peers = {ConnectedPeer{"alice", -40}};
    start();
    ProtocolCoreTestAccess::sessions(*core).TEST_insert_confirmed("alice");
  }
  // A sealed frame from alice to carol asking for custody, as it arrives.
  static Message deposit_request(std::string recipient = "carol") {
    Message m;
    m.id = new_message_id();
    m.sender = "alice";
    m.recipient = std::move(recipient);
    m.app_id = "demo.chat";
    m.content = "__MLS_ENC__sealed";
    m.metadata["__custody"] = "data";
    m.transport_peer_id = "alice";
    return m;
  }
  // Queues the frame and runs ticks until the relay gives it up.
  void relay_until_dropped(const Message& m) {
    ASSERT_EQ(ProtocolCoreTestAccess::impl(*core).forward_for_others(m), ForwardVerdict::Queued);
    advance_ms(1);
    ASSERT_TRUE(core->process_tick().ok());
    advance_ms(5'001);
    ASSERT_TRUE(core->process_tick().ok());
  }
  std::vector<Message> sent_to(const std::string& peer, const MessageId& id) const {
    std::vector<Message> out;
    for (const auto& [p, m] : ble->peer_sends)
      if (p == peer && m.id == id) out.push_back(m);
    return out;
  }
  const CustodyCounters& counters() {
    return ProtocolCoreTestAccess::custody(*core).store().counters();
  }

  std::shared_ptr<FakeTransport> ble;
};

TEST_F(CustodyCore, ADroppedFrameIsHeldThenHandedToItsRecipient) {
  Message m = deposit_request();
  relay_until_dropped(m);
  CustodyStatsSnapshot s = core->custody_stats();
  EXPECT_EQ(s.held_entries, 1u);
  EXPECT_EQ(s.counters.accepted, 1u);
  // alice does not advertise the custody entry: no receipt, frame still held.
  EXPECT_EQ(s.counters.receipts_not_sent, 1u);
  EXPECT_TRUE(sent_to("alice", m.id).empty());

  // A neighbour that is not the recipient is offered the frame once.
  ble->peers.push_back(ConnectedPeer{"dave", -50});
  core->on_neighbor_discovered("dave", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  ASSERT_EQ(sent_to("dave", m.id).size(), 1u);
  EXPECT_EQ(core->custody_stats().held_entries, 1u);
  core->on_neighbor_discovered("dave", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sent_to("dave", m.id).size(), 1u);

  // The recipient comes into reach: the frame goes to it and the hold ends.
  ble->peers.push_back(ConnectedPeer{"carol", -50});
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  auto got = sent_to("carol", m.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].metadata.contains("__custody"));
  EXPECT_EQ(got[0].content, m.content);
  s = core->custody_stats();
  EXPECT_EQ(s.held_entries, 0u);
  EXPECT_EQ(s.counters.handed_off, 1u);
  EXPECT_EQ(s.counters.hand_off_failed, 0u);
}

TEST_F(CustodyCore, AHandOffThatCannotLeaveIsGivenBackAndOfferedAgain) {
  Message m = deposit_request();
  relay_until_dropped(m);
  ble->peers.push_back(ConnectedPeer{"carol", -50});
  ble->refuse_peer = TransportError::configuration("link down");
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  advance_ms(5'001);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(counters().hand_off_failed, 1u);
  const CustodyHold* h = ProtocolCoreTestAccess::custody(*core).store().find(m.id);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->in_flight_neighbor.has_value());
  ble->refuse_peer.reset();
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sent_to("carol", m.id).size(), 1u);
  EXPECT_EQ(core->custody_stats().held_entries, 0u);
}

// A hand-off given up without a failed send (the neighbour left before the
// frame could go) is released as well, but is no failure.
TEST_F(CustodyCore, AHandOffGivenUpWithoutAFailedSendIsNotCountedAsFailed) {
  Message m = deposit_request();
  relay_until_dropped(m);
  ble->peers.push_back(ConnectedPeer{"carol", -50});
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ble->peers.clear();
  ASSERT_TRUE(core->process_tick().ok());
  advance_ms(5'001);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(counters().hand_off_failed, 0u);
  const CustodyHold* h = ProtocolCoreTestAccess::custody(*core).store().find(m.id);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->in_flight_neighbor.has_value());
  ble->peers.push_back(ConnectedPeer{"carol", -50});
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sent_to("carol", m.id).size(), 1u);
}

TEST_F(CustodyCore, TheSweepEndsHoldsOnlyOnceTheirTimeIsOver) {
  Message m = deposit_request();
  relay_until_dropped(m);
  // 6 h and less than a sweep interval later the frame is still held...
  advance_ms(21'600'000 - 30'000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(core->custody_stats().held_entries, 1u);
  // ...and the first sweep past its hold ends it.
  advance_ms(61'000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(core->custody_stats().held_entries, 0u);
  EXPECT_EQ(counters().expired, 1u);
}

TEST_F(CustodyCore, ReceiptsAreReadCappedAndBounded) {
  auto sent = ProtocolCoreTestAccess::messages(*core).build("bob", "hi", MessagePriority::Medium,
                                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.ok());
  const Message msg = sent.value();
  ProtocolCoreTestAccess::outbox_insert(*core, msg);
  const std::string id = display_message_id(msg.id);
  const int64_t now = clock.wall_unix_ms();

  struct Rejection {
    std::string json;
  };
  const Rejection rejected[] = {
      {R"({"v":2,"id":")" + id + R"(","hold_ms":1})"},
      {R"({"v":1,"id":"","hold_ms":1})"},
      {R"({"v":"1","id":")" + id + R"(","hold_ms":1})"},
      {R"({"v":1,"id":"not-a-uuid","hold_ms":1})"},
      {R"({"v":1,"id":")" + display_message_id(new_message_id()) + R"(","hold_ms":1})"},
  };
  uint64_t refused = 0;
  for (const Rejection& r : rejected) {
    SCOPED_TRACE(r.json);
    ProtocolCoreTestAccess::impl(*core).handle_custody_receipt("c", r.json, now);
    EXPECT_EQ(counters().receipts_refused, ++refused);
    EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_holders(msg.id), nullptr);
  }

  // A 30-day promise stamped in the future counts from now, for the
  // outbox's 7 days.
  ProtocolCoreTestAccess::impl(*core).handle_custody_receipt(
      "c", custody_receipt_content(msg.id, 30 * kDayMs).substr(kCustodyReceiptMarker.size()),
      now + 3'600'000);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_deadline(msg.id, "c"), now + 7 * kDayMs);
  EXPECT_EQ(counters().receipts_recorded, 1u);

  // 64 custodians at most: a 65th displaces the earliest deadline.
  const std::string body =
      custody_receipt_content(msg.id, 1'000'000).substr(kCustodyReceiptMarker.size());
  for (int i = 0; i < 63; ++i)
    ProtocolCoreTestAccess::impl(*core).handle_custody_receipt("k" + std::to_string(i), body,
                                                               now - i);
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_holders(msg.id)->size(), 64u);
  ProtocolCoreTestAccess::impl(*core).handle_custody_receipt("late", body, now);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_holders(msg.id)->size(), 64u);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).custody_deadline(msg.id, "k62").has_value());
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).custody_deadline(msg.id, "late").has_value());

  // The sweep forgets receipts at their deadline; clearing the outbox entry
  // forgets the rest.
  advance_ms(1'000'000 + 60'000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_holders(msg.id)->size(), 1u);  // "c"
  (void)ProtocolCoreTestAccess::delivery(*core).clear(msg.id);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_holders(msg.id), nullptr);
}

TEST_F(CustodyCore, EraseClearsHoldsRedeliveriesReceiptsAndCounters) {
  Message m = deposit_request();
  relay_until_dropped(m);
  ble->peers.push_back(ConnectedPeer{"carol", -50});
  ble->refuse_peer = TransportError::configuration("link down");
  core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_EQ(ProtocolCoreTestAccess::forwarder(*core).queue_length(), 1u);
  auto sent = ProtocolCoreTestAccess::messages(*core).build("bob", "hi", MessagePriority::Medium,
                                                            std::nullopt, std::nullopt);
  ProtocolCoreTestAccess::outbox_insert(*core, sent.value());
  ProtocolCoreTestAccess::impl(*core).handle_custody_receipt(
      "c", custody_receipt_content(sent.value().id, 1000).substr(kCustodyReceiptMarker.size()),
      clock.wall_unix_ms());
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_receipt_messages(), 1u);

  ASSERT_TRUE(core->erase_custody().ok());
  CustodyStatsSnapshot s = core->custody_stats();
  EXPECT_EQ(s.held_entries, 0u);
  EXPECT_EQ(s.held_bytes, 0u);
  EXPECT_EQ(s.counters, CustodyCounters{});
  EXPECT_EQ(ProtocolCoreTestAccess::forwarder(*core).queue_length(), 0u);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).custody_receipt_messages(), 0u);
}

// A custodian with storage keeps its hold across a restart over the same
// stores and hands the frame on afterwards; the record goes with the hold.
TEST(CustodyCoreRestart, AHoldOutlivesTheCustodiansRestart) {
  ManualClock clock;
  auto secure = std::make_shared<mls::MemoryMlsStorage>();
  auto state = std::make_shared<FaultyStateStore>();
  ProtocolConfig c = plaintext_config();
  c.custody.enabled = true;
  c.mesh_relay.jitter_min = ConfigDuration::from_millis(0);
  c.mesh_relay.jitter_max = ConfigDuration::from_millis(0);
  struct Node {
    std::unique_ptr<ProtocolCore> core;
    std::shared_ptr<FakeTransport> ble;
  };
  auto boot = [&] {
    Node n;
    n.core = std::move(ProtocolCore::create(c, clock)).value();
    n.ble = std::make_shared<FakeTransport>(TransportType::Ble);
    n.ble->peers = {ConnectedPeer{"alice", -40}};
    n.core->register_transport(TransportType::Ble, n.ble);
    EXPECT_TRUE(n.core->restore_protocol_state(secure, state).ok());
    EXPECT_TRUE(n.core->start().ok());
    return n;
  };
  Message m;
  m.id = new_message_id();
  m.sender = "alice";
  m.recipient = "carol";
  m.app_id = "demo.chat";
  m.content = "__MLS_ENC__sealed";
  m.metadata["__custody"] = "data";
  m.transport_peer_id = "alice";
  const std::string key = display_message_id(m.id);
  {
    Node b = boot();
    ProtocolCoreTestAccess::sessions(*b.core).TEST_insert_confirmed("alice");
    ASSERT_EQ(ProtocolCoreTestAccess::impl(*b.core).forward_for_others(m), ForwardVerdict::Queued);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(b.core->process_tick().ok());
    clock.advance(std::chrono::milliseconds(5'001));
    ASSERT_TRUE(b.core->process_tick().ok());
    ASSERT_EQ(b.core->custody_stats().held_entries, 1u);
    auto stored = state->peek("custody_entries", key);
    ASSERT_TRUE(stored.has_value());
    // Sealed: the frame's content is not readable on storage.
    EXPECT_EQ(to_string(*stored).find("__MLS_ENC__sealed"), std::string::npos);
  }
  Node b = boot();
  const CustodyStatsSnapshot s = b.core->custody_stats();
  EXPECT_EQ(s.held_entries, 1u);
  EXPECT_EQ(s.counters, CustodyCounters{});  // the restore counts nothing
  b.ble->peers.push_back(ConnectedPeer{"carol", -50});
  b.core->on_neighbor_discovered("carol", TransportType::Ble);
  ASSERT_TRUE(b.core->process_tick().ok());
  size_t delivered = 0;
  for (const auto& [p, sent] : b.ble->peer_sends) delivered += p == "carol" && sent.id == m.id;
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(b.core->custody_stats().held_entries, 0u);
  EXPECT_FALSE(state->peek("custody_entries", key).has_value());
}

}  // namespace custody_core_test
}  // namespace brenvik::testing
