// Whether a container exists (was ever created) and whether it is reachable
// (held by its parents up to a root now): live, deleted, nested under a
// deleted parent, before its creation after a checkout, made up, on a
// replica that imported the history, and in a state loaded from a snapshot
// whose entries are still encoded.
#include <gtest/gtest.h>

#include "kesu/doc/kesu_doc.h"
#include "kesu/state/doc_state.h"
#include "state_test_util.h"

namespace kesu::testing {
namespace doc_container_exist_test {

struct Ids {
  ContainerID list, text_in_list, kept, tree_meta;
};

// m = {l: [text], k: {}}, a tree node with its metadata map; then "l" is
// erased, which takes the text under it along.
Ids build(KesuDoc& d, Frontiers& before_child, Frontiers& before_erase) {
  Ids ids;
  MapHandler m = d.get_map("m");
  EXPECT_TRUE(m.insert("x", KesuValue(1)).ok());
  d.commit();
  before_child = d.oplog_frontiers();
  ids.list = *m.insert_container("l", ContainerType::Kind::List);
  ids.text_in_list = *d.list_of(ids.list).insert_container(0, ContainerType::Kind::Text);
  EXPECT_TRUE(d.text_of(ids.text_in_list).insert(0, "hi").ok());
  ids.kept = *m.insert_container("k", ContainerType::Kind::Map);
  TreeHandler t = d.get_tree("t");
  TreeID node = *t.create(std::nullopt);
  ids.tree_meta = ContainerID::tree_meta(node);
  d.commit();
  before_erase = d.oplog_frontiers();
  EXPECT_TRUE(m.erase("l").ok());
  EXPECT_TRUE(t.erase(node).ok());
  d.commit();
  return ids;
}

TEST(ContainerExistence, LiveDeletedNestedAndMadeUpContainers) {
  KesuDoc a(DocOptions{.peer = 1});
  Frontiers before_child, before_erase;
  Ids ids = build(a, before_child, before_erase);
  KesuDoc b(DocOptions{.peer = 2});
  ASSERT_TRUE(b.import(*a.export_updates()).ok());

  struct Case {
    const char* what;
    ContainerID id;
    bool exists, reachable;
  };
  const Case cases[] = {
      {"used root", ContainerID::root("m", ContainerType::Kind::Map), true, true},
      {"root never used", ContainerID::root("nobody", ContainerType::Kind::Text), true, true},
      {"live child", ids.kept, true, true},
      {"erased child", ids.list, true, false},
      {"child of an erased child", ids.text_in_list, true, false},
      {"metadata of a deleted node", ids.tree_meta, true, false},
      {"made-up id", ContainerID::normal(99, 5, ContainerType::Kind::Map), false, false},
      {"known id, other kind", ContainerID::normal(1, 1, ContainerType::Kind::Counter), false,
       false},
  };
  for (KesuDoc* d : {&a, &b}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (d == &a ? " (editor)" : " (importer)"));
      EXPECT_EQ(d->has_container(c.id), c.exists);
      EXPECT_EQ(d->is_reachable(c.id), c.reachable);
    }
  }

  // Checked out before the erase, the list and its text are reachable
  // again; before their creation they exist (the history knows them) but
  // are not reachable.
  ASSERT_TRUE(b.checkout(before_erase).ok());
  EXPECT_TRUE(b.is_reachable(ids.list));
  EXPECT_TRUE(b.is_reachable(ids.text_in_list));
  EXPECT_TRUE(b.is_reachable(ids.tree_meta));
  ASSERT_TRUE(b.checkout(before_child).ok());
  for (const ContainerID& id : {ids.list, ids.text_in_list, ids.kept}) {
    EXPECT_TRUE(b.has_container(id)) << id.to_string();
    EXPECT_FALSE(b.is_reachable(id)) << id.to_string();
  }
  ASSERT_TRUE(b.checkout_to_latest().ok());
  EXPECT_TRUE(b.is_reachable(ids.kept));
  EXPECT_FALSE(b.is_reachable(ids.text_in_list));
}

// A state decoded from a snapshot answers from its encoded entries: the
// parents of nested containers come from the entries' headers.
TEST(ContainerExistence, EncodedEntriesOfALoadedState) {
  const ContainerID map = ContainerID::root("m", ContainerType::Kind::Map);
  const ContainerID list = ContainerID::normal(1, 0, ContainerType::Kind::List);
  const ContainerID inner = ContainerID::normal(1, 1, ContainerType::Kind::Map);
  const ContainerID gone = ContainerID::normal(1, 2, ContainerType::Kind::Map);
  DocState d{SharedArena()};
  SharedArena a = d.arena();
  auto op = [&](const ContainerID& c, IdFull id, OpContent content,
                std::vector<KesuValue> values = {}) {
    auto r = d.apply_local_op(raw(a.register_container(c), id, std::move(content), values));
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  op(map, {1, 0, 0}, MapSetOp{InternalString("l"), KesuValue(list)});
  op(list, {1, 1, 1}, ListInsertOp{0, 1, 0}, {KesuValue(inner)});
  op(inner, {1, 2, 2}, MapSetOp{InternalString("g"), KesuValue(gone)});
  op(gone, {1, 3, 3}, MapSetOp{InternalString("v"), KesuValue(1)});
  op(inner, {1, 4, 4}, MapSetOp{InternalString("g"), std::nullopt});
  d.set_frontiers(Frontiers(ID{1, 4}));
  SharedBytes snapshot = d.store().export_state(d.frontiers());

  DocState loaded{SharedArena()};
  ASSERT_TRUE(loaded.store().decode(snapshot).ok());
  EXPECT_TRUE(loaded.does_container_exist(inner));
  EXPECT_TRUE(loaded.is_reachable(inner));  // through the list, from the entries
  EXPECT_TRUE(loaded.does_container_exist(gone));
  EXPECT_FALSE(loaded.is_reachable(gone));  // its parent no longer holds it
  EXPECT_FALSE(loaded.does_container_exist(ContainerID::normal(7, 7, ContainerType::Kind::Map)));
  EXPECT_FALSE(loaded.is_reachable(ContainerID::normal(7, 7, ContainerType::Kind::Map)));

  // A mergeable child is reachable while its parent map holds its key.
  const ContainerID merge =
      ContainerID::new_mergeable_child_id(map, "l", ContainerType::Kind::List);
  const ContainerID merge_absent =
      ContainerID::new_mergeable_child_id(map, "none", ContainerType::Kind::List);
  EXPECT_TRUE(loaded.is_reachable(merge));
  EXPECT_FALSE(loaded.is_reachable(merge_absent));
  EXPECT_FALSE(loaded.does_container_exist(merge_absent));
}

// Roots named alike but of different kinds share one place in the
// document's value: the last registered that holds something, else the
// last registered.
TEST(RootsOfOneName, TheLastNonEmptyOneIsTheValue) {
  struct Case {
    const char* what;
    bool map_first, map_filled, text_filled;
    KesuValue want;
  };
  const KesuValue filled_map = KesuValue::map_from_pairs({{"k", KesuValue(1)}});
  const Case cases[] = {
      {"empty map, then text", true, false, true, KesuValue::string("x")},
      {"text, then empty map", false, false, true, KesuValue::string("x")},
      {"both filled, map last", false, true, true, filled_map},
      {"both filled, text last", true, true, true, KesuValue::string("x")},
      {"both empty, text last", true, false, false, KesuValue::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KesuDoc d(DocOptions{.peer = 5});
    auto add_map = [&] {
      MapHandler m = d.get_map("a");
      ASSERT_TRUE(d.ensure_root_container(m.id()).ok());
      if (c.map_filled) {
        ASSERT_TRUE(m.insert("k", KesuValue(1)).ok());
      }
    };
    auto add_text = [&] {
      TextHandler t = d.get_text("a");
      ASSERT_TRUE(d.ensure_root_container(t.id()).ok());
      if (c.text_filled) {
        ASSERT_TRUE(t.insert(0, "x").ok());
      }
    };
    if (c.map_first) {
      add_map();
      add_text();
    } else {
      add_text();
      add_map();
    }
    d.commit();
    EXPECT_EQ(d.get_deep_value(), KesuValue::map_from_pairs({{"a", c.want}}));
  }
}

// Two peers create the same mergeable child of a map at once and both edit
// it: it is one container, so both edits are kept, and the key reads as
// the child wherever the map is read. Creating it again records nothing.
TEST(MergeableChildren, PeersCreatingOneChildEditTheSameContainer) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  auto ca = a.get_map("m").ensure_mergeable("notes", ContainerType::Kind::Text);
  auto cb = b.get_map("m").ensure_mergeable("notes", ContainerType::Kind::Text);
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_EQ(*ca, *cb);
  EXPECT_TRUE(ca->is_mergeable_child());
  ASSERT_TRUE(a.text_of(*ca).insert(0, "a").ok());
  ASSERT_TRUE(b.text_of(*cb).insert(0, "b").ok());
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
  ASSERT_TRUE(b.import(*a.export_updates(b.oplog_vv())).ok());
  const VersionVector had = a.oplog_vv();
  ASSERT_TRUE(a.get_map("m").ensure_mergeable("notes", ContainerType::Kind::Text).ok());
  a.commit();
  EXPECT_EQ(a.oplog_vv(), had);

  for (KesuDoc* d : {&a, &b}) {
    EXPECT_EQ(d->get_map("m").get("notes"), std::optional<KesuValue>(KesuValue(*ca)));
    const std::string text = d->text_of(*ca).to_string();
    EXPECT_TRUE(text == "ab" || text == "ba") << text;
    const KesuValue deep = d->get_deep_value();
    EXPECT_EQ(deep.as_map().find("m")->second,
              KesuValue::map_from_pairs({{"notes", KesuValue::string(text)}}));
    EXPECT_EQ(deep.as_map().size(), 1u);  // the child is no root of its own
  }
  // A snapshot reads the same.
  KesuDoc c(DocOptions{PeerID(3)});
  ASSERT_TRUE(c.import(*a.export_snapshot()).ok());
  EXPECT_EQ(c.get_deep_value(), a.get_deep_value());
}

TEST(MergeableChildren, OnlyTheMarkerOfThisMapAndKeyReadsAsAChild) {
  KesuDoc d(DocOptions{PeerID(1)});
  MapHandler m = d.get_map("m");
  const ContainerID other = ContainerID::root("other", ContainerType::Kind::Map);
  const Bytes marker = mergeable_marker(other, "k", ContainerType::Kind::List);
  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"another map's marker", marker},
      {"another key's marker", mergeable_marker(m.id(), "j", ContainerType::Kind::List)},
      {"a marker one byte short", Bytes(marker.begin(), marker.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.insert("k", KesuValue::binary(c.value)).ok());
    EXPECT_EQ(m.get("k"), std::optional<KesuValue>(KesuValue::binary(c.value)));
    EXPECT_EQ(d.get_deep_value().as_map().find("m")->second.as_map().find("k")->second,
              KesuValue::binary(c.value));
  }
  EXPECT_FALSE(m.ensure_mergeable("k", ContainerType::Kind::Unknown).ok());
  EXPECT_FALSE(MapHandler::new_detached().ensure_mergeable("k", ContainerType::Kind::Text).ok());
}

// A subscriber learns of a mergeable child as it reads the map: the key's
// new value is the child container, whether the child was made here or
// arrived from a peer, and the child's own edits follow as its events.
TEST(MergeableChildren, EventsShowTheChildContainer) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  std::vector<std::pair<ContainerID, KesuValue>> seen[2];
  KesuDoc* docs[2] = {&a, &b};
  for (int i = 0; i < 2; ++i)
    docs[i]->subscribe_root([&seen, i](const SubscriberEvent& e) {
      for (const ContainerEvent* ev : e.events)
        if (const auto* m = std::get_if<MapDelta>(&ev->diff.get()))
          for (const auto& [k, v] : m->updated)
            if (k.as_str() == "notes" && v.value) seen[i].emplace_back(ev->id, *v.value);
      return true;
    });
  auto child = a.get_map("m").ensure_mergeable("notes", ContainerType::Kind::Text);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(a.text_of(*child).insert(0, "hi").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  const ContainerID map = ContainerID::root("m", ContainerType::Kind::Map);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "made here" : "imported");
    ASSERT_EQ(seen[i].size(), 1u);
    EXPECT_EQ(seen[i][0].first, map);
    EXPECT_EQ(seen[i][0].second, KesuValue(*child));
  }
}

}  // namespace doc_container_exist_test
}  // namespace kesu::testing

// Changes that wait for a missing dependency: the containers they write
// exist (empty) once the import returns, nested ones too; when the
// dependency arrives they fill in.
namespace kesu::testing::doc_container_exist_test {

TEST(ContainerExistence, ContainersOfParkedChangesExist) {
  KesuDoc a(DocOptions{.peer = 1});
  std::vector<Bytes> sent;
  a.subscribe_local_update([&](const Bytes& b) {
    sent.push_back(b);
    return true;
  });
  MapHandler m = a.get_map("m");
  ASSERT_TRUE(m.insert("x", KesuValue(1)).ok());
  a.commit();
  const ContainerID child = *m.insert_container("k", ContainerType::Kind::Map);
  ASSERT_TRUE(a.map_of(child).insert("y", KesuValue(2)).ok());
  const ContainerID grandchild = *a.map_of(child).insert_container("t", ContainerType::Kind::Text);
  a.commit();
  ASSERT_EQ(sent.size(), 2u);

  KesuDoc b(DocOptions{.peer = 2});
  for (const ContainerID& id : {child, grandchild}) EXPECT_FALSE(b.has_container(id));
  auto parked = b.import(sent[1]);
  ASSERT_TRUE(parked.ok());
  EXPECT_EQ(b.parked_changes(), 1u);
  EXPECT_EQ(b.get_map("m").len(), 0u);
  for (const ContainerID& id : {child, grandchild}) {
    EXPECT_TRUE(b.has_container(id)) << id.to_string();
    EXPECT_FALSE(b.is_reachable(id)) << id.to_string();
  }
  ASSERT_TRUE(b.import(sent[0]).ok());
  EXPECT_EQ(b.parked_changes(), 0u);
  EXPECT_EQ(b.get_deep_value(), a.get_deep_value());
  EXPECT_TRUE(b.is_reachable(grandchild));
}

// Only the roots that parked changes write get entries: a mergeable child
// they write comes into being with its marker, which the missing change
// sets, and is not there before it.
TEST(ContainerExistence, OnlyRootsOfParkedChangesGetEntries) {
  KesuDoc a(DocOptions{.peer = 1});
  std::vector<Bytes> sent;
  a.subscribe_local_update([&](const Bytes& b) {
    sent.push_back(b);
    return true;
  });
  auto child = a.get_map("m").ensure_mergeable("c", ContainerType::Kind::List);
  ASSERT_TRUE(child.ok());
  a.commit();
  ASSERT_TRUE(a.list_of(*child).insert(0, KesuValue(1)).ok());
  ASSERT_TRUE(a.get_list("r").insert(0, KesuValue(2)).ok());
  a.commit();
  ASSERT_EQ(sent.size(), 2u);

  KesuDoc b(DocOptions{.peer = 2});
  ASSERT_TRUE(b.import(sent[1]).ok());
  ASSERT_EQ(b.parked_changes(), 1u);
  EXPECT_TRUE(b.get_deep_value().as_map().contains("r"));
  EXPECT_FALSE(b.has_container(*child));
  ASSERT_TRUE(b.import(sent[0]).ok());
  EXPECT_TRUE(b.has_container(*child));
  EXPECT_EQ(b.get_deep_value(), a.get_deep_value());
}

// A root that only a parked commit writes shows (empty) on the replica that
// parks it, though no change of its history writes it: a document that takes
// that history alone lacks it, and one that takes the same parked commit too
// reads and encodes its state as the replica does.
TEST(ContainerExistence, AReplicaReadsAsItsHistoryPlusWhatItParks) {
  KesuDoc a(DocOptions{.peer = 1});
  std::vector<Bytes> sent;
  a.subscribe_local_update([&](const Bytes& b) {
    sent.push_back(b);
    return true;
  });
  ASSERT_TRUE(a.get_counter("c").increment(1).ok());
  a.commit();
  ASSERT_TRUE(a.get_list("l").insert(0, KesuValue(1)).ok());
  a.commit();
  KesuDoc b(DocOptions{.peer = 2});
  ASSERT_TRUE(b.get_text("t").insert(0, "x").ok());
  b.commit();
  ASSERT_TRUE(b.import(sent[1]).ok());
  ASSERT_EQ(b.parked_changes(), 1u);
  ASSERT_TRUE(b.get_deep_value().as_map().contains("l"));

  KesuDoc history(DocOptions{.peer = 3});
  ASSERT_TRUE(history.import(*b.export_updates()).ok());
  EXPECT_FALSE(history.get_deep_value().as_map().contains("l"));
  ASSERT_TRUE(history.import(sent[1]).ok());
  EXPECT_EQ(history.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(history.export_state_bytes(), b.export_state_bytes());

  // The missing commit releases the parked one on both.
  for (KesuDoc* d : {&b, &history}) ASSERT_TRUE(d->import(sent[0]).ok());
  EXPECT_EQ(history.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(history.export_state_bytes(), b.export_state_bytes());
  EXPECT_EQ(b.get_list("l").len(), 1u);
}

// A root whose ops sum to nothing (a text typed and erased) is listed by
// the replica that made the ops; every replica that imports them lists it
// too, whichever road the import takes.
TEST(ContainerExistence, RootsWhoseOpsSumToNothingExistOnEveryReplica) {
  KesuDoc a(DocOptions{.peer = 1});
  ASSERT_TRUE(a.get_map("m").insert("x", KesuValue(1)).ok());
  a.commit();
  const VersionVector after_map = a.oplog_vv();
  TextHandler t = a.get_text("t");
  ASSERT_TRUE(t.insert(0, "abc").ok());
  ASSERT_TRUE(t.erase(0, 3).ok());
  a.commit();
  {
    // The author lists the empty text: it reads unlike a document without it.
    KesuDoc only_map(DocOptions{.peer = 3});
    ASSERT_TRUE(only_map.get_map("m").insert("x", KesuValue(1)).ok());
    only_map.commit();
    ASSERT_NE(a.get_deep_value(), only_map.get_deep_value());
  }

  struct Case {
    const char* road;
    bool subscribed, in_two_steps;
  };
  for (const Case& c : {Case{"one import, no subscriber", false, false},
                        Case{"one import, subscriber", true, false},
                        Case{"two imports, no subscriber", false, true},
                        Case{"two imports, subscriber", true, true}}) {
    SCOPED_TRACE(c.road);
    KesuDoc b(DocOptions{.peer = 2});
    if (c.subscribed) b.subscribe_root([](const SubscriberEvent&) { return true; });
    if (c.in_two_steps) {
      ASSERT_TRUE(b.import(*a.export_updates_range({}, after_map)).ok());
      ASSERT_TRUE(b.import(*a.export_updates(after_map)).ok());
    } else {
      ASSERT_TRUE(b.import(*a.export_updates()).ok());
    }
    EXPECT_EQ(b.get_deep_value(), a.get_deep_value());
  }
}

}  // namespace kesu::testing::doc_container_exist_test
