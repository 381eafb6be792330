// Byte forms of container entries: the worked examples, header faults, and
// decode/re-encode of every kind.
#include <gtest/gtest.h>

#include "kesu/state/container_wrapper.h"
#include "state_test_util.h"
#include "util/hex.h"

namespace kesu::testing {
namespace state_codec_test {

// Input must be valid hex, since the decoded result is unwrapped without a check.
Bytes hex(std::string_view h) {
  return brenvik::hex_decode(h).value();
}

ContainerIdx idx_of(SharedArena& a, std::string_view name, ContainerType::Kind k) {
  return a.register_container(ContainerID::root(name, k));
}

// Decodes an entry fully and encodes the state again.
Bytes reencode(ContainerIdx idx, const Bytes& entry) {
  auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(ByteView(entry)));
  // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function with no
  // value, which a function returning Bytes does not allow.
  EXPECT_TRUE(w.ok());
  auto r = w->decode_state(idx);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // Marks the state as changed, so that encode() has to write it out again instead of relying on
  // the bytes that were read in.
  w->touch();
  return w->encode().to_vector();
}

TEST(StateCodec, WorkedExamplesDecodeAndReencodeIdentically) {
  SharedArena a;
  ContainerIdx c = idx_of(a, "c", ContainerType::Kind::Counter);
  ContainerIdx m = idx_of(a, "m", ContainerType::Kind::Map);
  struct Case {
    ContainerIdx idx;
    std::string hex;
    KesuValue value;
  };
  // The counter entry is kind 05, depth 01, parent tag 00, then 1.5 as a little-endian double. The
  // map entry has the same three-part header, one pair ("a", 1), no deleted keys, a table of one
  // peer (7) and the row 0003: peer index 0, lamport 3.
  const Case cases[] = {
      {c, "050100000000000000f83f", KesuValue(1.5)},
      {m,
       "000100010161030200010700000000000000"
       "0003",
       KesuValue::map_from_pairs({{"a", KesuValue(1)}})},
  };
  for (const auto& cs : cases) {
    Bytes entry = hex(cs.hex);
    auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(ByteView(entry)));
    ASSERT_TRUE(w.ok()) << cs.hex;
    EXPECT_EQ(w->depth(), 1u);
    EXPECT_FALSE(w->parent());
    // The value is read through this wrapper without a call to decode_state; reencode() below
    // builds a wrapper of its own, so the full decode is checked separately.
    auto v = w->get_value(cs.idx);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, cs.value) << cs.hex;
    EXPECT_EQ(reencode(cs.idx, entry), entry) << cs.hex;
  }
  // Built from a state, the same bytes come out.
  MapState ms(m);
  // The 3 ends up in the row as the lamport, and the 7 in the peer table, which the row names by
  // index 0.
  ms.insert(InternalString("a"), MapValue{KesuValue(1), 3, 7});
  EXPECT_EQ(encode_entry(ContainerState(std::move(ms)), 1, std::nullopt), hex(cases[1].hex));
  EXPECT_EQ(encode_entry(ContainerState(CounterState{c, 1.5}), 1, std::nullopt), hex(cases[0].hex));
}

TEST(StateCodec, HeaderAndValueFaultsAreErrors) {
  SharedArena a;
  ContainerIdx c = idx_of(a, "c", ContainerType::Kind::Counter);
  struct Case {
    std::string hex;
    std::string error;  // empty: accepted
  };
  // Header faults share one message, while a bad counter payload has its own. In 05010100 the
  // parent tag 1 is followed by the root variant 00 and then nothing, so the name is missing. A
  // payload may be absent altogether, which reads as 0.0, but a partly present one is an error.
  const Case cases[] = {
      {"", "Decode container state failed"},
      {"0501", "Decode container state failed"},                      // nothing after the depth
      {"050102", "Decode container state failed"},                    // parent tag 2
      {"05ffffffffffffffffff7f00", "Decode container state failed"},  // depth overflow
      {"05010100", "Decode container state failed"},                  // cut parent id
      {"05010000000000", "Decode counter value failed"},              // 4 value bytes
      {"050100", ""},                                                 // header only: 0.0
  };
  for (const auto& cs : cases) {
    Bytes entry = hex(cs.hex);
    auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(ByteView(entry)));
    // Folds both stages into one result, so a case need not say whether from_bytes or get_value is
    // the one to refuse the entry.
    KesuResult<KesuValue> v = w.ok() ? w->get_value(c) : KesuResult<KesuValue>(Err(w.error()));
    if (cs.error.empty()) {
      ASSERT_TRUE(v.ok()) << cs.hex;
      EXPECT_EQ(*v, KesuValue(0.0));
    } else {
      ASSERT_FALSE(v.ok()) << cs.hex;
      EXPECT_EQ(v.error().text(), cs.error) << cs.hex;
    }
  }
}

TEST(StateCodec, ParentHeaderUsesItsOwnTypeOrder) {
  // A list inside the root map "m": parent tag 1, root variant, the name,
  // and the parent's type byte 1 (Map), while the kind byte is 1 (List).
  Bytes out;
  // As an entry's kind byte Map is 00, but inside a parent id it is 01, the byte that means List
  // as a kind. Using one table for both would read this parent back as a list.
  encode_entry_header(out, ContainerType::Kind::List, 2,
                      ContainerID::root("m", ContainerType::Kind::Map));
  EXPECT_EQ(brenvik::hex_encode(out),
            "0102010001"
            "6d"
            "01");
  auto h = parse_entry_header(out);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h->parent, ContainerID::root("m", ContainerType::Kind::Map));
  Bytes normal;
  // The negative counter checks that the sign survives in a normal parent id.
  encode_entry_header(normal, ContainerType::unknown(9), 3,
                      ContainerID::normal(5, -2, ContainerType::Kind::Text));
  auto hn = parse_entry_header(normal);
  ASSERT_TRUE(hn.ok());
  EXPECT_EQ(normal[0], 9);  // an unknown kind keeps its byte
  EXPECT_EQ(*hn->parent, ContainerID::normal(5, -2, ContainerType::Kind::Text));
}

TEST(StateCodec, MapKeysAndTombstonesInKeyOrder) {
  SharedArena a;
  ContainerIdx m = idx_of(a, "m", ContainerType::Kind::Map);
  MapState s(m);
  s.insert(InternalString("a"), MapValue{KesuValue(1), 1, 9});
  // A key without a value is a tombstone: it leaves the pairs but keeps its lamport and peer, so
  // it still needs a row.
  s.insert(InternalString("b"), MapValue{std::nullopt, 2, 8});
  s.insert(InternalString("ab"), MapValue{KesuValue(2), 3, 9});
  Bytes entry = encode_entry(ContainerState(std::move(s)), 1, std::nullopt);
  // Value: two pairs ("a", "ab"); deleted keys: ["b"]; peers 9, 8; rows a, ab, b.
  EXPECT_EQ(brenvik::hex_encode(entry),
            "000100"
            "02"
            "0161"
            "0302"
            "026162"
            "0304"
            "01"
            "0162"
            "02"
            "0900000000000000"
            "0800000000000000"
            "0001"
            "0003"
            "0102");
  EXPECT_EQ(reencode(m, entry), entry);
}

// Map and Counter are left out here because the worked examples above already take them both ways.
TEST(StateCodec, EveryKindRoundTrips) {
  SharedArena a;
  ContainerIdx l = idx_of(a, "l", ContainerType::Kind::List);
  ContainerIdx ml = idx_of(a, "ml", ContainerType::Kind::MovableList);
  ContainerIdx t = idx_of(a, "t", ContainerType::Kind::Tree);
  ContainerIdx tx = idx_of(a, "tx", ContainerType::Kind::Text);
  ContainerIdx u = a.register_container(ContainerID::root("u", ContainerType::unknown(9)));

  ListState ls(l);
  ls.insert(
      0, {str("x"), KesuValue(2), KesuValue(ContainerID::normal(1, 4, ContainerType::Kind::Map))},
      {1, 10, 0});
  // Landing at index 1 splits the first run, so the ids along the list go from peer 1 to peer 2
  // and back to peer 1.
  ls.insert(1, {KesuValue(true)}, {2, 4, 7});

  MovableListState ms(ml);
  ms.apply_local_op(raw(ml, {1, 0, 0}, ListInsertOp{0, 3, 0}, {str("A"), str("B"), str("C")}));
  // Moves "A", named by lamport 0 and peer 1, from index 0 to 2, giving B, C, A. The set that
  // follows names "B" by its own id (lamport 1, peer 1), not by position, and leaves b, C, A.
  ms.apply_local_op(raw(ml, {2, 5, 0}, ListMoveOp{0, IdLp{0, 1}, 2}));
  ms.apply_local_op(raw(ml, {2, 6, 1}, ListSetOp{IdLp{1, 1}, str("b")}));

  TreeState ts(t);
  // Arguments are peer, lamport, counter. Peer and counter match the TreeID in each creating move,
  // while the lamport keeps rising across peers.
  auto op = [](uint64_t p, uint32_t l, int32_t c) { return IdFull{p, l, c}; };
  ASSERT_TRUE(ts.mov({1, 0}, TreeParentId::root(), op(1, 0, 0), Bytes{0x80}, true).ok());
  ASSERT_TRUE(ts.mov({1, 1}, TreeParentId::of({1, 0}), op(1, 1, 1), Bytes{0x80}, true).ok());
  ASSERT_TRUE(ts.mov({1, 2}, TreeParentId::of({1, 0}), op(1, 2, 2), Bytes{0x80, 0x40}, true).ok());
  ASSERT_TRUE(ts.mov({2, 0}, TreeParentId::root(), op(2, 3, 0), Bytes{0x90}, true).ok());
  // Moving a node under the deleted parent takes no position. The node stays in the state, and the
  // snapshot order below still lists it, last.
  ASSERT_TRUE(ts.mov({2, 0}, TreeParentId::deleted(), op(2, 4, 1), std::nullopt, true).ok());
  EXPECT_EQ(ts.snapshot_order(), (std::vector<TreeID>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));

  TextState txt(tx);
  SharedArena text_arena;
  auto ins = [&](uint32_t pos, std::string_view s, IdFull id) {
    auto at = text_arena.alloc_str(s);
    ASSERT_TRUE(txt.apply_local_op(
                       raw(tx, id, TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, pos}))
                    .ok());
  };
  ins(0, "hello world", {1, 0, 0});
  // Positions count code points: the comma, space and emoji are 3 of them in 6 bytes. Inserting at
  // 5 splits the first run and gives "hello", the new piece, then " world".
  ins(5, ", \xF0\x9F\x98\x80", {2, 11, 0});
  ASSERT_TRUE(
      txt.apply_local_op(
             raw(tx, {3, 20, 0}, StyleStartOp{0, 5, InternalString("bold"), KesuValue(true), 4}))
          .ok());

  std::vector<std::pair<ContainerIdx, ContainerState>> states;
  states.emplace_back(l, std::move(ls));
  states.emplace_back(ml, std::move(ms));
  states.emplace_back(t, std::move(ts));
  states.emplace_back(tx, std::move(txt));
  states.emplace_back(u, UnknownState{u});
  // Comparing values alone would miss ids, lamports and deleted nodes, so each entry must also
  // come back byte for byte after a full decode.
  for (auto& [idx, s] : states) {
    KesuValue before = state_value(s);
    Bytes entry = encode_entry(s, 1, std::nullopt);
    auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(ByteView(entry)));
    ASSERT_TRUE(w.ok());
    auto v = w->get_value(idx);
    ASSERT_TRUE(v.ok()) << idx.raw();
    EXPECT_EQ(*v, before) << idx.raw();
    EXPECT_EQ(reencode(idx, entry), entry) << idx.raw();
  }
}

}  // namespace state_codec_test
}  // namespace kesu::testing
