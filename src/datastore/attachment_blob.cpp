/*
 * Hashes attachment bytes, builds and splits fetch keys, and cuts bytes into pieces.
 * cut_attachment yields views in index order, and BlobAssembly holds owned pieces by index. So
 * assemble restores the bytes whatever order the pieces were put in.
 */
#include "datastore/attachment_blob.h"

#include <algorithm>

#include "crypto/sha256.h"
#include "util/hex.h"

namespace brenvik::datastore {

namespace {
constexpr char kBlobKeySeparator = '\x01';
}  // namespace

std::string compute_attachment_hash(ByteView bytes) {
  auto digest = crypto::sha256(bytes);
  return hex_encode(ByteView(digest.data(), digest.size()));
}

std::string blob_fetch_key(std::string_view space, std::string_view hash) {
  std::string key;
  key.reserve(space.size() + 1 + hash.size());
  key.append(space);
  key.push_back(kBlobKeySeparator);
  key.append(hash);
  return key;
}

std::optional<std::pair<std::string_view, std::string_view>> split_blob_fetch_key(
    std::string_view key) {
  size_t at = key.find(kBlobKeySeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(key.substr(0, at), key.substr(at + 1));
}

bool blob_chunk_shape_ok(uint32_t i, uint32_t n) {
  return n >= 1 && n <= kMaxBlobChunks && i < n;
}

std::vector<ByteView> cut_attachment(ByteView bytes) {
  std::vector<ByteView> pieces;
  // Rounds up: 70000 bytes give (70000 + 32767) / 32768 = 3 pieces, of 32768, 32768 and 4464
  // bytes.
  pieces.reserve((bytes.size() + kBlobChunkBytes - 1) / kBlobChunkBytes);
  for (size_t at = 0; at < bytes.size(); at += kBlobChunkBytes)
    pieces.push_back(bytes.subspan(at, std::min(kBlobChunkBytes, bytes.size() - at)));
  return pieces;
}

Bytes BlobAssembly::assemble() const {
  size_t size = 0;
  for (const auto& [i, piece] : pieces_) size += piece.size();
  Bytes out;
  out.reserve(size);
  // The map iterates in ascending index; a missing piece would be closed up silently, hence the
  // need for complete().
  for (const auto& [i, piece] : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace brenvik::datastore
