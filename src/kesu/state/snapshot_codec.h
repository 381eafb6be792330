// Pieces shared by the state-section encoders of every container kind: the
// peer table and the columns of a columnar record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
// The peer table of a state record. `ctx` is the decoding kind's prefix
// ("Decode map state failed", ...); failures are DecodeError `ctx` followed
// by ": invalid peer table length", ": peer table byte length overflow" or
// ": truncated peer table". The count must be backed by the input (8 bytes
// a peer) before anything is reserved.
KesuResult<std::vector<PeerID>> decode_peer_table(ByteReader& r, std::string_view ctx);
// The peer at index `i` of `peers`; DecodeError `ctx` + ": peer index out of
// range" when there is none.
KesuResult<PeerID> resolve_peer(const std::vector<PeerID>& peers, uint64_t i, std::string_view ctx);
// An unsigned LEB128; DecodeError `ctx` + ": invalid integer" when missing
// or malformed.
KesuResult<uint64_t> read_state_varint(ByteReader& r, std::string_view ctx);
// An identifier stored as counter and Lamport minus counter: the counter
// must not be negative and the Lamport (their sum, computed on signed 32-bit
// integers) must neither overflow nor be negative. Returns the Lamport.
KesuResult<Lamport> check_id(int32_t counter, int32_t lamport_minus_counter, std::string_view ctx);
// The display text of a serializer error as the column codec reports it
// ("compact serializer error: ..."), for the "invalid ...: " texts.
std::string serde_display(const SerdeError& e);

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

// Decodes a whole DeltaRle column of at most `max` rows. A column error is
// turned into the serializer's CustomDeserialize as every column reader
// reports it (logged once), for the caller to wrap in its own text.
template <typename T>
SerdeResult<std::vector<T>> read_delta_rle(ByteView col, size_t max) {
  auto v = DeltaRleDecoder<T>(col).decode_all(max);
  if (!v.ok()) return Err(column_deserialize_error(v.error()));
  return std::move(v).value();
}

}  // namespace kesu
