// GroupRosters: who is in a group, as data sync and the attachment traffic
// ask it to route a space. The group relay answers it from the mesh's roster
// entries and proven rosters; tests hand in their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class GroupRosters {
 public:
  virtual ~GroupRosters() = default;
  // The members (this device included) when `space` names a group known
  // here; none for a 1:1 space or any other name.
  virtual std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& space) = 0;
  // The group's roster entry, else its proven roster; an unknown group is an
  // error.
  virtual Result<std::vector<std::string>, ProtocolError> group_roster(
      const std::string& group_id) = 0;
};

}  // namespace brenvik
