// Document versions as the data layer stores and sends them: the compact
// byte form of a version vector (entry count, then per entry the peer as
// unsigned LEB128 and the counter as zigzag LEB128), written as standard
// base64 with padding in records. Versions are compared only after decoding.
#pragma once

#include <string>
#include <string_view>

#include "kesu/common/version.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

Bytes encode_compact(const kesu::VersionVector& vv);
// The decoder's text on malformed bytes or trailing bytes.
Result<kesu::VersionVector, std::string> decode_compact(ByteView bytes);
// Each peer's counter raised to the larger of both.
kesu::VersionVector merge_versions(const kesu::VersionVector& a, const kesu::VersionVector& b);
// True when `a` includes `b`: every peer's counter of `a` at least that of b.
bool version_includes(const kesu::VersionVector& a, const kesu::VersionVector& b);

}  // namespace brenvik::datastore
