// The two spellings of a group role: the MLS layer's (stored metadata) and
// the control payloads'.
#pragma once

#include "mls/group_metadata.h"
#include "protocol/records/group_payloads.h"

namespace brenvik {

inline GroupRole payload_role(mls::GroupRole r) {
  return r == mls::GroupRole::Admin ? GroupRole::Admin : GroupRole::Member;
}

inline mls::GroupRole stored_role(GroupRole r) {
  return r == GroupRole::Admin ? mls::GroupRole::Admin : mls::GroupRole::Member;
}

}  // namespace brenvik
