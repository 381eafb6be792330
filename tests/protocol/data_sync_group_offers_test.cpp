// Member offers of a group space and the probes of members whose data
// capability is unknown: however often the triggers fire (a rediscovery, a
// member added, a local change), a member is probed at most once per offer
// period; once every member is known the offers flow and three devices of
// the group converge on documents made before the others joined.
#include <gtest/gtest.h>

#include <functional>

#include "data_sync_rig.h"

namespace data_sync_group_offers_test {

using namespace data_sync_rig;

constexpr const char* kGroup = "G";

size_t probes_of(const Device& d, const std::string& member) {
  return size_t(std::count(d.probes.begin(), d.probes.end(), member));
}

class DataSyncGroupOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &net.add("A");
    b = &net.add("B");
    c = &net.add("C");
    net.befriend_all();
    net.make_group(kGroup);
    // Nothing is known yet of whether C takes replication frames.
    a->data_peers.erase("C");
  }
  Net net;
  Device* a = nullptr;
  Device* b = nullptr;
  Device* c = nullptr;
};

TEST_F(DataSyncGroupOffers, RepeatedTriggersProbeAMemberOncePerPeriod) {
  ASSERT_TRUE(a->layer->create_doc(kGroup, "d").ok());
  int edits = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> triggers = {
      {"rediscovery of B",
       [&] { a->sync->offer_versions_to_member(kGroup, "B", "peer_rediscovered"); }},
      {"rediscovery of C",
       [&] { a->sync->offer_versions_to_member(kGroup, "C", "peer_rediscovered"); }},
      {"member added", [&] { a->sync->offer_versions_to_member(kGroup, "C", "member_added"); }},
      {"group joined", [&] { a->sync->offer_versions_to_member(kGroup, "B", "group_joined"); }},
      {"local change",
       [&] {
         ASSERT_TRUE(a->layer->counter_increment(kGroup, "d", "c", 1 + edits++).ok());
         ASSERT_TRUE(a->layer->flush(kGroup, "d").ok());
       }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    a->probes.clear();
    net.queue.clear();
    net.tick(std::chrono::seconds(31));  // a new period for every row
    for (int i = 0; i < 100; ++i) {
      trigger();
      net.clock.advance(std::chrono::milliseconds(200));  // 20 s in all
    }
    EXPECT_EQ(probes_of(*a, "C"), 1u) << "one probe in the period";
    EXPECT_EQ(probes_of(*a, "B"), 0u) << "B is known to take replication frames";
    EXPECT_TRUE(net.queue.empty()) << "a closed group sends no frame";
    net.tick(std::chrono::seconds(10));  // past the period: the next trigger probes again
    trigger();
    EXPECT_EQ(probes_of(*a, "C"), 2u);
  }
  EXPECT_GT(a->sync->counters().probes_suppressed, 0u);
  // The stamps of probes go with the period, and with the forgotten peer.
  EXPECT_EQ(a->sync->TEST_probe_stamp_count(), 1u);
  a->sync->forget_peer("C");
  EXPECT_EQ(a->sync->TEST_probe_stamp_count(), 0u);
  a->sync->offer_versions_to_member(kGroup, "C", "member_added");
  EXPECT_EQ(probes_of(*a, "C"), 3u) << "a forgotten peer is probed afresh";
  net.tick(std::chrono::seconds(31));
  EXPECT_EQ(a->sync->TEST_probe_stamp_count(), 0u);
}

TEST_F(DataSyncGroupOffers, NoOfferToSelfAnUnknownGroupOrWithTheLayerOff) {
  a->data_peers.insert("C");
  a->sync->offer_versions_to_member(kGroup, "A", "member_added");
  a->sync->offer_versions_to_member("unknown-group", "B", "member_added");
  EXPECT_TRUE(net.queue.empty());
  EXPECT_EQ(a->sync->TEST_offer_stamp_count(), 0u);

  Device off(net, "X", std::make_shared<MemStorage>());
  off.start(/*data_layer_on=*/false);
  off.groups[kGroup] = {"X", "A", "C"};  // C unknown: would be probed if the layer were on
  off.sync->offer_versions_to_member(kGroup, "A", "member_added");
  EXPECT_TRUE(off.probes.empty());
  EXPECT_TRUE(net.queue.empty());
}

TEST_F(DataSyncGroupOffers, MembersJoiningLateConvergeOnceTheirCapabilityIsKnown) {
  // A makes documents while the others do not know the group yet; neither A
  // nor B knows whether C takes replication frames.
  b->data_peers.erase("C");
  for (auto& d : net.devices)
    if (d.get() != a) d->groups.clear();
  ASSERT_TRUE(a->layer->map_set(kGroup, "notes", "m", "k", DataValue{DataValue::Int{7}}).ok());
  ASSERT_TRUE(a->layer->text_insert(kGroup, "todo", "t", 0, "milk").ok());
  a->layer->flush_all();
  net.run();

  // B joins: A offers to the invitee, B to the member whose Welcome it took.
  b->groups[kGroup] = a->groups[kGroup];
  a->sync->offer_versions_to_member(kGroup, "B", "member_added");
  b->sync->offer_versions_to_member(kGroup, "A", "group_joined");
  net.run();
  EXPECT_EQ(probes_of(*a, "C"), 1u) << "the group is closed while C is unknown";
  EXPECT_EQ(probes_of(*b, "C"), 1u);
  EXPECT_TRUE(b->contents(kGroup).empty());

  // C's capabilities arrive; C joins, and its rediscovery offers again.
  a->data_peers.insert("C");
  b->data_peers.insert("C");
  c->groups[kGroup] = a->groups[kGroup];
  net.tick(std::chrono::seconds(31));
  a->sync->offer_versions_to_member(kGroup, "B", "peer_rediscovered");
  a->sync->offer_versions_to_member(kGroup, "C", "member_added");
  c->sync->offer_versions_to_member(kGroup, "A", "group_joined");
  net.run();
  const auto on_a = a->contents(kGroup);
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_EQ(b->contents(kGroup), on_a);
  EXPECT_EQ(c->contents(kGroup), on_a);

  // Concurrent edits of all three travel along the open group.
  ASSERT_TRUE(a->layer->counter_increment(kGroup, "notes", "c", 1).ok());
  ASSERT_TRUE(b->layer->counter_increment(kGroup, "notes", "c", 2).ok());
  ASSERT_TRUE(c->layer->list_push(kGroup, "todo", "l", DataValue{DataValue::Int{3}}).ok());
  for (auto& d : net.devices) d->layer->flush_all();
  net.run();
  EXPECT_DOUBLE_EQ(*c->layer->counter_value(kGroup, "notes", "c"), 3.0);
  EXPECT_EQ(b->contents(kGroup), a->contents(kGroup));
  EXPECT_EQ(c->contents(kGroup), a->contents(kGroup));
}

}  // namespace data_sync_group_offers_test
