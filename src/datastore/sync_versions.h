// The version functions of replication. Versions and removal floors travel
// as the compact byte form of a version vector (see version_text.h); the
// caller does the base64 step. A peer's bytes are hostile: decoding reserves
// at most kMaxReservedVersionEntries entries up front whatever the count
// says, keeps the last counter of a repeated peer and ignores bytes after
// the last entry.
#pragma once

#include <cstddef>

#include "datastore/data_store_error.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

inline constexpr size_t kMaxReservedVersionEntries = 65'536;

// Decoding itself (decode_version) is in version_text.h, beside the engine.
Result<void, DataStoreError> check_version(ByteView bytes);
// Each peer's counter of a raised to that of b; the compact form.
Result<Bytes, DataStoreError> merge_versions(ByteView a, ByteView b);
// True when a equals or is ahead of b for every peer (a counter of 0 or
// less counts as missing); false when behind or concurrent.
Result<bool, DataStoreError> version_includes(ByteView a, ByteView b);
// The compact version a Kesu export blob's changes reach, read from the
// blob without importing it.
Result<Bytes, DataStoreError> blob_end_version(ByteView blob);

}  // namespace brenvik::datastore
