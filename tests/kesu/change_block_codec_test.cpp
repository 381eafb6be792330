// The change-block codec: exact bytes, error texts of the header, decoding
// checks, a random round trip and hostile inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "change_test_util.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/block_meta_encode.h"
#include "kesu/change_store/change_block.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/columnar/column_set.h"
#include "kesu_alloc_probe.h"

namespace kesu {
namespace change_block_codec_test {

using test::ChangeBuilder;
using test::describe;
using test::kCounter;
using test::kList;
using test::kMap;
using test::kMovable;
using test::kText;
using test::kTree;

TEST(ChangeBlockCodec, OneTextInsertEncodesToTheKnownSixtyBytes) {
  SharedArena arena;
  Change c = ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abc").build();
  Bytes got = encode_change_block({c}, arena);
  // The record opens with five integers: counter start 0, counter span 3, lamport start 0, lamport
  // span 3 and one change. The fields that follow are led by their length, such as 0x10 for the 16
  // header bytes, and an empty field is a single 0x00. That adds up to 5 + 17 + 6 + 7 + 3 + 1 + 15
  // + 1 + 5 = 60 bytes.
  Bytes want = {0x00, 0x03, 0x00, 0x03, 0x01,
                // header
                0x10, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                0x00, 0x00, 0x00,
                // change_meta
                0x05, 0x01, 0x00, 0x00, 0x01, 0x00,
                // cids
                0x06, 0x01, 0x04, 0x01, 0x02, 0x00, 0x00,
                // keys
                0x02, 0x01, 0x74,
                // positions
                0x00,
                // ops
                0x0E, 0x01, 0x04, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x02, 0x01,
                0x03,
                // delete_id_starts
                0x00,
                // values
                0x04, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 60u);

  // Decoding goes into a second arena, so nothing can be resolved through entries the encoder left
  // in the first one. describe is given the arena of each side, because container indices mean
  // something only within their own arena.
  SharedArena other;
  auto back = decode_change_block(got, nullptr, other);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(describe(*back, other), describe(std::vector<Change>{c}, arena));
}

// A block that carries the container table of the block decoded before it
// takes that table from the arena, with the indices its containers got. An
// arena put back to an earlier state may hand those slots to other
// containers: the kept table must not survive that.
TEST(ChangeBlockCodec, ArenaTableOfTheLastBlockFollowsTheArena) {
  SharedArena source;
  const ContainerID kNote = ContainerID::normal(9, 4, ContainerType::Kind::Text);
  const Bytes a =
      encode_change_block({ChangeBuilder(source, 9, 10, 10).text(kNote, 0, "ab").build()}, source);
  const Bytes b =
      encode_change_block({ChangeBuilder(source, 9, 12, 12).text(kNote, 2, "cd").build()}, source);
  // Gives the container of the first op as an id, which can be compared across arenas. A failed or
  // empty result gives no id instead of being dereferenced.
  auto container_of = [](const KesuResult<std::vector<Change>>& r, const SharedArena& arena) {
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->empty() || r->front().ops.empty()) return std::optional<ContainerID>();
    return arena.idx_to_id(r->front().ops.front().container);
  };
  SharedArena arena;
  // Taken while the arena is still empty, so restoring it frees the slot that the note gets below.
  const ArenaCheckpoint empty = arena.checkpoint();
  EXPECT_EQ(container_of(decode_change_block(a, nullptr, arena), arena), kNote);
  EXPECT_EQ(container_of(decode_change_block(b, nullptr, arena), arena), kNote);  // the kept table
  arena.restore_checkpoint(empty);
  arena.register_container(kText);  // takes the slot the note had
  // A table kept from before the restore would resolve the index of the note to kText, which holds
  // that slot now.
  EXPECT_EQ(container_of(decode_change_block(b, nullptr, arena), arena), kNote);
  // Just kText and the newly registered note: decoding again added the note once.
  EXPECT_EQ(arena.container_count(), 2u);
}

TEST(ChangeBlockCodec, MetaFieldsOfAChangeWithoutOpsOrDependencies) {
  SharedArena arena;
  Change c = ChangeBuilder(arena, 7, 0, 0).timestamp(7).build();
  Bytes got = encode_change_block({c}, arena);
  auto b = parse_encoded_block(got);
  ASSERT_TRUE(b.ok());
  // The timestamp 7 appears as 0x0E, that is 14, as zigzag coding doubles a positive number.
  EXPECT_EQ(Bytes(b->change_meta.begin(), b->change_meta.end()),
            (Bytes{0x01, 0x0E, 0x00, 0x01, 0x00}));
  EXPECT_EQ(Bytes(b->ops.begin(), b->ops.end()), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(b->values.empty());
  Bytes header = {0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(b->header.begin(), b->header.end()), header);
  auto h = read_block_header(got);
  ASSERT_TRUE(h.ok());
  // counters has one entry more than there are changes, the last being the end of the block. A
  // change without ops starts and ends at 0, so both entries are 0, while lamports has one entry
  // per change.
  EXPECT_EQ((*h)->counters, (std::vector<Counter>{0, 0}));
  EXPECT_EQ((*h)->lamports, (std::vector<Lamport>{0}));
}

TEST(ChangeBlockCodec, OwnPeerDependencyIsAFlagAndReadsBackAsThePreviousOp) {
  SharedArena arena;
  Change a = ChangeBuilder(arena, 3, 0, 0).text(kText, 0, "ab").build();
  // The second change starts at counter 2 and depends on counter 1 of its own peer, the op just
  // before it. That is the case a flag can express.
  Change b = ChangeBuilder(arena, 3, 2, 2)
                 .deps(Frontiers(ID{3, 1}))
                 .text(kText, 0, "x")
                 .message("second")
                 .build();
  Bytes bytes = encode_change_block({a, b}, arena);
  auto h = read_block_header(bytes);
  ASSERT_TRUE(h.ok());
  // Had the dependency been stored as a peer and a counter it would still read back the same, so
  // the next line alone does not show the flag. The header bytes are not compared here; what is
  // checked is that the peer table holds the one writer.
  EXPECT_EQ((*h)->peers, (std::vector<PeerID>{3}));
  EXPECT_EQ((*h)->deps[1], Frontiers(ID{3, 1}));
  EXPECT_EQ((*h)->counters, (std::vector<Counter>{0, 2, 3}));
  SharedArena other;
  // Here the decoder is handed the header read above, where other tests pass nullptr and leave it
  // to read the header itself.
  auto back = decode_change_block(bytes, *h, other);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(describe(*back, other), describe(std::vector<Change>{a, b}, arena));
}

TEST(ChangeBlockCodec, CounterIncrementsChooseIntegerOrFloat) {
  struct Case {
    double x;
    ValueKind kind;
  } cases[] = {{5.0, ValueKind::I64},
               {-3.0, ValueKind::I64},
               {2.5, ValueKind::F64},
               {134217728.0, ValueKind::F64},
               {134217727.0, ValueKind::I64},
               {std::numeric_limits<double>::infinity(), ValueKind::F64},
               {std::numeric_limits<double>::quiet_NaN(), ValueKind::F64}};
  for (const auto& cs : cases) {
    SharedArena arena;
    Change c = ChangeBuilder(arena, 1, 0, 0).op(kCounter, CounterOp{cs.x}).build();
    Bytes bytes = encode_change_block({c}, arena);
    auto b = parse_encoded_block(bytes);
    ASSERT_TRUE(b.ok());
    // The ops field starts with one integer that is not part of the columns. It has to be skipped
    // before the four columns can be read; the third of them, at index 2, holds the value kinds.
    auto views = [&] {
      ByteReader r(b->ops);
      (void)r.read_uvarint();
      return read_column_set(r, 4).value();
    }();
    auto kinds = AnyRleDecoder<uint8_t>(views[2]).decode_all(10).value();
    EXPECT_EQ(kinds, std::vector<uint8_t>{uint8_t(cs.kind)}) << cs.x;
    SharedArena other;
    auto back = decode_change_block(bytes, nullptr, other);
    ASSERT_TRUE(back.ok());
    // NaN differs from itself under plain floating-point equality, so the last case passes only
    // because ops are compared in another way.
    EXPECT_EQ((*back)[0].ops, c.ops) << cs.x;
  }
}

TEST(ChangeBlockCodec, TreeOpsDecodeAsCreateMoveAndDelete) {
  SharedArena arena;
  auto tree = [](TreeOp::Kind k, TreeID target, std::optional<TreeID> parent) {
    auto t = std::make_shared<TreeOp>();
    t->kind = k;
    t->target = target;
    t->parent = parent;
    // A delete has no place among siblings, so only creates and moves get a position.
    if (k != TreeOp::Kind::Delete) t->position = Bytes{0x80};
    return OpContent(std::shared_ptr<const TreeOp>(t));
  };
  Change c = ChangeBuilder(arena, 9, 0, 0)
                 .op(kTree, tree(TreeOp::Kind::Create, TreeID{9, 0}, std::nullopt))
                 .op(kTree, tree(TreeOp::Kind::Move, TreeID{9, 0}, TreeID{4, 2}))
                 .op(kTree, tree(TreeOp::Kind::Delete, TreeID{9, 0}, std::nullopt))
                 .build();
  Bytes bytes = encode_change_block({c}, arena);
  auto h = read_block_header(bytes);
  ASSERT_TRUE(h.ok());
  // Peers come in the order 9, from the change and the targets, then 4, from the parent of the
  // move. UINT64_MAX is named by none of the ops built above, yet it takes an entry in the table.
  EXPECT_EQ((*h)->peers, (std::vector<PeerID>{9, 4, UINT64_MAX}));
  SharedArena other;
  auto back = decode_change_block(bytes, nullptr, other);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ((*back)[0].ops.size(), 3u);
  EXPECT_EQ((*back)[0].ops, c.ops);
  // The created node's metadata map is a child of the tree.
  auto meta = other.id_to_idx(ContainerID::normal(9, 0, ContainerType::Kind::Map));
  ASSERT_TRUE(meta);
  // recorded_parent gives an optional inside an optional, so the expected index has to be wrapped
  // as well.
  EXPECT_EQ(other.recorded_parent(*meta),
            std::optional<std::optional<ContainerIdx>>(other.id_to_idx(kTree)));
}

TEST(ChangeBlockCodec, ContinuingTextInsertsOfOneChangeDecodeAsOneOp) {
  SharedArena arena;
  ChangeBuilder b(arena, 1, 0, 0);
  Change c = b.build();
  auto t1 = arena.alloc_str("ab"), t2 = arena.alloc_str("cd");
  ContainerIdx idx = arena.register_container(kText);
  // The ops are appended to the change directly rather than through the builder, which keeps them
  // as two entries: "ab" at counter 0 and position 0, "cd" at counter 2 and position 2.
  c.ops.push_back(Op{0, idx, TextInsertOp{t1.bytes, t1.unicode_start, 2, 0}});
  c.ops.push_back(Op{2, idx, TextInsertOp{t2.bytes, t2.unicode_start, 2, 2}});
  // The same change as two rows ("ab" at 0, "cd" at 2), as a block may hold
  // them when another writer made it: it reads as one op all the same, and
  // is written back as the one row this writer gives the two ops.
  const Bytes two_rows = {0x00, 0x04, 0x00, 0x04, 0x01, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x05, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x01, 0x04, 0x01, 0x02,
                          0x00, 0x00, 0x02, 0x01, 0x74, 0x00, 0x0F, 0x01, 0x04, 0x02, 0x04,
                          0x00, 0x03, 0x03, 0x00, 0x04, 0x02, 0x04, 0x05, 0x02, 0x04, 0x02,
                          0x00, 0x06, 0x02, 0x61, 0x62, 0x02, 0x63, 0x64};
  const Bytes bytes = encode_change_block({c}, arena);
  EXPECT_LT(bytes.size(), two_rows.size());
  for (const Bytes& form : {two_rows, bytes}) {
    SharedArena other;
    auto back = decode_change_block(form, nullptr, other);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ((*back)[0].ops.size(), 1u);
    EXPECT_EQ(brenvik::as_chars(std::get<TextInsertOp>((*back)[0].ops[0].content).slice.bytes()),
              "abcd");
    // Both forms decode to one op, and writing it again must give the shorter form whichever one
    // was read.
    EXPECT_EQ(encode_change_block(*back, other), bytes);
  }
}

// Insertions typed or imported at different times sit apart in the arena and
// stay two ops in memory, though they continue each other: the block must
// be written as if they were one op (as decoding it gives them back), by
// both encoders and for any cut of the change. Insertions that do not
// continue each other keep their rows.
TEST(ChangeBlockCodec, InsertionsThatContinueEachOtherAreWrittenAsOne) {
  SharedArena arena;
  const ContainerIdx text = arena.register_container(kText);
  const ContainerIdx note =
      arena.register_container(ContainerID::root("n", ContainerType::Kind::Text));
  const ContainerIdx list = arena.register_container(kList);
  // Each piece gets text or values of its own, with the arena's next
  // allocation in between, so that no two of them fold in memory.
  auto str = [&](ContainerIdx c, Counter at, uint32_t pos, std::string_view s) {
    auto t = arena.alloc_str(s);
    arena.alloc_str("~");
    // The op length is counted in characters, not bytes, so a piece such as "é" advances counter
    // and position by 1 although it takes two bytes.
    return Op{at, c, TextInsertOp{t.bytes, t.unicode_start, t.unicode_len, pos}};
  };
  auto vals = [&](Counter at, uint32_t pos, std::vector<KesuValue> v) {
    auto [s, e] = arena.alloc_values(std::move(v));
    arena.alloc_values({KesuValue(0)});
    return Op{at, list, ListInsertOp{s, e, pos}};
  };
  // Lengths 100 and 50 fit one LEB128 byte each, but the joined length 150 is above 127 and needs
  // two. The joined value cannot be made by adding to the first length byte in place.
  const std::string long_a(100, 'a'), long_b(50, 'b');
  struct Case {
    const char* name;
    std::vector<Op> split;
    std::optional<std::vector<Op>> joined;  // none: the rows stay apart
  } cases[] = {
      {"text", {str(text, 0, 0, "ab"), str(text, 2, 2, "cd")}, {{str(text, 0, 0, "abcd")}}},
      {"text whose length takes a second byte",
       {str(text, 0, 0, long_a), str(text, 100, 100, long_b)},
       {{str(text, 0, 0, long_a + long_b)}}},
      {"three pieces, one of them not ASCII",
       {str(text, 0, 3, "a"), str(text, 1, 4, "é"), str(text, 2, 5, "b")},
       {{str(text, 0, 3, "aéb")}}},
      {"list values",
       {vals(0, 0, {KesuValue(1)}), vals(1, 1, {KesuValue::string("x"), KesuValue(2)})},
       {{vals(0, 0, {KesuValue(1), KesuValue::string("x"), KesuValue(2)})}}},
      {"then a piece elsewhere",
       {str(text, 0, 0, "ab"), str(text, 2, 2, "cd"), str(text, 4, 9, "ef")},
       {{str(text, 0, 0, "abcd"), str(text, 4, 9, "ef")}}},
      {"text at a gap", {str(text, 0, 0, "ab"), str(text, 2, 3, "cd")}, std::nullopt},
      {"text of two containers", {str(text, 0, 0, "ab"), str(note, 2, 2, "cd")}, std::nullopt},
      {"list values at a gap",
       {vals(0, 0, {KesuValue(1)}), vals(1, 2, {KesuValue(2)})},
       std::nullopt},
  };
  auto change_of = [](std::vector<Op> ops) {
    Change c;
    c.id = {1, 0};
    c.ops = std::move(ops);
    return c;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Change split = change_of(k.split);
    // For the cases without a joined form the expected ops are the split ones themselves, so
    // decoding must give back the same number of ops.
    const Change joined = change_of(k.joined.value_or(k.split));
    const Bytes bytes = encode_change_block({split}, arena);
    SharedArena other;
    auto back = decode_change_block(bytes, nullptr, other);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(describe(*back, other), describe(std::vector<Change>{joined}, arena));
    // The comparisons below need a joined form to compare with; rows that stay apart are done at
    // this point.
    if (!k.joined) continue;
    EXPECT_EQ(bytes, encode_change_block({joined}, arena));
    const std::vector<Change> split_run{split}, joined_run{joined};
    // The two encoders are called by name, because encode_change_block alone would not show that
    // both of them join the pieces.
    EXPECT_EQ(TEST_encode_change_block_general(split_run, arena),
              TEST_encode_change_block_general(joined_run, arena));
    EXPECT_EQ(TEST_encode_change_block_small(split_run, arena),
              TEST_encode_change_block_small(joined_run, arena));
    EXPECT_EQ(encode_change_block(*back, other), bytes);
    const uint32_t len = split.atom_len();
    std::vector<const Change*> a{&split}, b{&joined};
    // Cutting one atom off each end starts inside the first piece or at its end. For "ab" and "cd"
    // the range 1..3 keeps "b" and "c", which must still be written as one row "bc".
    EXPECT_EQ(encode_change_block(ChangeRun(a).cut(1, len - 1), arena),
              encode_change_block(ChangeRun(b).cut(1, len - 1), arena));
  }
  // Rows of two changes never join: each change keeps its own op.
  Change first = change_of({str(text, 0, 0, "ab")});
  Change second = change_of({str(text, 2, 2, "cd")});
  // In counter and position this op continues the first one exactly, so the change boundary is the
  // only thing that keeps the two apart.
  second.id.counter = 2;
  second.lamport = 2;
  second.deps = Frontiers(ID{1, 1});
  const Bytes two = encode_change_block({first, second}, arena);
  SharedArena other;
  auto back = decode_change_block(two, nullptr, other);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(describe(*back, other), describe(std::vector<Change>{first, second}, arena));
}

TEST(ChangeBlockCodec, EmptyListOfChangesIsAnInternalError) {
  SharedArena arena;
  EXPECT_THROW(encode_change_block({}, arena), InternalError);
}

// ---- header errors -----------------------------------------------------------

Bytes block_with_header(uint32_t cs, uint32_t cspan, uint32_t ls, uint32_t lspan, uint32_t n,
                        const Bytes& header) {
  // Only the five integers and the header are set. The other fields stay empty, so a test that
  // uses this block can expect the header to be judged first.
  EncodedBlock b;
  b.counter_start = cs;
  b.counter_span = cspan;
  b.lamport_start = ls;
  b.lamport_span = lspan;
  b.change_count = n;
  b.header = header;
  Bytes out;
  write_encoded_block(b, out);
  return out;
}

Bytes peer_table(uint64_t count, PeerID p = 1) {
  Bytes h;
  write_uvarint(h, count);
  // At most four peers are written, whatever count is announced: a count of 5 gives a table that
  // is one peer short, and 2^61 can be tested without building the table. A peer takes 8 bytes,
  // lowest byte first.
  for (uint64_t i = 0; i < std::min<uint64_t>(count, 4); ++i)
    for (int s = 0; s < 64; s += 8) h.push_back(uint8_t((p + i) >> s));
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes dod(std::vector<int64_t> v) {
  // value() is called unchecked since the few numbers passed in by the tests are known to encode.
  return encode_delta_of_delta(v).value();
}

TEST(ChangeBlockCodec, HeaderErrorsCarryTheirTexts) {
  // The dependency columns of a single change without dependencies: the flag for its own peer, one
  // dependency count of 0, and empty columns for the peers and counters of dependencies.
  const Bytes no_deps = cat({{0x01}, {0x01, 0x00}, dod({}), dod({})});
  struct Case {
    const char* name;
    // A block of n changes lists n - 1 lengths, and the last one follows from the span. That is
    // why the single-change cases have no length byte, the case of two changes has one length, and
    // the case of three has two. There 0xFF 0xFF 0xFF 0xFF 0x07 is 2^31 - 1, and adding 1 leaves
    // the range of a counter.
    Bytes block;
    std::string text;
  } cases[] = {
      {"no changes", block_with_header(0, 0, 0, 0, 0, peer_table(1)),
       "Decode block error: empty change block"},
      {"zero peers", block_with_header(0, 0, 0, 0, 1, peer_table(0)),
       "Decode block error: invalid peer table"},
      {"peer count 2^61", block_with_header(0, 0, 0, 0, 1, peer_table(uint64_t(1) << 61)),
       "Decode block error: peer length overflow"},
      {"peer table short", block_with_header(0, 0, 0, 0, 1, cat({peer_table(5), {}})),
       "Decode block error: invalid peer table"},
      {"peer count cut", block_with_header(0, 0, 0, 0, 1, Bytes{0x80}),
       "Decode block error failed to fill whole buffer"},
      {"peer count too long",
       block_with_header(0, 0, 0, 0, 1,
                         Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Decode block error The number being read is larger than can be represented"},
      {"self dependency at the smallest counter",
       block_with_header(0x80000000u, 1, 0, 1, 1,
                         cat({peer_table(1), {0x00, 0x01}, {0x01, 0x00}, dod({}), dod({})})),
       "Decode block error: invalid self dependency"},
      {"dependency peer index equal to the count",
       block_with_header(
           0, 1, 0, 1, 1,
           cat({peer_table(1), {0x01}, {0x01, 0x01}, {0x01, 0x01}, dod({5}), dod({})})),
       "Decode block error: invalid peer index"},
      {"lamport end overflows",
       block_with_header(0, 1, 4294967295u, 1, 1, cat({peer_table(1), no_deps})),
       "Decode block error: invalid lamport"},
      {"dependency columns missing", block_with_header(0, 1, 0, 1, 1, peer_table(1)),
       "Decode block error: invalid deps"},
      {"dependency count of 2^60",
       block_with_header(0, 1, 0, 1, 1,
                         cat({peer_table(1),
                              {0x01},
                              [] {
                                Bytes b{0x01};
                                // One change announces 2^60 dependencies, with nothing in the next
                                // columns to back them. The count has to be refused before any
                                // space is reserved for it.
                                write_uvarint(b, uint64_t(1) << 60);
                                return b;
                              }(),
                              {0x01, 0x00},
                              dod({}),
                              dod({})})),
       "Decode block error: invalid deps"},
      {"billion dependencies in one run",
       block_with_header(0, 1, 0, 1, 1,
                         cat({peer_table(1),
                              {0x01},
                              [] {
                                Bytes b{0x01};
                                // Here the peer column does back the count: a run of a billion
                                // zeros takes only a few bytes. The counter column is empty, so
                                // the block must still be refused.
                                write_uvarint(b, 1'000'000'000);
                                return b;
                              }(),
                              [] {
                                Bytes b;
                                write_ivarint(b, 1'000'000'000);
                                b.push_back(0);
                                return b;
                              }(),
                              dod({}),
                              dod({})})),
       "Decode block error: invalid deps"},
      {"sum of lengths overflows",
       block_with_header(0, 1, 0, 1, 3,
                         cat({peer_table(1), {0xFF, 0xFF, 0xFF, 0xFF, 0x07}, {0x01}, no_deps})),
       "Decode block error: counter length overflow"},
      {"lengths above the span",
       block_with_header(0, 1, 0, 1, 2, cat({peer_table(1), {0x05}, no_deps})),
       "Decode block error: invalid counter length"},
      {"block end overflows",
       block_with_header(0x7FFFFFFF, 5, 0, 5, 1, cat({peer_table(1), no_deps})),
       "Decode block error: counter overflow"},
  };
  for (const auto& c : cases) {
    auto h = read_block_header(c.block);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().kind(), KesuErrorKind::DecodeError) << c.name;
    // The whole text is compared, so rewording a message in the decoder has to be matched in this
    // table.
    EXPECT_EQ(h.error().text(), c.text) << c.name;
  }
}

TEST(ChangeBlockCodec, OuterRecordErrorsNameTheCompactReader) {
  // The record ends after two of its five leading integers.
  auto r = read_block_header(Bytes{0x00, 0x01});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the reader and is
  // left open.
  EXPECT_EQ(r.error().text().rfind("Decode block error ", 0), 0u) << r.error().text();
  // Five bytes ending in 0x1F carry 33 bits of value, one more than a 32-bit integer can hold.
  auto big = read_block_header(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x1F});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text().rfind("Decode block error ", 0), 0u);
}

// Records whose integers and lengths fit three bytes are split without the
// reader; longer ones take it. Both must give the fields written, and a
// record cut anywhere the reader's error.
TEST(ChangeBlockCodec, OuterRecordSplitsAlikeAtEveryFieldWidth) {
  // The values sit on both sides of the points where an encoded integer grows from one byte to two
  // and from three to four, the latter being where the quick split gives way to the reader.
  const uint32_t ints[] = {0, 127, 128, (1u << 21) - 1, 1u << 21, UINT32_MAX};
  const size_t lens[] = {0, 1, 127, 128, (size_t(1) << 21) - 1, size_t(1) << 21};
  for (uint32_t x : ints) {
    for (size_t len : lens) {
      const Bytes field(len, 0xAB);
      const Bytes values{1, 2, 3};
      EncodedBlock e;
      // The same value goes into the first integer and a later one, so a wrong width taken for the
      // first would shift what is read for the second.
      e.counter_start = x;
      e.lamport_span = x;
      e.change_count = 3;
      e.cids = field;
      e.values = values;
      Bytes rec;
      write_encoded_block(e, rec);
      auto b = parse_encoded_block(rec);
      ASSERT_TRUE(b.ok()) << x << " " << len;
      EXPECT_EQ(b->counter_start, x);
      EXPECT_EQ(b->lamport_span, x);
      EXPECT_EQ(b->change_count, 3u);
      ASSERT_EQ(b->cids.size(), len);
      EXPECT_TRUE(std::all_of(b->cids.begin(), b->cids.end(), [](uint8_t c) { return c == 0xAB; }));
      EXPECT_EQ(Bytes(b->values.begin(), b->values.end()), values);
      // The cuts give an empty record, one that stops after three bytes, one that loses as many
      // bytes as the long field holds plus one, and one that lacks just the last byte of the
      // values. The fields after cids take 8 bytes, so the subtraction cannot go below zero.
      for (size_t cut : {size_t(0), size_t(3), rec.size() - len - 1, rec.size() - 1}) {
        if (cut >= rec.size()) continue;
        auto t = parse_encoded_block(ByteView(rec).first(cut));
        ASSERT_FALSE(t.ok()) << x << " " << len << " cut " << cut;
        EXPECT_EQ(t.error().text(), "Decode block error unexpected end of input");
      }
    }
  }
}

TEST(ChangeBlockCodec, InconsistentRowsAreDataCorruption) {
  SharedArena arena;
  Bytes good =
      encode_change_block({ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abc").build()}, arena);
  auto b = parse_encoded_block(good).value();
  // An EncodedBlock holds views, so the replacement bytes must live until the record is written.
  // The edit puts them into store, which belongs to this call and outlasts the write.
  auto with = [&](auto edit) {
    EncodedBlock e = b;
    Bytes store[3];
    edit(e, store);
    Bytes out;
    write_encoded_block(e, out);
    return out;
  };
  // Builds the ops field from its four columns: container index, property, value kind and row
  // length. The leading 0x01 stands outside the columns and is skipped by their reader.
  auto ops = [](std::vector<uint32_t> c, std::vector<int32_t> p, std::vector<uint8_t> k,
                std::vector<uint32_t> l) {
    Bytes out{0x01};
    auto cols = encode_columns<DeltaRleColumn<uint32_t>, DeltaRleColumn<int32_t>,
                               AnyRleColumn<uint8_t>, AnyRleColumn<uint32_t>>(c, p, k, l)
                    .value();
    out.insert(out.end(), cols.begin(), cols.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"nested value in a text container", with([&](EncodedBlock& e, Bytes* s) {
         // The row keeps the length 3 and the container of the good block, so the kind 11 is what
         // does not fit a text container.
         s[0] = ops({0}, {0}, {11}, {3});
         s[1] = {0x03, 0x01, 0x02, 0x03};
         e.ops = s[0];
         e.values = s[1];
       })},
      {"container index equal to the count", with([&](EncodedBlock& e, Bytes* s) {
         // The block has one container, so 0 is the only valid index and 1 is the first one out of
         // range.
         s[0] = ops({1}, {0}, {5}, {3});
         e.ops = s[0];
       })},
      {"one row more than the span", with([&](EncodedBlock& e, Bytes* s) {
         // The lengths 3 + 1 make 4 atoms where the block announces a span of 3. The values field
         // is extended to match, so the surplus row itself is complete.
         s[0] = ops({0, 0}, {0, 3}, {5, 5}, {3, 1});
         s[1] = {0x03, 0x61, 0x62, 0x63, 0x01, 0x64};
         e.ops = s[0];
         e.values = s[1];
       })},
      {"row length differing from its op", with([&](EncodedBlock& e, Bytes* s) {
         // The row claims 2 atoms, but the stored text is still "abc" with 3.
         s[0] = ops({0}, {0}, {5}, {2});
         e.ops = s[0];
       })},
      {"delete without a delete row", with([&](EncodedBlock& e, Bytes* s) {
         // The delete row needs an entry in delete_id_starts, which is empty in the good block and
         // left that way.
         s[0] = ops({0}, {0}, {9}, {1});
         e.ops = s[0];
         e.values = {};
       })},
      {"message past the end", with([&](EncodedBlock& e, Bytes* s) {
         // The message length says 5 while a single byte of text follows.
         s[0] = cat({dod({0}), {0x01, 0x05}, {0x61}});
         e.change_meta = s[0];
       })},
      {"message not UTF-8", with([&](EncodedBlock& e, Bytes* s) {
         // The byte 0xFF cannot occur in UTF-8. Its length is right, so only the check of the text
         // can refuse it.
         s[0] = cat({dod({0}), {0x01, 0x01}, {0xFF}});
         e.change_meta = s[0];
       })},
  };
  for (const auto& c : cases) {
    SharedArena other;
    auto r = decode_change_block(c.block, nullptr, other);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeDataCorruptionError) << c.name;
    // A refused block gives the arena's text back (some of these fail after
    // their text went in): the arena takes text again at once.
    const ArenaText after = other.alloc_str("xy");
    EXPECT_EQ(after.unicode_len, 2u) << c.name;
    const auto sliced = other.slice_str_by_unicode(after.unicode_start, after.unicode_start + 2);
    ASSERT_TRUE(sliced.has_value()) << c.name;
    EXPECT_EQ(sliced->size(), 2u) << c.name;
  }
  // A bad commit message fails the changes but not the header.
  EXPECT_TRUE(read_block_header(cases[6].block).ok());
}

// The record bytes of an edited block.
Bytes written(const EncodedBlock& e) {
  Bytes out;
  // Writing copies the viewed bytes into out, so the result stays valid after the buffers behind
  // the block are gone.
  write_encoded_block(e, out);
  return out;
}

// A block's rows must reach exactly the end its header announces: rows that
// stop short would give changes fewer ops than their counters claim, rows
// that run past it ops no change owns.
TEST(ChangeBlockCodec, RowsMustReachTheAnnouncedEndExactly) {
  SharedArena arena;
  const std::vector<Change> changes = {
      ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "ab").build(),
      ChangeBuilder(arena, 1, 2, 2).deps(Frontiers(ID{1, 1})).text(kText, 5, "c").build()};
  const Bytes encoded = encode_change_block(changes, arena);
  const auto header = parse_encoded_block(encoded).value();  // views into `encoded`
  // The number of rows follows from lens, and the first entries of props are used, so at most
  // three rows can be built. All rows are text inserts into container 0.
  auto block = [&](std::vector<uint32_t> lens, Bytes values) {
    const size_t n = lens.size();
    Bytes ops{0x01};
    std::vector<int32_t> props = {0, 5, 9};
    auto cols =
        encode_columns<DeltaRleColumn<uint32_t>, DeltaRleColumn<int32_t>, AnyRleColumn<uint8_t>,
                       AnyRleColumn<uint32_t>>(
            std::vector<uint32_t>(n, 0), std::vector<int32_t>(props.begin(), props.begin() + n),
            std::vector<uint8_t>(n, 5), lens)
            .value();
    ops.insert(ops.end(), cols.begin(), cols.end());
    // The header of the encoded changes is kept, so the announced span stays at 3 atoms: 2 for the
    // first change and 1 for the second. The cases give 3, 2, 0, 2 and 4 atoms, and only the first
    // matches.
    EncodedBlock e = header;
    e.ops = ops;
    e.values = values;
    return written(e);
  };
  struct Case {
    bool ok;
    const char* name;
    Bytes block;
  } cases[] = {
      {true, "rows as encoded", block({2, 1}, {0x02, 'a', 'b', 0x01, 'c'})},
      {false, "one op too few", block({2}, {0x02, 'a', 'b'})},
      {false, "no ops at all", block({}, {})},
      {false, "a row one atom short", block({1, 1}, {0x01, 'a', 0x01, 'c'})},
      {false, "one op too many", block({2, 1, 1}, {0x02, 'a', 'b', 0x01, 'c', 0x01, 'd'})},
  };
  for (const auto& c : cases) {
    SharedArena other;
    auto r = decode_change_block(c.block, nullptr, other);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_EQ(r->size(), 2u) << c.name;
      EXPECT_EQ(describe((*r)[0], other), describe(changes[0], arena)) << c.name;
      EXPECT_EQ(describe((*r)[1], other), describe(changes[1], arena)) << c.name;
      continue;
    }
    EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeDataCorruptionError) << c.name;
    // The header alone still reads; the store refuses the block when it
    // parses it, and the block keeps its bytes.
    auto stored = ChangeBlock::from_bytes(SharedBytes::copy_of(ByteView(c.block)));
    ASSERT_TRUE(stored.ok()) << c.name;
    // parse takes the handle by reference and may replace what it points to, so a named handle is
    // needed in order to look at the block after the failure.
    ChangeBlockPtr p = std::move(stored).value();
    EXPECT_FALSE(ChangeBlock::parse(p, other).ok()) << c.name;
    EXPECT_FALSE(p->is_parsed()) << c.name;
    EXPECT_TRUE(p->has_bytes()) << c.name;
  }
}

// ---- random round trip ----------------------------------------------------------

std::vector<Change> random_changes(std::mt19937& rng, SharedArena& arena, PeerID peer) {
  std::uniform_int_distribution<int> pick(0, 11);
  std::vector<Change> out;
  // Counters and lamports start above 0 and at different values, so mixing up the two, or leaving
  // out the start, shows in the result.
  Counter counter = 100;
  Lamport lamport = 40;
  int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; ++i) {
    ChangeBuilder b(arena, peer, counter, lamport);
    if (i > 0) b.deps(Frontiers(ID{peer, counter - 1}));
    if (rng() % 3 == 0) {
      // The set is built complete, the previous op of the same peer included, so that the chain
      // within the peer holds however the second call to deps treats the first one.
      Frontiers f = i > 0 ? Frontiers(ID{peer, counter - 1}) : Frontiers();
      f.push(ID{77 + rng() % 3, Counter(rng() % 1000)});
      b.deps(f);
    }
    b.timestamp(int64_t(1700000000 + i * (rng() % 50)));
    if (rng() % 4 == 0) b.message("msg " + std::to_string(rng() % 5));
    // Zero is allowed, so some changes carry no ops and take up no counters.
    int ops = int(rng() % 5);
    for (int k = 0; k < ops; ++k) {
      switch (pick(rng)) {
        case 0: {
          // Half the texts have 1 to 3 characters, the others 50 to 449, which covers lengths of
          // one and of two bytes. From the fourth character on, one in seven takes two bytes, so
          // byte and character counts differ.
          size_t len = rng() % 2 ? 1 + rng() % 3 : 50 + rng() % 400;
          std::string s;
          for (size_t j = 0; j < len; ++j)
            s += (j % 7 == 3) ? "\xC3\xA9" : std::string(1, char('a' + j % 26));
          b.text(kText, uint32_t(rng() % 10), s);
          break;
        }
        case 1: {
          std::vector<KesuValue> vs;
          size_t len = rng() % 2 ? 1 : 20 + rng() % 200;
          for (size_t j = 0; j < len; ++j)
            vs.push_back(j % 3 ? KesuValue(int64_t(j))
                               : KesuValue::string("v" + std::to_string(j)));
          b.list(rng() % 2 ? kList : kMovable, uint32_t(rng() % 5), std::move(vs));
          break;
        }
        case 2:
          b.op(kMap, MapSetOp{InternalString("key" + std::to_string(rng() % 4)),
                              KesuValue(double(rng() % 100) / 4)});
          break;
        case 3:
          b.op(kMap, MapSetOp{InternalString("gone"), std::nullopt});
          break;
        case 4:
          b.op(kCounter, CounterOp{rng() % 2 ? 3.0 : -1.25});
          break;
        case 5: {
          // The length is 1 to 9 and gets a random sign, so deletions running backwards are
          // covered too. The deleted ids belong to this peer or to the one differing in the lowest
          // bit.
          int64_t len = 1 + rng() % 9;
          b.op(rng() % 2 ? kText : kList, DeleteOp{ID{peer ^ (rng() % 2), Counter(rng() % 50)},
                                                   int64_t(rng() % 20), rng() % 2 ? len : -len});
          break;
        }
        case 6:
          b.op(kMovable, ListMoveOp{uint32_t(rng() % 4), IdLp{Lamport(rng() % 30), 5}, 2});
          break;
        case 7:
          b.op(kMovable, ListSetOp{IdLp{Lamport(rng() % 30), peer}, KesuValue(true)});
          break;
        case 8:
          // Start and end go in as a pair, so no generated change opens a style without closing
          // it.
          b.op(kText, StyleStartOp{1, 4, InternalString("bold"), KesuValue(true), 0x05});
          b.op(kText, StyleEndOp{});
          break;
        case 9: {
          auto t = std::make_shared<TreeOp>();
          t->kind = TreeOp::Kind::Move;
          t->target = TreeID{peer, Counter(rng() % 10)};
          t->parent = rng() % 2 ? std::optional<TreeID>() : TreeID{3, 1};
          t->position = Bytes{uint8_t(0x40 + rng() % 8), uint8_t(rng() % 200)};
          b.op(kTree, std::shared_ptr<const TreeOp>(t));
          break;
        }
        case 10: {
          // The child container gets the id of the op about to be added, the change's start plus
          // its length so far, since a container is named after the op that creates it.
          auto child =
              ContainerID::normal(peer, counter + Counter(b.len()), ContainerType::Kind::List);
          b.op(kMap, MapSetOp{InternalString("child"), KesuValue(child)});
          break;
        }
        default:
          b.op(ContainerID::normal(2, 3, ContainerType::Kind::Map),
               MapSetOp{InternalString("a long map key name"), KesuValue::string("x")});
          break;
      }
    }
    Change c = b.build();
    counter += Counter(c.atom_len());
    // Lamports may skip up to 2 between changes, while counters of one peer run on without a gap.
    // The block therefore has to store lamport starts that do not follow from the lengths.
    lamport += c.atom_len() + Lamport(rng() % 3);
    out.push_back(std::move(c));
  }
  return out;
}

TEST(ChangeBlockCodec, RandomChangesRoundTripAndReencodeToTheSameBytes) {
  std::mt19937 rng(48);
  for (int round = 0; round < 300; ++round) {
    SharedArena arena;
    auto changes = random_changes(rng, arena, 0x1234'5678'9ABCull + round % 3);
    Bytes bytes = encode_change_block(changes, arena);
    SharedArena other;
    auto back = decode_change_block(bytes, nullptr, other);
    ASSERT_TRUE(back.ok()) << round << ": " << back.error().message();
    ASSERT_EQ(describe(*back, other), describe(changes, arena)) << round;
    // The second arena was filled by decoding and may number its containers differently. Equal
    // bytes show that the encoding does not depend on those numbers.
    EXPECT_EQ(encode_change_block(*back, other), bytes) << round;
    // The block form agrees on ranges and node lists.
    auto block = ChangeBlock::from_bytes(SharedBytes::copy_of(ByteView(bytes))).value();
    // Read before parse, so these nodes come from the bytes alone; the same call after parse must
    // agree with them.
    auto bytes_nodes = block->to_dag_nodes().value();
    ASSERT_TRUE(ChangeBlock::parse(block, other).ok());
    EXPECT_EQ(block->to_dag_nodes().value(), bytes_nodes) << round;
  }
}

// An import decodes every block of a body into one list: each block's
// changes follow what the list held, the same as that block decoded alone,
// and a block that fails to decode reports its error without touching what
// the list held before it.
TEST(ChangeBlockCodec, BlocksDecodedIntoOneListFollowWhatItHeld) {
  std::mt19937 rng(75);
  SharedArena arena;
  auto first = random_changes(rng, arena, 7);
  auto second = random_changes(rng, arena, 8);
  Bytes a = encode_change_block(first, arena), b = encode_change_block(second, arena);

  SharedArena alone;
  auto want_a = decode_change_block(a, nullptr, alone);
  auto want_b = decode_change_block(b, nullptr, alone);
  ASSERT_TRUE(want_a.ok() && want_b.ok());

  SharedArena into;
  std::vector<Change> all;
  // The list starts with a change of a third peer, so the first block already has something in
  // front of it that must not be disturbed.
  Change held = ChangeBuilder(into, 9, 0, 0).text(kText, 0, "held").build();
  all.push_back(held);
  ASSERT_TRUE(decode_change_block_into(a, nullptr, into, all).ok());
  ASSERT_TRUE(decode_change_block_into(b, nullptr, into, all).ok());
  // The held change names its container in `into`, the others in `alone`.
  EXPECT_EQ(describe(all, into),
            describe(held, into) + describe(*want_a, alone) + describe(*want_b, alone));

  Bytes broken = b;
  // A single missing byte is enough, and it falls at the end of the record, after the earlier
  // fields have been complete.
  broken.resize(broken.size() - 1);
  const std::string before = describe(all, into);
  const size_t held_count = all.size();
  EXPECT_FALSE(decode_change_block_into(broken, nullptr, into, all).ok());
  // A failed decode may leave changes of its own at the end of the list, but it must not shorten
  // it. The caller cuts the list back to the old size, after which its content has to be
  // unchanged.
  ASSERT_GE(all.size(), held_count);
  all.resize(held_count);
  EXPECT_EQ(describe(all, into), before);
}

// A merge names its dependencies in peer order, whatever order the heads
// were gathered in and however many there are (a few are held sorted, more
// in a hash map): the bytes of a block do not depend on that history.
TEST(ChangeBlockCodec, MergeDependenciesAreWrittenInPeerOrder) {
  for (size_t k : {2, 3, 4, 5, 6, 9}) {
    std::vector<ID> heads;
    // Peers rise by 37 from 100, so the order of heads is also the peer order expected at the end.
    for (size_t i = 0; i < k; ++i) heads.push_back(ID{PeerID(100 + 37 * i), Counter(5 + i)});
    auto encode = [&](bool reversed) {
      // A new arena for both directions leaves the order of the pushes as the only difference.
      SharedArena arena;
      Frontiers deps;
      for (size_t i = 0; i < k; ++i) deps.push(heads[reversed ? k - 1 - i : i]);
      return encode_change_block(
          {ChangeBuilder(arena, 1, 0, 50).deps(deps).text(kText, 0, "m").build()}, arena);
    };
    const Bytes forward = encode(false);
    EXPECT_EQ(encode(true), forward) << k << " heads";
    SharedArena other;
    auto back = decode_change_block(forward, nullptr, other);
    ASSERT_TRUE(back.ok()) << k;
    EXPECT_EQ((*back)[0].deps.to_sorted_vec(), heads) << k;
  }
}

// The encoder keeps its tables and columns from one block to the next: a
// block's bytes must not depend on what was encoded before it, nor on the
// form the run is handed over in.
TEST(ChangeBlockCodec, BytesDoNotDependOnEarlierBlocksOrTheRunForm) {
  std::mt19937 rng(1337);
  // Each run has an arena of its own, so consecutive blocks also differ in what their container
  // indices mean.
  std::vector<SharedArena> arenas(40);
  std::vector<std::vector<Change>> runs;
  for (size_t i = 0; i < arenas.size(); ++i)
    runs.push_back(random_changes(rng, arenas[i], 0x77ull + i % 4));
  std::vector<Bytes> forward;
  for (size_t i = 0; i < runs.size(); ++i)
    forward.push_back(encode_change_block(runs[i], arenas[i]));
  // Going backwards puts a block after a different neighbour than in the first pass, and tables
  // left over from that neighbour would change its bytes.
  for (size_t i = runs.size(); i-- > 0;) {
    const auto& run = runs[i];
    EXPECT_EQ(encode_change_block(run, arenas[i]), forward[i]) << i;
    // By pointer, and any part of the run as a block of its own.
    std::vector<const Change*> ptrs;
    for (const Change& c : run) ptrs.push_back(&c);
    EXPECT_EQ(encode_change_block(ChangeRun(ptrs), arenas[i]), forward[i]) << i;
    // from is below the size and to lies between from + 1 and the size, so the part holds at least
    // one change; an empty run is an error for the encoder.
    const size_t from = rng() % run.size(), to = from + 1 + rng() % (run.size() - from);
    const std::vector<Change> part(run.begin() + ptrdiff_t(from), run.begin() + ptrdiff_t(to));
    EXPECT_EQ(encode_change_block(ChangeRun(ptrs).part(from, to), arenas[i]),
              encode_change_block(part, arenas[i]))
        << i;
    // As a record of an updates body: its LEB128 length, then the block.
    Bytes record{0xAA};
    write_change_block_record(record, run, arenas[i]);
    Bytes expected{0xAA};
    write_uvarint(expected, forward[i].size());
    expected.insert(expected.end(), forward[i].begin(), forward[i].end());
    EXPECT_EQ(record, expected) << i;
  }
}

// The container and key tables of a block that names only root containers
// are kept for the next block naming the same ones: a block whose containers
// differ in name, kind or order, or whose ops put keys in the key table, or
// that names a container of a peer, must get its own tables. Every block of
// the sequence is compared with what a writer that has encoded nothing gives.
TEST(ChangeBlockCodec, KeptRootTablesServeOnlyBlocksOfTheSameContainers) {
  // The changes share one arena, so the index of a container stays the same across the sequence
  // and only the choice of containers varies.
  SharedArena arena;
  const ContainerID other_text = ContainerID::root("t2", ContainerType::Kind::Text);
  const ContainerID text_as_list = ContainerID::root("t", ContainerType::Kind::List);
  const ContainerID of_peer = ContainerID::normal(9, 4, ContainerType::Kind::Text);
  const std::vector<std::pair<const char*, Change>> blocks = {
      {"text", ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "ab").build()},
      {"other text", ChangeBuilder(arena, 1, 0, 0).text(other_text, 0, "ab").build()},
      {"same name, other kind",
       ChangeBuilder(arena, 1, 0, 0).list(text_as_list, 0, {KesuValue(true)}).build()},
      {"text, then list",
       ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "a").list(kList, 0, {KesuValue(1.5)}).build()},
      {"list, then text",
       ChangeBuilder(arena, 1, 0, 0).list(kList, 0, {KesuValue(1.5)}).text(kText, 0, "a").build()},
      {"a key of an op", ChangeBuilder(arena, 1, 0, 0)
                             .op(kMap, MapSetOp{InternalString("k"), KesuValue(true)})
                             .text(kText, 0, "a")
                             .build()},
      {"another key of an op", ChangeBuilder(arena, 1, 0, 0)
                                   .op(kMap, MapSetOp{InternalString("k2"), std::nullopt})
                                   .text(kText, 0, "a")
                                   .build()},
      {"a container of a peer", ChangeBuilder(arena, 1, 0, 0).text(of_peer, 0, "ab").build()},
  };
  // Each on a thread of its own: a writer that has encoded nothing before.
  std::vector<Bytes> fresh(blocks.size());
  // Each thread is joined before the next one starts, so the arena is not used by two of them at
  // once.
  for (size_t i = 0; i < blocks.size(); ++i)
    std::thread([&, i] { fresh[i] = encode_change_block({blocks[i].second}, arena); }).join();
  // Each block after each other one, and twice in a row.
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = 0; j < blocks.size(); ++j) {
      (void)encode_change_block({blocks[i].second}, arena);
      // The pairs include a block after itself. The second call right below repeats j, so that
      // tables kept by the first call get used at least when they may be.
      EXPECT_EQ(encode_change_block({blocks[j].second}, arena), fresh[j])
          << blocks[j].first << " after " << blocks[i].first;
      EXPECT_EQ(encode_change_block({blocks[j].second}, arena), fresh[j])
          << blocks[j].first << " twice";
    }
}

TEST(ChangeBlockCodec, ABlockGivenUpHalfwayLeavesNoTraceInTheNext) {
  SharedArena arena;
  const Change good = ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abc").build();
  const Bytes expected = encode_change_block({good}, arena);
  // The first two ops are valid and leave text and a delete row behind in the encoder's tables.
  // Then a map op on a text container makes it give up.
  const Change bad = ChangeBuilder(arena, 7, 0, 0)
                         .text(kText, 0, "xy")
                         .op(kText, DeleteOp{ID{3, 4}, 0, 1})
                         .op(kText, MapSetOp{InternalString("k"), KesuValue(true)})
                         .build();
  EXPECT_THROW(encode_change_block({bad}, arena), InternalError);
  // The same thread encodes again, so anything left from the failed block would show up in these
  // bytes.
  EXPECT_EQ(encode_change_block({good}, arena), expected);
}

// A run cut inside its first and last change encodes as the sliced changes
// would (the exporter's way of sending part of a stored change).
TEST(ChangeBlockCodec, CutRunsEncodeAsTheirSlicedChanges) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    SharedArena arena;
    const auto changes = random_changes(rng, arena, 0x99ull + round % 3);
    const size_t n = changes.size();
    std::vector<const Change*> ptrs;
    for (const Change& c : changes) ptrs.push_back(&c);
    const uint32_t first_len = changes.front().atom_len(), last_len = changes.back().atom_len();
    // A cut has to keep at least one atom of the first and of the last change, which an empty
    // change cannot offer.
    if (first_len == 0 || last_len == 0) continue;
    const uint32_t first_from = uint32_t(rng() % first_len);
    // With one change both cuts fall in it, so the end must lie beyond the start. For a length of
    // 5 and first_from 2, low_end is 3 and last_to falls in 3..5. With several changes the last
    // one only has to keep its first atom.
    const uint32_t low_end = n == 1 ? first_from + 1 : 1;
    const uint32_t last_to = low_end + uint32_t(rng() % (last_len - low_end + 1));
    const ChangeRun run = ChangeRun(ptrs).cut(first_from, last_to);
    std::vector<Change> sliced;
    for (size_t i = 0; i < n; ++i) {
      // Only the first change loses atoms at its front and only the last at its end, with offsets
      // counted from the start of the change concerned. Changes in between are taken whole.
      const uint32_t from = i == 0 ? first_from : 0;
      const uint32_t to = i + 1 == n ? last_to : changes[i].atom_len();
      sliced.push_back(from == 0 && to == changes[i].atom_len() ? changes[i]
                                                                : changes[i].slice(from, to));
      // The size estimate is checked too, since a caller may split blocks by it before anything is
      // encoded.
      EXPECT_EQ(run.estimate_storage_size(i), sliced.back().estimate_storage_size()) << round;
    }
    ASSERT_EQ(encode_change_block(run, arena), encode_change_block(sliced, arena)) << round;
    // k is 1 to n, so the parts go from one change to the whole run. The front part must keep the
    // first cut and the back part the last one; when k equals n both apply.
    const size_t k = 1 + rng() % n;
    EXPECT_EQ(encode_change_block(run.part(0, k), arena),
              encode_change_block(
                  std::vector<Change>(sliced.begin(), sliced.begin() + ptrdiff_t(k)), arena))
        << round;
    EXPECT_EQ(
        encode_change_block(run.part(n - k, n), arena),
        encode_change_block(std::vector<Change>(sliced.end() - ptrdiff_t(k), sliced.end()), arena))
        << round;
  }
}

// ---- hostile input ------------------------------------------------------------------

// Allocation ceiling for decoding `n` bytes of hostile input.
size_t ceiling(size_t n) {
  // One MiB of base cost plus 2048 bytes per input byte: for 100 bytes of input that is 1048576 +
  // 204800 = 1253376. The limit grows with the input and not with the counts the input announces.
  return (size_t(1) << 20) + 2048 * n;
}

void decode_bounded(ByteView bytes) {
  // The probe comes before the arena and both decodes, so what they allocate is counted.
  test::AllocProbe probe;
  SharedArena arena;
  auto h = read_block_header(bytes);
  // The result is dropped on purpose: altered input may still be a valid block, and the test is
  // about memory and about coming back at all.
  auto c = decode_change_block(bytes, nullptr, arena);
  (void)h;
  (void)c;
  if (test::AllocProbe::available()) {
    EXPECT_LE(probe.largest(), ceiling(bytes.size()));
    // Many small allocations would pass the check on the largest one, so their sum has a limit as
    // well, eight times as high.
    EXPECT_LE(probe.total(), 8 * ceiling(bytes.size()));
  }
}

TEST(ChangeBlockCodec, TruncatedAndBitFlippedBlocksNeverCrash) {
  std::mt19937 rng(7);
  SharedArena arena;
  auto changes = random_changes(rng, arena, 42);
  // The random changes may end with an empty one. This adds a last change with an op and a
  // dependency, so the block is sure to have text and a dependency flag to damage.
  changes.push_back(ChangeBuilder(arena, 42, changes.back().ctr_end(), 900)
                        .deps(Frontiers(changes.back().id_last()))
                        .text(kText, 0, "tail")
                        .build());
  Bytes bytes = encode_change_block(changes, arena);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SharedArena a;
    auto r = decode_change_block(ByteView(bytes).first(n), nullptr, a);
    // No proper prefix is a complete record, so decoding must fail at every length, 0 included.
    EXPECT_FALSE(r.ok()) << n;
  }
  for (size_t i = 0; i < bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes f = bytes;
      f[i] ^= uint8_t(1 << bit);
      // Success is not ruled out here, because a flipped bit inside a text may give another valid
      // text.
      decode_bounded(f);
    }
}

TEST(ChangeBlockCodec, HugeCountsAreRefusedWithoutLargeAllocations) {
  auto many_rows = [](uint32_t kind, uint32_t len, uint32_t span) {
    // One run of a billion equal rows in each op column.
    Bytes ops{0x01, 0x04};
    // A run is its length followed by the repeated number. For the delta columns that number is
    // the difference, and 0 keeps the billion values equal.
    auto run = [](int64_t delta_or_value) {
      Bytes b;
      write_ivarint(b, 1'000'000'000);
      write_ivarint(b, delta_or_value);
      return b;
    };
    Bytes c = run(0), p = run(0);
    Bytes k;
    write_ivarint(k, 1'000'000'000);
    k.push_back(uint8_t(kind));
    Bytes l;
    write_ivarint(l, 1'000'000'000);
    write_uvarint(l, len);
    // Each column is preceded by its byte length, which completes the ops field begun above; the
    // four columns together take only a few dozen bytes.
    for (const Bytes& col : {c, p, k, l}) write_bytes(ops, col);
    SharedArena arena;
    Change ch = ChangeBuilder(arena, 1, 0, 0).op(kText, StyleEndOp{}).build();
    Bytes good = encode_change_block({ch}, arena);
    // The fields of e point into good, and ops is a local as well. Both stay alive until written
    // has copied them.
    EncodedBlock e = parse_encoded_block(good).value();
    e.ops = ops;
    // The spans come from the caller. Style ends of length 1 add up to a billion, which fits below
    // 0x7FFFFFF0, so the span is not exceeded; empty inserts add up to 0 and cannot exceed any
    // span.
    e.counter_span = span;
    e.lamport_span = span;
    return written(e);
  };
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"a billion style ends", many_rows(0, 1, 0x7FFFFFF0)},
      {"a billion empty text inserts", many_rows(5, 0, 1)},
      {"count 2^60 in a length column",
       [] {
         // The block announces 0xFFFFFFFF changes, yet its header ends after a table of one peer.
         Bytes b = block_with_header(0, 1, 0, 1, 0xFFFFFFFFu, peer_table(1));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArena arena;
    auto r = decode_change_block(c.block, nullptr, arena);
    EXPECT_FALSE(r.ok());
    // Decoded a second time under the probe: the call above shows that the block is refused, this
    // one that the refusal stays cheap.
    decode_bounded(c.block);
  }
}

TEST(ChangeBlock, LamportStartIsReadFromTheLeadingIntegers) {
  SharedArena arena;
  Bytes bytes =
      encode_change_block({ChangeBuilder(arena, 1, 5, 77).text(kText, 0, "x").build()}, arena);
  // The change starts at counter 5 and lamport 77; the different values show that the third
  // integer is returned and not the first.
  EXPECT_EQ(ChangeBlock::lamport_start_of(bytes).value(), 77u);
  auto empty = ChangeBlock::lamport_start_of({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Failed to read counter start: failed to fill whole buffer");
  auto cut = ChangeBlock::lamport_start_of(Bytes{0x00, 0x01});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "Failed to read lamport start: failed to fill whole buffer");
  // The lamport start 5 is there, but the reader goes on to the lamport length and reports that as
  // missing.
  auto no_span = ChangeBlock::lamport_start_of(Bytes{0x00, 0x01, 0x05});
  ASSERT_FALSE(no_span.ok());
  EXPECT_EQ(no_span.error().text(), "Failed to read lamport length: failed to fill whole buffer");
}

TEST(ChangeBlock, IndexSearchesByCounterAndLamport) {
  SharedArena arena;
  std::vector<Change> cs;
  // This change covers counters 10 to 12 and lamports 100 to 102, the next one counters 13 and 14
  // and lamports 200 and 201. The gap between the lamports is what the search for 150 falls into.
  cs.push_back(ChangeBuilder(arena, 1, 10, 100).text(kText, 0, "abc").build());
  cs.push_back(
      ChangeBuilder(arena, 1, 13, 200).deps(Frontiers(ID{1, 12})).text(kText, 3, "de").build());
  auto block =
      ChangeBlock::from_bytes(SharedBytes::from_vector(encode_change_block(cs, arena))).value();
  ASSERT_TRUE(ChangeBlock::parse(block, arena).ok());
  using P = std::pair<bool, size_t>;
  // A miss gives false together with the index where the counter would belong: 0 before the block,
  // 2 after its two changes.
  EXPECT_EQ(block->change_index_by_counter(9), P(false, 0));
  EXPECT_EQ(block->change_index_by_counter(10), P(true, 0));
  EXPECT_EQ(block->change_index_by_counter(14), P(true, 1));
  EXPECT_EQ(block->change_index_by_counter(15), P(false, 2));
  EXPECT_EQ(block->change_index_by_lamport_lte(99), std::nullopt);
  // Lamport 150 belongs to no change, so the answer is the last change that starts at or below it.
  // 5000 gives the last change of the block in the same way.
  EXPECT_EQ(block->change_index_by_lamport_lte(150), std::optional<size_t>(0));
  EXPECT_EQ(block->change_index_by_lamport_lte(5000), std::optional<size_t>(1));
  // The end is exclusive: the last lamport is 201.
  EXPECT_EQ(block->lamport_range(), (std::pair<Lamport, Lamport>(100, 202)));
}

// Blocks of any number of changes of different lengths: every counter is
// found in the change that holds it, whether the change is among the last
// few (looked at first) or further in (halved), and a counter past the end
// names the end.
TEST(ChangeBlock, CounterSearchFindsEveryCounterOfLongBlocks) {
  using P = std::pair<bool, size_t>;
  for (size_t n : {1, 2, 4, 5, 6, 9, 40}) {
    SharedArena arena;
    std::vector<Change> cs;
    Counter at = 10;
    for (size_t i = 0; i < n; ++i) {
      // Lengths repeat 1, 2, 3, so the index of a change cannot be worked out from a counter by a
      // division.
      const std::string text(1 + i % 3, 'a');
      ChangeBuilder b(arena, 1, at, Lamport(at));
      if (i > 0) b.deps(Frontiers(ID{1, at - 1}));
      cs.push_back(b.text(kText, uint32_t(at - 10), text).build());
      // Moves on by the length of the change, which makes the next one start right behind it;
      // after the loop this is the end of the block.
      at += Counter(text.size());
    }
    auto block =
        ChangeBlock::from_bytes(SharedBytes::from_vector(encode_change_block(cs, arena))).value();
    ASSERT_TRUE(ChangeBlock::parse(block, arena).ok());
    EXPECT_EQ(block->change_index_by_counter(9), P(false, 0)) << n;
    for (size_t i = 0; i < n; ++i)
      for (Counter c = cs[i].id.counter; c < cs[i].ctr_end(); ++c)
        EXPECT_EQ(block->change_index_by_counter(c), P(true, i)) << n << " changes, counter " << c;
    EXPECT_EQ(block->change_index_by_counter(at), P(false, n)) << n;
  }
}

TEST(ChangeBlock, ParseOfASharedBlockLeavesTheOtherHolderUntouched) {
  SharedArena arena;
  Bytes bytes =
      encode_change_block({ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "x").build()}, arena);
  ChangeBlockPtr a = ChangeBlock::from_bytes(SharedBytes::from_vector(std::move(bytes))).value();
  // Both handles share one block, so parse has to give b a parsed block of its own instead of
  // changing the one a still sees.
  ChangeBlockPtr b = a;
  ASSERT_TRUE(ChangeBlock::parse(b, arena).ok());
  EXPECT_TRUE(b->is_parsed());
  EXPECT_FALSE(a->is_parsed());
  ChangeBlockBytes out = ChangeBlock::to_bytes(b, arena);
  // to_bytes takes the handle by reference as well and puts b back to the form without parsed
  // changes.
  EXPECT_FALSE(b->is_parsed());
  EXPECT_TRUE(out.ensure_header().ok());
}

// A block that holds changes only comes out of to_bytes as a loaded block
// would: bytes only, their header already decoded and agreeing with the
// block's ranges; a holder of the old handle keeps the changes.
TEST(ChangeBlock, ToBytesOfNewChangesHandsOutTheHeaderDecoded) {
  SharedArena arena;
  ChangeBlockPtr b =
      ChangeBlock::new_block(ChangeBuilder(arena, 3, 0, 40).text(kText, 0, "abc").build(), 0);
  // This second handle stands for a reader that took the block before it was encoded.
  ChangeBlockPtr reader = b;
  ChangeBlockBytes out = ChangeBlock::to_bytes(b, arena);
  EXPECT_FALSE(b->is_parsed());
  ASSERT_TRUE(b->has_bytes());
  auto h = out.decoded_header();
  ASSERT_NE(h, nullptr);
  // The very same header object is expected on both sides, so it is shared and not decoded again.
  EXPECT_EQ(b->bytes()->decoded_header(), h);
  EXPECT_EQ(h->peer, 3u);
  // Counter start 0 and the end 3 of "abc", the same two entries that reading the header from the
  // bytes would give.
  EXPECT_EQ(h->counters, (std::vector<Counter>{0, 3}));
  EXPECT_EQ(h->lamports, (std::vector<Lamport>{40}));
  EXPECT_TRUE(reader->is_parsed());
  EXPECT_FALSE(reader->has_bytes());
}

}  // namespace change_block_codec_test
}  // namespace kesu
