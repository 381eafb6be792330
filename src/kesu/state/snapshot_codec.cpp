/*
 * Writes and reads small pieces of state records, chiefly the peer table, and checks integers and
 * ids. Readers turn a failure into a decode error that starts with the caller's ctx. The peer
 * table has to be decoded before resolve_peer can turn an index into a peer.
 */
#include "kesu/state/snapshot_codec.h"

namespace kesu {

void write_peer_table(Bytes& out, const std::vector<PeerID>& peers) {
  write_uvarint(out, peers.size());
  for (PeerID p : peers)
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(p >> (8 * i)));
}

namespace {
KesuError state_error(std::string_view ctx, std::string_view tail) {
  std::string s(ctx);
  s += tail;
  return KesuError::decode(std::move(s));
}
}  // namespace

KesuResult<std::vector<PeerID>> decode_peer_table(ByteReader& r, std::string_view ctx) {
  auto n = r.read_uvarint();
  if (!n.ok()) return Err(state_error(ctx, ": invalid peer table length"));
  // At 2^61 peers the product below would wrap to 0 in 64 bits and pass the length check, so such
  // counts are refused first.
  if (*n >= (uint64_t(1) << 61)) return Err(state_error(ctx, ": peer table byte length overflow"));
  if (*n * 8 > r.remaining()) return Err(state_error(ctx, ": truncated peer table"));
  std::vector<PeerID> out;
  out.reserve(size_t(*n));
  ByteView rest = r.rest();
  for (uint64_t i = 0; i < *n; ++i) {
    PeerID p = 0;
    for (int k = 0; k < 8; ++k) p |= PeerID(rest[i * 8 + k]) << (8 * k);
    out.push_back(p);
  }
  // The loop reads through a view, so the reader moves past the peers only here.
  r.skip_to(r.position() + size_t(*n) * 8);
  return out;
}

KesuResult<PeerID> resolve_peer(const std::vector<PeerID>& peers, uint64_t i,
                                std::string_view ctx) {
  if (i >= peers.size()) return Err(state_error(ctx, ": peer index out of range"));
  return peers[size_t(i)];
}

KesuResult<uint64_t> read_state_varint(ByteReader& r, std::string_view ctx) {
  auto v = r.read_uvarint();
  if (!v.ok()) return Err(state_error(ctx, ": invalid integer"));
  return *v;
}

KesuResult<Lamport> check_id(int32_t counter, int32_t lamport_minus_counter, std::string_view ctx) {
  if (counter < 0) return Err(state_error(ctx, ": negative counter"));
  int32_t sum = 0;
  // Plain signed overflow would be undefined, hence the checked addition. Counter 5 with
  // difference -7 gives -2 and is refused below; with 10 it gives 15.
  if (__builtin_add_overflow(counter, lamport_minus_counter, &sum))
    return Err(state_error(ctx, ": lamport overflow"));
  if (sum < 0) return Err(state_error(ctx, ": negative lamport"));
  return Lamport(uint32_t(sum));
}

std::string serde_display(const SerdeError& e) {
  return ColumnarError::serialize(e).message();
}

void write_column_vector(Bytes& out, const std::vector<Bytes>& columns) {
  write_column_set(out, columns);
}

}  // namespace kesu
