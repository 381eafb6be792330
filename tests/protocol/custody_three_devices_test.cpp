// Store-and-forward across three devices on their real BLE transports, the
// test only moving fragments between the radios that are in range: A seals
// a replication frame for C while C is away; B, the only device in reach,
// gives the frame up, takes it into custody and answers A with a receipt;
// B restarts over the same stores; C comes into B's range and gets the
// frame once; C's acknowledgement travels back through B and settles A's
// outbox entry, and B's hold and its record are gone.
#include <gtest/gtest.h>

#include <set>

#include "core_test_support.h"
#include "datastore/data_layer.h"
#include "mls/mls_storage.h"
#include "protocol/custody/custody_record.h"
#include "protocol/data/data_component.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"

namespace brenvik::testing {
namespace custody_three_devices_test {

struct Node {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  std::vector<ProtocolEvent> events;
  std::string id;

  size_t decrypted_from(const std::string& sender) const {
    size_t n = 0;
    for (const auto& e : events)
      if (auto d = e.get_if<event::ConvergenceDiag>())
        n += d->stage == "decrypt_success" && d->peer_id == sender;
    return n;
  }
};

ProtocolConfig node_config(bool custodian) {
  ProtocolConfig c = valid_protocol_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  c.encryption.auto_key_exchange = true;
  c.encryption.auto_establish_sessions = true;
  // Advertises the data versions, the custody entry (7) among them.
  c.switches.data_layer_enabled = true;
  c.custody.enabled = custodian;
  c.mesh_relay.jitter_min = ConfigDuration::from_millis(0);
  c.mesh_relay.jitter_max = ConfigDuration::from_millis(0);
  return c;
}

class CustodyThreeDevices : public ::testing::Test {
 protected:
  void boot(Node& n, bool custodian) {
    auto r = ProtocolCore::create(node_config(custodian), clock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    n.core = std::move(r).value();
    Node* np = &n;
    n.core->add_observer([np](ProtocolEvent e) { np->events.push_back(std::move(e)); });
    ASSERT_TRUE(n.core->restore_protocol_state(n.secure, n.state).ok());
    n.id = n.core->local_user_id();
    n.ble = std::make_shared<BleTransport>(clock);
    n.core->register_transport(TransportType::Ble, n.ble);
    ASSERT_TRUE(n.core->start().ok());
  }
  static std::pair<Node*, Node*> key(Node& x, Node& y) {
    return &x < &y ? std::pair{&x, &y} : std::pair{&y, &x};
  }
  void link(Node& x, Node& y) {
    links.insert(key(x, y));
    x.ble->peer_discovered(BlePeer{y.id, -50, {}, 0, true});
    y.ble->peer_discovered(BlePeer{x.id, -50, {}, 0, true});
    x.core->on_neighbor_discovered(y.id, TransportType::Ble);
    y.core->on_neighbor_discovered(x.id, TransportType::Ble);
  }
  void unlink(Node& x, Node& y) {
    links.erase(key(x, y));
    x.ble->peer_lost(y.id);
    y.ble->peer_lost(x.id);
  }
  Node* by_id(const std::string& id) {
    for (Node* n : {&a, &b, &c})
      if (n->core && n->id == id) return n;
    return nullptr;
  }
  // Moves every fragment each radio queued to a device in its range.
  size_t carry_all() {
    size_t moved = 0;
    for (Node* from : {&a, &b, &c}) {
      if (!from->core) continue;
      for (;;) {
        auto f = from->ble->get_next_fragment();
        EXPECT_TRUE(f.ok());
        if (!f.ok() || !f.value()) break;
        Node* to = by_id(f.value()->target);
        if (to == nullptr || !links.contains(key(*from, *to))) continue;
        ++moved;
        EXPECT_TRUE(to->ble->on_fragment_received_from(from->id, f.value()->bytes).ok());
      }
    }
    for (Node* n : {&a, &b, &c})
      if (n->core) n->core->drain_received();
    return moved;
  }
  void pump() {
    for (int round = 0; round < 64; ++round)
      if (carry_all() == 0) return;
    ADD_FAILURE() << "the radios never went quiet";
  }
  void tick_all() {
    for (Node* n : {&a, &b, &c}) {
      if (n->core) {
        ASSERT_TRUE(n->core->process_tick().ok());
      }
    }
  }
  // B is the custodian. Everyone meets everyone, so that sessions A–B and
  // A–C are confirmed, then C goes away.
  void meet_then_c_leaves() {
    boot(a, false);
    boot(b, true);
    boot(c, false);
    link(a, b);
    link(a, c);
    link(b, c);
    pump();
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*c.core).is_confirmed(a.id));
    unlink(a, c);
    unlink(b, c);
  }

  // What the data layer does with a frame for a peer: sealed over the 1:1
  // session, kept in the outbox with its plaintext, sent with an
  // acknowledgement asked for.
  MessageId send_data_frame(Node& from, const std::string& to, std::string frame) {
    PrepareRequest req;
    req.recipient = to;
    req.content = frame;
    req.source_event = "data_sync";
    auto prepared = ProtocolCoreTestAccess::secure(*from.core).prepare_outgoing(req);
    EXPECT_TRUE(prepared.ok());
    EXPECT_EQ(prepared.value().kind, OutgoingContent::Kind::Ready);
    auto built = ProtocolCoreTestAccess::messages(*from.core)
                     .build(to, std::move(prepared.value().content), MessagePriority::Medium,
                            std::nullopt, std::nullopt);
    EXPECT_TRUE(built.ok());
    Message m = std::move(built).value();
    // The message carries the id its seal binds, as the send road's do.
    EXPECT_TRUE(prepared.value().bound_id.has_value());
    if (prepared.value().bound_id) m.id = *prepared.value().bound_id;
    auto sent =
        ProtocolCoreTestAccess::carriage(*from.core)
            .carry(OutgoingFrame{.sent = SentRecord{.content = std::move(frame)}, .built = m});
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    return m.id;
  }

  ManualClock clock;
  Node a, b, c;
  std::set<std::pair<Node*, Node*>> links;
};

TEST_F(CustodyThreeDevices, AFrameForAnAbsentPeerWaitsWithACustodianAcrossItsRestart) {
  meet_then_c_leaves();
  if (HasFatalFailure()) return;
  const size_t c_decrypted_before = c.decrypted_from(a.id);
  const MessageId id =
      send_data_frame(a, c.id, R"(__DATA_V1__{"v":1,"k":"delta","doc":"notes","blob":"AAE="})");
  pump();
  // B could not pass the frame on; five seconds later its relay gives it up
  // into custody, and A hears about it.
  clock.advance(std::chrono::milliseconds(5'001));
  tick_all();
  pump();
  CustodyStatsSnapshot s = b.core->custody_stats();
  ASSERT_EQ(s.held_entries, 1u);
  EXPECT_EQ(s.counters.accepted, 1u);
  EXPECT_EQ(s.counters.receipts_sent, 1u);
  EXPECT_EQ(b.state->count("custody_entries"), 1u);
  auto deadline = ProtocolCoreTestAccess::outbox(*a.core).custody_deadline(id, b.id);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, clock.wall_unix_ms());
  ASSERT_TRUE(ProtocolCoreTestAccess::outbox(*a.core).contains(id));

  // B restarts over the same stores.
  links.erase(key(a, b));
  b.core.reset();
  b.ble.reset();
  b.events.clear();
  boot(b, true);
  EXPECT_EQ(b.core->custody_stats().held_entries, 1u);
  link(a, b);
  pump();

  // C comes into B's range only: it gets the frame once, and its
  // acknowledgement reaches A through B.
  link(b, c);
  for (int i = 0; i < 4; ++i) {
    pump();
    clock.advance(std::chrono::milliseconds(100));
    tick_all();
  }
  pump();
  EXPECT_EQ(c.decrypted_from(a.id) - c_decrypted_before, 1u);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*a.core).contains(id));
  EXPECT_EQ(b.core->custody_stats().held_entries, 0u);
  EXPECT_EQ(b.core->custody_stats().counters.handed_off, 1u);
  EXPECT_EQ(b.state->count("custody_entries"), 0u);
}

// The same road from the data layer's own send: a change A commits to its
// 1:1 space with C leaves as a sealed delta, and the copy A hands to B must
// still ask B to hold it.
TEST_F(CustodyThreeDevices, ADeltaTheDataLayerSendsToAnAbsentPeerIsHeldForIt) {
  meet_then_c_leaves();
  if (HasFatalFailure()) return;
  datastore::DataLayer& layer = ProtocolCoreTestAccess::data(*a.core).layer();
  ASSERT_TRUE(layer.map_set(c.id, "notes", "m", "k", DataValue{DataValue::Int{7}}).ok());
  ASSERT_TRUE(layer.flush(c.id, "notes").ok());
  pump();
  clock.advance(std::chrono::milliseconds(5'001));
  // Only B ticks: A's tick would follow the commit with a version offer,
  // a second frame of a held kind.
  ASSERT_TRUE(b.core->process_tick().ok());
  pump();
  CustodyStatsSnapshot s = b.core->custody_stats();
  EXPECT_EQ(s.counters.refused_no_request, 0u);
  ASSERT_EQ(s.held_entries, 1u);
  EXPECT_EQ(s.counters.receipts_sent, 1u);
  EXPECT_EQ(a.core->custody_stats().counters.receipts_recorded, 1u);

  // C comes into B's range and applies the change it was held for.
  link(b, c);
  for (int i = 0; i < 4; ++i) {
    pump();
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(b.core->process_tick().ok());
    ASSERT_TRUE(c.core->process_tick().ok());
  }
  pump();
  auto doc = ProtocolCoreTestAccess::data(*c.core).layer().doc_json(a.id, "notes");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(*doc, R"({"m":{"k":7}})");
  EXPECT_EQ(b.core->custody_stats().held_entries, 0u);
  EXPECT_EQ(b.core->custody_stats().counters.handed_off, 1u);
  EXPECT_EQ(b.state->count("custody_entries"), 0u);
}

}  // namespace custody_three_devices_test
}  // namespace brenvik::testing
