/*
 * Checks, merges and compares versions given as bytes, by decoding them and handing the vectors to
 * the overloads in version_text. Failures from the decoder or the blob inspection come back as
 * Corrupt errors with the engine's text.
 */
#include "datastore/sync_versions.h"

#include <algorithm>

#include "datastore/version_text.h"
#include "kesu/columnar/varint.h"
#include "kesu/encoding/blob_info.h"

namespace brenvik::datastore {

Result<kesu::VersionVector, DataStoreError> decode_version(ByteView bytes) {
  kesu::ByteReader r(bytes);
  auto n = r.read_uvarint();
  if (!n.ok()) return Err(DataStoreError::corrupt(n.error().message()));
  kesu::VersionVector::Map m;
  m.reserve(size_t(std::min<uint64_t>(*n, kMaxReservedVersionEntries)));
  // The count is not checked against the input: one that is too large ends in an error at the
  // first varint that can't be read.
  for (uint64_t i = 0; i < *n; ++i) {
    auto peer = r.read_uvarint();
    if (!peer.ok()) return Err(DataStoreError::corrupt(peer.error().message()));
    auto counter = r.read_ivarint32();
    if (!counter.ok()) return Err(DataStoreError::corrupt(counter.error().message()));
    m[*peer] = *counter;
  }
  return kesu::VersionVector(std::move(m));
}

Result<void, DataStoreError> check_version(ByteView bytes) {
  auto v = decode_version(bytes);
  if (!v.ok()) return Err(std::move(v).error());
  return {};
}

Result<Bytes, DataStoreError> merge_versions(ByteView a, ByteView b) {
  BRENVIK_TRY(kesu::VersionVector va, decode_version(a));
  BRENVIK_TRY(kesu::VersionVector vb, decode_version(b));
  // The vector overload is chosen here by argument type, so this is no recursion.
  return encode_compact(merge_versions(va, vb));
}

Result<bool, DataStoreError> version_includes(ByteView a, ByteView b) {
  BRENVIK_TRY(kesu::VersionVector va, decode_version(a));
  BRENVIK_TRY(kesu::VersionVector vb, decode_version(b));
  return version_includes(va, vb);
}

Result<Bytes, DataStoreError> blob_end_version(ByteView blob) {
  // With the checksum unverified, success means only that the blob's info could be read, not that
  // its content is intact.
  auto info = kesu::inspect_import_blob(blob, /*verify_checksum=*/false);
  if (!info.ok()) return Err(DataStoreError::corrupt(info.error().message()));
  return encode_compact(info->end_versions);
}

}  // namespace brenvik::datastore
