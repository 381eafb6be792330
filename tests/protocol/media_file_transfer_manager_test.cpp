/*
 * Exercises the receiving side's chunk bookkeeping, with a manual clock and small hand-made
 * chunks. A file goes through split_file, process_file_chunk and finalize_file: chunks are
 * buffered under their file id until all are present, then joined and checked against the declared
 * checksum. What a refusal leaves behind is the main concern, since some refusals drop the
 * transfer and mark its id as failed, while others leave no mark at all. The byte figures rest on
 * a charge of 64 bytes for each buffered chunk on top of its data. The last two tests cover the
 * bounded id set and the percentage helper by themselves.
 */
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "protocol/media/file_transfer_manager.h"
#include "util/hex.h"

namespace brenvik {
namespace {

std::string sha_hex(const Bytes& b) {
  auto d = crypto::sha256(b);
  return hex_encode(ByteView(d.data(), d.size()));
}

class FileTransferManagerTest : public ::testing::Test {
 protected:
  // A chunk of a `size`-byte file cut into `total` pieces of `len` bytes.
  FileChunk chunk(const std::string& id, uint32_t index, uint32_t total, uint64_t size, size_t len,
                  uint8_t fill = 1, std::string checksum = "sum") {
    // FileChunk takes size, total and index in that order, unlike the parameters above. The
    // default checksum "sum" is no digest, so a test that uses it can buffer chunks and compare
    // metadata but cannot finalize a file.
    return FileChunk{id, "f.bin", size, total, index, Bytes(len, fill), std::move(checksum)};
  }
  Result<ChunkProgress, ChunkRejection> feed(FileTransferManager& m, const std::string& sender,
                                             FileChunk c) {
    return m.process_file_chunk(sender, std::move(c));
  }

  ManualClock clock;
};

TEST_F(FileTransferManagerTest, ChunkCapFollowsTheFileSizeLimit) {
  struct Row {
    uint64_t max_file_size;
    uint64_t expected;
  };
  // The expected caps fit the larger of 1024 and size / 1024 + 1: 104857600 gives 102400 + 1,
  // 1048575 gives 1023 + 1, and 1048576 is the first size to pass 1024.
  for (Row r : {Row{104857600, 102401}, Row{1048575, 1024}, Row{1048576, 1025}}) {
    FileTransferManager m(FileTransferConfig{32768, r.max_file_size, 32, 16, UINT64_MAX}, clock);
    EXPECT_EQ(m.max_total_chunks(), r.expected) << r.max_file_size;
  }
  // A budget below one largest transfer is raised to it: 1000 + 1000 x 64.
  FileTransferManager small(FileTransferConfig{32768, 1000, 32, 16, 10}, clock);
  EXPECT_EQ(small.config().max_total_buffered_bytes, 65000u);
  FileTransferManager core_values(FileTransferConfig{}, clock);
  EXPECT_EQ(core_values.config().max_total_buffered_bytes, 134217728u);
}

TEST_F(FileTransferManagerTest, SplitsIntoIndexedChunksWithTheFileChecksum) {
  FileTransferManager m(FileTransferConfig{}, clock);
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  // Byte i holds the value i, so the first byte of a piece shows where it was cut: 0, 30, 60 and
  // 90. The last piece takes the 10 bytes left over.
  auto r = m.split_file("f", "a.bin", data, 30);
  ASSERT_TRUE(r.ok());
  const auto& chunks = r.value();
  ASSERT_EQ(chunks.size(), 4u);
  size_t lens[] = {30, 30, 30, 10};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].chunk_data.size(), lens[i]);
    EXPECT_EQ(chunks[i].chunk_data[0], uint8_t(30 * i));
    EXPECT_EQ(chunks[i].file_size, 100u);
    EXPECT_EQ(chunks[i].total_chunks, 4u);
    EXPECT_EQ(chunks[i].file_checksum, sha_hex(data));
  }

  struct Bad {
    size_t size;
    uint64_t chunk_size;
    std::string text;
  };
  // A limit of 2000 bytes leaves the chunk cap at 1024. So 1025 bytes cut one by one break the cap
  // alone, while the size itself is still allowed.
  FileTransferManager small(FileTransferConfig{32768, 2000, 32, 16, UINT64_MAX}, clock);
  for (const Bad& b :
       {Bad{2001, 100, "File size 2001 exceeds maximum 2000"}, Bad{0, 100, "File is empty"},
        Bad{10, 0, "Chunk size must be greater than zero"},
        Bad{1025, 1,
            "Chunk size 1 splits 1025 bytes into 1025 chunks, exceeding the "
            "receive-side cap of 1024; use a larger chunk size"}}) {
    auto e = small.split_file("f", "a", Bytes(b.size, 7), b.chunk_size);
    ASSERT_FALSE(e.ok()) << b.text;
    EXPECT_EQ(e.error().message(), b.text);
    EXPECT_EQ(e.error().code(), "invalid_request");
  }
}

TEST_F(FileTransferManagerTest, AssemblesOutOfOrderChunksAndChecksTheFile) {
  FileTransferManager m(FileTransferConfig{}, clock);
  Bytes data(70);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  auto chunks = m.split_file("f", "a.bin", data, 30).value();
  // 70 bytes at 30 make pieces of 30, 30 and 10. The short last one arrives first, so joining has
  // to go by index and not by arrival.
  EXPECT_TRUE(feed(m, "alice", chunks[2]).ok());
  auto p = feed(m, "alice", chunks[0]);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().received_chunks, 2u);
  // 2 of 3 is 66.67 percent, cut to 66 and not rounded.
  EXPECT_EQ(p.value().percentage, 66);
  EXPECT_FALSE(m.is_complete("f"));
  EXPECT_FALSE(m.finalize_file("f").has_value());  // incomplete: nothing changes
  EXPECT_TRUE(feed(m, "alice", chunks[1]).ok());
  EXPECT_TRUE(m.is_complete("f"));
  auto file = m.finalize_file("f");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, data);
  // A successful finalize also removes the transfer, which frees its place.
  EXPECT_EQ(m.active_transfers(), 0u);
  // A finished id is not failed: it may open a new transfer.
  EXPECT_TRUE(feed(m, "alice", chunks[0]).ok());
}

TEST_F(FileTransferManagerTest, CorruptFilesAreDroppedAndRemembered) {
  FileTransferManager m(FileTransferConfig{}, clock);
  Bytes data(10, 5);
  std::string upper = sha_hex(data);
  // The digest is the right one and only its letter case differs, yet finalize refuses it: the
  // comparison is exact, against lower-case hex. The cast is needed because toupper is undefined
  // for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(feed(m, "alice", chunk("f", 0, 1, 10, 10, 5, upper)).ok());
  EXPECT_FALSE(m.finalize_file("f").has_value());
  EXPECT_EQ(m.active_transfers(), 0u);
  // The failed id stays barred even though its transfer is gone, so resent chunks cannot start the
  // file over.
  EXPECT_EQ(feed(m, "alice", chunk("f", 0, 1, 10, 10, 5, upper)).error(),
            ChunkRejection::PreviouslyFailed);
}

TEST_F(FileTransferManagerTest, RefusesChunksWhoseClaimsDoNotHold) {
  FileTransferManager m(FileTransferConfig{}, clock);
  // This transfer stays open through the whole table. The rows with id "open" are judged against
  // what this first chunk declared: sender, total, size and checksum.
  ASSERT_TRUE(feed(m, "alice", chunk("open", 0, 2, 20, 10)).ok());
  struct Row {
    const char* name;
    std::string sender;
    FileChunk c;
    ChunkRejection expected;
  };
  // Rows with id "x" fail on their own figures, with no transfer to compare with. In the last row
  // the 11 bytes would fit a 20-byte file by themselves; it is the sum with the 10 already held,
  // 21, that goes over.
  std::vector<Row> rows = {
      {"no chunks", "alice", chunk("x", 0, 0, 10, 5), ChunkRejection::InvalidChunk},
      {"index past the end", "alice", chunk("x", 2, 2, 10, 5), ChunkRejection::InvalidChunk},
      {"empty file", "alice", chunk("x", 0, 1, 0, 5), ChunkRejection::InvalidChunk},
      {"file too large", "alice", chunk("x", 0, 1, 104857601, 5), ChunkRejection::InvalidChunk},
      {"more chunks than bytes", "alice", chunk("x", 0, 11, 10, 1), ChunkRejection::InvalidChunk},
      {"empty data", "alice", chunk("x", 0, 1, 10, 0), ChunkRejection::InvalidChunk},
      {"data longer than the file", "alice", chunk("x", 0, 1, 10, 11),
       ChunkRejection::InvalidChunk},
      {"another sender", "mallory", chunk("open", 1, 2, 20, 10), ChunkRejection::SenderMismatch},
      {"other total", "alice", chunk("open", 1, 3, 20, 10), ChunkRejection::MetadataMismatch},
      {"other checksum", "alice", chunk("open", 1, 2, 20, 10, 1, "x"),
       ChunkRejection::MetadataMismatch},
      {"more bytes than the file", "alice", chunk("open", 1, 2, 20, 11),
       ChunkRejection::InvalidChunk},
  };
  // One manager serves all rows, so a refusal that dropped or altered "open" would show in the
  // rows after it or in the final check.
  for (Row& row : rows) {
    auto r = feed(m, row.sender, row.c);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name;
  }
  // None of these harmed the open transfer.
  EXPECT_TRUE(feed(m, "alice", chunk("open", 1, 2, 20, 10)).ok());
  EXPECT_TRUE(m.is_complete("open"));
}

TEST_F(FileTransferManagerTest, DuplicateChunkReplacesTheCopyAndChargesTheDifference) {
  FileTransferManager m(FileTransferConfig{}, clock);
  ASSERT_TRUE(feed(m, "alice", chunk("f", 3, 5, 100, 10)).ok());
  // 10 bytes of data plus the 64 charged for the chunk. Index 3 arrives first, and only chunks
  // really held are charged, not the gaps before it.
  EXPECT_EQ(m.total_buffered_bytes(), 74u);
  auto p = feed(m, "alice", chunk("f", 3, 5, 100, 12, 9));
  ASSERT_TRUE(p.ok());
  // The second copy, of 12 bytes, takes the place of the first: still one chunk received, and 12 +
  // 64 = 76 bytes held instead of 74 + 76.
  EXPECT_EQ(p.value().received_chunks, 1u);
  EXPECT_EQ(m.total_buffered_bytes(), 76u);
}

TEST_F(FileTransferManagerTest, LimitsTransfersGloballyAndPerSender) {
  FileTransferManager m(FileTransferConfig{}, clock);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(feed(m, "alice", chunk("a" + std::to_string(i), 0, 2, 20, 10)).ok());
  // The whole has room for 32 and only 16 are open, so this refusal comes from alice's own share
  // of 16.
  EXPECT_EQ(feed(m, "alice", chunk("a16", 0, 2, 20, 10)).error(),
            ChunkRejection::SenderQuotaExceeded);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(feed(m, "bob", chunk("b" + std::to_string(i), 0, 2, 20, 10)).ok());
  // carol has nothing open, so here it is the total of 32 that refuses.
  EXPECT_EQ(feed(m, "carol", chunk("c0", 0, 2, 20, 10)).error(), ChunkRejection::TooManyTransfers);
  // A refusal for room is no failure of the file: refused while the limit
  // holds, its chunk opens the transfer once room frees.
  EXPECT_FALSE(m.has_failed("a16"));
  EXPECT_FALSE(m.has_failed("c0"));
  // The answer is again TooManyTransfers and not PreviouslyFailed, which shows that the first
  // refusal left no mark on c0.
  EXPECT_EQ(feed(m, "carol", chunk("c0", 1, 2, 20, 10)).error(), ChunkRejection::TooManyTransfers);
  ASSERT_TRUE(m.cancel_transfer("b0"));
  EXPECT_TRUE(feed(m, "carol", chunk("c0", 1, 2, 20, 10)).ok());
  // carol took the place b0 left, so the total is 32 again and alice still has 16. Both limits
  // apply, and the total is the one reported.
  EXPECT_EQ(feed(m, "alice", chunk("a16", 0, 2, 20, 10)).error(), ChunkRejection::TooManyTransfers);
  ASSERT_TRUE(m.cancel_transfer("a0"));
  ASSERT_TRUE(m.cancel_transfer("a1"));
  // After the two cancels alice has 14 open and the total is 30, so the id refused twice before is
  // now taken.
  EXPECT_TRUE(feed(m, "alice", chunk("a16", 0, 2, 20, 10)).ok());
}

TEST_F(FileTransferManagerTest, BudgetRefusalDropsTheTransfer) {
  FileTransferManager big(FileTransferConfig{32768, 100000, 32, 16, 10}, clock);
  // Raised to one largest transfer: 100000 + 1024 x 64.
  ASSERT_EQ(big.config().max_total_buffered_bytes, 165536u);
  ASSERT_TRUE(feed(big, "alice", chunk("f", 0, 4, 100000, 50000)).ok());
  ASSERT_TRUE(feed(big, "bob", chunk("g", 0, 4, 100000, 60000)).ok());
  ASSERT_TRUE(feed(big, "carol", chunk("h", 0, 4, 100000, 50000)).ok());
  // 50064 + 60064 + 50064, each chunk with its 64 bytes; 5344 are left of the budget.
  EXPECT_EQ(big.total_buffered_bytes(), 160192u);
  // 10064 more would make 170256, over 165536. Since f is already open, the refusal drops it and
  // gives back its 50064 bytes, leaving 110128.
  EXPECT_EQ(feed(big, "alice", chunk("f", 1, 4, 100000, 10000)).error(),
            ChunkRejection::BufferBudgetExhausted);
  EXPECT_FALSE(big.progress("f").has_value());
  EXPECT_TRUE(big.progress("g").has_value());
  EXPECT_EQ(big.total_buffered_bytes(), 110128u);
  // These 10 bytes would fit the budget now, but f lost data when it was dropped and could not be
  // completed, so its id is barred.
  EXPECT_EQ(feed(big, "alice", chunk("f", 2, 4, 100000, 10)).error(),
            ChunkRejection::PreviouslyFailed);
  // A chunk that would open a transfer is only refused: no mark stays.
  EXPECT_EQ(feed(big, "dave", chunk("k", 0, 4, 100000, 60000)).error(),
            ChunkRejection::BufferBudgetExhausted);
  EXPECT_FALSE(big.has_failed("k"));
  ASSERT_TRUE(big.cancel_transfer("h"));
  // Without h the buffer holds 60064 bytes, and 60064 more fit. Before the cancel, 110128 + 60064
  // = 170192 did not.
  EXPECT_TRUE(feed(big, "dave", chunk("k", 0, 4, 100000, 60000)).ok());
}

TEST_F(FileTransferManagerTest, PruningDropsIdleTransfersAndForgetsOldFailures) {
  FileTransferManager m(FileTransferConfig{}, clock);
  ASSERT_TRUE(feed(m, "alice", chunk("idle", 0, 2, 20, 10)).ok());
  clock.advance(std::chrono::seconds(200));
  ASSERT_TRUE(feed(m, "alice", chunk("busy", 0, 2, 20, 10)).ok());
  clock.advance(std::chrono::seconds(101));
  // At 301 seconds "idle" has been quiet for 301, over the limit, and "busy" for only 101. The
  // pruned transfer is returned with its sender and its id is marked failed.
  auto stale = m.prune_stale(std::chrono::seconds(300));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].file_id, "idle");
  EXPECT_EQ(stale[0].sender, "alice");
  EXPECT_TRUE(m.has_failed("idle"));
  clock.advance(std::chrono::seconds(301));
  // The mark was made by the first prune, at 301 seconds, so by now it is itself 301 seconds old
  // and is forgotten.
  m.prune_stale(std::chrono::seconds(300));
  EXPECT_FALSE(m.has_failed("idle"));
  // Cancelling is not failing; abandoning is.
  ASSERT_TRUE(feed(m, "alice", chunk("c", 0, 2, 20, 10)).ok());
  EXPECT_TRUE(m.cancel_transfer("c"));
  // The first call removed the transfer, so there is nothing left to cancel.
  EXPECT_FALSE(m.cancel_transfer("c"));
  EXPECT_FALSE(m.has_failed("c"));
  // Abandoning marks the id even when no transfer was ever open under it.
  m.abandon_transfer("never-seen");
  EXPECT_TRUE(m.has_failed("never-seen"));
}

TEST(SeenIdSetTest, KeepsTheNewest1024ByFirstInsertion) {
  ManualClock clock;
  SeenIdSet s(clock, {1, 2});
  // One id more than the set keeps: the 1025th insertion pushes out id0, the first one in.
  for (int i = 0; i < 1025; ++i) s.insert("id" + std::to_string(i));
  EXPECT_EQ(s.size(), 1024u);
  EXPECT_FALSE(s.contains_and_touch("id0"));
  EXPECT_TRUE(s.contains_and_touch("id1"));
  // Touching does not move an id: id1 is still the next to go.
  s.insert("id1");
  s.insert("new");
  EXPECT_FALSE(s.contains_and_touch("id1"));
  EXPECT_TRUE(s.contains_and_touch("id2"));
}

TEST(ChunkPercentage, TruncatesAndCaps) {
  // A total of zero gives 0 instead of a division by zero.
  EXPECT_EQ(chunk_percentage(0, 0), 0);
  EXPECT_EQ(chunk_percentage(1, 3), 33);
  EXPECT_EQ(chunk_percentage(3, 3), 100);
  // 10 of 3 would be 333 percent. The cap is 255, the largest value of a byte, and not 100.
  EXPECT_EQ(chunk_percentage(10, 3), 255);
}

}  // namespace
}  // namespace brenvik
