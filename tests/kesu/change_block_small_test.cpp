// The small-block path of the change-block encoder writes its rows with its
// own column writers and its own header writer: every byte must be what the
// streaming column encoders and the general block encoder write.
#include <gtest/gtest.h>

#include <random>

#include "change_test_util.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/block_meta_encode.h"
#include "kesu/change_store/small_block_columns.h"
#include "kesu/columnar/delta_of_delta.h"

namespace kesu {
namespace change_block_small_test {

// The change builder and the root containers of each kind.
using namespace test;
namespace sc = small_column;

// ---- columns ----------------------------------------------------------------------

// Every sequence of length 0..max_len over `alphabet`.
template <typename T>
std::vector<std::vector<T>> all_sequences(const std::vector<T>& alphabet, size_t max_len) {
  std::vector<std::vector<T>> out{{}};
  for (size_t start = 0; start < out.size(); ++start) {
    if (out[start].size() == max_len) continue;
    for (const T& x : alphabet) {
      std::vector<T> next = out[start];
      next.push_back(x);
      out.push_back(std::move(next));
    }
  }
  return out;
}

// What a small writer puts for `v`, in room for its longest form.
template <typename T, typename Put>
Bytes small_bytes(const std::vector<T>& v, size_t per_value, Put&& put) {
  Bytes out(16 + per_value * v.size());
  uint8_t* end = put(out.data(), v.size(), [&](size_t i) { return T(v[i]); });
  EXPECT_LE(size_t(end - out.data()), out.size());
  out.resize(size_t(end - out.data()));
  return out;
}

template <typename T>
void expect_rle_columns_match(const std::vector<T>& alphabet) {
  for (const auto& v : all_sequences(alphabet, 7)) {
    AnyRleEncoder<T> any;
    DeltaRleEncoder<T> delta;
    for (T x : v) {
      any.append(x);
      delta.append(x);
    }
    const Bytes any_small = small_bytes(v, sc::kMaxRleCellBytes, [](uint8_t* p, size_t n, auto at) {
      return sc::put_any_rle<T>(p, n, at);
    });
    const Bytes delta_small =
        small_bytes(v, sc::kMaxRleCellBytes,
                    [](uint8_t* p, size_t n, auto at) { return sc::put_delta_rle<T>(p, n, at); });
    ASSERT_EQ(any_small, any.finish()) << ::testing::PrintToString(v);
    ASSERT_EQ(delta_small, delta.finish()) << ::testing::PrintToString(v);
  }
}

TEST(SmallBlockColumns, RunLengthColumnsMatchTheStreamingEncoders) {
  expect_rle_columns_match<uint8_t>({0, 7, 255});
  expect_rle_columns_match<uint32_t>({0, 200, UINT32_MAX});
  expect_rle_columns_match<uint64_t>({0, 1, UINT64_MAX});
  expect_rle_columns_match<int32_t>({INT32_MIN, -1, INT32_MAX});
  expect_rle_columns_match<int64_t>({INT64_MIN, 0, INT64_MAX});
}

TEST(SmallBlockColumns, BoolColumnsMatchTheStreamingEncoder) {
  for (const auto& v : all_sequences<bool>({false, true}, 10)) {
    BoolRleEncoder e;
    for (bool x : v) e.append(x);
    const Bytes small = small_bytes(
        v, 10, [](uint8_t* p, size_t n, auto at) { return sc::put_bool_rle(p, n, at); });
    ASSERT_EQ(small, e.finish()) << ::testing::PrintToString(v);
  }
}

// Every class of slope change, and values whose differences leave 64 bits
// (the streaming encoder drops them; so must the small writer).
TEST(SmallBlockColumns, DeltaOfDeltaColumnsMatchTheStreamingEncoder) {
  const std::vector<int64_t> alphabet = {INT64_MIN, -1,   0,         5,         70,
                                         300,       3000, 1'500'000, 1LL << 40, INT64_MAX};
  for (const auto& v : all_sequences(alphabet, 4)) {
    DeltaOfDeltaEncoder e;
    for (int64_t x : v) (void)e.append(x);
    const Bytes small = small_bytes(
        v, 10, [](uint8_t* p, size_t n, auto at) { return sc::put_delta_of_delta(p, n, at); });
    ASSERT_EQ(small, e.finish()) << ::testing::PrintToString(v);
  }
}

// ---- blocks -----------------------------------------------------------------------

const ContainerID kPeerText = ContainerID::normal(42, 7, ContainerType::Kind::Text);
const ContainerID kPeerMap = ContainerID::normal(43, 1, ContainerType::Kind::Map);
const ContainerID kFuture = ContainerID::root("f", ContainerType::unknown(0x21));

std::shared_ptr<const TreeOp> tree_op(TreeOp::Kind k, TreeID target, std::optional<TreeID> parent,
                                      Bytes position) {
  auto t = std::make_shared<TreeOp>();
  t->kind = k;
  t->target = target;
  t->parent = parent;
  if (k != TreeOp::Kind::Delete) t->position = std::move(position);
  return t;
}

std::shared_ptr<const UnknownOp> unknown_op(ValueKind kind, std::vector<PeerID> peers) {
  auto u = std::make_shared<UnknownOp>();
  u->prop = 3;
  u->value.kind = kind;
  u->kind_byte = uint8_t(kind);
  u->peers = std::move(peers);
  if (kind == ValueKind::I64) u->value.i64 = -77;
  if (kind == ValueKind::TreeMove) u->value.parent = std::make_pair(uint64_t(0), Counter(9));
  return u;
}

// Ops of one kind each, added to the change being built: every op kind,
// every value type a list, map or style carries, text of one to four bytes
// a character, and containers of peers.
using AddOps = void (*)(ChangeBuilder&);
const std::vector<std::pair<const char*, AddOps>> kOpKinds = {
    {"ASCII text", [](ChangeBuilder& b) { b.text(kText, 0, "hello"); }},
    {"non-ASCII text",
     [](ChangeBuilder& b) { b.text(kText, 2, "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80!"); }},
    {"deletes of other peers, both ways",
     [](ChangeBuilder& b) {
       b.op(kText, DeleteOp{ID{900, 4}, 3, 5});
       b.op(kText, DeleteOp{ID{901, 0}, 9, -3});
       b.op(kList, DeleteOp{ID{900, 40}, 0, 2});
     }},
    {"list values of every type",
     [](ChangeBuilder& b) {
       b.list(kList, 1,
              {KesuValue(), KesuValue(true), KesuValue(false), KesuValue(int64_t(-5)),
               KesuValue(2.5), KesuValue::string("s\xC3\xA9"), KesuValue::binary(Bytes{1, 2, 3}),
               KesuValue::list({KesuValue(1), KesuValue::string("x")}),
               KesuValue::map_from_pairs({{"nested key", KesuValue(1)}}), KesuValue(kPeerMap)});
     }},
    {"movable list moves and sets",
     [](ChangeBuilder& b) {
       b.list(kMovable, 0, {KesuValue(1)});
       b.op(kMovable, ListMoveOp{2, IdLp{30, 77}, 0});
       b.op(kMovable, ListSetOp{IdLp{31, 78}, KesuValue::string("v")});
     }},
    {"map sets, nested keys and deletes",
     [](ChangeBuilder& b) {
       b.op(kMap, MapSetOp{InternalString("k"), KesuValue(1.25)});
       b.op(kMap,
            MapSetOp{InternalString("inner"), KesuValue::map_from_pairs({{"a", KesuValue(true)}})});
       b.op(kMap, MapSetOp{InternalString("gone"), std::nullopt});
       b.op(kMap, MapSetOp{InternalString("k"), KesuValue(int64_t(1) << 40)});
     }},
    {"styles",
     [](ChangeBuilder& b) {
       b.text(kText, 0, "styled");
       b.op(kText, StyleStartOp{1, 4, InternalString("bold"), KesuValue(true), 0x05});
       b.op(kText, StyleEndOp{});
     }},
    {"tree create, move and delete",
     [](ChangeBuilder& b) {
       b.op(kTree, tree_op(TreeOp::Kind::Create, TreeID{5, 0}, std::nullopt, {0x80}));
       b.op(kTree, tree_op(TreeOp::Kind::Move, TreeID{5, 0}, TreeID{6, 2}, {0x40, 0x01}));
       b.op(kTree, tree_op(TreeOp::Kind::Move, TreeID{7, 1}, TreeID{6, 2}, {0x40}));
       b.op(kTree, tree_op(TreeOp::Kind::Delete, TreeID{5, 0}, std::nullopt, {}));
     }},
    {"counter increments",
     [](ChangeBuilder& b) {
       b.op(kCounter, CounterOp{3});
       b.op(kCounter, CounterOp{-0.5});
     }},
    {"ops of an unknown container kind",
     [](ChangeBuilder& b) {
       b.op(kFuture, unknown_op(ValueKind::I64, {}));
       b.op(kFuture, unknown_op(ValueKind::TreeMove, {61, 62}));
     }},
    {"containers of peers",
     [](ChangeBuilder& b) {
       b.text(kPeerText, 0, "ab");
       b.op(kPeerMap, MapSetOp{InternalString("x"), KesuValue(kPeerText)});
       b.text(kText, 0, "c");
     }},
};

Change build(SharedArena& arena, PeerID peer, Counter counter, Lamport lamport, Frontiers deps,
             int64_t timestamp, const std::vector<AddOps>& ops, const char* message = nullptr) {
  ChangeBuilder b(arena, peer, counter, lamport);
  b.deps(std::move(deps)).timestamp(timestamp);
  if (message) b.message(message);
  for (AddOps add : ops) add(b);
  return b.build();
}

// Changes of peer 1 one after another, each depending on the one before
// and, when given, on `extra` ids of other peers.
std::vector<Change> chain(SharedArena& arena, const std::vector<std::vector<AddOps>>& per_change,
                          const std::vector<ID>& extra = {}) {
  std::vector<Change> out;
  Counter counter = 10;
  Lamport lamport = 100;
  for (size_t i = 0; i < per_change.size(); ++i) {
    Frontiers deps;
    if (i > 0) deps.push(ID{1, counter - 1});
    for (const ID& d : extra) deps.push(d);
    out.push_back(
        build(arena, 1, counter, lamport, deps, 1'700'000'000 + 7 * int64_t(i), per_change[i]));
    counter += Counter(out.back().atom_len());
    lamport += out.back().atom_len() + 2;
  }
  return out;
}

// The general encoder's bytes, and whether the small path took the run
// (`small`; unset: either way) and wrote the same.
void expect_small_matches(const ChangeRun& run, const SharedArena& arena, std::optional<bool> small,
                          const std::string& name) {
  const Bytes general = TEST_encode_change_block_general(run, arena);
  const auto got = TEST_encode_change_block_small(run, arena);
  if (small) {
    ASSERT_EQ(got.has_value(), *small) << name;
  }
  if (got) {
    EXPECT_EQ(*got, general) << name;
  }
  EXPECT_EQ(encode_change_block(run, arena), general) << name;
  Bytes record{0x5A};
  write_change_block_record(record, run, arena);
  Bytes want{0x5A};
  write_uvarint(want, general.size());
  want.insert(want.end(), general.begin(), general.end());
  EXPECT_EQ(record, want) << name;
}

// The run whole, and cut inside its first and last change where they have
// atoms to cut (the exporter's way of sending part of stored changes); a
// small run stays small when cut.
void expect_run_matches(const std::vector<Change>& changes, const SharedArena& arena, bool small,
                        const std::string& name) {
  expect_small_matches(changes, arena, small, name);
  const uint32_t first_len = changes.front().atom_len(), last_len = changes.back().atom_len();
  if (first_len < 2 || last_len < 2) return;
  std::vector<const Change*> ptrs;
  for (const Change& c : changes) ptrs.push_back(&c);
  const uint32_t from = first_len / 2;
  const uint32_t to = changes.size() == 1 ? from + 1 : last_len - 1;
  expect_small_matches(ChangeRun(ptrs).cut(from, to), arena,
                       small ? std::optional<bool>(true) : std::nullopt, name + ", cut");
}

TEST(SmallBlock, EveryOpKindEncodesAsTheGeneralEncoder) {
  for (const auto& [name, add] : kOpKinds) {
    SharedArena arena;
    expect_run_matches(chain(arena, {{add}}), arena, true, name);
    // Within a run of changes, after text, with a merge of other peers.
    expect_run_matches(chain(arena, {{kOpKinds[0].second}, {add}, {add, kOpKinds[2].second}},
                             {ID{300, 12}, ID{200, 3}}),
                       arena, true, std::string(name) + " in a merge run");
  }
}

TEST(SmallBlock, HeaderFieldsEncodeAsTheGeneralEncoder) {
  SharedArena arena;
  const AddOps text = kOpKinds[0].second;
  const std::string long_message(150, 'm');
  struct Case {
    const char* name;
    std::vector<Change> changes;
  };
  std::vector<ID> many_heads;
  for (PeerID p = 0; p < 5; ++p) many_heads.push_back(ID{500 + 11 * p, Counter(p)});
  std::vector<Case> table = {
      {"a change without ops", {build(arena, 1, 0, 0, {}, 0, {})}},
      {"changes without ops", chain(arena, {{}, {}, {text}})},
      {"messages, one long and one not ASCII",
       {build(arena, 1, 0, 0, {}, 5, {text}, long_message.c_str()),
        build(arena, 1, 5, 5, Frontiers(ID{1, 4}), 6, {text}, "\xC3\xA9t\xC3\xA9"),
        build(arena, 1, 10, 10, Frontiers(ID{1, 9}), 7, {text})}},
      {"more heads than are kept sorted in place", chain(arena, {{text}}, many_heads)},
      {"timestamps and Lamports that jump",
       {build(arena, 1, 0, 0, {}, INT64_MIN, {text}),
        build(arena, 1, 5, 4000, Frontiers(ID{1, 4}), INT64_MAX, {text}),
        build(arena, 1, 10, 4005, Frontiers(ID{1, 9}), -1, {text}),
        build(arena, 1, 15, 2'000'000'000, Frontiers(ID{1, 14}), 1LL << 41, {text})}},
      {"a first change that depends on its own peer",
       {build(arena, 1, 20, 3, Frontiers(ID{1, 19}), 0, {text})}},
  };
  // Fields of 128 bytes or more: a long text and key, and the peer table of
  // deletions of many peers.
  {
    ChangeBuilder b(arena, 1, 0, 0);
    b.text(kText, 0, std::string(200, 'x'));
    b.op(kMap, MapSetOp{InternalString(std::string(140, 'k')), KesuValue(1)});
    for (PeerID p = 0; p < 14; ++p) b.op(kText, DeleteOp{ID{1000 + p, Counter(p)}, 0, 1});
    table.push_back({"fields of 128 bytes or more", {b.build()}});
  }
  // Text longer than the record room a writer keeps, before and after
  // ordinary blocks.
  table.insert(table.begin() + 1,
               {"much text",
                {ChangeBuilder(arena, 1, 0, 0).text(kText, 0, std::string(9000, 'y')).build()}});
  for (const auto& c : table) expect_run_matches(c.changes, arena, true, c.name);
}

// The limits of the small path: a run at each limit is written by it, one
// just past each is left to the general encoder, and both ways give the same
// bytes.
TEST(SmallBlock, RunsJustPastTheLimitsTakeTheGeneralEncoder) {
  SharedArena arena;
  // One op row each: a map set (a text insert would merge with the one
  // before it).
  const AddOps row = [](ChangeBuilder& b) {
    b.op(kMap, MapSetOp{InternalString("r"), KesuValue(int(b.len()))});
  };
  auto rows = [&](size_t changes, size_t total) {
    std::vector<std::vector<AddOps>> per(changes);
    for (size_t i = 0; i < total; ++i) per[i % changes].push_back(row);
    return chain(arena, per);
  };
  std::vector<ID> heads;
  for (PeerID p = 0; p <= SmallBlockMeta::kDeps; ++p) heads.push_back(ID{700 + p, 1});
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool small;
  } cases[] = {
      {"rows at the limit", rows(1, kSmallBlockRows), true},
      {"one row past", rows(1, kSmallBlockRows + 1), false},
      {"rows at the limit in several changes", rows(kSmallBlockChanges, kSmallBlockRows), true},
      {"changes at the limit", rows(kSmallBlockChanges, kSmallBlockChanges), true},
      {"one change past", rows(kSmallBlockChanges + 1, kSmallBlockChanges + 1), false},
      {"dependencies at the limit",
       chain(arena, {{row}}, std::vector<ID>(heads.begin(), heads.end() - 1)), true},
      {"one dependency past", chain(arena, {{row}}, heads), false},
  };
  for (const auto& c : cases) expect_small_matches(c.changes, arena, c.small, c.name);

  // A cut change brings only the rows of its piece: a change of many rows
  // cut to a few is small, cut to one too many is not.
  const std::vector<Change> big = rows(1, 3 * kSmallBlockRows);
  std::vector<const Change*> ptr{&big[0]};
  expect_small_matches(ChangeRun(ptr).cut(5, 5 + kSmallBlockRows), arena, true, "cut to the limit");
  expect_small_matches(ChangeRun(ptr).cut(5, 6 + kSmallBlockRows), arena, false,
                       "cut one row past");
}

// Random runs of up to the small path's limits, mixing every op kind,
// dependencies on other peers, messages and cuts.
TEST(SmallBlock, RandomSmallRunsEncodeAsTheGeneralEncoder) {
  std::mt19937 rng(516);
  for (int round = 0; round < 400; ++round) {
    SharedArena arena;
    const size_t n = 1 + rng() % kSmallBlockChanges;
    std::vector<std::vector<AddOps>> per(n);
    for (auto& ops : per)
      for (size_t k = rng() % 3; k > 0; --k)
        ops.push_back(kOpKinds[rng() % kOpKinds.size()].second);
    std::vector<ID> extra;
    for (size_t k = rng() % 3; k > 0; --k)
      extra.push_back(ID{PeerID(rng() % 4), Counter(rng() % 9)});
    std::vector<Change> changes = chain(arena, per, extra);
    size_t rows = 0;
    for (const Change& c : changes) rows += c.ops.size();
    expect_run_matches(changes, arena, rows <= kSmallBlockRows, "round " + std::to_string(round));
  }
}

}  // namespace change_block_small_test
}  // namespace kesu
