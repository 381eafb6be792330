// Where the group kinds go: the group mesh (group messages, membership
// control, Welcomes, leaves, renames, roles, removals) and its relay side
// (the relay server's group frames), both built on first use.
#pragma once

namespace brenvik {

class GroupMesh;
class GroupRelay;

class GroupHandlers {
 public:
  virtual ~GroupHandlers() = default;

  // Each reference lives as long as the answer.
  virtual GroupMesh& groups() = 0;
  virtual GroupRelay& group_relay() = 0;
};

}  // namespace brenvik
