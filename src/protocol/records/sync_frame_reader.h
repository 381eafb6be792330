// Reading an inbound data-sync frame (the bytes after "__DATA_V1__") with the
// strict reader: the whole text must be one JSON value with only blanks
// after it, "v" must be the JSON integer 1, and a key the frame's kind reads
// may not appear twice ("duplicate field `doc`"), which a generic value
// would have collapsed to its last occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/records/sync_body.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct SyncFrameError {
  enum class Kind : uint8_t {
    Malformed,           // not one JSON value (text in `error`)
    UnsupportedVersion,  // "v" missing or not the integer 1
    UnreadableBody,      // the body reader's text in `error`
  };
  Kind kind = Kind::Malformed;
  std::string error;
  std::optional<uint64_t> version;  // UnsupportedVersion: a non-negative integer "v"
};

Result<SyncBody, SyncFrameError> read_sync_frame(ByteView json);

}  // namespace brenvik
