// The group listings the relay server sends and the events hand on to the
// host unchanged: one definition, read by the relay records and carried by
// the events.
#pragma once

#include <string>

namespace brenvik {

// One group of the local user, as the user-groups listing gives it.
struct UserGroupSummaryPayload {
  std::string group_id;
  std::string name;
  std::string created_at;  // as the relay writes it; must be a string
  bool operator==(const UserGroupSummaryPayload&) const = default;
};

// One member of a group, as the group-info listing gives it.
struct GroupInfoMemberPayload {
  std::string user_id;
  std::string role;  // the relay's own word ("owner" stays "owner")
  std::string joined_at;
  bool operator==(const GroupInfoMemberPayload&) const = default;
};

}  // namespace brenvik
