// Document versions as the data layer stores and sends them: the compact
// byte form of a version vector (entry count, then per entry the peer as
// unsigned LEB128 and the counter as zigzag LEB128), written as standard
// base64 with padding in records. Versions are compared only after decoding.
#pragma once

#include <string>
#include <string_view>

#include "datastore/data_store_error.h"
#include "kesu/common/version.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

Bytes encode_compact(const kesu::VersionVector& vv);
// A peer's version bytes: at most kMaxReservedVersionEntries (sync_versions.h)
// entries reserved whatever the count says, the last counter of a repeated
// peer kept, bytes after the last entry ignored. Corrupt with the engine's
// decode text (bad varint, unexpected end).
Result<kesu::VersionVector, DataStoreError> decode_version(ByteView bytes);
// The decoder's text on malformed bytes or trailing bytes.
Result<kesu::VersionVector, std::string> decode_compact(ByteView bytes);
// Each peer's counter raised to the larger of both.
kesu::VersionVector merge_versions(const kesu::VersionVector& a, const kesu::VersionVector& b);
// True when `a` includes `b`: every peer's counter of `a` at least that of b.
bool version_includes(const kesu::VersionVector& a, const kesu::VersionVector& b);

}  // namespace brenvik::datastore
