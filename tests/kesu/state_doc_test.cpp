// Document state: local operations, the lazy store and its snapshot, diff
// batches with event recording, and hostile stored entries.
#include <gtest/gtest.h>

#include <random>

#include "kesu/kv_store/kv_wrapper.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/state/doc_state.h"
#include "state_test_util.h"

namespace kesu::testing {
namespace state_doc_test {

const ContainerID kMap = ContainerID::root("m", ContainerType::Kind::Map);
const ContainerID kList = ContainerID::normal(1, 0, ContainerType::Kind::List);
const ContainerID kText = ContainerID::root("t", ContainerType::Kind::Text);
const ContainerID kTree = ContainerID::root("tree", ContainerType::Kind::Tree);
const ContainerID kMovable = ContainerID::root("ml", ContainerType::Kind::MovableList);
const ContainerID kCounter = ContainerID::root("c", ContainerType::Kind::Counter);

// A document with one container of every kind, made by local operations.
void fill(DocState& d) {
  SharedArena a = d.arena();
  auto op = [&](const ContainerID& c, IdFull id, OpContent content,
                std::vector<KesuValue> values = {}) {
    ContainerIdx idx = a.register_container(c);
    auto r = d.apply_local_op(raw(idx, id, std::move(content), std::move(values)));
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  op(kMap, {1, 0, 0}, MapSetOp{InternalString("l"), KesuValue(kList)});
  op(kMap, {1, 1, 1}, MapSetOp{InternalString("n"), KesuValue(7)});
  op(kList, {1, 2, 2}, ListInsertOp{0, 3, 0}, {KesuValue(1), str("two"), KesuValue(3.5)});
  auto txt = a.alloc_str("h\xC3\xA9llo");
  op(kText, {1, 5, 5}, TextInsertOp{txt.bytes, txt.unicode_start, txt.unicode_len, 0});
  op(kTree, {1, 10, 10},
     std::make_shared<const TreeOp>(
         TreeOp{TreeOp::Kind::Create, {1, 10}, std::nullopt, Bytes{0x80}}));
  op(ContainerID::normal(1, 10, ContainerType::Kind::Map), {1, 11, 11},
     MapSetOp{InternalString("k"), str("v")});
  op(kMovable, {1, 12, 12}, ListInsertOp{0, 2, 0}, {str("x"), str("y")});
  op(kMovable, {1, 14, 14}, ListMoveOp{0, IdLp{12, 1}, 1});
  op(kCounter, {1, 15, 15}, CounterOp{2.5});
  d.set_frontiers(Frontiers(ID{1, 15}));
}

TEST(DocState, SnapshotLoadsLazilyAndReexportsUntouchedEntriesUnchanged) {
  DocState d{SharedArena()};
  fill(d);
  auto deep = d.get_deep_value();
  ASSERT_TRUE(deep.ok());
  const KesuMap& m = deep->as_map();
  EXPECT_EQ(m.find("m")->second.as_map().find("l")->second,
            KesuValue::list({KesuValue(1), str("two"), KesuValue(3.5)}));
  EXPECT_EQ(m.find("ml")->second, KesuValue::list({str("y"), str("x")}));
  EXPECT_EQ(m.find("c")->second, KesuValue(2.5));
  SharedBytes snapshot = d.store().export_state(d.frontiers());

  DocState loaded{SharedArena()};
  auto fr = loaded.store().decode(snapshot);
  ASSERT_TRUE(fr.ok());
  EXPECT_EQ(**fr, Frontiers(ID{1, 15}));
  EXPECT_TRUE(loaded.store().loaded().empty());
  auto deep2 = loaded.get_deep_value();
  ASSERT_TRUE(deep2.ok());
  EXPECT_EQ(*deep2, *deep);
  ContainerIdx map_idx = *loaded.arena().id_to_idx(kMap);
  EXPECT_FALSE(loaded.store().is_decoded(map_idx));  // values came from value sections
  // Reading whole states does not change what is exported.
  auto diffs = loaded.store().iter_all_state_diffs();
  ASSERT_TRUE(diffs.ok());
  EXPECT_EQ(diffs->size(), 7u);
  EXPECT_TRUE(loaded.store().is_decoded(map_idx));
  EXPECT_EQ(loaded.store().export_state(**fr), snapshot);

  // A change re-encodes only the changed entry, and the value follows it.
  auto st = loaded.store().get_state_mut(*loaded.arena().id_to_idx(kCounter));
  ASSERT_TRUE(st.ok());
  std::get<CounterState>(**st).value = 4;
  SharedBytes changed = loaded.store().export_state(**fr);
  EXPECT_NE(changed, snapshot);
  DocState again{SharedArena()};
  ASSERT_TRUE(again.store().decode(changed).ok());
  EXPECT_EQ(again.get_deep_value()->as_map().find("c")->second, KesuValue(4.0));
}

TEST(DocState, EmptyUntilAnythingIsInIt) {
  DocState fresh{SharedArena()};
  EXPECT_TRUE(fresh.is_empty());
  fresh.set_in_txn(true);
  EXPECT_FALSE(fresh.is_empty());
  fresh.set_in_txn(false);
  EXPECT_TRUE(fresh.is_empty());

  DocState filled{SharedArena()};
  fill(filled);
  EXPECT_FALSE(filled.is_empty());
  // Only stored entries, none loaded yet.
  DocState loaded{SharedArena()};
  ASSERT_TRUE(loaded.store().decode(filled.store().export_state(filled.frontiers())).ok());
  EXPECT_TRUE(loaded.store().loaded().empty());
  EXPECT_FALSE(loaded.is_empty());
  // A container registered, with no state of its own: naming a container
  // stores nothing of it.
  SharedArena arena;
  DocState registered{arena};
  arena.register_container(kMap);
  EXPECT_TRUE(registered.is_empty());
  // A list value or a text stored in the arena is content.
  SharedArena with_value, with_text;
  DocState valued{with_value}, texted{with_text};
  with_value.alloc_values({KesuValue(1)});
  with_text.alloc_str("a");
  EXPECT_FALSE(valued.is_empty());
  EXPECT_FALSE(texted.is_empty());
}

TEST(DocState, RecordedBatchesBecomeEventsParentsFirst) {
  SharedArena a;
  DocState d(a);
  d.set_recording(true);
  ContainerIdx map = a.register_container(kMap);
  ContainerIdx list = a.register_container(kList);
  a.set_parent(list, map);  // known from the history before any diff arrives
  auto batch = [&](Frontiers v, std::vector<KesuValue> items, size_t retain, bool with_map) {
    DocStateDiff b;
    b.origin = InternalString("sync");
    b.trigger = TriggerKind::Import;
    b.new_version = std::move(v);
    ListRawDiff ld;
    if (retain) ld.items.push_back(ListRawItem::retain(retain));
    ld.items.push_back(ListRawItem::insert(std::move(items), {2, 1, 1}));
    b.entries.push_back({list, false, DiffMode::Import, InternalDiff(std::move(ld)), std::nullopt});
    if (!with_map) return b;
    InternalMapDelta md;
    md.updated.emplace(InternalString("l"), MapValue{KesuValue(kList), 0, 2});
    b.entries.push_back({map, false, DiffMode::Import, InternalDiff(std::move(md)), std::nullopt});
    return b;
  };
  ASSERT_TRUE(d.apply_diff(batch(Frontiers(ID{2, 1}), {KesuValue(1), KesuValue(2)}, 0, true),
                           DiffMode::Import)
                  .ok());
  {
    auto r1 = d.apply_diff(batch(Frontiers(ID{2, 3}), {KesuValue(3)}, 2, false), DiffMode::Import);
    ASSERT_TRUE(r1.ok()) << r1.error().message();
  }
  auto events = d.take_events();
  ASSERT_EQ(events.size(), 1u);  // same origin and trigger: one event
  const DocEvent& ev = events[0];
  EXPECT_EQ(ev.from, Frontiers());
  EXPECT_EQ(ev.to, Frontiers(ID{2, 3}));
  ASSERT_EQ(ev.events.size(), 2u);
  EXPECT_EQ(ev.events[0].id, kMap);
  EXPECT_EQ(ev.events[1].id, kList);
  ASSERT_EQ(ev.events[1].path.size(), 2u);
  EXPECT_EQ(ev.events[1].path[1].index.key, InternalString("l"));
  std::vector<KesuValue> model;
  apply_list_delta(model, std::get<ListDelta>(ev.events[1].diff.get()));
  EXPECT_EQ(model, (std::vector<KesuValue>{KesuValue(1), KesuValue(2), KesuValue(3)}));

  // A list diff that does not fit changes nothing, not even the version.
  DocStateDiff bad;
  ListRawDiff ld{{ListRawItem::retain(9)}};
  bad.entries.push_back({list, false, DiffMode::Import, InternalDiff(std::move(ld)), std::nullopt});
  bad.new_version = Frontiers(ID{2, 9});
  auto r = d.apply_diff(std::move(bad), DiffMode::Import);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("list diff retains ", 0), 0u);
  EXPECT_EQ(d.frontiers(), Frontiers(ID{2, 3}));
  d.set_in_txn(true);
  EXPECT_EQ(d.apply_diff(DocStateDiff{}, DiffMode::Import).error().kind(),
            KesuErrorKind::TransactionError);
}

TEST(DocState, ChildrenRevealedByAParentAreBroughtBackWhole) {
  // The state already holds the child list; an import that puts it under a
  // map key reports the list's whole state with the map's change.
  SharedArena a;
  DocState d(a);
  ContainerIdx list = a.register_container(kList);
  auto st = d.store().get_state_mut(list);
  std::get<ListState>(**st).insert(0, {KesuValue(5)}, {1, 0, 0});
  d.set_recording(true);
  DocStateDiff b;
  b.origin = InternalString("x");
  InternalMapDelta md;
  md.updated.emplace(InternalString("l"), MapValue{KesuValue(kList), 1, 1});
  b.entries.push_back({a.register_container(kMap), false, DiffMode::Import,
                       InternalDiff(std::move(md)), std::nullopt});
  ASSERT_TRUE(d.apply_diff(std::move(b), DiffMode::Import).ok());
  auto events = d.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].events.size(), 2u);
  std::vector<KesuValue> model;
  apply_list_delta(model, std::get<ListDelta>(events[0].events[1].diff.get()));
  EXPECT_EQ(model, std::vector<KesuValue>{KesuValue(5)});
}

// Damaged stored entries give errors on every path that reads them.
TEST(DocState, MutatedEntriesGiveErrorsNeverCrashes) {
  DocState d{SharedArena()};
  fill(d);
  d.store().encode_into_kv();
  std::vector<KvPair> entries = d.store().kv().scan_all();
  SharedBytes snapshot = d.store().export_state(d.frontiers());
  std::mt19937 rng(99);
  size_t failures = 0, runs = 0;
  for (const auto& victim : entries) {
    for (int round = 0; round < 120; ++round) {
      Bytes b = victim.value.to_vector();
      int kind = round % 3;
      if (kind == 0 && !b.empty()) {
        b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      } else if (kind == 1 && !b.empty()) {
        b.resize(rng() % b.size());
      } else {
        b.insert(b.begin() + long(rng() % (b.size() + 1)), uint8_t(rng()));
      }
      DocState t{SharedArena()};
      ASSERT_TRUE(t.store().decode(snapshot).ok());
      t.store().kv().with_store(
          [&](KvStore& s) { s.set(victim.key, SharedBytes::from_vector(std::move(b))); });
      ++runs;
      bool ok = t.get_deep_value().ok();
      ok = t.store().iter_all_state_diffs().ok() && ok;
      if (ok) {
        // What decoded must encode and decode again.
        SharedBytes out = t.store().export_state(Frontiers());
        DocState u{SharedArena()};
        ASSERT_TRUE(u.store().decode(out).ok());
        EXPECT_TRUE(u.get_deep_value().ok());
      } else {
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, runs / 4);  // most damage is caught
}

// The store matches an entry's kind against an index's type bits by a table
// of its own; every code a raw index may carry must answer as the type the
// index names would.
TEST(ContainerStore, KindMatchesAsTheIndexType) {
  using K = ContainerType::Kind;
  std::vector<ContainerType> kinds = {K::Text,        K::Map,  K::List,
                                      K::MovableList, K::Tree, K::Counter};
  for (uint8_t c = 0; c < 16; ++c) kinds.push_back(ContainerType::unknown(c));
  for (uint32_t code = 0; code < 32; ++code) {
    const ContainerIdx idx = ContainerIdx::from_raw((code << 27) | 7);
    for (const ContainerType& k : kinds)
      EXPECT_EQ(ContainerStore::kind_matches(k, idx), k == idx.type())
          << "code " << code << " kind " << k.name();
  }
}

// A container of a kind this version does not know is kept as it came: its
// entry is written from the index, which holds only the low four bits of
// the kind's code, and must load back under the container's own key
// whatever the code.
TEST(ContainerStore, UnknownKindsLoadBackUnderTheirOwnKey) {
  for (uint8_t code : {uint8_t(9), uint8_t(0x21), uint8_t(0x2F), uint8_t(0x7F)}) {
    SCOPED_TRACE(int(code));
    const ContainerID future = ContainerID::root("f", ContainerType::unknown(code));
    DocState d{SharedArena()};
    ASSERT_TRUE(d.store().ensure_container(future).ok());
    ASSERT_TRUE(d.store().ensure_container(kText).ok());
    SharedBytes snapshot = d.store().export_state(Frontiers());

    DocState loaded{SharedArena()};
    ASSERT_TRUE(loaded.store().decode(snapshot).ok());
    auto all = loaded.store().load_all();
    ASSERT_TRUE(all.ok()) << all.error().message();
    auto deep = loaded.get_deep_value();
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    EXPECT_EQ(deep->as_map().find("f")->second, KesuValue());
    // The same entry under the key of a known kind is refused.
    KvWrapper kv(std::make_unique<MemKvStore>());
    ASSERT_TRUE(kv.import_all(snapshot).ok());
    const SharedBytes entry = *kv.get(future.to_bytes());
    const Bytes map_key = ContainerID::root("f", ContainerType::Kind::Map).to_bytes();
    kv.with_store([&](KvStore& st) { return st.set(SharedBytes::copy_of(map_key), entry); });
    kv.remove(SharedBytes::copy_of(future.to_bytes()));
    DocState wrong{SharedArena()};
    ASSERT_TRUE(wrong.store().decode(kv.export_all()).ok());
    EXPECT_FALSE(wrong.store().load_all().ok());
  }
}

// is_deleted answers the root it answered last without a lookup: asking
// about a removed child in between must not make either answer stale.
TEST(DocState, DeletedAnswersStayRightAroundTheLastRoot) {
  DocState d{SharedArena()};
  fill(d);
  SharedArena a = d.arena();
  const ContainerIdx map = a.register_container(kMap);
  const ContainerIdx list = a.register_container(kList);
  const ContainerIdx text = a.register_container(kText);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(d.is_deleted(map));
    EXPECT_FALSE(d.is_deleted(list));
    EXPECT_FALSE(d.is_deleted(text));
    EXPECT_FALSE(d.is_deleted(map));
  }
  auto r = d.apply_local_op(raw(map, {1, 16, 16}, MapSetOp{InternalString("l"), std::nullopt}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(d.is_deleted(text));
    EXPECT_TRUE(d.is_deleted(list));
    EXPECT_FALSE(d.is_deleted(map));
    EXPECT_TRUE(d.is_deleted(list));
  }
}

// Text edits handed over as parts take a shortcut to a loaded text without
// building a RawOp; a RawOp is applied as it is. Random typing, deletions and a map edit on two
// documents, one each way, must leave the same runs (text and ids), and the
// parts must come back as they went in (the transaction keeps them).
TEST(DocState, PartsAnswerAsTheRawOp) {
  const char* pieces[] = {"a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", "xyz"};
  for (uint64_t seed : {5u, 6u}) {
    std::mt19937_64 rng(seed);
    DocState parts{SharedArena()}, whole{SharedArena()};
    SharedArena pa_arena = parts.arena(), wa_arena = whole.arena();
    const ContainerIdx pt = pa_arena.register_container(kText);
    const ContainerIdx wt = wa_arena.register_container(kText);
    size_t len = 0;
    Counter c = 0;
    for (int step = 0; step < 300; ++step) {
      OpContent content;
      if (len == 0 || rng() % 3 != 0) {
        const std::string_view piece = pieces[rng() % 5];
        auto pa = pa_arena.alloc_str(piece);
        auto wa = wa_arena.alloc_str(piece);
        ASSERT_EQ(pa.unicode_len, wa.unicode_len);
        const uint32_t at = uint32_t(rng() % (len + 1));
        content = TextInsertOp{pa.bytes, pa.unicode_start, pa.unicode_len, at};
        OpContent kept = content;
        const IdFull id{PeerID(1 + rng() % 2), Lamport(c), c};
        auto r = parts.apply_local_op(id, pt, content, {});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(content == kept) << "step " << step;
        ASSERT_TRUE(whole
                        .apply_local_op(raw(
                            wt, id, TextInsertOp{wa.bytes, wa.unicode_start, wa.unicode_len, at}))
                        .ok());
        len += pa.unicode_len;
        c = Counter(c + int32_t(pa.unicode_len));
      } else {
        const int64_t at = int64_t(rng() % len);
        const int64_t n = int64_t(1 + rng() % std::min<size_t>(3, len - size_t(at)));
        // Backspaces run backwards (negative length), forward deletes on.
        content = rng() % 2 ? DeleteOp{ID{1, 0}, at, n} : DeleteOp{ID{1, 0}, at + n - 1, -n};
        OpContent kept = content;
        auto r = parts.apply_local_op(IdFull{1, Lamport(c), c}, pt, content, {});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(content == kept) << "step " << step;
        ASSERT_TRUE(whole.apply_local_op(raw(wt, IdFull{1, Lamport(c), c}, kept)).ok());
        len -= size_t(n);
        c = Counter(c + int32_t(n));
      }
      const auto* a = std::get_if<TextState>(*parts.store().get_state(pt));
      const auto* b = std::get_if<TextState>(*whole.store().get_state(wt));
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->len_unicode(), len) << "seed " << seed << " step " << step;
      auto x = a->inner().chunks(), y = b->inner().chunks();
      ASSERT_EQ(x.size(), y.size()) << "seed " << seed << " step " << step;
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].as_text().as_str(), y[i].as_text().as_str()) << "step " << step;
        ASSERT_EQ(x[i].as_text().id, y[i].as_text().id) << "step " << step;
      }
    }
    // Not a text: the parts take the full road and come back unchanged.
    const ContainerIdx pm = pa_arena.register_container(kMap);
    OpContent set = MapSetOp{InternalString("k"), str("v")};
    const OpContent kept = set;
    ASSERT_TRUE(parts.apply_local_op(IdFull{1, Lamport(c), c}, pm, set, {}).ok());
    EXPECT_TRUE(set == kept);
    auto v = parts.store().map_get(pm, "k");
    ASSERT_TRUE(v.ok() && *v);
    EXPECT_EQ(**v, str("v"));
  }
}

}  // namespace state_doc_test
}  // namespace kesu::testing
