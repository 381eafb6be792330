// Two devices replicating over 1:1 spaces (and a group space), joined by the
// sync-frame link of the rig: concurrent edits converge, gaps are filled,
// removal floors delete, keep and revive, large snapshots take the media
// path, and everything holds across a restart.
#include <gtest/gtest.h>

#include "data_sync_rig.h"
#include "util/log.h"

namespace data_sync_pair_test {

using namespace data_sync_rig;

DataValue text_value(std::string s) {
  return DataValue{DataValue::Text{std::move(s)}};
}

class DataSyncPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &net.add("A");
    b = &net.add("B");
    net.befriend_all();
  }
  // Both sides hold document `doc` of their shared space, in sync.
  void share(const std::string& doc) {
    ASSERT_TRUE(a->layer->create_doc("B", doc).ok());
    a->sync->offer_versions_to_peer("B", "start");
    net.run();
    ASSERT_EQ(a->contents("B"), b->contents("A"));
  }
  void flush_both(const std::string& doc) {
    ASSERT_TRUE(a->layer->flush("B", doc).ok());
    ASSERT_TRUE(b->layer->flush("A", doc).ok());
  }
  void expect_same() {
    auto ca = a->contents("B");
    EXPECT_FALSE(ca.empty());
    EXPECT_EQ(ca, b->contents("A"));
  }

  Net net;
  Device* a = nullptr;
  Device* b = nullptr;
};

TEST_F(DataSyncPair, ConcurrentEditsOfEveryKindConverge) {
  share("d");
  // One key set on both sides: the engine's rule picks one, the same on both.
  ASSERT_TRUE(a->layer->map_set("B", "d", "m", "k", text_value("from A")).ok());
  ASSERT_TRUE(b->layer->map_set("A", "d", "m", "k", text_value("from B")).ok());
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "alpha ").ok());
  ASSERT_TRUE(b->layer->text_insert("A", "d", "t", 0, "beta ").ok());
  ASSERT_TRUE(a->layer->list_push("B", "d", "l", text_value("a1")).ok());
  ASSERT_TRUE(b->layer->list_push("A", "d", "l", text_value("b1")).ok());
  ASSERT_TRUE(a->layer->counter_increment("B", "d", "c", 2.5).ok());
  ASSERT_TRUE(b->layer->counter_increment("A", "d", "c", 1).ok());
  flush_both("d");
  net.run();
  expect_same();

  auto va = a->layer->map_get("B", "d", "m", "k");
  auto vb = b->layer->map_get("A", "d", "m", "k");
  ASSERT_TRUE(va.ok() && vb.ok());
  EXPECT_EQ(*va, *vb);
  auto text = a->layer->text_value("B", "d", "t");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("alpha "), std::string::npos);
  EXPECT_NE(text->find("beta "), std::string::npos);
  EXPECT_EQ(*a->layer->list_len("B", "d", "l"), 2u);
  EXPECT_DOUBLE_EQ(*a->layer->counter_value("B", "d", "c"), 3.5);
  EXPECT_DOUBLE_EQ(*b->layer->counter_value("A", "d", "c"), 3.5);
}

TEST_F(DataSyncPair, ParkedDeltaAsksForTheGapAndConverges) {
  share("d");
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "first ").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  ASSERT_EQ(net.queue.size(), 1u);
  net.queue.clear();  // the first delta is lost
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 6, "second").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  ScopedLogCapture logs(LogLevel::Debug);
  // B parks the second delta and answers with a one-document partial reply.
  net.run(1);
  ASSERT_EQ(net.queue.size(), 1u);
  const std::string& reply = net.queue.front().frame;
  EXPECT_NE(reply.find("\"k\":\"vv\",\"reply\":true,\"partial\":true"), std::string::npos) << reply;
  net.run();
  expect_same();
  EXPECT_EQ(*b->layer->text_value("A", "d", "t"), "first second");
  bool parked = false;
  for (const auto& e : logs.entries())
    parked |= e.message.find("Remote change parked; asking for the gap") != std::string::npos;
  EXPECT_TRUE(parked);
}

TEST_F(DataSyncPair, RemovalFloorsDeleteKeepRefuseAndRevive) {
  share("gone");
  share("kept");
  ASSERT_TRUE(a->layer->text_insert("B", "gone", "t", 0, "old").ok());
  ASSERT_TRUE(a->layer->flush("B", "gone").ok());
  net.run();
  // An old delta of "gone", captured to replay after its removal.
  ASSERT_TRUE(a->layer->text_insert("B", "gone", "t", 3, "er").ok());
  ASSERT_TRUE(a->layer->flush("B", "gone").ok());
  ASSERT_EQ(net.queue.size(), 1u);
  const Link old_delta = net.queue.front();
  net.run();

  // B edits "kept" beyond what A's floor will cover, without flushing.
  ASSERT_TRUE(b->layer->text_insert("A", "kept", "t", 0, "mine").ok());
  ASSERT_TRUE(a->layer->remove_doc("B", "gone").ok());
  ASSERT_TRUE(a->layer->remove_doc("B", "kept").ok());
  net.run();
  EXPECT_EQ(b->count_events("removed_by_peer A/gone"), 1u);
  EXPECT_EQ(b->count_events("removed_by_peer A/kept"), 0u);
  auto listed = b->layer->list_docs("A");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<std::string>{"kept"});

  // A blob the floor covers is refused: the document stays gone.
  net.deliver(old_delta);
  net.run();
  EXPECT_EQ(*b->layer->list_docs("A"), std::vector<std::string>{"kept"});

  // A change beyond the floor brings it back on the other side.
  ASSERT_TRUE(a->layer->create_doc("B", "gone").ok());
  ASSERT_TRUE(a->layer->text_insert("B", "gone", "t", 0, "new ").ok());
  ASSERT_TRUE(a->layer->flush("B", "gone").ok());
  net.run();
  auto again = b->layer->list_docs("A");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::find(again->begin(), again->end(), "gone") != again->end());
  EXPECT_EQ(a->contents("B").at("gone"), b->contents("A").at("gone"));
}

TEST_F(DataSyncPair, LargeSnapshotTakesTheMediaPathOrIsRefusedInAGroup) {
  std::mt19937_64 rng(7);
  std::string big;
  for (int i = 0; i < 60'000; ++i) big += char('a' + rng() % 26);
  ASSERT_TRUE(a->layer->create_doc("B", "big").ok());
  ASSERT_TRUE(a->layer->text_insert("B", "big", "t", 0, big).ok());
  ASSERT_TRUE(a->layer->flush("B", "big").ok());
  net.queue.clear();  // the push was too large anyway
  a->sync->offer_versions_to_peer("B", "start");
  net.run();
  EXPECT_EQ(*b->layer->text_value("A", "big", "t"), big);

  // The same document in a group space has no carrier.
  net.make_group("G");
  ASSERT_TRUE(a->layer->create_doc("G", "big").ok());
  ASSERT_TRUE(a->layer->text_insert("G", "big", "t", 0, big).ok());
  ASSERT_TRUE(a->layer->flush("G", "big").ok());
  net.queue.clear();
  a->sync->offer_versions_to_member("G", "B", "member_added");
  net.run();
  ASSERT_EQ(a->count_events("unsyncable G/big"), 1u);
  const std::string& e = *std::find_if(a->events.begin(), a->events.end(),
                                       [](const auto& s) { return s.starts_with("unsyncable"); });
  EXPECT_NE(e.find("group_space_has_no_media_path"), std::string::npos);
  auto snapshot = a->layer->export_raw("G", "big");
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(
      e, "unsyncable G/big " + std::to_string(snapshot->size()) + " group_space_has_no_media_path");
}

TEST_F(DataSyncPair, StateHoldsAcrossRestarts) {
  share("d");
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "kept").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  net.run();
  share("r");
  ASSERT_TRUE(a->layer->remove_doc("B", "r").ok());
  net.run();
  const auto before = b->contents("A");
  const auto version = b->layer->doc_version("A", "d");
  b->restart();
  a->restart();
  EXPECT_EQ(b->contents("A"), before);
  EXPECT_EQ(b->layer->doc_version("A", "d").value(), *version);
  EXPECT_TRUE(b->layer->removal_floor("A", "r").has_value());
  // Editing after the restart still converges.
  ASSERT_TRUE(b->layer->text_insert("A", "d", "t", 0, "still ").ok());
  ASSERT_TRUE(b->layer->flush("A", "d").ok());
  net.run();
  expect_same();
  EXPECT_EQ(*a->layer->text_value("B", "d", "t"), "still kept");
}

TEST_F(DataSyncPair, LocalChangesRouteAndGoQuiet) {
  // A change that came from the peer is not sent back; a local one is.
  EXPECT_FALSE(a->sync->route_for_space("B", std::string("B")).has_value());
  EXPECT_EQ(a->sync->route_for_space("B", std::nullopt), SyncRoute::peer());
  EXPECT_FALSE(a->sync->route_for_space("C", std::nullopt).has_value());
  // Group: a member's change never goes back into the group; an unknown
  // member holds the gate closed and is probed.
  net.make_group("G");
  a->groups["G"].push_back("X");
  EXPECT_FALSE(a->sync->route_for_space("G", std::string("B")).has_value());
  EXPECT_FALSE(a->sync->route_for_space("G", std::nullopt).has_value());
  EXPECT_EQ(a->probes, std::vector<std::string>{"X"});
  a->data_peers.insert("X");
  EXPECT_EQ(a->sync->route_for_space("G", std::nullopt), SyncRoute::group());

  // Commits at 0 s and 2 s: nothing at 4.9 s, one partial offer at 5 s.
  share("x");
  share("y");
  ASSERT_TRUE(a->layer->text_insert("B", "x", "t", 0, "1").ok());
  ASSERT_TRUE(a->layer->flush("B", "x").ok());
  net.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(a->layer->text_insert("B", "y", "t", 0, "2").ok());
  ASSERT_TRUE(a->layer->flush("B", "y").ok());
  net.queue.clear();
  net.tick(std::chrono::milliseconds(2900));
  EXPECT_TRUE(net.queue.empty());
  net.tick(std::chrono::milliseconds(100));
  ASSERT_EQ(net.queue.size(), 1u);
  EXPECT_NE(net.queue.front().frame.find("\"partial\":true,\"docs\":{\"x\":"), std::string::npos);
  net.queue.clear();
  net.tick(std::chrono::seconds(10));
  EXPECT_TRUE(net.queue.empty());
}

}  // namespace data_sync_pair_test
