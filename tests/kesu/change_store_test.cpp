// The change store: folding and splitting on insertion, flushing, loading,
// lookups by Lamport, span reads, bulk import and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include <random>

#include "change_test_util.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/change_store.h"
#include "kesu/common/compact.h"
#include "kesu/kv_store/mem_store.h"

namespace kesu {
namespace change_store_test {

using test::ChangeBuilder;
using test::describe;

const ContainerID kText = ContainerID::root("text", ContainerType::Kind::Text);
const ContainerID kList = ContainerID::root("list", ContainerType::Kind::List);

struct StoreFixture : ::testing::Test {
  SharedArena arena;
  std::shared_ptr<std::atomic<int64_t>> interval = std::make_shared<std::atomic<int64_t>>(10);
  ChangeStore store{arena, interval};

  std::vector<Change> all(ChangeStore& s) {
    std::vector<Change> out;
    s.visit_all_changes([&](const Change& c) { out.push_back(c); });
    return out;
  }
  std::vector<std::pair<Counter, Counter>> block_ranges(ChangeStore& s) {
    std::vector<std::pair<Counter, Counter>> out;
    for (auto& b : s.TEST_blocks_in_memory()) out.push_back(b->counter_range());
    return out;
  }
};

TEST_F(StoreFixture, LocalChangesFoldWithinTheIntervalUnlessMessagesDiffer) {
  struct Case {
    bool local;
    int64_t second_ts;
    const char* msg2;
    size_t changes;
  } cases[] = {{true, 5, nullptr, 1},  {true, 5, "other", 2},  {false, 5, nullptr, 2},
               {false, 0, nullptr, 1}, {true, 11, nullptr, 2}, {true, -100, nullptr, 1}};
  for (const auto& c : cases) {
    SharedArena a;
    ChangeStore s(a, interval);
    ASSERT_TRUE(
        s.insert_change(ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build(), true, c.local)
            .ok());
    ChangeBuilder second(a, 1, 2, 2);
    second.deps(Frontiers(ID{1, 1})).timestamp(c.second_ts).text(kText, 5, "x");
    if (c.msg2) second.message(c.msg2);
    ASSERT_TRUE(s.insert_change(second.build(), true, c.local).ok());
    EXPECT_EQ(all(s).size(), c.changes) << c.local << " " << c.second_ts;
    EXPECT_EQ(s.TEST_block_count_in_memory(), 1u);
  }
}

TEST_F(StoreFixture, TypingOneCharacterAtATimeFoldsPastTheBlockLimit) {
  ASSERT_TRUE(store
                  .insert_change(
                      ChangeBuilder(arena, 1, 0, 0).text(kText, 0, std::string(4090, 'a')).build(),
                      true, true)
                  .ok());
  size_t size_before = store.TEST_blocks_in_memory()[0]->estimated_size();
  for (Counter i = 4090; i < 4100; ++i)
    ASSERT_TRUE(store
                    .insert_change(ChangeBuilder(arena, 1, i, Lamport(i))
                                       .deps(Frontiers(ID{1, i - 1}))
                                       .text(kText, uint32_t(i), "b")
                                       .build(),
                                   true, true)
                    .ok());
  auto changes = all(store);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ops.size(), 1u);
  EXPECT_EQ(changes[0].atom_len(), 4100u);
  EXPECT_EQ(store.TEST_blocks_in_memory()[0]->estimated_size(), size_before);
}

// A change that folds into the one before it hands its op buffer back
// emptied, whatever became of its ops (one folded into the last op, one
// appended, several appended), and takes the spare buffer in exchange; the
// block holds every op once.
TEST_F(StoreFixture, AFoldedChangeHandsBackItsEmptiedOpBuffer) {
  struct Case {
    const char* name;
    uint32_t first_pos;  // the typed text's place ("ab" ends at 2)
    bool with_list_op;
    size_t ops_after;  // ops of the one folded change
  } cases[] = {{"extends the last op", 2, false, 1},
               {"appended as one op", 0, false, 2},
               {"several ops appended", 0, true, 3}};
  for (const auto& c : cases) {
    SharedArena a;
    ChangeStore s(a, interval);
    ASSERT_TRUE(
        s.insert_change(ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build(), true, true).ok());
    ChangeBuilder next(a, 1, 2, 2);
    next.deps(Frontiers(ID{1, 1})).text(kText, c.first_pos, "c");
    if (c.with_list_op) next.list(kList, 0, {KesuValue(int64_t(7))});
    Change change = next.build();
    const size_t ops_in = change.ops.size();
    std::vector<Op> spare;
    spare.reserve(5);
    const Op* spare_buffer = spare.data();
    ASSERT_TRUE(s.insert_change(std::move(change), true, true, nullptr, &spare).ok()) << c.name;
    EXPECT_TRUE(spare.empty()) << c.name;
    EXPECT_GE(spare.capacity(), ops_in) << c.name;
    EXPECT_EQ(change.ops.data(), spare_buffer) << c.name;
    auto changes = all(s);
    ASSERT_EQ(changes.size(), 1u) << c.name;
    EXPECT_EQ(changes[0].ops.size(), c.ops_after) << c.name;
    EXPECT_EQ(changes[0].atom_len(), 3u + (c.with_list_op ? 1u : 0u)) << c.name;
  }
}

TEST_F(StoreFixture, AChangeThatWouldOverfillTheBlockOpensANewOne) {
  std::vector<KesuValue> vs(999, KesuValue(int64_t(1)));
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 0).list(kList, 0, vs).build(), true, false)
          .ok());
  EXPECT_EQ(store.TEST_blocks_in_memory()[0]->estimated_size(), 4000u);
  std::vector<KesuValue> more(24, KesuValue(int64_t(2)));
  ASSERT_TRUE(store
                  .insert_change(ChangeBuilder(arena, 1, 999, 999)
                                     .deps(Frontiers(ID{1, 998}))
                                     .timestamp(1)
                                     .list(kList, 999, more)
                                     .build(),
                                 true, false)
                  .ok());
  EXPECT_EQ(block_ranges(store), (std::vector<std::pair<Counter, Counter>>{{0, 999}, {999, 1023}}));
}

// A block that will not grow any more gives back the room its vectors kept
// for growth, unless a reader holds it: a change a reader still points at
// must stay where it is.
TEST_F(StoreFixture, AClosedBlockGivesBackItsSpareRoomUnlessAReaderHoldsIt) {
  for (bool reader : {false, true}) {
    for (bool local : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "reader " << reader << " local " << local);
      SharedArena a;
      ChangeStore s(a, interval);
      // Three ops of 300 bytes that do not continue each other: thirteen
      // changes fill a block, and the fourteenth opens the next one.
      auto make = [&](Counter at) {
        ChangeBuilder b(a, 1, at, Lamport(at));
        if (at > 0) b.deps(Frontiers(ID{1, at - 1}));
        b.timestamp(at * 100);
        for (uint32_t k = 0; k < 3; ++k) b.text(kText, 1000 * k, std::string(300, 'a' + char(k)));
        Change c = b.build();
        c.ops.reserve(8);
        return c;
      };
      std::vector<Change> sent;
      std::optional<BlockChangeRef> held;
      const Change* first = nullptr;
      for (Counter at = 0; s.TEST_block_count_in_memory() < 2; at += 900) {
        if (reader && at > 0) {
          // The reader holds the block as it is when the next change comes.
          held = s.get_block(ID{1, 0});
          ASSERT_TRUE(held);
          first = &held->change();
        }
        // The store takes the change itself, with the room its ops kept.
        Change c = make(at);
        sent.push_back(c);
        ASSERT_TRUE(s.insert_change(std::move(c), true, local).ok());
      }
      sent.pop_back();  // the change that opened the second block
      auto blocks = s.TEST_blocks_in_memory();
      ASSERT_EQ(blocks.size(), 2u);
      const std::vector<Change>& kept = blocks[0]->changes();
      ASSERT_EQ(kept.size(), sent.size());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.begin()));
      if (reader) {
        // Read through the reference taken before the block was closed.
        EXPECT_EQ(*first, sent.front());
      } else {
        EXPECT_EQ(kept.capacity(), kept.size());
        for (const Change& c : kept) EXPECT_EQ(c.ops.capacity(), c.ops.size());
      }
      EXPECT_EQ(blocks[0]->has_bytes(), local);
    }
  }
}

// The same on the block itself: while another handle holds the block, its
// change list keeps its room (and its changes their addresses).
TEST_F(StoreFixture, ReleasingSpareRoomLeavesASharedBlockAlone) {
  SharedArena a;
  auto make = [&](Counter at) {
    ChangeBuilder b(a, 1, at, Lamport(at));
    if (at > 0) b.deps(Frontiers(ID{1, at - 1}));
    b.text(kText, 1000 * size_t(at), "x");
    return b.build();
  };
  ChangeBlockPtr block = ChangeBlock::new_block(make(0), 0);
  block->changes_mut().push_back(make(1));
  block->changes_mut().push_back(make(2));
  const size_t room = block->changes().capacity();
  ASSERT_GT(room, 3u);
  ChangeBlockPtr reader = block;
  const Change* first = &block->changes().front();
  ChangeBlock::release_spare(block);
  EXPECT_EQ(block->changes().capacity(), room);
  EXPECT_EQ(&block->changes().front(), first);
  reader.reset();
  ChangeBlock::release_spare(block);
  EXPECT_EQ(block->changes().capacity(), 3u);
  EXPECT_EQ(block->changes().size(), 3u);
}

// Thirteen of these fill a block: three ops of 300 bytes that do not
// continue each other, 900 counters.
Change three_runs(SharedArena& a, Counter at) {
  ChangeBuilder b(a, 1, at, Lamport(at));
  if (at > 0) b.deps(Frontiers(ID{1, at - 1}));
  b.timestamp(at * 100);
  for (uint32_t k = 0; k < 3; ++k)
    b.text(kText, 1000 * k + uint32_t(at % 7), std::string(300, char('a' + (at / 900) % 26)));
  return b.build();
}

// "B" for a piece given as bytes, "C" for one given as changes.
std::string piece_kinds(ChangeStore& s, IdSpan span) {
  auto pieces = s.span_pieces_strict(span);
  if (!pieces.ok()) return "error";
  std::string out;
  for (const auto& p : *pieces) out += p.block ? "B" : "C";
  return out;
}

// A closed block never changes again: after each batch the store keeps the
// parsed changes of only the few most recent blocks that hold their bytes,
// and parses the others again when they are read. Nothing a reader, an
// export or a flush sees changes: the same changes as a store that keeps
// everything parsed, the same pieces (an imported peer's closed blocks are
// still re-packed by an export, a local one's copied) and the same bytes.
TEST_F(StoreFixture, ClosedBlocksKeepABoundedNumberOfParsedCopies) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "local " << local);
    SharedArena a, ra;
    ChangeStore s(a, interval), kept(ra, interval);
    Counter end = 0;
    for (; end < 130 * 900; end += 900) {
      ASSERT_TRUE(s.insert_change(three_runs(a, end), true, local).ok());
      ASSERT_TRUE(kept.insert_change(three_runs(ra, end), true, local).ok());
      s.release_sealed();
    }
    auto closed_parsed = [&] {
      auto blocks = s.TEST_blocks_in_memory();
      size_t n = 0;
      for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        EXPECT_TRUE(blocks[i]->has_bytes()) << i;
        EXPECT_EQ(blocks[i]->repack_on_export(), !local) << i;
        n += blocks[i]->is_parsed();
      }
      EXPECT_TRUE(blocks.back()->is_parsed());  // the open block
      return n;
    };
    ASSERT_GE(s.TEST_block_count_in_memory(), 9u);
    EXPECT_LE(closed_parsed(), ChangeStore::kParsedSealedKept);
    // Reads parse the blocks again; the next batch lets them go again.
    EXPECT_EQ(describe(all(s), a), describe(all(kept), ra));
    auto old = s.get_block(ID{1, 900});
    ASSERT_TRUE(old);
    const std::string expect = describe(three_runs(ra, 900), ra);
    EXPECT_EQ(describe(old->change(), a), expect);
    s.release_sealed();
    EXPECT_LE(closed_parsed(), ChangeStore::kParsedSealedKept);
    // The reference taken before the release still reads its change.
    EXPECT_EQ(describe(old->change(), a), expect);

    const IdSpan whole{1, {0, end}};
    EXPECT_EQ(piece_kinds(s, whole), piece_kinds(kept, whole));
    const VersionVector vv{{1, end}};
    s.flush_meta(vv, Frontiers(ID{1, end - 1}));
    kept.flush_meta(vv, Frontiers(ID{1, end - 1}));
    EXPECT_TRUE(s.export_all() == kept.export_all());
    // Flushed blocks are copied as they are, by both.
    EXPECT_EQ(piece_kinds(s, whole), piece_kinds(kept, whole));
    EXPECT_EQ(piece_kinds(s, whole).find('C'), std::string::npos);
  }
}

// A block that an aborted import batch closed is open again: it is not
// sealed after the abort, and is sealed once a finished batch closes it.
TEST_F(StoreFixture, ABlockClosedByAnAbortedBatchStaysOpen) {
  BlockBackup backup;
  Counter at = 0;
  for (;; at += 900) {
    backup.vv = VersionVector{{1, at}};
    backup.blocks.clear();
    ASSERT_TRUE(store.insert_change(three_runs(arena, at), true, false, &backup).ok());
    if (store.TEST_block_count_in_memory() == 2) break;
  }
  store.restore_backup(backup);
  store.release_sealed();
  auto blocks = store.TEST_blocks_in_memory();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->counter_range().second, at);
  EXPECT_FALSE(blocks[0]->has_bytes());
  EXPECT_TRUE(blocks[0]->is_parsed());
  ASSERT_TRUE(store.insert_change(three_runs(arena, at), true, false).ok());
  store.release_sealed();
  blocks = store.TEST_blocks_in_memory();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0]->has_bytes() && blocks[0]->repack_on_export());
  EXPECT_EQ(all(store).size(), size_t(at / 900 + 1));
}

TEST_F(StoreFixture, OversizedChangesAreCutAsTheSizeRuleSays) {
  struct Case {
    const char* name;
    std::function<Change(SharedArena&)> make;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {"10,000 ASCII characters",
       [](SharedArena& a) {
         return ChangeBuilder(a, 1, 0, 0)
             .deps(Frontiers(ID{2, 5}))
             .text(kText, 0, std::string(10000, 'x'))
             .build();
       },
       {4092, 4092, 1816}},
      {"2,000 list values",
       [](SharedArena& a) {
         return ChangeBuilder(a, 1, 0, 0)
             .deps(Frontiers(ID{2, 5}))
             .list(kList, 0, std::vector<KesuValue>(2000, KesuValue(true)))
             .build();
       },
       {1023, 977}},
      {"5,000 three-byte characters",
       [](SharedArena& a) {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xE2\x82\xAC";
         return ChangeBuilder(a, 1, 0, 0).deps(Frontiers(ID{2, 5})).text(kText, 0, s).build();
       },
       {4092, 908}},
  };
  for (const auto& c : cases) {
    SharedArena a;
    ChangeStore s(a, interval);
    Change big = c.make(a);
    ASSERT_TRUE(s.insert_change(big, true, true).ok()) << c.name;
    auto changes = all(s);
    std::vector<uint32_t> lengths;
    for (const auto& ch : changes) lengths.push_back(ch.atom_len());
    EXPECT_EQ(lengths, c.lengths) << c.name;
    Counter ctr = 0;
    Lamport lam = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].id.counter, ctr) << c.name;
      EXPECT_EQ(changes[i].lamport, lam) << c.name;
      if (i > 0) {
        EXPECT_EQ(changes[i].deps, Frontiers(changes[i - 1].id_last())) << c.name;
      }
      ctr += Counter(changes[i].atom_len());
      lam += changes[i].atom_len();
    }
    EXPECT_EQ(changes[0].deps, Frontiers(ID{2, 5}));
  }
}

// A caller that keeps its change (an import, whose diff reads the changes
// afterwards) files it by reference: the store copies what it keeps, leaves
// the caller's change as it was, and ends up holding what it holds when the
// change is handed over. Every road of an insertion is taken: an op that
// extends the last one, an op appended to the last change, a change of
// several ops folded in, a change of its own, a new block, and a split.
TEST_F(StoreFixture, AKeptChangeIsFiledAsAHandedOverOneWithoutBeingTouched) {
  struct Case {
    const char* name;
    bool local;
    std::function<std::vector<Change>(SharedArena&)> make;
  } cases[] = {
      {"typing that extends the last op", false,
       [](SharedArena& a) {
         return std::vector<Change>{
             ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build(),
             ChangeBuilder(a, 1, 2, 2).deps(Frontiers(ID{1, 1})).text(kText, 2, "c").build()};
       }},
      {"a deletion appended to the last change", false,
       [](SharedArena& a) {
         return std::vector<Change>{ChangeBuilder(a, 1, 0, 0).text(kText, 0, "abc").build(),
                                    ChangeBuilder(a, 1, 3, 3)
                                        .deps(Frontiers(ID{1, 2}))
                                        .op(kText, DeleteOp{ID{1, 1}, 1, 1})
                                        .build()};
       }},
      {"a change of several ops folded in", false,
       [](SharedArena& a) {
         return std::vector<Change>{ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build(),
                                    ChangeBuilder(a, 1, 2, 2)
                                        .deps(Frontiers(ID{1, 1}))
                                        .text(kText, 0, "x")
                                        .list(kList, 0, {KesuValue(true), KesuValue(false)})
                                        .build()};
       }},
      {"a change of its own (later timestamp)", false,
       [](SharedArena& a) {
         return std::vector<Change>{ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build(),
                                    ChangeBuilder(a, 1, 2, 2)
                                        .deps(Frontiers(ID{1, 1}))
                                        .timestamp(100)
                                        .text(kText, 0, "x")
                                        .build()};
       }},
      {"a new block after a full one", false,
       [](SharedArena& a) {
         return std::vector<Change>{
             ChangeBuilder(a, 1, 0, 0).text(kText, 0, std::string(4000, 'x')).build(),
             ChangeBuilder(a, 1, 4000, 4000)
                 .deps(Frontiers(ID{1, 3999}))
                 .timestamp(100)
                 .text(kText, 0, std::string(200, 'y'))
                 .build()};
       }},
      {"a split of an oversized change", true,
       [](SharedArena& a) {
         return std::vector<Change>{ChangeBuilder(a, 1, 0, 0)
                                        .deps(Frontiers(ID{2, 5}))
                                        .text(kText, 0, std::string(5000, 'x'))
                                        .text(kText, 0, "y")
                                        .list(kList, 0, std::vector<KesuValue>(1500, KesuValue(1)))
                                        .build()};
       }},
  };
  for (const auto& c : cases) {
    SharedArena a;
    const std::vector<Change> changes = c.make(a);
    ChangeStore kept(a, interval), handed(a, interval);
    for (const Change& ch : changes) {
      const Change before = ch;
      ASSERT_TRUE(kept.insert_change(ch, true, c.local).ok()) << c.name;
      EXPECT_EQ(ch, before) << c.name;
      EXPECT_EQ(describe(ch, a), describe(before, a)) << c.name;
      ASSERT_TRUE(handed.insert_change(Change(ch), true, c.local).ok()) << c.name;
    }
    EXPECT_EQ(describe(all(kept), a), describe(all(handed), a)) << c.name;
    EXPECT_EQ(block_ranges(kept), block_ranges(handed)) << c.name;
  }
}

TEST_F(StoreFixture, AChangeWithTooManyDependenciesToSplitStillGoesIn) {
  Frontiers deps;
  for (PeerID p = 100; p < 1200; ++p) deps.push(ID{p, 0});
  Change c = ChangeBuilder(arena, 1, 0, 0)
                 .deps(deps)
                 .text(kText, 0, std::string(50, 'q'))
                 .op(ContainerID::root("m", ContainerType::Kind::Map),
                     MapSetOp{InternalString("k"), KesuValue(true)})
                 .build();
  ASSERT_TRUE(store.insert_change(c, true, true).ok());
  auto changes = all(store);
  uint32_t total = 0;
  for (auto& ch : changes) total += ch.atom_len();
  EXPECT_EQ(total, c.atom_len());
  EXPECT_EQ(changes[0].deps, deps);
}

TEST_F(StoreFixture, AChangeThatDoesNotContinueItsPeerIsRefused) {
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 10).text(kText, 0, "abc").build(), true, false)
          .ok());
  auto gap =
      store.insert_change(ChangeBuilder(arena, 1, 5, 20).text(kText, 0, "x").build(), true, false);
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().kind(), KesuErrorKind::DecodeDataCorruptionError);
  auto back =
      store.insert_change(ChangeBuilder(arena, 1, 3, 11).text(kText, 0, "x").build(), true, false);
  EXPECT_FALSE(back.ok());
  EXPECT_EQ(all(store).size(), 1u);
}

TEST_F(StoreFixture, ImportBatchBackupKeepsTheFirstVersionOfOldBlocksOnly) {
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "ab").build(), true, false)
          .ok());
  BlockBackup backup;
  backup.vv.set(1, 2);
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 1, 2, 2).timestamp(1).text(kText, 0, "c").build(),
                         true, false, &backup)
          .ok());
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 1, 3, 3).timestamp(2).text(kText, 0, "d").build(),
                         true, false, &backup)
          .ok());
  ASSERT_EQ(backup.blocks.size(), 1u);
  EXPECT_EQ(backup.blocks.begin()->second.counter_range, (std::pair<Counter, Counter>(0, 2)));
  // Restoring cuts the extended block back to the one change it held.
  const Change first = all(store).front();
  store.restore_backup(backup);
  EXPECT_EQ(block_ranges(store), (std::vector<std::pair<Counter, Counter>>{{0, 2}}));
  auto back = all(store);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], first);
  EXPECT_FALSE(
      store.insert_change(ChangeBuilder(arena, 1, 3, 3).text(kText, 0, "e").build(), true, false)
          .ok());
  EXPECT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 2, 2).text(kText, 0, "e").build(), true, false)
          .ok());
}

// Inserts of several peers interleaved, and an aborted batch that drops the
// block the last insert went to: each change still lands in (or after) its
// own peer's last block.
TEST_F(StoreFixture, InterleavedPeersAndAnAbortedBatchKeepEachPeersBlocks) {
  const std::string big(ChangeStore::kMaxBlockSize, 'q');
  std::map<PeerID, Counter> next;
  // Text typed at the end folds into one op; the large piece goes elsewhere.
  auto put = [&](PeerID peer, std::string_view text, BlockBackup* backup = nullptr) {
    Counter c = next[peer];
    ChangeBuilder b(arena, peer, c, Lamport(c));
    if (c > 0) b.deps(Frontiers(ID{peer, c - 1}));
    const uint32_t pos = text.size() > 100 ? 1000 : uint32_t(c);
    auto r = store.insert_change(b.text(kText, pos, text).build(), false, true, backup);
    if (r.ok()) next[peer] = c + Counter(text.size());
    return r.ok();
  };
  for (PeerID peer : {2, 1, 3, 1, 2, 3, 3, 1}) ASSERT_TRUE(put(peer, "ab")) << peer;
  // One folded change per peer, one block each.
  EXPECT_EQ(all(store).size(), 3u);
  EXPECT_EQ(store.TEST_block_count_in_memory(), 3u);

  BlockBackup backup;
  backup.vv.set(1, next[1]);
  backup.vv.set(2, next[2]);
  backup.vv.set(3, next[3]);
  ASSERT_TRUE(put(1, big, &backup));  // too large to share: a new block of peer 1
  EXPECT_EQ(store.TEST_block_count_in_memory(), 4u);
  store.restore_backup(backup);
  next[1] = backup.vv.get(1);
  EXPECT_EQ(store.TEST_block_count_in_memory(), 3u);
  for (PeerID peer : {1, 2, 1}) ASSERT_TRUE(put(peer, "c")) << peer;
  auto changes = all(store);
  ASSERT_EQ(changes.size(), 3u);
  for (const Change& c : changes) EXPECT_EQ(c.ctr_end(), next[c.id.peer]) << c.id.peer;
}

// Changes of peer 1 over [0, 100), [100, 300), [300, 400), each too large to
// share a block with another.
std::vector<Change> three_blocks(SharedArena& a) {
  Frontiers many;
  for (PeerID p = 1000; p < 2020; ++p) many.push(ID{p, 1});
  std::vector<Change> out;
  Counter c = 0;
  for (uint32_t len : {100u, 200u, 100u}) {
    Frontiers d = many;
    if (c > 0) d.push(ID{1, c - 1});
    out.push_back(ChangeBuilder(a, 1, c, Lamport(c))
                      .deps(d)
                      .timestamp(c)
                      .text(kText, 0, std::string(len, 'z'))
                      .build());
    c += Counter(len);
  }
  return out;
}

TEST_F(StoreFixture, FlushExportAndImportGiveTheSameChangesBack) {
  auto changes = three_blocks(arena);
  for (auto& c : changes) ASSERT_TRUE(store.insert_change(c, false, false).ok());
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 2, 0, 0).text(kText, 0, "other").build(), true, false)
          .ok());
  VersionVector vv{{1, 400}, {2, 5}};
  Frontiers fr(ID{1, 399});
  fr.push(ID{2, 4});
  store.flush_meta(vv, fr);
  for (auto& b : store.TEST_blocks_in_memory()) {
    EXPECT_TRUE(b->flushed());
    EXPECT_FALSE(b->is_parsed());
  }
  SharedBytes file = store.export_all();

  SharedArena a2;
  ChangeStore other(a2, interval);
  auto info = other.import_all(file);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->vv, vv);
  EXPECT_EQ(info->frontiers, fr);
  EXPECT_FALSE(info->shallow_start);
  EXPECT_EQ(other.TEST_block_count_in_memory(), 2u);  // the head blocks only
  EXPECT_EQ(describe(all(other), a2), describe(all(store), arena));
}

// The latest timestamp of a version's heads: the same answer from parsed
// blocks in memory, from flushed blocks held as bytes, and from a store
// that has to load them; ids no change holds are named, the least one.
TEST_F(StoreFixture, LatestTimestampOfHeadsWhereverTheirBlocksAre) {
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 1, 0, 0).timestamp(5).text(kText, 0, "ab").build(),
                         true, false)
          .ok());
  ChangeBuilder later(arena, 1, 2, 2);
  later.deps(Frontiers(ID{1, 1})).timestamp(50).text(kText, 2, "c");
  ASSERT_TRUE(store.insert_change(later.build(), true, false).ok());
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 2, 0, 0).timestamp(20).text(kText, 0, "x").build(),
                         true, false)
          .ok());
  ASSERT_EQ(all(store).size(), 3u);  // timestamps apart: no fold
  struct Case {
    std::vector<ID> ids;
    int64_t latest;
    std::optional<ID> missing;
  } cases[] = {
      {{ID{1, 0}}, 5, std::nullopt},   // an earlier change of its block
      {{ID{1, 2}}, 50, std::nullopt},  // the block's last change
      {{ID{1, 1}, ID{2, 0}}, 20, std::nullopt},
      {{ID{2, 0}, ID{1, 2}}, 50, std::nullopt},
      {{ID{2, 0}, ID{3, 0}}, 20, ID{3, 0}},
      {{ID{3, 5}, ID{1, 3}, ID{4, 1}}, 0, ID{1, 3}},
      {{}, 0, std::nullopt},
  };
  auto check = [&](ChangeStore& s, const char* where) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      Frontiers f;
      for (ID id : c.ids) f.push(id);
      std::optional<ID> missing;
      EXPECT_EQ(s.latest_timestamp(f, &missing), c.latest) << where << " case " << i;
      EXPECT_EQ(missing, c.missing) << where << " case " << i;
    }
  };
  check(store, "parsed");
  VersionVector vv{{1, 3}, {2, 1}};
  Frontiers fr(ID{1, 2});
  fr.push(ID{2, 0});
  store.flush_meta(vv, fr);
  for (auto& b : store.TEST_blocks_in_memory()) ASSERT_FALSE(b->is_parsed());
  check(store, "flushed");
  SharedArena a2;
  ChangeStore loaded(a2, interval);
  ASSERT_TRUE(loaded.import_all(store.export_all()).ok());
  check(loaded, "loaded");
}

TEST_F(StoreFixture, LamportLookupAcrossAHoleScansStorage) {
  auto changes = three_blocks(arena);
  for (auto& c : changes) ASSERT_TRUE(store.insert_change(c, false, false).ok());
  store.flush_meta(VersionVector{{1, 400}}, Frontiers(ID{1, 399}));
  SharedArena a2;
  ChangeStore s(a2, interval);
  ASSERT_TRUE(s.import_all(store.export_all()).ok());
  ASSERT_TRUE(s.get_block(ID{1, 50}));  // memory now holds [0, 100) and [300, 400)
  EXPECT_EQ(s.TEST_block_count_in_memory(), 2u);
  auto r = s.get_change_by_lamport_lte(1, 150);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->change().id, (ID{1, 100}));
  EXPECT_EQ(s.TEST_block_count_in_memory(), 3u);
  EXPECT_EQ(s.idlp_to_id(1, 150), std::optional<ID>(ID{1, 150}));
  EXPECT_EQ(s.idlp_to_id(1, 399), std::optional<ID>(ID{1, 399}));
  EXPECT_EQ(s.idlp_to_id(1, 400), std::nullopt);
  EXPECT_FALSE(s.get_change_by_lamport_lte(7, 150));
}

TEST_F(StoreFixture, LamportLookupBetweenChangesAndBelowTheFirst) {
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 10).text(kText, 0, "abc").build(), true, false)
          .ok());
  ASSERT_TRUE(
      store
          .insert_change(ChangeBuilder(arena, 1, 3, 50).timestamp(1).text(kText, 0, "de").build(),
                         true, false)
          .ok());
  EXPECT_FALSE(store.get_change_by_lamport_lte(1, 9));
  EXPECT_EQ(store.idlp_to_id(1, 12), std::optional<ID>(ID{1, 2}));
  EXPECT_EQ(store.idlp_to_id(1, 20), std::nullopt);  // between the two changes
  EXPECT_EQ(store.get_change_by_lamport_lte(1, 1000)->change().id, (ID{1, 3}));
  EXPECT_EQ(store.last_op_lamport(ID{1, 1}), 10u);
  EXPECT_EQ(store.last_op_lamport(ID{1, 9}), UINT32_MAX);
}

TEST_F(StoreFixture, SpanReadsYieldWholeOverlappingChanges) {
  for (auto& c : three_blocks(arena)) ASSERT_TRUE(store.insert_change(c, false, false).ok());
  auto ids = [&](IdSpan s) {
    std::vector<Counter> out;
    for (auto& r : store.iter_changes_in_span(s)) out.push_back(r.change().id.counter);
    return out;
  };
  EXPECT_EQ(ids(IdSpan{1, {150, 350}}), (std::vector<Counter>{100, 300}));
  EXPECT_EQ(ids(IdSpan{1, {5, 5}}), (std::vector<Counter>{}));
  EXPECT_EQ(ids(IdSpan{1, {0, 100}}), (std::vector<Counter>{0}));
  EXPECT_EQ(ids(IdSpan{1, {399, 1000}}), (std::vector<Counter>{300}));
  EXPECT_EQ(ids(IdSpan{2, {0, 10}}), (std::vector<Counter>{}));
  auto nodes = store.get_dag_nodes_that_contains(ID{1, 120});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->front().cnt, 100);
  EXPECT_FALSE(store.get_dag_nodes_that_contains(ID{1, 400}));
  EXPECT_EQ(store.get_last_dag_nodes_for_peer(1)->front().cnt, 300);
  EXPECT_FALSE(store.get_last_dag_nodes_for_peer(3));
}

// Exports copy a stored block that lies wholly inside the span as its
// bytes and never parse it; a block the span only reaches into comes as its
// overlapping changes.
TEST_F(StoreFixture, SpanPiecesGiveWholeStoredBlocksAsBytes) {
  auto changes = three_blocks(arena);
  for (auto& c : changes) ASSERT_TRUE(store.insert_change(c, false, false).ok());
  store.flush_meta(VersionVector{{1, 400}}, Frontiers(ID{1, 399}));
  // A fourth block after the flush: held as changes only. Filing it rebuilt
  // the peer's last block [300, 400) as changes, so that one lost its bytes.
  Frontiers deps = changes.back().deps;
  deps.push(ID{1, 399});
  ASSERT_TRUE(store
                  .insert_change(ChangeBuilder(arena, 1, 400, 400)
                                     .deps(deps)
                                     .timestamp(400)
                                     .text(kText, 0, std::string(50, 'y'))
                                     .build(),
                                 false, false)
                  .ok());
  ASSERT_EQ(store.TEST_block_count_in_memory(), 4u);
  struct Case {
    IdSpan span;
    const char* expect;  // per piece: B<first counter> bytes, C<first counter> changes
  } cases[] = {
      {IdSpan{1, {0, 450}}, "B0 B100 C300 C400"},
      {IdSpan{1, {0, 399}}, "B0 B100 C300"},
      {IdSpan{1, {150, 400}}, "C100 C300"},
      {IdSpan{1, {100, 300}}, "B100"},
      {IdSpan{1, {7, 7}}, ""},
      {IdSpan{2, {0, 10}}, ""},
  };
  for (const auto& c : cases) {
    auto pieces = store.span_pieces_strict(c.span);
    ASSERT_TRUE(pieces.ok());
    std::string got;
    for (const auto& p : *pieces) {
      if (!got.empty()) got += " ";
      if (p.block) {
        auto h = read_block_header(p.block->view());
        ASSERT_TRUE(h.ok());
        got += "B" + std::to_string((*h)->counter);
      } else {
        ASSERT_FALSE(p.changes().empty());
        got += "C" + std::to_string(p.changes().front().id.counter);
      }
    }
    EXPECT_EQ(got, c.expect) << c.span.counter.start << ".." << c.span.counter.end;
  }
  // Of the blocks held as bytes only the one a span cut was parsed: [100,
  // 300), for the span from 150.
  std::vector<std::pair<Counter, Counter>> parsed;
  for (auto& b : store.TEST_blocks_in_memory())
    if (b->is_parsed()) parsed.push_back(b->counter_range());
  EXPECT_EQ(parsed, (std::vector<std::pair<Counter, Counter>>{{100, 300}, {300, 400}, {400, 450}}));
}

TEST_F(StoreFixture, ExportAfterAVersionSlicesChangesAndRecordsTheStart) {
  ASSERT_TRUE(store
                  .insert_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abcdef").build(),
                                 true, false)
                  .ok());
  ASSERT_TRUE(
      store
          .insert_change(
              ChangeBuilder(arena, 2, 0, 6).deps(Frontiers(ID{1, 5})).text(kText, 6, "xyz").build(),
              true, false)
          .ok());
  VersionVector start{{1, 2}};
  VersionVector latest{{1, 5}, {2, 3}};
  Frontiers latest_fr(ID{1, 4});
  latest_fr.push(ID{2, 2});
  auto bytes = store.export_from(start, Frontiers(ID{1, 1}), latest, latest_fr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  SharedArena a2;
  ChangeStore other(a2, interval);
  auto info = other.import_all(*bytes);
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_TRUE(info->shallow_start);
  EXPECT_EQ(info->shallow_start->first, start);
  EXPECT_EQ(info->shallow_start->second, Frontiers(ID{1, 1}));
  auto got = all(other);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, (ID{1, 2}));
  EXPECT_EQ(got[0].atom_len(), 3u);  // "cde": cut at both versions
  EXPECT_EQ(brenvik::as_chars(std::get<TextInsertOp>(got[0].ops[0].content).slice.bytes()), "cde");
  EXPECT_EQ(got[1].atom_len(), 3u);
}

TEST_F(StoreFixture, ImportRefusesABlockWhoseChangesDoNotDecode) {
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abc").build(), true, false)
          .ok());
  store.flush_meta(VersionVector{{1, 3}}, Frontiers(ID{1, 2}));
  SharedBytes file = store.export_all();
  // A store whose block passes the table checksums but whose ops are broken.
  MemKvStore kv;
  ASSERT_TRUE(kv.import_all(file).ok());
  auto key = ID{1, 0}.to_bytes();
  SharedBytes block = *kv.get(ByteView(key.data(), 12));
  Bytes broken = block.to_vector();
  broken[broken.size() - 2] = 0xFF;  // a text byte that is not UTF-8
  kv.set(SharedBytes::copy_of(ByteView(key.data(), 12)),
         SharedBytes::from_vector(std::move(broken)));
  SharedBytes bad = kv.export_all();
  SharedArena a2;
  ChangeStore other(a2, interval);
  auto info = other.import_all(bad);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind(), KesuErrorKind::DecodeDataCorruptionError);
}

TEST_F(StoreFixture, ImportChecksTheMetaEntries) {
  auto store_with = [](std::vector<std::pair<std::string, Bytes>> entries) {
    MemKvStore kv;
    for (auto& [k, v] : entries)
      kv.set(SharedBytes::copy_of(k), SharedBytes::from_vector(Bytes(v)));
    return kv.export_all();
  };
  struct Case {
    const char* name;
    SharedBytes file;
    bool ok;
  } cases[] = {
      {"empty store", store_with({{"vv", {0x00}}, {"fr", {0x00}}}), true},
      {"vv missing", store_with({{"fr", {0x00}}}), false},
      {"fr names a missing change",
       store_with({{"vv", {0x01, 0x2A, 0x06}}, {"fr", {0x01, 0x2A, 0x04}}}), false},
      {"vv beyond the stored blocks", store_with({{"vv", {0x01, 0x2A, 0x06}}, {"fr", {0x00}}}),
       false},
      {"vv counter of five bytes with a high fifth byte",
       store_with({{"vv", {0x01, 0x2A, 0x80, 0x80, 0x80, 0x80, 0x10}}, {"fr", {0x00}}}), false},
  };
  for (auto& c : cases) {
    SharedArena a;
    ChangeStore s(a, interval);
    auto r = s.import_all(c.file);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeDataCorruptionError) << c.name;
    }
  }
  Bytes vv_bytes{0x01, 0x2A, 0x06};
  ByteReader r(vv_bytes);
  EXPECT_EQ(read_version_vector(r).value(), (VersionVector{{42, 3}}));
}

TEST_F(StoreFixture, RootsTouchedByHistoryAreCachedAndGivenUpBeyondTheBudget) {
  using Roots = std::unordered_set<ContainerID>;
  const ContainerID text_named_list = ContainerID::root("list", ContainerType::Kind::Text);
  EXPECT_FALSE(store.history_touches_roots({}));
  EXPECT_EQ(store.TEST_root_name_state(), RootNameCache::State::NotBuilt);
  ASSERT_TRUE(
      store.insert_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "a").build(), true, false)
          .ok());
  EXPECT_TRUE(store.history_touches_roots(Roots{kText}));
  EXPECT_FALSE(store.history_touches_roots(Roots{kList}));
  EXPECT_EQ(store.TEST_root_name_state(), RootNameCache::State::Built);
  // Inserts after the set was collected keep it up to date.
  ASSERT_TRUE(
      store
          .insert_change(
              ChangeBuilder(arena, 1, 1, 1).timestamp(3).list(kList, 0, {KesuValue(true)}).build(),
              true, false)
          .ok());
  EXPECT_TRUE(store.history_touches_roots(Roots{kList}));
  EXPECT_TRUE(store.history_touches_roots(Roots{text_named_list, kList}));
  // A root is its name and its type: a text of the list's name is untouched.
  EXPECT_FALSE(store.history_touches_roots(Roots{text_named_list}));
  std::string huge(RootNameCache::kMaxBytes, 'n');
  ASSERT_TRUE(store
                  .insert_change(ChangeBuilder(arena, 1, 2, 2)
                                     .timestamp(9)
                                     .op(ContainerID::root(huge, ContainerType::Kind::Map),
                                         MapSetOp{InternalString("k"), std::nullopt})
                                     .build(),
                                 true, false)
                  .ok());
  EXPECT_EQ(store.TEST_root_name_state(), RootNameCache::State::Invalidated);
  EXPECT_TRUE(store.history_touches_roots(Roots{text_named_list}));
}

TEST(RootNameCache, RootsAreAddedWithinTheNameBudget) {
  std::unordered_set<ContainerID> roots;
  size_t used = 0;
  const ContainerID map_a = ContainerID::root("abc", ContainerType::Kind::Map);
  const ContainerID normal = ContainerID::normal(ID{1, 2}, ContainerType::Kind::Map);
  EXPECT_TRUE(RootNameCache::add_root_within_budget(roots, used, map_a));
  EXPECT_TRUE(RootNameCache::add_root_within_budget(roots, used, map_a));
  EXPECT_EQ(used, 3u) << "a root already collected is counted once";
  EXPECT_TRUE(RootNameCache::add_root_within_budget(roots, used, normal));
  EXPECT_EQ(roots.size(), 1u) << "normal containers are passed over";
  // Up to the budget exactly is kept; one byte beyond stops the collection.
  std::string fill(RootNameCache::kMaxBytes - used, 'x');
  EXPECT_TRUE(RootNameCache::add_root_within_budget(
      roots, used, ContainerID::root(fill, ContainerType::Kind::Map)));
  EXPECT_EQ(used, RootNameCache::kMaxBytes);
  EXPECT_FALSE(RootNameCache::add_root_within_budget(
      roots, used, ContainerID::root("y", ContainerType::Kind::Map)));
  EXPECT_EQ(roots.size(), 2u);
}

}  // namespace change_store_test
}  // namespace kesu

#include "kesu/change/pending_changes.h"

namespace kesu {
namespace change_store_test {

TEST(PendingChanges, ParkingIsBoundedAndDropsAreCounted) {
  SharedArena arena;
  const ContainerID text = ContainerID::root("t", ContainerType::Kind::Text);
  PendingChanges pending(3, 1 << 20);
  for (Counter i = 0; i < 5; ++i)
    pending.park(9, i, test::ChangeBuilder(arena, 2, i, 0).text(text, 0, "x").build());
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending.dropped(), 2u);
  auto ready = pending.take_ready(9, 2);  // waiting for 9@0 and 9@1
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].id.counter, 0);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.park(9, 7, test::ChangeBuilder(arena, 2, 7, 0).build()));

  PendingChanges by_bytes(100, 10);
  EXPECT_FALSE(
      by_bytes.park(1, 0, test::ChangeBuilder(arena, 2, 0, 0).text(text, 0, "0123456789").build()));
  EXPECT_EQ(by_bytes.dropped(), 1u);
}

// What a parking place holds: (peer waited for, counter, change id) in order.
std::vector<std::tuple<PeerID, Counter, ID>> parked_of(const PendingChanges& p) {
  std::vector<std::tuple<PeerID, Counter, ID>> out;
  p.visit([&](const Change& c) {
    out.emplace_back(c.deps.to_sorted_vec().front().peer, c.deps.to_sorted_vec().front().counter,
                     c.id);
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PendingChanges, AJournalRollsBackWhatWasParkedAndTakenAndCommitKeepsIt) {
  SharedArena arena;
  const ContainerID text = ContainerID::root("t", ContainerType::Kind::Text);
  // Each change waits for the point it names as its dependency.
  auto change = [&](PeerID waits_peer, Counter waits_counter, Counter own) {
    return test::ChangeBuilder(arena, 5, own, 0)
        .deps(Frontiers(ID{waits_peer, waits_counter}))
        .text(text, 0, "x")
        .build();
  };
  auto fill = [&](PendingChanges& p) {
    ASSERT_TRUE(p.park(1, 4, change(1, 4, 10)));
    ASSERT_TRUE(p.park(1, 9, change(1, 9, 20)));
    ASSERT_TRUE(p.park(2, 0, change(2, 0, 30)));
  };
  // In the batch: an entry taken, a change parked under a key whose entry
  // is still there, one dropped at the bound, and then that key taken too.
  auto batch = [&](PendingChanges& p) {
    EXPECT_EQ(p.take_ready(1, 5).size(), 1u);
    EXPECT_TRUE(p.park(1, 9, change(1, 9, 40)));
    EXPECT_FALSE(p.park(3, 0, change(3, 0, 50)));
    EXPECT_EQ(p.take_ready(1, 100).size(), 2u);
    EXPECT_TRUE(p.park(1, 4, change(1, 4, 60)));
  };
  PendingChanges p(3, 1 << 20);
  fill(p);
  const auto before = parked_of(p);
  const size_t bytes = p.bytes();
  p.open_journal();
  batch(p);
  p.rollback_journal();
  EXPECT_EQ(parked_of(p), before);
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.bytes(), bytes);
  EXPECT_EQ(p.dropped(), 0u);
  p.rollback_journal();  // no journal: nothing happens
  EXPECT_EQ(parked_of(p), before);

  // Kept: the same as without a journal.
  PendingChanges plain(3, 1 << 20);
  fill(plain);
  batch(plain);
  p.open_journal();
  batch(p);
  p.commit_journal();
  p.rollback_journal();
  EXPECT_EQ(parked_of(p), parked_of(plain));
  EXPECT_EQ(p.size(), plain.size());
  EXPECT_EQ(p.dropped(), 1u);
}

}  // namespace change_store_test
}  // namespace kesu

namespace kesu {
namespace change_store_test {

TEST(ChangeStoreFlush, OnlyNewOrGrownBlocksAreWritten) {
  SharedArena arena;
  const ContainerID text = ContainerID::root("t", ContainerType::Kind::Text);
  ChangeStore store(arena, nullptr);
  store.flush_meta(VersionVector{}, Frontiers());
  EXPECT_EQ(MemKvStore().import_all(store.export_all()).ok(), true);
  {
    MemKvStore kv;
    ASSERT_TRUE(kv.import_all(store.export_all()).ok());
    EXPECT_EQ(kv.len(), 2u);  // "vv" and "fr" only
  }
  ChangeStore clone = store;  // a copy of the handle is the same store
  ASSERT_TRUE(clone
                  .insert_change(test::ChangeBuilder(arena, 1, 0, 0).text(text, 0, "ab").build(),
                                 true, false)
                  .ok());
  store.flush_meta(VersionVector{{1, 2}}, Frontiers(ID{1, 1}));

  SharedArena a2;
  ChangeStore other(a2, nullptr);
  ASSERT_TRUE(other.import_all(store.export_all()).ok());
  // The stored block is loaded, then grows by an appended change.
  ASSERT_TRUE(
      other
          .insert_change(test::ChangeBuilder(a2, 1, 2, 2).timestamp(5).text(text, 0, "c").build(),
                         true, false)
          .ok());
  other.flush_meta(VersionVector{{1, 3}}, Frontiers(ID{1, 2}));
  MemKvStore kv;
  ASSERT_TRUE(kv.import_all(other.export_all()).ok());
  EXPECT_EQ(kv.len(), 3u);  // one block, rewritten under its old key
  auto key = ID{1, 0}.to_bytes();
  auto h = read_block_header(kv.get(ByteView(key.data(), 12))->view());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->change_count, 2u);
}

}  // namespace change_store_test
}  // namespace kesu

namespace kesu {
namespace change_store_test {

// A stored history whose block bytes were damaged after the table was
// written (so the table's checksums pass): import refuses it or takes it,
// and a store that took it stays usable for every read and a new flush.
TEST(ChangeStoreImport, DamagedBlocksAreRefusedOrReadableNeverFatal) {
  SharedArena arena;
  const ContainerID text = ContainerID::root("t", ContainerType::Kind::Text);
  const ContainerID list = ContainerID::root("l", ContainerType::Kind::List);
  ChangeStore store(arena, nullptr);
  Counter c = 0;
  for (int i = 0; i < 40; ++i) {
    test::ChangeBuilder b(arena, 1 + i % 2, c / 2, Lamport(i * 10));
    if (c >= 2) b.deps(Frontiers(ID{PeerID(1 + i % 2), c / 2 - 1}));
    b.timestamp(i)
        .text(text, 0, "hello")
        .list(list, 0, {KesuValue(int64_t(i)), KesuValue::string("s")});
    Change ch = b.build();
    ch.id.counter = Counter(i / 2 * 7);
    for (auto& op : ch.ops) op.counter += ch.id.counter - Counter(c / 2);
    ASSERT_TRUE(store.insert_change(ch, true, false).ok());
    c += 2;
  }
  VersionVector vv{{1, 140}, {2, 140}};
  Frontiers fr(ID{1, 139});
  fr.push(ID{2, 139});
  store.flush_meta(vv, fr);
  SharedBytes file = store.export_all();
  MemKvStore clean;
  ASSERT_TRUE(clean.import_all(file).ok());
  std::vector<KvPair> blocks;
  auto it = clean.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto p = it->next())
    if (p->key.size() == 12) blocks.push_back(*p);
  ASSERT_FALSE(blocks.empty());

  std::mt19937 rng(11);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    MemKvStore kv;
    ASSERT_TRUE(kv.import_all(file).ok());
    const KvPair& victim = blocks[rng() % blocks.size()];
    Bytes v = victim.value.to_vector();
    for (int f = 0; f < 1 + int(rng() % 3); ++f) v[rng() % v.size()] ^= uint8_t(1u << (rng() % 8));
    kv.set(victim.key, SharedBytes::from_vector(std::move(v)));
    SharedArena a;
    ChangeStore s(a, nullptr);
    auto r = s.import_all(kv.export_all());
    if (!r.ok()) {
      ++refused;
      continue;
    }
    s.visit_all_changes([](const Change&) {});
    for (PeerID p : {PeerID(1), PeerID(2)})
      for (Lamport l = 0; l < 420; l += 37) (void)s.get_change_by_lamport_lte(p, l);
    s.flush_meta(r->vv, r->frontiers);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace change_store_test
}  // namespace kesu
