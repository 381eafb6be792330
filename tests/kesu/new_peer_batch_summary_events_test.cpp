// An import of a batch from peers new to the document, writing only root
// maps the state does not hold yet, is diffed over the batch alone; any
// other batch takes the general road. Either way the importer must read as
// a document that took the whole history at once, and its subscriber must
// hear what a checkout between the same versions tells.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "kesu/doc/kesu_doc.h"
#include "kesu/oplog/new_peer_batch_summary.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace new_peer_batch_test {

// Per container, what the events of one call told: map keys with their
// values, text deltas.
using Told = std::map<std::string, std::string>;

DocEventCallback record(Told& out) {
  return [&out](const SubscriberEvent& ev) {
    for (const ContainerEvent* e : ev.events) {
      std::string& s = out[e->id.to_string()];
      if (const auto* m = std::get_if<MapDelta>(&e->diff.get())) {
        std::map<std::string, std::string> keys;
        for (const auto& [k, v] : m->updated)
          keys[std::string(k.as_str())] = v.value ? v.value->debug() : "-";
        for (const auto& [k, v] : keys) s += k + "=" + v + ";";
      } else if (const auto* t = std::get_if<TextDelta>(&e->diff.get())) {
        s += t->debug();
      } else {
        s += "?";
      }
    }
    return true;
  };
}

struct Case {
  const char* name;
  // Makes the writer's edits (the reader's history is given to it first
  // when `knows_reader`) and returns the blob the reader imports.
  std::function<Bytes(KesuDoc& writer, KesuDoc& reader)> batch;
  bool fast;
};

Bytes all_of(KesuDoc& w) {
  w.commit();
  return w.export_updates().value();
}

TEST(NewPeerBatch, OnlyNewPeersWritingNewRootMapsTakeTheBatchAloneAndReadTheSame) {
  const Case cases[] = {
      {"new root maps",
       [](KesuDoc& w, KesuDoc&) {
         (void)w.get_map("m").insert("a", KesuValue(1));
         w.commit();
         (void)w.get_map("m").insert("b", KesuValue::string("x"));
         (void)w.get_map("m").erase("a");
         (void)w.get_map("n").insert("c", KesuValue(2));
         return all_of(w);
       },
       true},
      {"a root map the reader holds",
       [](KesuDoc& w, KesuDoc&) {
         (void)w.get_map("m").insert("a", KesuValue(1));
         (void)w.get_map("held").insert("z", KesuValue(3));
         return all_of(w);
       },
       false},
      {"a text beside the maps",
       [](KesuDoc& w, KesuDoc&) {
         (void)w.get_map("m").insert("a", KesuValue(1));
         (void)w.get_text("t2").insert(0, "hi");
         return all_of(w);
       },
       false},
      {"a child container",
       [](KesuDoc& w, KesuDoc&) {
         auto child = w.get_map("m").insert_container("c", ContainerType::Kind::Map);
         (void)w.map_of(child.value()).insert("k", KesuValue(1));
         return all_of(w);
       },
       false},
      {"built on the reader's history",
       [](KesuDoc& w, KesuDoc& r) {
         EXPECT_TRUE(w.import(r.export_updates().value()).ok());
         (void)w.get_map("m").insert("a", KesuValue(1));
         w.commit();
         return w.export_updates(r.oplog_vv()).value();
       },
       false},
      {"a peer the reader met before",
       [](KesuDoc& w, KesuDoc& r) {
         (void)w.get_map("m").insert("a", KesuValue(1));
         const Bytes first = all_of(w);
         EXPECT_TRUE(r.import(first).ok());
         const VersionVector met = w.oplog_vv();
         (void)w.get_map("m2").insert("b", KesuValue(2));
         w.commit();
         return w.export_updates(met).value();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc reader(DocOptions{PeerID(1)}), twin(DocOptions{PeerID(3)});
    (void)reader.get_text("t").insert(0, "hello");
    (void)reader.get_map("held").insert("a", KesuValue(1));
    reader.commit();
    KesuDoc writer(DocOptions{PeerID(2)});
    const Bytes blob = c.batch(writer, reader);
    // The twin holds what the reader holds and checks out across the
    // import instead.
    ASSERT_TRUE(twin.import(reader.export_updates().value()).ok());
    Told imported, checked_out;
    reader.subscribe_root(record(imported));
    twin.subscribe_root(record(checked_out));

    const size_t taken = TEST_new_peer_batch_diffs_taken();
    ASSERT_TRUE(reader.import(blob).ok());
    EXPECT_EQ(TEST_new_peer_batch_diffs_taken() - taken, c.fast ? 1u : 0u);

    const Frontiers before = twin.state_frontiers();
    ASSERT_TRUE(twin.import(blob).ok());
    ASSERT_TRUE(twin.checkout(before).ok());
    checked_out.clear();
    ASSERT_TRUE(twin.checkout_to_latest().ok());
    EXPECT_EQ(imported, checked_out);

    KesuDoc whole(DocOptions{PeerID(4)});
    ASSERT_TRUE(whole.import(reader.export_updates().value()).ok());
    EXPECT_EQ(reader.get_deep_value(), whole.get_deep_value());
    EXPECT_EQ(reader.export_state_bytes(), whole.export_state_bytes());
  }
}

// Into an empty document every new peer's map-only batch qualifies.
TEST(NewPeerBatch, AnEmptyDocumentTakesAMapOnlyBatchAlone) {
  KesuDoc w(DocOptions{PeerID(2)}), r(DocOptions{PeerID(1)});
  (void)w.get_map("m").insert("a", KesuValue(1));
  Told told;
  r.subscribe_root(record(told));
  const size_t taken = TEST_new_peer_batch_diffs_taken();
  ASSERT_TRUE(r.import(all_of(w)).ok());
  EXPECT_EQ(TEST_new_peer_batch_diffs_taken() - taken, 1u);
  EXPECT_EQ(told,
            (Told{{ContainerID::root("m", ContainerType::Kind::Map).to_string(), "a=I64(1);"}}));
  EXPECT_EQ(r.get_deep_value(), w.get_deep_value());
}

}  // namespace new_peer_batch_test
}  // namespace kesu
