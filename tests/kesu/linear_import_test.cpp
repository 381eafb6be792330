// Imports whose changes extend the receiver's version along one chain are
// applied straight to the state. They must end where the replayed diff
// ends, leave the trackers able to merge later concurrent edits, and refuse
// positions outside the state.
#include <gtest/gtest.h>

#include <random>

#include "kesu/change_store/block_encode.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"

namespace kesu {
namespace linear_import_test {

// A document edited by one peer over many commits: text typed and deleted
// at random places, a list with a child map, a map and a counter.
void edit(KesuDoc& doc, uint32_t seed, int commits) {
  std::mt19937 rng(seed);
  auto text = doc.get_text("t");
  auto list = doc.get_list("l");
  auto map = doc.get_map("m");
  auto counter = doc.get_counter("c");
  for (int i = 0; i < commits; ++i) {
    const size_t tl = text.len();
    if (tl > 3 && rng() % 3 == 0)
      ASSERT_TRUE(text.erase(rng() % (tl - 2), 1 + rng() % 2).ok());
    else
      ASSERT_TRUE(text.insert(tl ? rng() % (tl + 1) : 0, i % 5 ? "ab" : "é").ok());
    const size_t ll = list.len();
    if (ll > 2 && rng() % 4 == 0)
      ASSERT_TRUE(list.erase(rng() % ll, 1).ok());
    else
      ASSERT_TRUE(list.insert(ll ? rng() % (ll + 1) : 0, KesuValue(int64_t(i))).ok());
    if (i == 3) {
      auto child = list.insert_container(0, ContainerType::Kind::Map);
      ASSERT_TRUE(child.ok());
      ASSERT_TRUE(doc.map_of(*child).insert("k", KesuValue(int64_t(7))).ok());
    }
    ASSERT_TRUE(map.insert("k" + std::to_string(rng() % 4), KesuValue(int64_t(i))).ok());
    if (i % 7 == 6) {
      ASSERT_TRUE(map.erase("k0").ok());
    }
    ASSERT_TRUE(counter.increment(0.5).ok());
    doc.commit();
  }
}

TEST(KesuLinearImport, EndsWhereTheReplayedDiffEnds) {
  KesuDoc src(DocOptions{PeerID(1)});
  edit(src, 3, 60);
  auto all = src.export_updates();
  ASSERT_TRUE(all.ok());

  // Straight onto the state.
  KesuDoc direct(DocOptions{PeerID(2)});
  ASSERT_TRUE(direct.import(*all).ok());
  // A subscriber makes the import compute its diff through the trackers.
  KesuDoc replayed(DocOptions{PeerID(3)});
  size_t events = 0;
  replayed.subscribe_root([&](const SubscriberEvent&) { return ++events, true; });
  ASSERT_TRUE(replayed.import(*all).ok());
  EXPECT_GT(events, 0u);
  // In pieces, each one extending what the receiver holds.
  KesuDoc pieces(DocOptions{PeerID(4)});
  const Counter end = src.oplog_vv().get(1);
  for (Counter from = 0; from < end; from += 37) {
    VersionVector lo, hi;
    lo.set(1, from);
    hi.set(1, std::min<Counter>(end, from + 37));
    auto part = src.export_updates_range(lo, hi);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE(pieces.import(*part).ok());
  }
  for (KesuDoc* d : {&direct, &replayed, &pieces}) {
    EXPECT_TRUE(d->get_deep_value() == src.get_deep_value());
    EXPECT_EQ(d->export_state_bytes(), src.export_state_bytes());
    EXPECT_EQ(d->oplog_vv(), src.oplog_vv());
  }

  // Concurrent edits after a linear import merge as on any replica: the
  // trackers catch up with the history they did not replay.
  edit(src, 5, 10);
  edit(direct, 6, 10);
  auto to_direct = src.export_updates(direct.oplog_vv());
  auto to_src = direct.export_updates(src.oplog_vv());
  ASSERT_TRUE(to_direct.ok() && to_src.ok());
  ASSERT_TRUE(direct.import(*to_direct).ok());
  ASSERT_TRUE(src.import(*to_src).ok());
  EXPECT_TRUE(direct.get_deep_value() == src.get_deep_value());
  EXPECT_EQ(direct.export_state_bytes(), src.export_state_bytes());
  // And checkout back to the shared version still works on the receiver.
  ASSERT_TRUE(direct.checkout(Frontiers(ID{1, end - 1})).ok());
  EXPECT_TRUE(direct.get_deep_value() == pieces.get_deep_value());
  ASSERT_TRUE(direct.checkout_to_latest().ok());
}

Bytes updates_blob(const Change& c, const SharedArena& arena) {
  auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
    write_updates_block(out, encode_change_block({c}, arena));
    return KesuResult<void>();
  });
  return std::move(blob).value();
}

TEST(KesuLinearImport, RefusesPositionsOutsideTheState) {
  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ContainerIdx list =
      arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  auto at = arena.alloc_str("zz");
  auto [vs, ve] = arena.alloc_values({KesuValue(int64_t(5))});
  struct Case {
    const char* name;
    Op op;
  };
  // Every op names a place past the end of a state holding "abc" and [1].
  const Case cases[] = {
      {"text insert", Op{0, text, TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, 9}}},
      {"text delete", Op{0, text, DeleteOp{ID{1, 0}, 2, 5}}},
      {"list insert", Op{0, list, ListInsertOp{vs, ve, 4}}},
      {"list delete", Op{0, list, DeleteOp{ID{1, 3}, 0, 2}}},
      {"backward list delete", Op{0, list, DeleteOp{ID{1, 3}, 1, -3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc doc(DocOptions{PeerID(1)});
    ASSERT_TRUE(doc.get_text("t").insert(0, "abc").ok());
    ASSERT_TRUE(doc.get_list("l").insert(0, KesuValue(int64_t(1))).ok());
    doc.commit();
    const KesuValue value = doc.get_deep_value();
    const VersionVector vv = doc.oplog_vv();
    // The change depends on exactly what the document holds.
    Change ch;
    ch.id = ID{7, 0};
    ch.lamport = 4;
    ch.deps = doc.oplog_frontiers();
    ch.ops.push_back(c.op);
    ch.ops.back().counter = 0;
    EXPECT_FALSE(doc.import(updates_blob(ch, arena)).ok());
    EXPECT_EQ(doc.oplog_vv(), vv);
    EXPECT_TRUE(doc.get_deep_value() == value);
    // The document goes on working.
    ASSERT_TRUE(doc.get_text("t").insert(3, "d").ok());
    doc.commit();
    EXPECT_EQ(doc.get_text("t").to_string(), "abcd");
  }
}

}  // namespace linear_import_test
}  // namespace kesu
