// The stored form of a change this device owes a group while the outbox has
// no room for it (category "owed_group_changes", sealed):
//   {"kind":"removal","group_id":"…","leaving_member":"…","since_ms":N}
//   {"kind":"key_update","group_id":"…","local_epoch":N,"since_ms":N}
// ("local_epoch" left out when the epoch could not be read). The key is the
// kind and a digest of what names the change (owed_group_change_key), so
// that one change has one record and a second write replaces the first.
#pragma once

#include <string>

#include "protocol/groups/group_membership_state.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

// "removal-" or "key_update-", then the SHA-256 (in hex) of the group id,
// and for a removal a zero byte and the leaving member.
std::string owed_group_change_key(const OwedGroupChange& c);

std::string owed_group_change_to_json(const OwedGroupChange& c);
// "kind", "group_id" and "since_ms" required, and "leaving_member" for a
// removal, none of them empty; unknown keys skipped, a repeated key or
// trailing text refused.
Result<OwedGroupChange, JsonError> owed_group_change_from_json(ByteView bytes);

}  // namespace brenvik::persist
