#include "kesu/state/snapshot_codec.h"

namespace kesu {

void write_peer_table(Bytes& out, const std::vector<PeerID>& peers) {
  write_uvarint(out, peers.size());
  for (PeerID p : peers)
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(p >> (8 * i)));
}

SerdeResult<std::vector<PeerID>> read_peer_table(ByteReader& r) {
  auto n = r.read_uvarint();
  if (!n.ok()) return Err(std::move(n).error());
  if (*n > r.remaining() / 8) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
  std::vector<PeerID> out;
  out.reserve(size_t(*n));
  ByteView rest = r.rest();
  for (uint64_t i = 0; i < *n; ++i) {
    PeerID p = 0;
    for (int k = 0; k < 8; ++k) p |= PeerID(rest[i * 8 + k]) << (8 * k);
    out.push_back(p);
  }
  r.skip_to(r.position() + size_t(*n) * 8);
  return out;
}

void write_column_vector(Bytes& out, const std::vector<Bytes>& columns) {
  write_column_set(out, columns);
}

}  // namespace kesu
