// Edges of replication between two devices of the rig: a document created
// again under a removal floor reaches the peer (and a second removal deletes
// it there again), a counter incremented by zero reads the same on both
// sides, and a replica whose document was loaded from its trimmed snapshot
// answers a peer behind the trimmed history with the whole document.
#include <gtest/gtest.h>

#include "data_sync_rig.h"
#include "protocol/records/sync_body.h"
#include "protocol/records/sync_frame_reader.h"
#include "util/base64.h"

namespace data_sync_edges_test {

using namespace data_sync_rig;

// The kinds ("vv", "delta", "snap", ...) of the queued frames.
std::vector<std::string> queued_kinds(const Net& net) {
  std::vector<std::string> out;
  for (const Link& l : net.queue) {
    if (l.media_doc) {
      out.push_back("media");
      continue;
    }
    auto body = read_sync_frame(as_bytes(std::string_view(l.frame).substr(kDataMarker.size())));
    if (!body.ok()) {
      out.push_back("?");
      continue;
    }
    static constexpr const char* kNames[] = {"vv",        "delta",     "snap", "need_snap",
                                             "need_blob", "blob_gone", "chunk"};
    out.push_back(kNames[body->v.index()]);
  }
  return out;
}

class DataSyncEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &net.add("A");
    b = &net.add("B");
    net.befriend_all();
  }
  Net net;
  Device* a = nullptr;
  Device* b = nullptr;
};

TEST_F(DataSyncEdges, ADocumentCreatedAgainUnderItsFloorReachesThePeer) {
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "old").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  a->sync->offer_versions_to_peer("B", "start");
  net.run();
  ASSERT_EQ(b->contents("A").size(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(a->layer->remove_doc("B", "d").ok());
    net.run();
    EXPECT_TRUE(b->contents("A").empty()) << "the removal reaches the peer";
    EXPECT_EQ(b->count_events("removed_by_peer A/d"), size_t(round + 1));

    // Created again, empty: the peer lists it too, and both read the same.
    ASSERT_TRUE(a->layer->create_doc("B", "d").ok());
    ASSERT_TRUE(a->layer->flush("B", "d").ok());
    net.run();
    net.tick(std::chrono::seconds(4));  // the quiet-commit offer
    net.run();
    EXPECT_EQ(a->contents("B"), (std::map<std::string, std::string>{{"d", "{}"}}));
    EXPECT_EQ(b->contents("A"), a->contents("B"));
  }

  // B, which only ever heard of the removal, creates the name itself.
  ASSERT_TRUE(a->layer->remove_doc("B", "d").ok());
  net.run();
  ASSERT_TRUE(b->layer->create_doc("A", "d").ok());
  ASSERT_TRUE(b->layer->map_set("A", "d", "m", "k", DataValue{DataValue::Int{1}}).ok());
  ASSERT_TRUE(b->layer->flush("A", "d").ok());
  net.run();
  EXPECT_EQ(a->contents("B"), b->contents("A"));
  EXPECT_EQ(a->contents("B").size(), 1u);
}

TEST_F(DataSyncEdges, ACounterIncrementedByZeroReadsTheSameOnBothSides) {
  ASSERT_TRUE(a->layer->create_doc("B", "d").ok());
  a->sync->offer_versions_to_peer("B", "start");
  net.run();
  const std::string before = *a->layer->doc_version("B", "d");
  ASSERT_TRUE(a->layer->counter_increment("B", "d", "c", 0).ok());
  ASSERT_TRUE(a->layer->counter_increment("B", "d", "c", -0.0).ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  net.run();
  net.tick(std::chrono::seconds(4));
  net.run();
  EXPECT_EQ(*a->layer->doc_version("B", "d"), before) << "nothing was added";
  EXPECT_EQ(a->contents("B"), (std::map<std::string, std::string>{{"d", "{}"}}));
  EXPECT_EQ(b->contents("A"), a->contents("B"));
  // Later increments on either side add up on both.
  ASSERT_TRUE(b->layer->counter_increment("A", "d", "c", 1.5).ok());
  ASSERT_TRUE(b->layer->flush("A", "d").ok());
  net.run();
  EXPECT_DOUBLE_EQ(*a->layer->counter_value("B", "d", "c"), 1.5);
}

TEST_F(DataSyncEdges, ATrimmedReplicaAnswersAPeerBehindItsHistoryWithASnapshot) {
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "one ").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  const std::string early = *a->layer->doc_version("B", "d");
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 4, "two").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  net.queue.clear();
  // Moving the layer onto new storage writes every document as a snapshot
  // record, trimmed to its state when its history is over the record limit
  // (here every history is); after a restart the document loads from it.
  a->layer->TEST_set_snapshot_record_limit(0);
  auto moved = std::make_shared<MemStorage>();
  ASSERT_TRUE(a->layer->with_storage(moved).ok());
  a->storage = moved;
  a->restart();
  const std::string late = *a->layer->doc_version("B", "d");

  const auto updates = [&](const std::string& version_text) {
    return a->layer->updates_since("B", "d", *base64_decode(version_text));
  };
  ASSERT_EQ(updates(early)->kind, ds::CatchUp::Kind::NeedsSnapshot);
  ASSERT_EQ(updates(late)->kind, ds::CatchUp::Kind::UpToDate);

  a->sync->catch_up_doc("B", SyncRoute::peer(), "d", *base64_decode(early));
  EXPECT_EQ(queued_kinds(net), std::vector<std::string>{"snap"}) << "never a delta";
  net.queue.clear();

  // History made after the load is still sent as updates.
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, ">").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  net.queue.clear();
  ASSERT_EQ(updates(late)->kind, ds::CatchUp::Kind::Delta);
  a->sync->catch_up_doc("B", SyncRoute::peer(), "d", *base64_decode(late));
  EXPECT_EQ(queued_kinds(net), std::vector<std::string>{"delta"});
}

// A snapshot handed over from the media path says whether it was taken:
// unreadable bytes and a name no document may have are refused with a
// reason, a readable snapshot is applied.
TEST_F(DataSyncEdges, ACarriedSnapshotSaysWhyItWasRefused) {
  auto unreadable = b->sync->apply_remote_blob("A", SyncRoute::peer(), "d", Bytes{1, 2, 3}, true);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().empty());
  EXPECT_FALSE(b->sync->apply_remote_blob("A", SyncRoute::peer(), "", Bytes{1, 2, 3}, true).ok());
  ASSERT_TRUE(a->layer->text_insert("B", "d", "t", 0, "hello").ok());
  ASSERT_TRUE(a->layer->flush("B", "d").ok());
  auto snapshot = a->layer->export_raw("B", "d");
  ASSERT_TRUE(snapshot.ok());
  auto applied = b->sync->apply_remote_blob("A", SyncRoute::peer(), "d", *snapshot, true);
  EXPECT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(b->contents("A"), a->contents("B"));
}

}  // namespace data_sync_edges_test
