// State queries over containers that may still be encoded: hidden roots in
// the flush and the deep value, the alive-container walk with its parent
// checks, and text lengths answered without building the text.
#include <gtest/gtest.h>

#include "kesu/state/doc_state.h"
#include "state_test_util.h"

namespace kesu::testing {
namespace state_values_test {

using Kind = ContainerType::Kind;

const ContainerID kMap = ContainerID::root("m", Kind::Map);
const ContainerID kCounter = ContainerID::root("c", Kind::Counter);
const ContainerID kText = ContainerID::root("t", Kind::Text);
const ContainerID kList = ContainerID::normal(1, 0, Kind::List);

struct Config {
  std::shared_ptr<HiddenRoots> hidden = std::make_shared<HiddenRoots>();
  std::shared_ptr<std::atomic<bool>> hide_empty = std::make_shared<std::atomic<bool>>(false);
  void attach(DocState& d) const { d.set_root_config(hidden, hide_empty); }
  void hide(const ContainerID& id) const {
    std::lock_guard g(hidden->mu);
    hidden->ids.insert(id);
  }
};

ContainerIdx reg(DocState& d, const ContainerID& id) {
  SharedArena a = d.arena();
  return a.register_container(id);
}

void apply(DocState& d, const ContainerID& c, IdFull id, OpContent content,
           std::vector<KesuValue> values = {}) {
  ContainerIdx idx = reg(d, c);
  auto r = d.apply_local_op(raw(idx, id, std::move(content), std::move(values)));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

bool stored(DocState& d, const ContainerID& id) {
  return d.store().kv().get(id.to_bytes()).has_value();
}

// Flushing writes every changed entry, except a hidden root whose decoded
// value is empty for its kind: that one is removed from the state store.
TEST(StateValues, FlushLeavesOutHiddenRootsOnlyWhileTheirValueIsEmpty) {
  struct Case {
    const char* name;
    ContainerID id;
    bool set_value;  // one op makes the value non-empty
    bool hidden;
    bool expect_stored;
  };
  const Case cases[] = {
      {"empty map, shown", kMap, false, false, true},
      {"empty map, hidden", kMap, false, true, false},
      {"map with a key, hidden", kMap, true, true, true},
      {"counter at 0.0, shown", kCounter, false, false, true},
      {"counter at 0.0, hidden", kCounter, false, true, false},
      {"counter at 2.5, hidden", kCounter, true, true, true},
      {"empty text, hidden", kText, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocState d{SharedArena()};
    Config cfg;
    cfg.attach(d);
    if (c.hidden) cfg.hide(c.id);
    // A stale stored entry must go as well when the value became empty.
    d.store().kv().with_store([&](KvStore& s) {
      s.set(SharedBytes::from_vector(c.id.to_bytes()), SharedBytes::copy_of(std::string_view("x")));
    });
    ASSERT_TRUE(d.store().ensure_container(c.id).ok());
    if (c.set_value) {
      if (c.id == kMap)
        apply(d, kMap, {1, 0, 0}, MapSetOp{InternalString("k"), KesuValue(1)});
      else
        apply(d, kCounter, {1, 0, 0}, CounterOp{2.5});
    }
    d.store().encode_into_kv();
    EXPECT_EQ(stored(d, c.id), c.expect_stored);
  }
}

// A hidden root loaded from a snapshot is judged only once its value or
// state has been decoded; until then its stored bytes stay.
TEST(StateValues, HiddenRootNeverDecodedKeepsItsStoredBytes) {
  DocState src{SharedArena()};
  ASSERT_TRUE(src.store().ensure_container(kMap).ok());
  SharedBytes snapshot = src.store().export_state(Frontiers());

  DocState d{SharedArena()};
  Config cfg;
  cfg.attach(d);
  cfg.hide(kMap);
  ASSERT_TRUE(d.store().decode(snapshot).ok());
  ContainerIdx idx = reg(d, kMap);
  auto w = d.store().decode_container_from_kv(idx);
  ASSERT_TRUE(w.ok() && *w);
  d.store().encode_into_kv();
  EXPECT_TRUE(stored(d, kMap));
  ASSERT_TRUE(d.store().get_state(idx).ok());
  d.store().encode_into_kv();
  EXPECT_FALSE(stored(d, kMap));
}

TEST(StateValues, DeepValueLeavesOutHiddenAndEmptyRoots) {
  struct Case {
    const char* name;
    bool hide_empty;
    std::vector<ContainerID> hidden;
    std::vector<std::string> expect_keys;  // in registration order
  };
  const ContainerID empty_map = ContainerID::root("e", Kind::Map);
  const Case cases[] = {
      {"nothing hidden", false, {}, {"m", "c", "e"}},
      {"empty roots hidden: a counter at 0.0 is not empty", true, {}, {"m", "c"}},
      {"hidden counter at 0.0", false, {kCounter}, {"m", "e"}},
      {"hidden map with a key stays", false, {kMap}, {"m", "c", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocState d{SharedArena()};
    Config cfg;
    cfg.attach(d);
    cfg.hide_empty->store(c.hide_empty);
    for (const auto& h : c.hidden) cfg.hide(h);
    apply(d, kMap, {1, 0, 0}, MapSetOp{InternalString("k"), KesuValue(1)});
    ASSERT_TRUE(d.store().ensure_container(kCounter).ok());
    ASSERT_TRUE(d.store().ensure_container(empty_map).ok());
    auto v = d.get_deep_value();
    ASSERT_TRUE(v.ok()) << v.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, x] : v->as_map()) keys.push_back(k);
    EXPECT_EQ(keys, c.expect_keys);
  }
}

std::string some(const ContainerID& id) {
  return "Some(" + id.debug() + ")";
}

// check_parent compares the expected parent with the one the entry
// encodes, then with the one the arena has registered.
TEST(StateValues, CheckParentNamesTheParentThatDisagrees) {
  const ContainerID other = ContainerID::root("o", Kind::Map);
  struct Case {
    const char* name;
    std::optional<ContainerID> registered;  // none: never registered
    bool registered_root = false;           // registered with no parent
    std::optional<ContainerID> expected;
    std::optional<std::optional<ContainerID>> encoded;
    std::string error;  // empty: success
  };
  const std::string child = "\ncontainer " + kList.to_string() + " expects parent ";
  const Case cases[] = {
      {"unregistered child takes the expected parent", std::nullopt, false, kMap, std::nullopt, ""},
      {"registered under the expected parent", kMap, false, kMap, std::optional<ContainerID>(kMap),
       ""},
      {"entry encodes another parent", kMap, false, kMap, std::optional<ContainerID>(other),
       child + some(kMap) + ", but its snapshot state encodes parent " + some(other)},
      {"entry encodes no parent", std::nullopt, false, kMap, std::optional<ContainerID>(),
       child + some(kMap) + ", but its snapshot state encodes parent None"},
      {"registered under another parent", other, false, kMap, std::nullopt,
       child + some(kMap) + ", but its registered parent is " + some(other)},
      {"registered as parentless, a parent expected", std::nullopt, true, kMap, std::nullopt,
       child + some(kMap) + ", but its registered parent is None"},
      {"registered as parentless, none expected", std::nullopt, true, std::nullopt,
       std::optional<ContainerID>(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocState d{SharedArena()};
    SharedArena a = d.arena();
    ContainerIdx idx = a.register_container(kList);
    if (c.registered) a.set_parent(idx, a.register_container(*c.registered));
    if (c.registered_root) a.set_parent(idx, std::nullopt);
    std::optional<ContainerIdx> expected;
    if (c.expected) expected = a.register_container(*c.expected);
    auto r = d.check_parent(idx, expected, c.encoded);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(a.recorded_parent(idx), std::optional<std::optional<ContainerIdx>>(expected));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeError);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(StateValues, AliveContainersWalkFromStoredRootsAndAreCachedPerVersion) {
  DocState d{SharedArena()};
  const ContainerID orphan = ContainerID::normal(9, 0, Kind::Text);
  apply(d, kMap, {1, 0, 0}, MapSetOp{InternalString("l"), KesuValue(kList)});
  apply(d, kList, {1, 1, 1}, ListInsertOp{0, 1, 0}, {str("x")});
  ASSERT_TRUE(d.store().ensure_container(orphan).ok());  // has state, no live parent
  d.set_frontiers(Frontiers(ID{1, 1}));
  SharedArena a = d.arena();

  auto alive = d.alive_containers();
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  EXPECT_EQ(**alive, (std::unordered_set<ContainerIdx>{*a.id_to_idx(kMap), *a.id_to_idx(kList)}));
  auto again = d.alive_containers();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(alive->get(), again->get());  // same version: the cached set

  apply(d, kMap, {1, 2, 2}, MapSetOp{InternalString("l"), KesuValue(1)});
  d.set_frontiers(Frontiers(ID{1, 2}));
  auto later = d.alive_containers();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(**later, (std::unordered_set<ContainerIdx>{*a.id_to_idx(kMap)}));
}

// The same list under two root maps of a loaded snapshot, with no entry of
// its own: the walk registers it under the first parent it meets and
// refuses it under the second.
TEST(StateValues, AliveContainersRefuseAChildUnderTwoParents) {
  DocState src{SharedArena()};
  const ContainerID b = ContainerID::root("b", Kind::Map);
  apply(src, kMap, {1, 0, 0}, MapSetOp{InternalString("x"), KesuValue(kList)});
  apply(src, b, {1, 1, 1}, MapSetOp{InternalString("y"), KesuValue(kList)});
  SharedBytes snapshot = src.store().export_state(Frontiers(ID{1, 1}));

  DocState d{SharedArena()};
  ASSERT_TRUE(d.store().decode(snapshot).ok());
  ASSERT_TRUE(d.store().kv().remove(SharedBytes::from_vector(kList.to_bytes())));
  auto alive = d.alive_containers();
  ASSERT_FALSE(alive.ok());
  SharedArena a = d.arena();
  auto reg = a.recorded_parent(*a.id_to_idx(kList));
  ASSERT_TRUE(reg && *reg);
  const ContainerID registered = *a.idx_to_id(**reg);
  const ContainerID other = registered == kMap ? b : kMap;
  EXPECT_EQ(alive.error().kind(), KesuErrorKind::DecodeError);
  EXPECT_EQ(alive.error().text(), "\ncontainer " + kList.to_string() + " expects parent " +
                                      some(other) + ", but its registered parent is " +
                                      some(registered));
  // Nothing was cached: the next call fails the same way.
  EXPECT_FALSE(d.alive_containers().ok());

  // With the list's entry kept, its encoded parent disagrees first.
  DocState kept{SharedArena()};
  ASSERT_TRUE(kept.store().decode(snapshot).ok());
  auto refused = kept.alive_containers();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(", but its snapshot state encodes parent Some("),
            std::string::npos)
      << refused.error().text();
}

// Lengths of a text loaded from a snapshot come from its value section:
// the text state is not built for them.
TEST(StateValues, TextLengthsOfAnEncodedTextLeaveItsStateUnbuilt) {
  DocState src{SharedArena()};
  SharedArena src_arena = src.arena();
  auto txt = src_arena.alloc_str("h\xC3\xA9\xF0\x9F\x98\x80!");  // h, e-acute, emoji, !
  apply(src, kText, {1, 0, 0}, TextInsertOp{txt.bytes, txt.unicode_start, txt.unicode_len, 0});
  SharedBytes snapshot = src.store().export_state(Frontiers(ID{1, 3}));

  DocState d{SharedArena()};
  ASSERT_TRUE(d.store().decode(snapshot).ok());
  ContainerIdx idx = reg(d, kText);
  struct Case {
    TextLenUnit unit;
    uint64_t len;
  };
  for (const auto& c :
       {Case{TextLenUnit::Unicode, 4}, Case{TextLenUnit::Utf8, 8}, Case{TextLenUnit::Utf16, 5}}) {
    auto n = d.text_len(idx, c.unit);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.len);
  }
  auto u = d.text_len_unicode(idx);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, 4u);
  EXPECT_FALSE(d.store().is_decoded(idx));

  // Containers that exist nowhere have no length.
  ContainerIdx nowhere = reg(d, ContainerID::root("z", Kind::Text));
  EXPECT_EQ(*d.text_len_unicode(nowhere), 0u);
  ContainerIdx no_list = reg(d, kList);
  EXPECT_EQ(*d.list_len(no_list), 0u);
}

}  // namespace state_values_test
}  // namespace kesu::testing
