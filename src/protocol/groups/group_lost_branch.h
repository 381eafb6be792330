// Members on another branch of a group, past settling. Two halves of a
// group apart for longer than a member keeps the state it left an epoch
// from (mls::kKeptEpochLifetimeMs) each commit on their own branch, and
// once they meet no crossing commit can be settled: neither half can open
// a word of the other's. The group's first admin (the smallest id among
// the admins it lists) ends that by adding every member of the other
// branch again on its own: the member's leaf is removed and a fresh one
// added from a key package of it, and the Welcome replaces the group the
// member held. Only the first admin acts, so the two branches never re-add
// each other's members in turn; the members of its branch apply its
// commits as any others.
//
// The sign of another branch is a frame of a member (a group message or a
// commit) that stays unopened until it ages out of the early-arrival
// buffers while it was sealed at an epoch not above the first admin's own:
// a member merely ahead on the same branch seals above it, and a frame of a
// member merely behind opens on the state the admin kept of the epoch it
// was sealed in (mls/kept_epochs.h), however long the member takes to catch
// up. A frame that ages out after one of the same member opened here since
// it arrived says nothing of a branch.
//
// This class keeps the records only (in memory: a member whose re-add a
// restart forgot still sends frames that age out here and is owed again);
// GroupMesh (group_lost_branch.cpp) reads the MLS state and acts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace brenvik {

class LostBranchMembers {
 public:
  using Key = std::pair<std::string, std::string>;  // (group id, member)
  // Most members owed at once, and most frame ids kept per member.
  static constexpr size_t kMaxOwed = 256;
  static constexpr size_t kMaxIdsPerMember = 512;

  struct Owed {
    MonoTime since;
    // The member's leaf is gone already; only the addition is left (its
    // key package was refused, or the outbox had no room for it).
    bool removed = false;
  };

  // A frame of the member opened here at `at`.
  void note_opened(const Key& key, MonoTime at);
  // Whether a frame of the member that arrived at `received_at` and aged
  // out unopened, with the id `frame_id`, is a sign of another branch: no
  // frame of the member opened since it arrived, and it is not a frame
  // already answered by an earlier re-add (the member's outbox resends the
  // frames of its old branch under their own ids until it gives them up).
  bool is_sign(const Key& key, const std::string& frame_id, MonoTime received_at) const;
  // Owes the member's re-add (a second sign while owed changes nothing);
  // the frame id is answered by it once it is made.
  void owe(const Key& key, const std::string& frame_id, MonoTime now);
  const std::map<Key, Owed>& owed() const { return owed_; }
  // The member's leaf is removed; its addition is still owed.
  void mark_removed(const Key& key);
  // The re-add was made: the frames noted so far are answered.
  void made(const Key& key);
  // No longer owed (the member left the group, or this device is no longer
  // its first admin).
  void forget(const Key& key);
  // Everything kept of the group (it left this device).
  void forget_group(const std::string& group_id);

 private:
  struct Member {
    std::optional<MonoTime> last_opened;
    std::vector<std::string> noted;  // signs since the last re-add
    std::set<std::string> answered;  // ids answered by a re-add
  };
  std::map<Key, Member> members_;
  std::map<Key, Owed> owed_;
};

}  // namespace brenvik
