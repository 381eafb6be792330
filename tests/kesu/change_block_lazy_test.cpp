// Loading of stored blocks (the header at once, the ops only on parse) and
// the text arena's position index.
#include <gtest/gtest.h>

#include <random>

#include "change_test_util.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/change_store.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/change_store/store_log.h"

namespace kesu {
namespace change_block_lazy_test {

using test::ChangeBuilder;

const ContainerID kText = ContainerID::root("text", ContainerType::Kind::Text);

// Peer 1's changes with gaps in Lamport, dependencies on peer 2 and on the
// own previous op.
std::vector<Change> sample_changes(SharedArena& arena) {
  std::vector<Change> cs;
  cs.push_back(ChangeBuilder(arena, 1, 10, 100).text(kText, 0, "abc").build());
  cs.push_back(ChangeBuilder(arena, 1, 13, 200)
                   .deps([] {
                     Frontiers f(ID{1, 12});
                     f.push(ID{2, 7});
                     return f;
                   }())
                   .text(kText, 3, "de")
                   .build());
  cs.push_back(
      ChangeBuilder(arena, 1, 15, 202).deps(Frontiers(ID{1, 14})).text(kText, 5, "f").build());
  return cs;
}

Bytes rewrite(const Bytes& block, const std::function<void(EncodedBlock&, Bytes&)>& edit) {
  EncodedBlock e = parse_encoded_block(block).value();
  Bytes header(e.header.begin(), e.header.end());
  edit(e, header);
  e.header = header;
  Bytes out;
  write_encoded_block(e, out);
  return out;
}

TEST(ChangeBlockLazy, LoadDecodesTheHeaderButNoOpsAndAgreesWithTheParsedForm) {
  SharedArena arena;
  auto cs = sample_changes(arena);
  SharedBytes bytes = SharedBytes::from_vector(encode_change_block(cs, arena));
  ChangeBlockPtr lazy = ChangeBlock::from_bytes(bytes).value();
  EXPECT_NE(lazy->bytes()->decoded_header(), nullptr);
  EXPECT_EQ(lazy->peer(), 1u);
  EXPECT_EQ(lazy->counter_range(), (std::pair<Counter, Counter>(10, 16)));
  EXPECT_EQ(lazy->lamport_range(), (std::pair<Lamport, Lamport>(100, 203)));
  ChangeBlockPtr copy = lazy;  // shares the header cell

  ChangeBlockPtr parsed = ChangeBlock::from_bytes(bytes).value();
  ASSERT_TRUE(ChangeBlock::parse(parsed, arena).ok());
  for (Lamport l : {0u, 99u, 100u, 150u, 199u, 200u, 201u, 202u, 5000u}) {
    SCOPED_TRACE(l);
    auto a = lazy->change_by_lamport_lte(l).value();
    auto b = parsed->change_by_lamport_lte(l).value();
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) continue;
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->lamport, b->lamport);
    EXPECT_EQ(a->len, b->len);
  }
  EXPECT_FALSE(lazy->is_parsed());
  EXPECT_NE(copy->bytes()->decoded_header(), nullptr);
  EXPECT_EQ(lazy->to_dag_nodes().value(), parsed->to_dag_nodes().value());
}

// A damaged header is refused when the block is loaded, and by the bulk
// check of an updates body, with the header decoder's own error.
TEST(ChangeBlockLazy, ADamagedHeaderIsRefusedWhenTheBlockIsLoaded) {
  SharedArena arena;
  Bytes good = encode_change_block(sample_changes(arena), arena);
  struct Case {
    const char* name;
    Bytes block;
    const char* error;
  } cases[] = {
      {"no changes", rewrite(good, [](EncodedBlock& e, Bytes&) { e.change_count = 0; }),
       "Decode block error: empty change block"},
      {"Lamport end wraps",
       rewrite(good,
               [](EncodedBlock& e, Bytes&) {
                 e.lamport_start = 0xFFFFFFF0u;
                 e.lamport_span = 0x20;
               }),
       "Decode block error: invalid lamport"},
      {"counter end wraps",
       rewrite(good, [](EncodedBlock& e, Bytes&) { e.counter_start = 0x7FFFFFFFu; }),
       "Decode block error: counter overflow"},
      {"empty peer table", rewrite(good, [](EncodedBlock&, Bytes& h) { h = {0x00}; }),
       "Decode block error: invalid peer table"},
      {"columns cut after the change lengths",
       // peer count, two peers, two change lengths
       rewrite(good, [](EncodedBlock&, Bytes& h) { h.resize(1 + 2 * 8 + 2); }),
       "Decode block error: invalid deps"},
      // The leading integers move the first Lamport away from the header's:
      // a lookup must not trust either.
      {"leading Lamport disagrees with the header",
       rewrite(good,
               [](EncodedBlock& e, Bytes&) {
                 e.lamport_start -= 50;
                 e.lamport_span += 50;
               }),
       "Decode block error: invalid lamport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ChangeBlock::from_bytes(SharedBytes::copy_of(ByteView(c.block)));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), c.error);
    auto bounds = ChangeBlock::read_bounds(ByteView(c.block));
    ASSERT_FALSE(bounds.ok());
    EXPECT_EQ(bounds.error().text(), c.error);
  }
}

// The ranges come from the decoded header, whose counters and Lamports must
// be there and whose last change must not run past the largest Lamport.
TEST(ChangeBlockLazy, RangesFromAHeaderAreChecked) {
  auto header = [](std::vector<Counter> counters, std::vector<Lamport> lamports) {
    auto h = std::make_shared<ChangeBlockHeader>();
    h->peer = 7;
    h->counter = counters.empty() ? 0 : counters.front();
    h->counters = std::move(counters);
    h->lamports = std::move(lamports);
    return h;
  };
  struct Case {
    const char* name;
    std::shared_ptr<ChangeBlockHeader> h;
    const char* error;  // null: ranges below
  } cases[] = {
      {"one counter", header({3}, {5}), "Decode block error: missing counters"},
      {"one counter and no Lamport", header({3}, {}), "Decode block error: missing counters"},
      {"no Lamport", header({3, 5}, {}), "Decode block error: missing lamports"},
      {"last change wraps", header({0, 10}, {4294967290u}), "Decode block error: lamport overflow"},
      {"two changes", header({3, 5, 9}, {10, 20}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ChangeBlock::bounds_of(*c.h);
    if (c.error) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->peer, 7u);
    EXPECT_EQ(b->counters, (std::pair<Counter, Counter>(3, 9)));
    EXPECT_EQ(b->lamports, (std::pair<Lamport, Lamport>(10, 24)));
  }
}

TEST(ChangeBlockLazy, FindingAnOpByLamportInAStoredHistoryDecodesNoOps) {
  SharedArena arena;
  ContainerIdx text = arena.register_container(kText);
  ChangeStore store(arena, nullptr);
  const int n = 3000;  // several blocks
  for (Counter i = 0; i < n; ++i) {
    Change c;
    c.id = {1, i};
    c.lamport = Lamport(2 * i);  // a hole after every op
    if (i > 0) c.deps = Frontiers(ID{1, i - 1});
    c.timestamp = i;
    auto t = arena.alloc_str("x");
    c.ops.push_back(Op{i, text, TextInsertOp{t.bytes, t.unicode_start, 1, uint32_t(i)}});
    ASSERT_TRUE(store.insert_change(std::move(c), false, false).ok());
  }
  store.flush_meta(VersionVector{{1, n}}, Frontiers(ID{1, n - 1}));
  SharedBytes exported = store.export_all();

  ChangeStore opened(SharedArena(), nullptr);
  ASSERT_TRUE(opened.import_all(exported).ok());
  for (Counter i : {0, 1, 777, 1500, 2999}) {
    EXPECT_EQ(opened.idlp_to_id(1, Lamport(2 * i)), (std::optional<ID>(ID{1, i})));
    EXPECT_EQ(opened.idlp_to_id(1, Lamport(2 * i + 1)), std::nullopt);  // the hole
  }
  EXPECT_EQ(opened.idlp_to_id(1, 2 * n), std::nullopt);
  EXPECT_EQ(opened.idlp_to_id(2, 0), std::nullopt);
  // Only the block of the head (read whole when the store was opened) is
  // parsed; the lookups parsed none.
  auto blocks = opened.TEST_blocks_in_memory();
  ASSERT_GE(blocks.size(), 3u);
  for (const auto& b : blocks)
    EXPECT_EQ(b->is_parsed(), b->contains(ID{1, n - 1})) << b->id().to_string();
  // A full read still parses and answers the same.
  auto ref = opened.get_change_by_lamport_lte(1, 2 * 1500 + 1);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->change().id, (ID{1, 1500}));
}

// Warnings raised inside the store's scopes name the scopes, outermost
// first; a scope whose level is not logged adds nothing.
TEST(ChangeStoreLog, WarningsNameTheScopesTheyAreRaisedIn) {
  using brenvik::LogLevel;
  struct Case {
    LogLevel capture;
    const char* expected;
  } cases[] = {
      {LogLevel::Debug, "change_store import_all: change_store insert_change{id=5@1}: hole"},
      {LogLevel::Info, "change_store insert_change{id=5@1}: hole"},
      {LogLevel::Warn, "hole"},
  };
  for (const auto& c : cases) {
    brenvik::ScopedLogCapture capture(c.capture);
    {
      StoreLogSpan outer(LogLevel::Debug, "change_store import_all");
      StoreLogSpan inner(LogLevel::Info, "change_store insert_change", "id", "5@1");
      log_store_warning("hole");
    }
    log_store_warning("after");
    auto e = capture.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, c.expected);
    EXPECT_EQ(e[0].target, "kesu_internal::oplog::change_store::mut_inner_kv");
    EXPECT_EQ(e[1].message, "after");
  }
}

// ------------------------------------------------------------- text arena

// A random text of 1- to 4-byte characters, as its characters.
std::vector<std::string> random_chars(std::mt19937& rng, size_t n) {
  static const char* alphabet[] = {"a", "Z", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % 5]);
  return out;
}

struct TextModel {
  std::vector<std::string> chars;  // every character appended, in order
  std::vector<uint64_t> byte_at;   // byte offset of each character
  uint64_t bytes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> allocs;  // Unicode ranges

  void append(SharedArena& arena, const std::vector<std::string>& cs) {
    std::string joined;
    for (const auto& c : cs) joined += c;
    ArenaText t = arena.alloc_str(joined);
    EXPECT_EQ(t.unicode_start, chars.size());
    allocs.emplace_back(t.unicode_start, t.unicode_start + uint32_t(cs.size()));
    for (const auto& c : cs) {
      chars.push_back(c);
      byte_at.push_back(bytes);
      bytes += c.size();
    }
  }
  void truncate(size_t n_chars, size_t n_allocs) {
    chars.resize(n_chars);
    byte_at.resize(n_chars);
    bytes = n_chars ? byte_at.back() + chars.back().size() : 0;
    allocs.resize(n_allocs);
  }
  std::string text(uint32_t a, uint32_t b) const {
    std::string s;
    for (uint32_t i = a; i < b; ++i) s += chars[i];
    return s;
  }
};

void check_slices(const SharedArena& arena, const TextModel& m, std::mt19937& rng) {
  for (int k = 0; k < 400; ++k) {
    const auto& [s, e] = m.allocs[rng() % m.allocs.size()];
    uint32_t a = s + uint32_t(rng() % (e - s + 1));
    uint32_t b = a + uint32_t(rng() % (e - a + 1));
    auto got = arena.slice_str_by_unicode(a, b);
    ASSERT_TRUE(got) << a << ".." << b;
    EXPECT_EQ(brenvik::as_chars(got->bytes()), m.text(a, b)) << a << ".." << b;
    auto off = arena.unicode_to_byte(a);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, a < m.chars.size() ? m.byte_at[a] : m.bytes);
  }
  EXPECT_EQ(arena.slice_str_by_unicode(uint32_t(m.chars.size()), uint32_t(m.chars.size()) + 1),
            std::nullopt);
}

TEST(SharedArenaText, SlicesByUnicodePositionAcrossChunksAndAfterARestore) {
  std::mt19937 rng(11);
  SharedArena arena;
  TextModel m;
  // About 300 KiB: several 64 KiB chunks, texts of 1 to 3,000 characters.
  while (m.bytes < 300'000) m.append(arena, random_chars(rng, 1 + rng() % (rng() % 4 ? 40 : 3000)));
  check_slices(arena, m, rng);
}

TEST(SharedArenaText, ARestoredArenaSlicesTheTextAppendedAfterwards) {
  // Checkpoints inside the first chunk, at a later chunk and at the start.
  for (size_t keep : {size_t(3), size_t(150), size_t(0)}) {
    SCOPED_TRACE(keep);
    std::mt19937 rng(uint32_t(100 + keep));
    SharedArena arena;
    TextModel m;
    for (size_t i = 0; i < keep; ++i) m.append(arena, random_chars(rng, 1 + rng() % 500));
    const ArenaCheckpoint cp = arena.checkpoint();
    const size_t chars_at_cp = m.chars.size();
    for (int i = 0; i < 100; ++i) m.append(arena, random_chars(rng, 1 + rng() % 2000));
    ArenaText before = arena.alloc_str("kept by its holder");
    arena.restore_checkpoint(cp);
    m.truncate(chars_at_cp, keep);
    EXPECT_EQ(arena.checkpoint().text_bytes, cp.text_bytes);
    EXPECT_EQ(arena.checkpoint().text_unicode, cp.text_unicode);
    EXPECT_EQ(brenvik::as_chars(before.bytes.bytes()), "kept by its holder");
    for (int i = 0; i < 100; ++i) m.append(arena, random_chars(rng, 1 + rng() % 2000));
    check_slices(arena, m, rng);
  }
}

}  // namespace change_block_lazy_test
}  // namespace kesu
