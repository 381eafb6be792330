// A message that crosses a relay is delivered even when the relay lost the
// recipient's acknowledgement: three devices on their real BLE transports in
// a line A–B–C, the test moving fragments between radios in range. C gets
// A's message through B, but its acknowledgement dies on the way back at B.
// A sends again on its retry schedule; B must carry that resend although it
// has seen the id, so that C acknowledges the copy it already holds and A
// hears message_delivered, not a message_failed for a message C received.
#include <gtest/gtest.h>

#include <set>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"

namespace brenvik::testing {
namespace relay_lost_ack_test {

struct Node {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::vector<ProtocolEvent> events;
  std::string id;

  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    return out;
  }
};

class RelayLostAck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Node* n : {&a, &b, &c}) boot(*n);
    link(a, b);
    link(b, c);
  }
  void boot(Node& n) {
    ProtocolConfig config = plaintext_config();
    config.mesh_relay.jitter_min = ConfigDuration::from_millis(0);
    config.mesh_relay.jitter_max = ConfigDuration::from_millis(0);
    auto r = ProtocolCore::create(std::move(config), clock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    n.core = std::move(r).value();
    Node* np = &n;
    n.core->add_observer([np](ProtocolEvent e) { np->events.push_back(std::move(e)); });
    ASSERT_TRUE(n.core
                    ->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                             std::make_shared<store::MemoryStateStore>())
                    .ok());
    n.id = n.core->local_user_id();
    n.ble = std::make_shared<BleTransport>(clock);
    n.core->register_transport(TransportType::Ble, n.ble);
    ASSERT_TRUE(n.core->start().ok());
  }
  void link(Node& x, Node& y) {
    x.ble->peer_discovered(BlePeer{y.id, -50, {}, 0, true});
    y.ble->peer_discovered(BlePeer{x.id, -50, {}, 0, true});
    x.core->on_neighbor_discovered(y.id, TransportType::Ble);
    y.core->on_neighbor_discovered(x.id, TransportType::Ble);
  }
  Node* by_id(const std::string& id) {
    for (Node* n : {&a, &b, &c})
      if (n->id == id) return n;
    return nullptr;
  }
  bool in_range(const Node* x, const Node* y) const {
    return (x == &b) != (y == &b);  // a line: B reaches both ends
  }
  // Moves every fragment each radio queued to a device in range; while
  // `lose_c_to_b` holds, what C sends to B is lost.
  size_t carry_all() {
    size_t moved = 0;
    for (Node* from : {&a, &b, &c}) {
      for (;;) {
        auto f = from->ble->get_next_fragment();
        EXPECT_TRUE(f.ok());
        if (!f.ok() || !f.value()) break;
        Node* to = by_id(f.value()->target);
        if (to == nullptr || !in_range(from, to)) continue;
        if (lose_c_to_b && from == &c && to == &b) continue;
        ++moved;
        EXPECT_TRUE(to->ble->on_fragment_received_from(from->id, f.value()->bytes).ok());
      }
    }
    for (Node* n : {&a, &b, &c}) n->core->drain_received();
    return moved;
  }
  void step(std::chrono::milliseconds by) {
    clock.advance(by);
    for (Node* n : {&a, &b, &c}) {
      ASSERT_TRUE(n->core->process_tick().ok());
    }
    for (int round = 0; round < 64 && carry_all() > 0; ++round) {
    }
  }
  size_t received_at_c(const std::string& id) const {
    size_t n = 0;
    for (const auto& r : c.of<event::MessageReceived>()) n += r.message_id == id;
    return n;
  }
  template <typename T>
  size_t reports_at_a(const std::string& id) const {
    size_t n = 0;
    for (const auto& r : a.of<T>()) n += r.message_id == id;
    return n;
  }

  ManualClock clock;
  Node a, b, c;
  bool lose_c_to_b = false;
};

TEST_F(RelayLostAck, AResendCrossesTheRelayAndTheRecipientsAcknowledgementSettlesIt) {
  auto sent = a.core->send_message(c.id, "across the relay", SendOptions{});
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  const std::string id = display_message_id(*sent);

  // C receives the message through B; its acknowledgement is lost at B.
  lose_c_to_b = true;
  for (int i = 0; i < 5 && received_at_c(id) == 0; ++i) step(std::chrono::milliseconds(100));
  ASSERT_EQ(received_at_c(id), 1u);
  step(std::chrono::milliseconds(100));
  lose_c_to_b = false;
  ASSERT_EQ(reports_at_a<event::MessageDelivered>(id), 0u) << "the acknowledgement was lost";
  const uint64_t relayed_once = b.core->mesh_relay_stats().queued;

  // A's retry schedule runs: its next resend crosses B, C acknowledges the
  // copy it already holds, and A hears of the delivery within four minutes.
  // (Were B to drop the resends as seen, A would hear nothing until B's
  // seen window forgot the id, ten minutes on, if its retries lasted that
  // long, and message_failed otherwise.)
  for (int s = 0; s < 4 * 60 && reports_at_a<event::MessageDelivered>(id) == 0; ++s)
    step(std::chrono::seconds(1));
  EXPECT_EQ(reports_at_a<event::MessageDelivered>(id), 1u);
  EXPECT_GT(b.core->mesh_relay_stats().queued, relayed_once) << "B carried the resend";
  // And that is the send's one final report.
  for (int s = 0; s < 20 * 60; ++s) step(std::chrono::seconds(1));
  EXPECT_EQ(reports_at_a<event::MessageDelivered>(id), 1u);
  EXPECT_EQ(reports_at_a<event::MessageFailed>(id), 0u);
  EXPECT_EQ(received_at_c(id), 1u) << "the resend is a duplicate for C, not a second message";
}

}  // namespace relay_lost_ack_test
}  // namespace brenvik::testing
