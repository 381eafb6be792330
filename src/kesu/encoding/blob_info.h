// What an export blob would bring, read without touching any document the
// caller holds: the body is decoded into a temporary one and dropped.
#pragma once

#include <cstdint>

#include "kesu/common/error.h"
#include "kesu/common/version.h"
#include "util/bytes.h"

namespace kesu {

struct BlobInfo {
  VersionVector start_versions;  // updates: lowest first counter per peer; snapshot: shallow start
  VersionVector end_versions;    // updates: highest counter end per peer; snapshot: its version
  Frontiers base_frontiers;      // dependencies the blob does not hold; snapshot: shallow root
  int64_t first_timestamp = 0;
  int64_t last_timestamp = 0;
  uint32_t change_count = 0;
  uint8_t kind = 0;  // 4 updates; 0 snapshot; 2 shallow snapshot
};

// Header errors as parse_export_header; legacy modes:
// ImportUnsupportedEncodingMode; snapshot framing that does not add up:
// DecodeDataCorruptionError; a body that does not decode: its error.
KesuResult<BlobInfo> inspect_import_blob(brenvik::ByteView blob, bool verify_checksum);

}  // namespace kesu
