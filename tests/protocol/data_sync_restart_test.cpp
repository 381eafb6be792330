// What a device lists survives its restart, with a real peer's frames
// delivered as they come; and seeded scripts of edits, restarts and damaged,
// reordered, duplicated and dropped frames (data_sync_chaos.h) keep every
// listing across restarts and converge once frames flow.
// BRENVIK_DATA_SYNC_SEED=<n> replays one seed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "data_sync_chaos.h"

namespace data_sync_restart_test {

using namespace data_sync_rig;

// B's empty document reaches A as B's catch-up for A's offer: A opens it to
// import the blob, which it already holds, and lists it.
TEST(DataSyncRestart, EmptyDocumentFromAPeerIsStillListedAfterARestart) {
  Net net;
  Device& a = net.add("A");
  Device& b = net.add("B");
  net.befriend_all();
  ASSERT_TRUE(a.layer->create_doc("B", "kept").ok());
  ASSERT_TRUE(b.layer->create_doc("A", "c").ok());
  a.sync->offer_versions_to_peer("B", "start");
  net.run();
  ASSERT_EQ(*a.layer->list_docs("B"), (std::vector<std::string>{"c", "kept"}));
  const std::string version = *a.layer->doc_version("B", "c");

  a.layer->flush_all();
  a.restart();
  EXPECT_EQ(*a.layer->list_docs("B"), (std::vector<std::string>{"c", "kept"}));
  EXPECT_EQ(*a.layer->doc_version("B", "c"), version);
  // And the peer's later edits still reach it.
  ASSERT_TRUE(b.layer->map_set("A", "c", "m", "k", DataValue{DataValue::Int{5}}).ok());
  ASSERT_TRUE(b.layer->flush("A", "c").ok());
  net.run();
  EXPECT_EQ(a.contents("B"), b.contents("A"));
}

// A document removed, created again, forgotten here and created once more
// stays empty: its version is within the removal floor the peer took in, so
// the peer ignores offers of it and refuses its empty snapshot, and lists
// nothing. Its first edit outgrows the floor, and the peer brings it back
// with that content.
TEST(DataSyncRestart, AnEmptyDocumentCreatedAgainAfterItsRemovalReachesThePeerWithItsFirstEdit) {
  Net net;
  Device& a = net.add("A");
  Device& b = net.add("B");
  net.befriend_all();
  ASSERT_TRUE(a.layer->create_doc("B", "d").ok());
  ASSERT_TRUE(a.layer->remove_doc("B", "d").ok());
  ASSERT_TRUE(a.layer->create_doc("B", "d").ok());
  ASSERT_TRUE(a.layer->delete_doc("B", "d").ok());
  ASSERT_TRUE(a.layer->create_doc("B", "d").ok());
  auto offer_both_ways = [&] {
    net.run();
    a.sync->offer_versions_to_peer("B", "start");
    b.sync->offer_versions_to_peer("A", "start");
    net.run();
  };
  offer_both_ways();
  ASSERT_TRUE(b.layer->removal_floor("A", "d").has_value());
  EXPECT_EQ(*a.layer->list_docs("B"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(*b.layer->list_docs("A"), (std::vector<std::string>{}));

  ASSERT_TRUE(a.layer->map_set("B", "d", "m", "k", DataValue{DataValue::Int{1}}).ok());
  ASSERT_TRUE(a.layer->flush("B", "d").ok());
  net.tick(std::chrono::seconds(31));
  offer_both_ways();
  EXPECT_EQ(*b.layer->list_docs("A"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(a.contents("B"), b.contents("A"));
}

std::vector<uint64_t> seeds() {
  if (const char* s = std::getenv("BRENVIK_DATA_SYNC_SEED")) return {std::strtoull(s, nullptr, 10)};
  std::vector<uint64_t> out;
  for (uint64_t i = 1; i <= 16; ++i) out.push_back(i);
  return out;
}

// Random scripts: every op equally likely, so restarts, damage and
// duplicates fall between edits and catch-up at every point.
TEST(DataSyncRestart, SeededScriptsKeepListingsAndConverge) {
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed);
    brenvik::Bytes script(4 * data_sync_chaos::kMaxSteps);
    for (auto& b : script) b = uint8_t(rng());
    auto failure = data_sync_chaos::Script(script).run();
    EXPECT_FALSE(failure.has_value()) << "seed " << seed << ": " << *failure;
  }
}

}  // namespace data_sync_restart_test
