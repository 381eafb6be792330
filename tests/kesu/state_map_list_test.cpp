// Map and list states: last-writer-wins, tombstones, list diff checks, and
// random operations against plain models with the events checked.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "state_test_util.h"

namespace kesu::testing {
namespace state_map_list_test {

// Drives MapState and ListState through diffs, local operations and direct calls, then compares
// what they read back with literal expectations or with a std::map or std::vector changed in step.
// A test registers a root container in a SharedArena and builds its state from the index this
// returns; map diffs mostly come from the single-key builder below. Where events are checked
// against a model, they are applied to a copy of the old contents, which must then equal the new
// contents. The generators have fixed seeds, so a failing step number points to the same operation
// on the next run.
ContainerIdx root(SharedArena& a, std::string_view n, ContainerType::Kind k) {
  return a.register_container(ContainerID::root(n, k));
}

// An empty `v` still emplaces a MapValue, so the key gets a tombstone stamped with `l` and `p`.
// That differs from mapping the key to std::nullopt, which takes the entry itself away.
InternalMapDelta one(std::string_view key, std::optional<KesuValue> v, Lamport l, PeerID p) {
  InternalMapDelta d;
  d.updated.emplace(InternalString(key), MapValue{std::move(v), l, p});
  return d;
}

TEST(MapState, LastWriterWinsByLamportThenPeer) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  struct Case {
    Lamport cur_l;
    PeerID cur_p;
    Lamport in_l;
    PeerID in_p;
    DiffMode mode;
    bool incoming_wins;
  };
  // The first two numbers are the stored write, the next two the incoming one. Lamport is compared
  // first and the peer only breaks a tie, so in the second row peer 9 cannot make up for Lamport 4
  // against 5.
  const Case cases[] = {
      {5, 1, 6, 1, DiffMode::Import, true},   // greater Lamport
      {5, 1, 4, 9, DiffMode::Import, false},  // smaller Lamport, greater peer
      {5, 1, 5, 2, DiffMode::Import, true},   // equal Lamport, greater peer
      {5, 2, 5, 1, DiffMode::Import, false},  // equal Lamport, smaller peer
      {5, 2, 5, 2, DiffMode::Import, true},   // the same write again is applied again
      {5, 1, 4, 1, DiffMode::ImportGreaterUpdates, false},
      {5, 1, 4, 1, DiffMode::Checkout, true},  // checkout goes back in time
      {5, 1, 4, 1, DiffMode::Linear, true},
  };
  for (const auto& c : cases) {
    // A fresh state per case makes the first write land without a contest, as no earlier entry for
    // the key can beat it.
    MapState s(m);
    s.apply_diff(one("k", KesuValue(1), c.cur_l, c.cur_p), DiffMode::Import);
    MapDelta ev = s.apply_diff_and_convert(one("k", KesuValue(2), c.in_l, c.in_p), c.mode);
    EXPECT_EQ(*s.get("k"), KesuValue(c.incoming_wins ? 2 : 1)) << c.in_l << "/" << c.in_p;
    // A losing write must also stay out of the event, or a listener would show value 2 while the
    // state still holds 1.
    EXPECT_EQ(ev.updated.size(), c.incoming_wins ? 1u : 0u);
  }
}

TEST(MapState, TombstonesAndUncreate) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  // Deleting a key that was never set still records the deletion with its stamp (10, 1), which is
  // what lets the older write at Lamport 9 be turned down further on.
  s.apply_diff(one("gone", std::nullopt, 10, 1), DiffMode::Import);
  EXPECT_EQ(s.get("gone"), nullptr);
  EXPECT_EQ(s.size(), 0u);
  // The tombstone does not count in size(), yet the diff carries it, so a state built from that
  // diff also learns of the deletion.
  EXPECT_EQ(s.to_diff().updated.size(), 1u);
  s.apply_diff(one("gone", KesuValue(1), 9, 5), DiffMode::Import);  // older: loses
  EXPECT_EQ(s.get("gone"), nullptr);
  EXPECT_EQ(s.get_value(), KesuValue::map({}));

  s.apply_diff(one("k", KesuValue(1), 1, 1), DiffMode::Import);
  EXPECT_EQ(s.size(), 1u);
  // Mapping a key to std::nullopt takes back its creation. It is used here on one key with a value
  // and one with a tombstone.
  InternalMapDelta un;
  un.updated.emplace(InternalString("k"), std::nullopt);
  un.updated.emplace(InternalString("gone"), std::nullopt);
  MapDelta ev = s.apply_diff_and_convert(std::move(un), DiffMode::Checkout);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.is_empty());
  // The delta gave no stamp for the removed key, so its event carries the largest Lamport value
  // instead of one from a real write.
  EXPECT_EQ(ev.updated.at(InternalString("k")).lamport, UINT32_MAX);
}

TEST(MapState, ChildContainerRowsFollowTheValues) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  ContainerID child = ContainerID::normal(1, 0, ContainerType::Kind::List);
  // The returned list names child containers that the write displaced. The key was unused, so
  // nothing is displaced.
  EXPECT_TRUE(
      s.apply_local_op(raw(m, {1, 0, 0}, MapSetOp{InternalString("c"), KesuValue(child)})).empty());
  EXPECT_EQ(s.key_of_child(child), InternalString("c"));
  // Overwriting the child with a plain value reports the child as deleted and must also drop its
  // reverse row, or key_of_child would go on naming a key that now holds 3.
  auto deleted = s.apply_local_op(raw(m, {1, 1, 1}, MapSetOp{InternalString("c"), KesuValue(3)}));
  EXPECT_EQ(deleted, std::vector<ContainerID>{child});
  EXPECT_FALSE(s.key_of_child(child));
}

TEST(MapState, RandomOperationsAgreeWithAModel) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  // Each key maps to its value, where nullopt is a tombstone, and the (Lamport, peer) stamp of the
  // write that set it. Tombstones stay in the model because their stamps still decide later
  // imports.
  std::map<std::string, std::pair<std::optional<int>, std::pair<Lamport, PeerID>>> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 3000; ++step) {
    // Twelve keys, fifty Lamports and four peers over 3000 steps make writes meet often, with
    // equal Lamports and wholly equal stamps among them.
    std::string key = "k" + std::to_string(rng() % 12);
    Lamport l = rng() % 50;
    PeerID p = rng() % 4;
    std::optional<int> v;
    if (rng() % 4) v = int(rng() % 100);
    DiffMode mode = rng() % 5 == 0 ? DiffMode::Checkout : DiffMode::Import;
    // Event applied to the old model must give the new state.
    std::map<std::string, std::optional<int>> old_values;
    for (auto& [k, e] : model) old_values[k] = e.first;
    MapDelta ev = s.apply_diff_and_convert(
        one(key, v ? std::optional<KesuValue>(KesuValue(*v)) : std::nullopt, l, p), mode);
    auto it = model.find(key);
    // std::pair compares Lamport before peer. Against a stored (20, 2), an import stamped (20, 1)
    // loses, while (20, 2) and (21, 0) win; a checkout wins whatever its stamp.
    bool wins =
        mode == DiffMode::Checkout || it == model.end() || std::pair(l, p) >= it->second.second;
    if (wins) model[key] = {v, {l, p}};
    for (const auto& [k, mv] : ev.updated)
      old_values[std::string(k.as_str())] =
          mv.value ? std::optional<int>(int(mv.value->as_i64())) : std::nullopt;
    size_t present = 0;
    for (const auto& [k, e] : model) {
      const KesuValue* got = s.get(k);
      // The lookup gives null for a tombstone as well as for an unknown key, so it is compared
      // with whether the model holds a value, not with whether it has the key.
      ASSERT_EQ(got != nullptr, e.first.has_value()) << step;
      if (got) {
        EXPECT_EQ(got->as_i64(), *e.first);
      }
      // operator[] adds an empty optional for a key the event did not bring, so an absent key and
      // a tombstone compare as equal here.
      EXPECT_EQ(old_values[k], e.first) << step;
      present += e.first ? 1 : 0;
    }
    // Only keys with a value are counted; tombstones in the model add nothing.
    ASSERT_EQ(s.size(), present);
  }
}

// Many keys (inline and interned texts) stored and taken out in random
// order, so that the key index grows several times and removals close gaps
// inside probe runs; copies and moves keep their own entries.
TEST(MapState, ManyKeysStoredAndRemovedAgreeWithAModel) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  std::map<std::string, int> model;
  std::vector<std::string> pool;
  for (int i = 0; i < 2000; ++i)
    pool.push_back(i % 3 ? "k" + std::to_string(i) : "a longer key number " + std::to_string(i));
  std::mt19937 rng(5);
  // Compares one state with one model through single lookups, the ordered entries and the built
  // value. An ASSERT inside the lambda ends only this call, so the test carries on after a failed
  // check.
  auto check = [&](const MapState& st, const std::map<std::string, int>& want, int step) {
    ASSERT_EQ(st.size(), want.size()) << step;
    // Walks the whole pool rather than the stored keys, so a removed key that can still be found
    // fails as well.
    for (const std::string& k : pool) {
      const KesuValue* got = st.get(k);
      auto it = want.find(k);
      ASSERT_EQ(got != nullptr, it != want.end()) << step << " " << k;
      if (got) {
        ASSERT_EQ(got->as_i64(), it->second) << step << " " << k;
      }
    }
    // std::map iterates in the byte order of its strings, so its sequence is the expected one for
    // the entries, whatever order the keys were stored in.
    auto sorted = st.sorted_entries();
    ASSERT_EQ(sorted.size(), want.size()) << step;
    size_t i = 0;
    for (const auto& [k, v] : want) {
      EXPECT_EQ(sorted[i].first.as_str(), k) << step;
      EXPECT_EQ(sorted[i].second.value->as_i64(), v) << step;
      ++i;
    }
    // The value is built without looking up its keys: it must still find
    // every one of them, and no other, in key order.
    const KesuValue value = st.get_value();
    const KesuMap& vm = value.as_map();
    ASSERT_EQ(vm.size(), want.size()) << step;
    auto next = vm.begin();
    for (const auto& [k, v] : want) EXPECT_EQ((next++)->first, k) << step;
    for (const std::string& k : pool) {
      auto it = want.find(k);
      ASSERT_EQ(vm.contains(k), it != want.end()) << step << " " << k;
      if (it != want.end()) {
        EXPECT_EQ(vm.at(k).as_i64(), it->second) << step << " " << k;
      }
    }
  };
  std::optional<MapState> copy;
  std::map<std::string, int> copy_model;
  for (int step = 0; step < 20000; ++step) {
    // From step 8000 on only the first 500 of the 2000 keys are drawn, so the same keys are
    // removed and stored again many times while the rest stay put.
    const std::string& key = pool[rng() % (step < 8000 ? pool.size() : pool.size() / 4)];
    // The first 4000 steps only store, which fills the index; after that about one step in three
    // removes.
    if (rng() % 3 || step < 4000) {
      int v = int(rng() % 1000);
      auto old = s.insert(InternalString(key), MapValue{KesuValue(v), Lamport(step), 1});
      ASSERT_EQ(old.has_value(), model.count(key) == 1) << step;
      model[key] = v;
    } else {
      auto old = s.remove(key);
      ASSERT_EQ(old.has_value(), model.count(key) == 1) << step;
      // The removed entry is compared before the model erases the key, while the expected value is
      // still there.
      if (old) {
        EXPECT_EQ(old->value->as_i64(), model[key]);
      }
      model.erase(key);
    }
    // A check visits all 2000 keys, so it runs every 2500 steps; the results of insert and remove
    // are tested at each step.
    if (step % 2500 == 0) check(s, model, step);
    // The copy is taken midway and the source then changes for thousands of steps. Entries shared
    // between the two would show when the copy is checked at the end.
    if (step == 6000) {
      copy = s;
      copy_model = model;
    }
  }
  // Negative step numbers tell the closing checks apart from those inside the loop in a failure
  // message.
  check(s, model, -1);
  check(*copy, copy_model, -2);
  MapState moved(std::move(*copy));
  check(moved, copy_model, -3);
  while (!model.empty()) {
    ASSERT_TRUE(s.remove(model.begin()->first));
    model.erase(model.begin());
  }
  check(s, model, -4);
  EXPECT_TRUE(s.is_empty());
}

// The key order is kept between reads: every way a map changes must show in
// the next read of the ordered entries and of the value, whether it adds a
// key, removes one, or only writes a new value (or a tombstone) to a key
// already there. A copy and a moved-to map read their own entries.
TEST(MapState, KeptKeyOrderFollowsEveryChange) {
  SharedArena a;
  ContainerIdx m = root(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  std::map<std::string, std::optional<int>> model;  // nullopt: a tombstone
  // Reads the state in three ways. The two ordered reads must list tombstones too, while the value
  // holds only keys that are present.
  auto expect_reads = [&](const MapState& st, const std::string& step) {
    std::vector<std::pair<std::string, std::optional<int>>> want(model.begin(), model.end());
    std::vector<std::pair<std::string, std::optional<int>>> copied, visited;
    for (const auto& [k, v] : st.sorted_entries())
      copied.emplace_back(std::string(k.as_str()),
                          v.value ? std::optional<int>(int(v.value->as_i64())) : std::nullopt);
    st.for_each_sorted([&](const InternalString& k, const MapValue& v) {
      visited.emplace_back(std::string(k.as_str()),
                           v.value ? std::optional<int>(int(v.value->as_i64())) : std::nullopt);
    });
    EXPECT_EQ(copied, want) << step;
    EXPECT_EQ(visited, want) << step;
    std::vector<std::pair<std::string, KesuValue>> present;
    for (const auto& [k, v] : model)
      if (v) present.emplace_back(k, KesuValue(*v));
    EXPECT_EQ(st.get_value(), KesuValue::map_from_pairs(present)) << step;
  };
  // The write goes through an import from peer 1, so `l` must not be below the key's stored
  // Lamport; otherwise the state would refuse a write that the model takes.
  auto set = [&](const std::string& k, std::optional<int> v, Lamport l) {
    s.apply_diff(one(k, v ? std::optional<KesuValue>(KesuValue(*v)) : std::nullopt, l, 1),
                 DiffMode::Import);
    model[k] = v;
  };
  // Keys whose byte order differs from insertion order and from length order.
  for (const char* k : {"b", "a", "ab", "a longer interned key", "B", ""}) set(k, 1, 1);
  expect_reads(s, "built");
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The steps share one state and one model and build on each other: the third revives the
  // tombstone left by the second, and the checkout takes back the key added in the fourth.
  const Step steps[] = {
      {"new value for a present key", [&] { set("ab", 7, 2); }},
      {"tombstone for a present key", [&] { set("a", std::nullopt, 3); }},
      {"value again for the tombstone", [&] { set("a", 9, 4); }},
      {"new key in the middle", [&] { set("aa", 5, 5); }},
      {"key removed",
       [&] {
         s.remove("b");
         model.erase("b");
       }},
      {"key taken back by checkout",
       [&] {
         InternalMapDelta un;
         un.updated.emplace(InternalString("aa"), std::nullopt);
         s.apply_diff(std::move(un), DiffMode::Checkout);
         model.erase("aa");
       }},
      {"local write to a new key",
       [&] {
         s.apply_local_op(raw(m, {1, 9, 9}, MapSetOp{InternalString("c"), KesuValue(3)}));
         model["c"] = 3;
       }},
      {"local write to a present key",
       [&] {
         s.apply_local_op(raw(m, {1, 10, 10}, MapSetOp{InternalString(""), KesuValue(4)}));
         model[""] = 4;
       }},
  };
  for (const auto& step : steps) {
    // Without this read no order would be kept when the step runs, and a step that failed to
    // refresh it could still pass.
    expect_reads(s, std::string("before: ") + step.what);  // the order is kept here
    step.run();
    expect_reads(s, step.what);
  }
  MapState copy = s;
  set("zz", 1, 20);  // the copy keeps its own keys and order
  // The model is shared by all the reads, so "zz" is taken out while the copy is compared and put
  // back for the moved map, which does hold it.
  model.erase("zz");
  expect_reads(copy, "copy");
  model["zz"] = 1;
  MapState moved(std::move(s));
  expect_reads(moved, "moved");
  // The target starts as an empty map of its own, so this covers assignment over an existing state
  // besides construction by move.
  MapState assigned(m);
  assigned = std::move(moved);
  expect_reads(assigned, "move-assigned");
}

TEST(ListState, CheckDiffRefusesWhatDoesNotFit) {
  SharedArena a;
  ContainerIdx l = root(a, "l", ContainerType::Kind::List);
  ListState s(l);
  // Two items are the base for every bound in the cases below.
  s.insert(0, {KesuValue(1), KesuValue(2)}, {1, 0, 0});
  struct Case {
    std::vector<ListRawItem> items;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({{ListRawItem::retain(3)}, "list diff retains 3 items but state only has 2"});
  cases.push_back({{ListRawItem::retain(2), ListRawItem::del(1)},
                   "list diff deletes 1 at 2 but state only has 2"});
  // Inserted items count towards both position and length: after retaining 2 and inserting 1 the
  // position is 3 and the length is 3, so nothing is left to delete.
  cases.push_back(
      {{ListRawItem::retain(2), ListRawItem::insert({KesuValue(0)}, {}), ListRawItem::del(1)},
       "list diff deletes 1 at 3 but state only has 3"});
  cases.push_back({{ListRawItem::retain(2)}, ""});
  cases.push_back({{ListRawItem::retain(1), ListRawItem::del(1)}, ""});
  for (const auto& c : cases) {
    auto r = s.check_diff(ListRawDiff{c.items});
    // An empty error text marks a diff that fits, including one that ends exactly at the last
    // item.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ListState, LocalDeletesBothWaysAndEventChunks) {
  SharedArena a;
  ContainerIdx l = root(a, "l", ContainerType::Kind::List);
  ListState s(l);
  std::vector<KesuValue> vals;
  for (int i = 0; i < 9; ++i) vals.push_back(KesuValue(i));
  ListDelta ev = s.apply_diff_and_convert(ListRawDiff{{ListRawItem::insert(vals, {1, 0, 0})}}, a);
  EXPECT_EQ(ev.items().size(), 2u);                          // eight values, then one
  // A negative length deletes backwards and includes the item at the start position: from 5 with
  // -3 that is 5, 4 and 3.
  s.apply_local_op(raw(l, {1, 9, 9}, DeleteOp{{}, 5, -3}));  // removes 3, 4, 5
  s.apply_local_op(raw(l, {1, 9, 9}, DeleteOp{{}, 0, 0}));   // nothing
  EXPECT_EQ(list_of(s.get_value()),
            (std::vector<KesuValue>{KesuValue(0), KesuValue(1), KesuValue(2), KesuValue(6),
                                    KesuValue(7), KesuValue(8)}));
  EXPECT_TRUE(ListState(l).to_diff().is_empty());
}

TEST(ListState, RandomDiffsAgreeWithAVector) {
  SharedArena a;
  ContainerIdx l = root(a, "l", ContainerType::Kind::List);
  ListState s(l);
  std::vector<KesuValue> model;
  std::mt19937 rng(5);
  int next = 0;
  for (int step = 0; step < 1500; ++step) {
    ListRawDiff d;
    // The position may equal the length, which stands for appending.
    size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
    std::vector<KesuValue> expect = model;
    if (pos > 0) d.items.push_back(ListRawItem::retain(pos));
    // A delete needs an item after `pos`, so at the end of the list the step always inserts. With
    // 5 items and `pos` 3, the count drawn is 1 or 2.
    if (rng() % 2 && pos < model.size()) {
      size_t n = 1 + rng() % (model.size() - pos);
      d.items.push_back(ListRawItem::del(n));
      expect.erase(expect.begin() + long(pos), expect.begin() + long(pos + n));
    } else {
      std::vector<KesuValue> ins;
      size_t n = 1 + rng() % 10;
      // Values count up and never repeat, so a misplaced or doubled item cannot pass for another.
      for (size_t k = 0; k < n; ++k) ins.push_back(KesuValue(next++));
      expect.insert(expect.begin() + long(pos), ins.begin(), ins.end());
      d.items.push_back(ListRawItem::insert(ins, {7, uint32_t(next), next}));
    }
    // The diff was built within the bounds of the model, so a refusal here means that the state's
    // length has drifted from it.
    ASSERT_TRUE(s.check_diff(d).ok());
    std::vector<KesuValue> old = model;
    ListDelta ev = s.apply_diff_and_convert(d, a);
    // Replaying the event on the old contents shows that it describes the whole change, apart from
    // the read of the state itself.
    apply_list_delta(old, ev);
    model = expect;
    ASSERT_EQ(old, model) << step;
    ASSERT_EQ(list_of(s.get_value()), model) << step;
  }
}

}  // namespace state_map_list_test
}  // namespace kesu::testing
