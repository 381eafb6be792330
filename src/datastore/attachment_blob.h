// Attachment bytes as the data layer names, cuts and reassembles them: the
// content hash, the key of a fetch, the pieces a group attachment travels in
// and the collection of those pieces on the receiving side. Pure functions
// and one value type; no clock, no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace brenvik::datastore {

// One "chunk" piece carries at most this many raw bytes; the last is shorter.
inline constexpr size_t kBlobChunkBytes = 32768;
// Most pieces of one attachment: 32 pieces of 32 KiB make the group limit.
inline constexpr uint32_t kMaxBlobChunks = 32;
// Largest attachment carried inside a group (larger ones ride a 1:1 session).
inline constexpr size_t kGroupAttachmentLimit = kBlobChunkBytes * kMaxBlobChunks;

// Lowercase hexadecimal SHA-256 of the bytes: always 64 characters.
std::string compute_attachment_hash(ByteView bytes);

// The space, U+0001 and the hash. Names never hold U+0001, so the first one
// separates the parts again.
std::string blob_fetch_key(std::string_view space, std::string_view hash);
// The space and hash of a key; none for a key without U+0001.
std::optional<std::pair<std::string_view, std::string_view>> split_blob_fetch_key(
    std::string_view key);

// True when piece i of n is a shape a group attachment can have:
// i < n and 1 <= n <= kMaxBlobChunks.
bool blob_chunk_shape_ok(uint32_t i, uint32_t n);

// The pieces of `bytes` in index order: kBlobChunkBytes each, the last
// holding the rest. No bytes give no pieces. The views point into `bytes`.
std::vector<ByteView> cut_attachment(ByteView bytes);

// The pieces of one attachment collected so far, under the count the first
// accepted piece declared.
class BlobAssembly {
 public:
  // REQUIRES: 1 <= total <= kMaxBlobChunks.
  explicit BlobAssembly(uint32_t total) : total_(total) {}

  uint32_t total() const { return total_; }
  // Stores piece i; a piece already stored under i is replaced, so a repeat
  // never counts twice.
  // REQUIRES: i < total(), piece.size() <= kBlobChunkBytes.
  void put(uint32_t i, Bytes piece) { pieces_[i] = std::move(piece); }
  size_t distinct_pieces() const { return pieces_.size(); }
  bool complete() const { return pieces_.size() == total_; }
  // The pieces concatenated in index order.
  // REQUIRES: complete().
  Bytes assemble() const;

 private:
  uint32_t total_;
  std::map<uint32_t, Bytes> pieces_;
};

}  // namespace brenvik::datastore
