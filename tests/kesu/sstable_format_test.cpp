// The sorted-table file format: exact bytes, the writer's block layout and
// every check of the reader.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "kesu/kv_store/lz4_frame.h"
#include "kesu/kv_store/sstable.h"
#include "kv_test_util.h"

namespace kesu {
namespace sstable_format_test {

using namespace kvtest;

// Checks the table file format from both sides: files put together byte by byte go into the
// reader, and files from the builder are compared with expected bytes or parsed back. A file is a
// five-byte header, the blocks, a block count, the metas, a checksum of the metas and the offset
// where the count starts, with little-endian integers. Each block ends in its own four-byte
// checksum. The tests start from a valid file or block, change one thing and compare the outcome,
// mostly as the exact error text. Later tests cover the choice of large blocks, compression and
// the limits on LZ4 output.
SharedBytes file_of(const Bytes& b) {
  return SharedBytes::copy_of(ByteView(b));
}

// Folds the result into one string, so a table of cases can expect "ok" and exact error texts in
// the same column. The verify and cap arguments go straight to the parser.
std::string parse_error(const Bytes& bytes, bool verify = true,
                        size_t cap = kDefaultMaxLz4LargeValue) {
  auto r = SsTable::parse(file_of(bytes), verify, cap);
  return r.ok() ? std::string("ok") : r.error().to_string();
}

// Seventeen is 5 header bytes, 4 for a block count of zero, 4 for the meta checksum and 4 for the
// meta offset. With no blocks the metas begin right after the header, so the offset is 5.
TEST(SsTableFormat, EmptyTableIsExactlySeventeenBytes) {
  SsTableBuilder b(4096, CompressionType::LZ4, false);
  SsTablePtr t = b.finish();
  Bytes want = {'K', 'E', 'S', 'U', 0, 0, 0, 0, 0};
  // The checksum is taken over empty input although the count precedes it: the block count is not
  // part of the checksummed range.
  brenvik::put_u32_le(want, xxh32_kesu({}));
  brenvik::put_u32_le(want, 5);
  ASSERT_EQ(t->data().to_vector(), want);

  auto parsed = SsTable::parse(t->data(), true);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed.value()->block_count(), 0u);
  EXPECT_TRUE(parsed.value()->first_key().empty());
  EXPECT_TRUE(parsed.value()->last_key().empty());
  EXPECT_FALSE(parsed.value()->get(bv("a")).has_value());
  EXPECT_FALSE(parsed.value()->contains_key(bv("a")));
  // With no blocks there is no first or last key to compare against, so lookups and both iteration
  // directions must cope with an empty meta list.
  SsTableIter it(parsed.value(), KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
}

// Two plain normal blocks: ["a"->"1","ab"->"2"] and ["b"->"3"].
struct TwoBlockFile {
  Bytes blocks;
  std::vector<RawMeta> metas;
  TwoBlockFile() {
    // The first key is stored only in the meta, so a block starts with that key's value. The next
    // entry shares 1 byte of "a" and adds the suffix "b", which gives "ab". The plain form takes
    // 12 bytes: 1 for the value "1", 5 for the entry, 4 for two offsets and 2 for the count.
    Bytes b0 = with_checksum(plain_block("1", {{1, "b", "2"}}));
    Bytes b1 = with_checksum(plain_block("3", {}));
    blocks = b0;
    brenvik::append(blocks, b1);
    // Offsets count from the start of the file, so the first block sits at 5, behind the header.
    // Block 0 is 12 plain bytes plus 4 of checksum, which puts the second block at 21.
    metas = {{5, "a", 0, std::string("ab")}, {uint32_t(5 + b0.size()), "b", 0, std::string("b")}};
  }
  Bytes file() const { return assemble_table(blocks, metas); }
};

TEST(SsTableFormat, HandAssembledFileParsesAndReads) {
  TwoBlockFile f;
  auto t = SsTable::parse(file_of(f.file()), true);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(str(*t.value()->get(bv("ab"))), "2");
  EXPECT_EQ(str(*t.value()->get(bv("b"))), "3");
  EXPECT_EQ(str(t.value()->first_key()), "a");
  EXPECT_EQ(str(t.value()->last_key()), "b");
}

// The file is built by a function that runs only when its case does, so each case starts from
// fresh bytes and can leave the shared good file untouched.
struct ParseCase {
  const char* name;
  std::function<Bytes()> make;
  bool verify;
  std::string want;
};

const std::string kInvalid = "Decode error: (Invalid bytes)";
const std::string kMismatch = "Decode error: Checksum mismatch. The data is corrupted.";

TEST(SsTableFormat, ParseRefusesEveryMalformedFileWithItsError) {
  const TwoBlockFile f;
  const Bytes good = f.file();
  // Edits a copy of the finished file without refreshing any checksum. A changed byte inside a
  // checksummed range is therefore expected to end as a mismatch, unless an earlier check refuses
  // the file first.
  auto mutate = [&](std::function<void(Bytes&)> fn) {
    return [=]() {
      Bytes b = good;
      fn(b);
      return b;
    };
  };
  // Edits the metas before the file is assembled, so the meta checksum fits the edited values.
  // That lets the parser get past the checksum and reach the check the case is about.
  auto with_metas = [&](std::function<void(std::vector<RawMeta>&)> fn) {
    return [=]() {
      std::vector<RawMeta> m = f.metas;
      fn(m);
      return assemble_table(f.blocks, m);
    };
  };
  // Swaps in another first block and computes its checksum and the second offset anew. Only the
  // block's structure is wrong then, and the metas still claim the keys "a" to "ab".
  auto with_block0 = [&](Bytes plain) {
    return [=]() {
      Bytes b0 = with_checksum(plain);
      Bytes b1 = with_checksum(plain_block("3", {}));
      Bytes blocks = b0;
      brenvik::append(blocks, b1);
      return assemble_table(blocks, {{5, "a", 0, std::string("ab")},
                                     {uint32_t(5 + b0.size()), "b", 0, std::string("b")}});
    };
  };
  // The last four bytes hold the meta offset, here 30: 5 for the header, 16 for block 0 and 9 for
  // block 1. Cases use it to aim at meta bytes and to place a block too close to the metas.
  const size_t m = brenvik::load_u32_le(good.data() + good.size() - 4);

  // Nine bytes, header plus meta offset, is the least that gets past the length check, so shorter
  // input has its own error text. A count of 3 makes the reader run off the metas. A count of 1
  // ends them early, so bytes of the second meta are taken for the checksum and the result is a
  // mismatch.
  const std::vector<ParseCase> cases = {
      {"eight bytes", [&] { return Bytes(good.begin(), good.begin() + 8); }, true,
       "Decode error: (Invalid sstable bytes)"},
      {"empty", [] { return Bytes{}; }, true, "Decode error: (Invalid sstable bytes)"},
      {"nine bytes, meta offset 5", [] { return Bytes{'K', 'E', 'S', 'U', 0, 5, 0, 0, 0}; }, true,
       kInvalid},
      {"nine bytes, meta offset 0", [] { return Bytes{'K', 'E', 'S', 'U', 0, 0, 0, 0, 0}; }, true,
       kInvalid},
      {"nine bytes, meta offset 1", [] { return Bytes{'K', 'E', 'S', 'U', 0, 1, 0, 0, 0}; }, true,
       kInvalid},
      {"bad magic", mutate([](Bytes& b) { b[3] = 'V'; }), true,
       "Decode error: (Invalid magic number)"},
      {"version 1", mutate([](Bytes& b) { b[4] = 1; }), true,
       "Decode error: (Invalid schema version 1, current support max version is 0)"},
      {"version 200", mutate([](Bytes& b) { b[4] = 200; }), true,
       "Decode error: (Invalid schema version 200, current support max version is 0)"},
      {"meta offset past end", mutate([](Bytes& b) {
         // Appends four zero bytes and removes the old offset in front of them, so the file keeps
         // its length. Setting the lowest byte to 0xff then makes the meta offset 255.
         brenvik::put_u32_le(b, 0);
         b.erase(b.end() - 8, b.end() - 4);
         b[b.size() - 4] = 0xff;
       }),
       true, kInvalid},
      {"meta offset leaves 3 bytes", mutate([](Bytes& b) {
         // The new offset is the file size less 7. Taking off the 4 bytes of the offset field
         // leaves 3 bytes, too few even for the block count.
         const uint32_t mm = uint32_t(b.size() - 7);
         b.resize(b.size() - 4);
         brenvik::put_u32_le(b, mm);
       }),
       true, kInvalid},
      {"block count above ten million",
       [&] { return assemble_table(f.blocks, f.metas, 10'000'001u); }, true, kInvalid},
      {"block count larger than the metas can be",
       [&] { return assemble_table(f.blocks, f.metas, 1000u); }, true, kInvalid},
      {"block count one more: meta read runs off",
       [&] { return assemble_table(f.blocks, f.metas, 3u); }, true, kInvalid},
      {"block count one less: checksum read elsewhere",
       [&] { return assemble_table(f.blocks, f.metas, 1u); }, true, kMismatch},
      {"meta key byte changed", mutate([&](Bytes& b) { b[m + 4 + 4 + 2] ^= 1; }), true, kMismatch},
      {"meta checksum changed", mutate([](Bytes& b) { b[b.size() - 8] ^= 0x40; }), true, kMismatch},
      {"compression type 2", with_metas([](auto& ms) { ms[1].flags = 2; }), true,
       "Decode error: (Invalid compression type: 2)"},
      {"compression type 127 on a large block", with_metas([](auto& ms) {
         // The top bit of the flags marks a large block and the lower seven bits hold the
         // compression type, so 0xff reads as large with type 127. The last key is dropped because
         // large blocks carry none.
         ms[1].flags = 0xff;
         ms[1].last_key.reset();
       }),
       true, "Decode error: (Invalid compression type: 127)"},
      {"first block before the header", with_metas([](auto& ms) { ms[0].offset = 4; }), true,
       kInvalid},
      {"blocks out of file order",
       with_metas([](auto& ms) { std::swap(ms[0].offset, ms[1].offset); }), true, kInvalid},
      {"block shorter than its checksum",
       with_metas([&](auto& ms) { ms[1].offset = uint32_t(m - 3); }), true, kInvalid},
      {"block runs into the metas", with_metas([&](auto& ms) { ms[1].offset = uint32_t(m + 1); }),
       true, kInvalid},
      {"block payload byte changed, verified", mutate([](Bytes& b) { b[5] ^= 0x01; }), true,
       kMismatch},
      {"block payload byte changed, unverified", mutate([](Bytes& b) { b[5] ^= 0x01; }), false,
       "ok"},
      {"block checksum changed, unverified", mutate([](Bytes& b) { b[5 + 12] ^= 0x80; }), false,
       "ok"},
      {"block checksum changed, verified", mutate([](Bytes& b) { b[5 + 12] ^= 0x80; }), true,
       kMismatch},
      // Block structure faults carry valid checksums: import still refuses them.
      {"block with entry count 0", with_block0(Bytes{'1', 0, 0}), true, kInvalid},
      {"block keys not increasing", with_block0(plain_block("1", {{0, "a", "2"}})), true, kInvalid},
      {"block keys not increasing, unverified", with_block0(plain_block("1", {{0, "a", "2"}})),
       false, kInvalid},
      {"meta last key disagrees with block", with_metas([](auto& ms) { ms[0].last_key = "aa"; }),
       true, kInvalid},
      {"blocks out of key order", with_metas([](auto& ms) {
         // Both keys of the second block become "a", which does not sort after "ab", the last key
         // of the first block. Keys must increase across blocks as well as inside them.
         ms[1].first_key = "a";
         ms[1].last_key = "a";
       }),
       true, kInvalid},
      {"empty first key", with_metas([](auto& ms) { ms[1].first_key = ""; }), true, kInvalid},
      {"plain payload flagged as LZ4", with_metas([](auto& ms) { ms[0].flags = 1; }), true,
       "Decode error: (ERROR_frameType_unknown)"},
      {"payload too short for an LZ4 frame header", with_metas([](auto& ms) { ms[1].flags = 1; }),
       true, "Decode error: (truncated LZ4 frame)"},
  };
  for (const ParseCase& c : cases) {
    // Many cases share the same error text, so the case name is printed to tell them apart.
    EXPECT_EQ(parse_error(c.make(), c.verify), c.want) << c.name;
  }
  // The unchanged file has to parse, otherwise the refusals above could come from the base file
  // and not from the change under test.
  EXPECT_EQ(parse_error(good), "ok");
}

// The shared length must fit one byte, so it stops at 255. It drops to 0 when the whole shorter
// key is shared. With 300 equal bytes the count stops at 255, short of the full 300, and stays
// 255. With a first key of exactly 255 bytes the whole key is shared, so the result is 0.
TEST(SsTableFormat, SharedPrefixRule) {
  struct Case {
    std::string key, first;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"abd", "abc", 2},
      {"abc", "ab", 0},  // the whole shorter key is shared: written in full
      {"ab", "abc", 0},
      {"b", "abc", 0},
      {std::string(300, 'a') + "x", std::string(300, 'a'), 255},
      {std::string(256, 'a'), std::string(255, 'a') + "b", 255},
      {std::string(255, 'a') + "x", std::string(255, 'a'), 0},
      {std::string(100, 'q') + "z", std::string(100, 'q') + "y", 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_prefix_len(bv(c.key), bv(c.first)), c.want)
        << c.key.size() << " vs " << c.first.size();
  }
}

// The payload of block i of a table written without compression.
Bytes plain_payload(const SsTable& t, size_t i) {
  // Metas store only where a block starts. Its end is the start of the next block, or the meta
  // offset for the last one, and the final 4 bytes are the checksum.
  const size_t s = t.meta()[i].offset;
  const size_t e = i + 1 < t.block_count() ? t.meta()[i + 1].offset : t.meta_offset();
  return Bytes(t.data().data() + s, t.data().data() + e - 4);
}

TEST(SsTableFormat, KeyExtendingTheFirstKeyIsWrittenWhole) {
  SsTableBuilder b(4096, CompressionType::None, false);
  b.add(bv("ab"), bv("x"));
  b.add(bv("abc"), bv("yz"));
  SsTablePtr t = b.finish();
  ASSERT_EQ(t->block_count(), 1u);
  // Read from the left: value "x" of the first key; shared 0, suffix length 3, "abc" and value
  // "yz"; then the offsets 0 and 1 and the count 2, each in two bytes. Sharing "ab" would have
  // been possible, but the whole first key is shared, so the key is written in full.
  const Bytes want = {'x', 0, 3, 0, 'a', 'b', 'c', 'y', 'z', 0, 0, 1, 0, 2, 0};
  EXPECT_EQ(plain_payload(*t, 0), want);
  EXPECT_EQ(str(*t->meta()[0].last_key), "abc");
}

// Two limits apply. A value longer than the block size gets a block of its own, so 4096 still fits
// a 4096 block and 4097 does not. Whatever the block size, a value of 65536 bytes or more is large
// too, as the cases with a block size of 1 MiB show.
TEST(SsTableFormat, OversizedValuesBecomeLargeBlocks) {
  struct Case {
    size_t block_size, value_len;
    bool large;
  };
  const std::vector<Case> cases = {
      {4096, 4096, false}, {4096, 4097, true}, {1 << 20, 65535, false}, {1 << 20, 65536, true}};
  for (const Case& c : cases) {
    SsTableBuilder b(c.block_size, CompressionType::None, false);
    b.add(bv("k1"), bv("v"));
    const std::string big(c.value_len, 'v');
    b.add(bv("k2"), bv(big));
    b.add(bv("k3"), bv("w"));
    SsTablePtr t = b.finish();
    auto parsed = SsTable::parse(t->data(), true);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    const SsTable& p = *parsed.value();
    if (c.large) {
      // The large value closes the open block and the next key opens a new one, which gives k1, k2
      // and k3 a block each.
      ASSERT_EQ(p.block_count(), 3u) << c.value_len;
      EXPECT_TRUE(p.meta()[1].is_large);
      // A large block holds a single entry, so its first key is also its last and the meta leaves
      // the last key out.
      EXPECT_FALSE(p.meta()[1].last_key.has_value());
      EXPECT_EQ(str(p.meta()[2].first_key), "k3");
    } else {
      EXPECT_FALSE(p.meta()[0].is_large) << c.value_len;
    }
    EXPECT_EQ(p.get(bv("k2"))->size(), c.value_len);
    EXPECT_EQ(str(*p.get(bv("k3"))), "w");
  }
}

// The builder is asked for LZ4 both times, but the type is settled per block and recorded in its
// meta. A thousand equal bytes shrink, while random ones do not and stay plain. Readers must
// therefore go by the meta, not by the builder's setting.
TEST(SsTableFormat, CompressionOnlyWhenItPays) {
  std::mt19937_64 rng(7);
  struct Case {
    bool compressible;
    CompressionType want;
  };
  for (const Case c : {Case{true, CompressionType::LZ4}, Case{false, CompressionType::None}}) {
    SsTableBuilder b(4096, CompressionType::LZ4, false);
    const std::string v = c.compressible ? std::string(1000, 'z') : random_value(rng, 1000);
    b.add(bv("k"), bv(v));
    SsTablePtr t = b.finish();
    auto parsed = SsTable::parse(t->data(), true);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value()->meta()[0].compression_type, c.want);
    EXPECT_EQ(str(*parsed.value()->get(bv("k"))), v);
  }
}

TEST(SsTableFormat, BlockDecodeChecks) {
  const SharedBytes first = sb("k");
  struct Case {
    const char* name;
    Bytes plain;
    bool ok;
  };
  Bytes entries_short = plain_block("1", {{0, "m", "2"}});
  // Overwrites the low byte of the second offset with 64, while the entries take up only 6 bytes.
  entries_short[entries_short.size() - 4] = 0x40;  // second offset beyond the section
  Bytes first_off_nonzero = plain_block("12", {});
  // Bytes 0 and 1 are the value "12", so byte 2 is the low byte of the first offset, which must be
  // 0.
  first_off_nonzero[2] = 1;
  Bytes dec_offsets = plain_block("1", {{0, "m", "2"}, {0, "n", "3"}});
  // entries: "1" | 00 01 00 'm' '2' | 00 01 00 'n' '3'  -> offsets 0,1,6; make third 0
  dec_offsets[dec_offsets.size() - 4] = 0;
  dec_offsets[dec_offsets.size() - 3] = 0;
  const std::vector<Case> cases = {
      {"valid, three entries", plain_block("1", {{1, "a", "2"}, {0, "z", ""}}), true},
      {"one byte", Bytes{1}, false},
      {"count zero", Bytes{'v', 0, 0}, false},
      {"count larger than the bytes", Bytes{0, 0, 5, 0}, false},
      {"first offset not zero", first_off_nonzero, false},
      {"second offset beyond the entries", entries_short, false},
      {"offsets decreasing", dec_offsets, false},
      {"entry header cut short", plain_block("1", {{0, "", ""}}), true /* replaced below */},
      {"shared longer than first key", plain_block("1", {{2, "z", ""}}), false},
      {"empty rebuilt key", plain_block("1", {{0, "", "x"}}), false},
      {"key equal to the first key", plain_block("1", {{0, "k", "x"}}), false},
      {"key smaller than the previous", plain_block("1", {{0, "m", ""}, {0, "l", ""}}), false},
  };
  for (Case c : cases) {
    if (std::string(c.name) == "entry header cut short") {
      // Two bytes of header only: shared, half a suffix length.
      c.plain = {'1', 0, 1, 0, 0, 1, 0, 2, 0};
      c.ok = false;
    }
    auto r = Block::decode(file_of(with_checksum(c.plain)), false, first, CompressionType::None);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string(), kInvalid) << c.name;
    }
  }
  {
    // 255 shared bytes and a long suffix rebuild a key no key length can hold.
    const SharedBytes long_first = sb(std::string(255, 'a'));
    // The rebuilt key would be 255 + 65531 = 65786 bytes, over the 65535 that a two-byte length
    // can express. Each part fits its own field, so only a check of the sum catches it.
    auto too_long = Block::decode(
        file_of(with_checksum(plain_block("1", {{255, std::string(65531, 'z'), ""}}))), false,
        long_first, CompressionType::None);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().to_string(), kInvalid);
    // 255 + 65280 is exactly 65535, so the limit itself is still accepted.
    auto longest = Block::decode(
        file_of(with_checksum(plain_block("1", {{255, std::string(65535 - 255, 'z'), ""}}))), false,
        long_first, CompressionType::None);
    EXPECT_TRUE(longest.ok()) << "a key of exactly 65535 bytes";
  }
  auto r = Block::decode(file_of(with_checksum(plain_block("1", {}))), false, SharedBytes(),
                         CompressionType::None);
  EXPECT_FALSE(r.ok()) << "empty first key";
  // Three bytes cannot hold the four-byte checksum, so the length has to be checked before the
  // payload size is worked out by subtraction.
  auto short_raw = Block::decode(file_of(Bytes{1, 2, 3}), false, first, CompressionType::None);
  EXPECT_FALSE(short_raw.ok()) << "raw shorter than a checksum";
}

Bytes lz4_frame_of(size_t n, char fill) {
  Bytes out;
  const std::string plain(n, fill);
  lz4_frame_compress(bv(plain), out);
  return out;
}

TEST(SsTableFormat, Lz4OutputIsBounded) {
  // A normal block can never decode to more than its bounded plain size.
  Bytes bomb = with_checksum(lz4_frame_of(300'000, 0));
  // 300,000 equal bytes pack into a small frame, so the input size says nothing about the output
  // size. The limit has to act on the decoded length.
  auto normal = Block::decode(file_of(bomb), false, sb("k"), CompressionType::LZ4);
  ASSERT_FALSE(normal.ok());
  EXPECT_EQ(normal.error().to_string(),
            "Decode error: (LZ4 frame content exceeds the limit of 196607 bytes)");

  // A large block is held to the configured cap.
  Bytes blocks = with_checksum(lz4_frame_of(2 << 20, 'x'));
  // Flags 0x81 combine the large bit with compression type 1, LZ4. A large block has no last key,
  // hence the nullopt.
  Bytes file = assemble_table(blocks, {{5, "big", 0x81, std::nullopt}});
  // The content is 2,097,152 bytes against a cap of 1,048,576. The same file parses below with a
  // cap of 4 MiB, so the refusal depends only on the reader's setting.
  EXPECT_EQ(parse_error(file, true, 1 << 20),
            "Decode error: (LZ4 frame content exceeds the limit of 1048576 bytes)");
  auto ok = SsTable::parse(file_of(file), true, 4 << 20);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->get(bv("big"))->size(), size_t(2 << 20));

  // The writer stores a large value above the cap plain, so it stays readable.
  SsTableBuilder b(4096, CompressionType::LZ4, false, 1 << 20);
  const std::string big(2 << 20, 'x');
  b.add(bv("big"), bv(big));
  SsTablePtr t = b.finish();
  // The value would compress very well, but a reader with the same 1 MiB cap would refuse the
  // frame. The cap limits LZ4 output only, so a plain block of 2 MiB passes.
  EXPECT_EQ(t->meta()[0].compression_type, CompressionType::None);
  EXPECT_EQ(parse_error(t->data().to_vector(), true, 1 << 20), "ok");
}

TEST(SsTableFormat, TruncatedAndConcatenatedFrames) {
  Bytes frame = lz4_frame_of(1000, 'q');
  auto truncated = lz4_frame_decompress(ByteView(frame).first(frame.size() - 3), 1 << 20);
  EXPECT_FALSE(truncated.ok());
  // Empty input counts as an error, not as a frame with no content.
  auto empty = lz4_frame_decompress({}, 1 << 20);
  EXPECT_FALSE(empty.ok());
  Bytes two = frame;
  brenvik::append(two, frame);
  auto both = lz4_frame_decompress(two, 1 << 20);
  ASSERT_TRUE(both.ok()) << both.error();
  // Frames placed back to back decode as one stream, so two frames of 1000 bytes give 2000.
  EXPECT_EQ(both.value().size(), 2000u);
  // The limit is inclusive: 1000 bytes fit a limit of 1000 and fail at 999.
  auto exact = lz4_frame_decompress(frame, 1000);
  EXPECT_TRUE(exact.ok());
  auto over = lz4_frame_decompress(frame, 999);
  EXPECT_FALSE(over.ok());
}

// Blocks the writer compresses are plain LZ4 frames: the independent lz4
// command-line tool decodes them to the block's plain form.
TEST(SsTableFormat, CompressedBlocksDecodeWithTheLz4Tool) {
  if (std::system("command -v lz4 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the lz4 command-line tool is not installed";
  }
  std::mt19937_64 rng(11);
  SsTableBuilder b(4096, CompressionType::LZ4, false);
  std::map<std::string, std::string> m;
  while (m.size() < 400) m[random_key(rng, 16)] = std::string(30, char('a' + rng() % 3));
  m["zzbig"] = std::string(100000, 'r');  // a large block too
  for (auto& [k, v] : m) b.add(bv(k), bv(v));
  SsTablePtr t = b.finish();
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kesu_lz4_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  size_t checked = 0;
  for (size_t i = 0; i < t->block_count(); ++i) {
    if (t->meta()[i].compression_type != CompressionType::LZ4) continue;
    const size_t s = t->meta()[i].offset;
    const size_t e = i + 1 < t->block_count() ? t->meta()[i + 1].offset : t->meta_offset();
    const auto in = dir / "block.lz4";
    const auto out = dir / "block.plain";
    {
      // The stream lives in its own scope, so it is flushed and closed before the tool opens the
      // file. The checksum is left out because it is not part of the LZ4 frame.
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(t->data().data() + s), std::streamsize(e - 4 - s));
    }
    const std::string cmd = "lz4 -d -q -f -c '" + in.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "block " << i;
    std::ifstream f(out, std::ios::binary);
    Bytes tool((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Our own plain form of the block: re-encode it uncompressed.
    Bytes ours;
    t->get_block(i)->encode(ours, CompressionType::None);
    // Encoding adds the four-byte block checksum, which the tool's output does not have, so it is
    // cut off before the comparison.
    ours.resize(ours.size() - 4);
    EXPECT_EQ(tool, ours) << "block " << i;
    ++checked;
  }
  std::filesystem::remove_all(dir);
  // Blocks stored plain are skipped, so this count keeps the test from passing without having
  // compared anything.
  EXPECT_GE(checked, 2u);
}

}  // namespace sstable_format_test
}  // namespace kesu
