// The stored seen set of the deduplicator (category "dedup_seen_ids", key
// "current", sealed): {"version":1,"entries":[{"id":"…","seen_at_ms":N},…]},
// newest first. "version" may be left out (then 1); "entries" is required.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/deduplicator.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

struct DedupSeenRecord {
  static constexpr uint8_t kVersion = 1;
  uint8_t version = kVersion;
  std::vector<SeenId> entries;
};

std::string seen_set_record_to_json(const DedupSeenRecord& r);
Result<DedupSeenRecord, JsonError> seen_set_record_from_json(ByteView bytes);

}  // namespace brenvik::persist
