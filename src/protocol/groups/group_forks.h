// Epoch-fork suspicions of the group mesh: which groups look split between
// two branches of their commit history, since when, and whether the
// maintenance pass has already considered them. In memory, but for one
// whose key update this device leads and owes while the outbox has no room
// for it: that one is written (GroupMeshEnv::keep_owed_change) until the
// key update is made or the fork closes otherwise.
//
// Known limit: the only sign of a fork is a retried commit of the other
// branch that expires here, and only the smallest id of the roster repairs.
// Members tell each other nothing about a suspicion, and the payload's epoch
// of a group message is not read as a sign. So when the smallest id never
// retried such a commit (it committed last on its branch, or the other
// branch's commit never reached it), the others' suspicions age out and the
// fork stays. Likewise the repair's failed members are only the copies the
// local send refused, not the members that could not apply the key update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/groups/group_membership_state.h"
#include "protocol/groups/group_mesh_env.h"
#include "util/clock.h"

namespace brenvik {

class GroupMesh;

// One suspected fork: a buffered commit that was retried and still expired.
struct EpochForkSuspicion {
  std::optional<uint64_t> local_epoch;  // the group's epoch here when suspected
  std::string group_id;
  MonoTime detected_at;
  // Set once the maintenance pass has considered the suspicion, so that it
  // is acted on once; cleared again only when the elected device found the
  // MLS layer unavailable and must try on a later pass.
  bool resolution_in_progress = false;
  // This device leads the repair and its key update waits for room in the
  // outbox: the suspicion is owed (and written), whatever its age.
  bool awaiting_room = false;
  int64_t detected_at_ms = 0;  // wall clock, Unix ms (what an owed record keeps)
};

// The records, at most kCapacity of them, and the commit intake's door to
// them (EpochForkHooks): detection itself is the mesh's, because it reads
// the group's roster and epoch and raises the event.
class EpochForkSuspects final : public EpochForkHooks {
 public:
  static constexpr size_t kCapacity = 32;

  // REQUIRES: `mesh` and `env` outlive the records.
  EpochForkSuspects(GroupMesh& mesh, GroupMeshEnv& env) : mesh_(mesh), env_(env) {}
  EpochForkSuspects(const EpochForkSuspects&) = delete;
  EpochForkSuspects& operator=(const EpochForkSuspects&) = delete;

  bool has_suspect(const std::string& group_id) const override {
    return records_.contains(group_id);
  }
  void detect_epoch_fork(const std::string& group_id) override;
  // The record goes (and an owed one's stored record with it).
  void clear_suspect(const std::string& group_id) override;

  // At kCapacity records or more, the one detected earliest goes.
  void evict_earliest_if_full();
  // Replaces a record the group already had.
  void put(EpochForkSuspicion s);
  EpochForkSuspicion* find(const std::string& group_id);
  // The group's key update waits for room: the record is owed from now on
  // (written once).
  void owe(const std::string& group_id);
  // The group's key update is no longer owed here: the record ages out
  // like any other (and its stored record goes).
  void disown(const std::string& group_id);
  // A record a previous run owed and wrote, at launch (`since`: its
  // detection carried onto the monotonic clock).
  void restore_owed(const OwedGroupChange& owed, MonoTime since);
  static OwedGroupChange owed_key_update(const EpochForkSuspicion& s);
  // Copies of the records not yet considered whose age exceeds `delay`, and
  // of the owed ones.
  std::vector<EpochForkSuspicion> due(MonoTime now, Nanos delay) const;
  // Drops every record `lifetime` old or older, considered or not, but for
  // the owed ones.
  void drop_aged(MonoTime now, Nanos lifetime);
  size_t size() const { return records_.size(); }

 private:
  GroupMesh& mesh_;
  GroupMeshEnv& env_;
  std::unordered_map<std::string, EpochForkSuspicion> records_;
};

}  // namespace brenvik
