// Reading an inbound data-sync frame (the bytes after "__DATA_V1__"): the
// whole text must be one JSON value with only blanks after it, and "v" must
// be the JSON integer 1. The frame is read as a generic value first, so a key
// repeated in one object keeps its last occurrence (peers rely on that); only
// a blob body in its plain form, no key repeated, is read straight into the
// body, to the same result.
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
