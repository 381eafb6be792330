// The stored form of what a sender keeps for a group's members that may
// have missed the commits it made to keep them within reach (MLS storage,
// type "group_reach", key the group id, beside the group's own state):
//   {"commits":[{"from_epoch":"<16 hex digits>","content":"…"},…],
//    "members":["…",…]}
// "commits" oldest first, each the commit frame as sent and the tag of the
// epoch it leaves; "members" the user ids still owed them. A record with
// no commit or no member is never written: it is deleted instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

struct KeptReachCommit {
  std::string from_epoch;  // the epoch tag the commit leaves, in hex
  std::string content;     // the commit frame as sent
  // When it was kept (wall clock, Unix ms); absent in records written
  // before the time was kept.
  std::optional<int64_t> kept_at_ms;
  bool operator==(const KeptReachCommit&) const = default;
};

struct KeptReach {
  std::vector<KeptReachCommit> commits;
  std::vector<std::string> members;
  bool operator==(const KeptReach&) const = default;
};

std::string kept_reach_to_json(const KeptReach& r);
// Both lists required and not empty; each `from_epoch` 16 lower-case hex
// digits, no `content` or member empty, no member twice; unknown keys
// skipped, a repeated key or trailing text refused.
Result<KeptReach, JsonError> kept_reach_from_json(ByteView bytes);

}  // namespace brenvik::persist
