/*
 * Encodes and decodes version vectors through the engine's compact form and merges or compares
 * them peer by peer.
 */
#include "datastore/version_text.h"

#include "kesu/common/compact.h"

namespace brenvik::datastore {

Bytes encode_compact(const kesu::VersionVector& vv) {
  Bytes out;
  kesu::write_version_vector(out, vv);
  return out;
}

Result<kesu::VersionVector, std::string> decode_compact(ByteView bytes) {
  kesu::ByteReader r(bytes);
  auto vv = kesu::read_version_vector(r);
  if (!vv.ok()) return Err(vv.error().message());
  // Unlike decode_version, this decoder requires the vector to fill the input exactly.
  if (!r.at_end()) return Err(std::string("trailing bytes after the version vector"));
  return std::move(vv).value();
}

kesu::VersionVector merge_versions(const kesu::VersionVector& a, const kesu::VersionVector& b) {
  kesu::VersionVector out = a;
  // Merging {1:3, 2:7} with {1:5, 2:4} gives {1:5, 2:7}.
  for (const auto& [peer, counter] : b.entries())
    if (counter > out.get(peer)) out.set(peer, counter);
  return out;
}

bool version_includes(const kesu::VersionVector& a, const kesu::VersionVector& b) {
  // Peers found only in a don't matter, and entries of b at 0 or below are skipped, so an empty b
  // is included in any a.
  for (const auto& [peer, counter] : b.entries())
    if (counter > 0 && a.get(peer) < counter) return false;
  return true;
}

}  // namespace brenvik::datastore
