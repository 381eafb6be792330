// Pieces shared by the state-section encoders of every container kind: the
// peer table and the columns of a columnar record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesu/columnar/column_set.h"
#include "kesu/columnar/varint.h"
#include "kesu/common/error.h"

namespace kesu {

// Peers in order of first use; a row refers to a peer by its place.
class PeerIndex {
 public:
  uint64_t index(PeerID p) {
    // Neighbouring runs mostly come from the same peer.
    if (last_ < peers_.size() && peers_[last_] == p) return last_;
    auto [it, added] = map_.try_emplace(p, peers_.size());
    if (added) peers_.push_back(p);
    last_ = it->second;
    return last_;
  }
  const std::vector<PeerID>& peers() const { return peers_; }

 private:
  std::vector<PeerID> peers_;
  std::unordered_map<PeerID, uint64_t> map_;
  uint64_t last_ = 0;
};

// LEB128 count, then each peer as 8 bytes little-endian.
void write_peer_table(Bytes& out, const std::vector<PeerID>& peers);
// The count must be backed by the input (8 bytes a peer).
SerdeResult<std::vector<PeerID>> read_peer_table(ByteReader& r);

// A column vector: the number of columns, then each column as a byte string.
void write_column_vector(Bytes& out, const std::vector<Bytes>& columns);

// Most rows a state column may claim: run-length columns can describe far
// more rows than they have bytes, so readers cap them by what the entry can
// hold and by a fixed ceiling.
inline size_t max_state_rows(size_t input_bytes) {
  constexpr size_t kCeiling = size_t(1) << 24;
  size_t by_input = input_bytes * 64 + 1024;
  return by_input < kCeiling ? by_input : kCeiling;
}

template <typename T>
Bytes delta_rle_column(const std::vector<T>& v) {
  return encode_delta_rle(v);
}

// Decodes a DeltaRle column of at most `max` rows; `what` names the failing
// state in the error text.
template <typename T>
KesuResult<std::vector<T>> read_delta_rle(ByteView col, size_t max, const std::string& what) {
  auto v = DeltaRleDecoder<T>(col).decode_all(max);
  if (!v.ok()) return Err(KesuError::decode(what + ": invalid metadata: " + v.error().message()));
  return std::move(v).value();
}

}  // namespace kesu
