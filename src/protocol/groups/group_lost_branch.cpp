// Members on another branch of a group, past settling (see
// group_lost_branch.h): the records, the signs read from frames that age
// out of the early-arrival buffers, and the re-adds the group's first admin
// makes from the maintenance pass.
#include "protocol/groups/group_lost_branch.h"

#include <algorithm>

#include "protocol/groups/group_mesh.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

// ------------------------------------------------------------------ records

void LostBranchMembers::note_opened(const Key& key, MonoTime at) {
  members_[key].last_opened = at;
}

bool LostBranchMembers::is_sign(const Key& key, const std::string& frame_id,
                                MonoTime received_at) const {
  auto it = members_.find(key);
  if (it == members_.end()) return true;
  const Member& m = it->second;
  if (m.last_opened && *m.last_opened >= received_at) return false;
  return !m.answered.contains(frame_id);
}

void LostBranchMembers::owe(const Key& key, const std::string& frame_id, MonoTime now) {
  Member& m = members_[key];
  if (m.noted.size() < kMaxIdsPerMember) m.noted.push_back(frame_id);
  if (owed_.contains(key) || owed_.size() >= kMaxOwed) return;
  owed_[key] = Owed{now, false};
}

void LostBranchMembers::mark_removed(const Key& key) {
  if (auto it = owed_.find(key); it != owed_.end()) it->second.removed = true;
}

void LostBranchMembers::made(const Key& key) {
  owed_.erase(key);
  Member& m = members_[key];
  // The oldest answers go first once the member's set is full: by then its
  // outbox has long given up the frames they name.
  for (std::string& id : m.noted) {
    if (m.answered.size() >= kMaxIdsPerMember) m.answered.erase(m.answered.begin());
    m.answered.insert(std::move(id));
  }
  m.noted.clear();
}

void LostBranchMembers::forget(const Key& key) {
  owed_.erase(key);
  if (auto it = members_.find(key); it != members_.end()) it->second.noted.clear();
}

void LostBranchMembers::forget_group(const std::string& group_id) {
  std::erase_if(owed_, [&](const auto& e) { return e.first.first == group_id; });
  std::erase_if(members_, [&](const auto& e) { return e.first.first == group_id; });
}

// ---------------------------------------------------------------- the signs

namespace {

// The smallest id among the admins the metadata lists that are members;
// when it lists none, the recorded creator if it is a member.
std::optional<std::string> first_admin_of(const mls::GroupMetadata& md,
                                          const std::vector<std::string>& members) {
  auto member = [&](const std::string& id) {
    return std::ranges::find(members, id) != members.end();
  };
  std::optional<std::string> first;
  for (const auto& [user, role] : md.roles)
    if (role == mls::GroupRole::Admin && member(user) && (!first || user < *first)) first = user;
  if (!first && !md.has_admin() && md.created_by && member(*md.created_by)) first = md.created_by;
  return first;
}

}  // namespace

std::string GroupMesh::commit_ciphertext(std::string_view body) {
  auto parsed = GroupMlsCommitPayload::from_json(body);
  return parsed.ok() ? std::move(parsed).value().ciphertext : std::string();
}

void GroupMesh::note_frame_opened(const std::string& group_id, const std::string& sender) {
  lost_branch_.note_opened({group_id, sender}, env_.clock().monotonic());
}

void GroupMesh::note_unopened_expiry(const std::string& group_id, const std::string& sender,
                                     const std::string& frame_id, std::string_view ciphertext,
                                     MonoTime received_at) {
  const std::string& me = env_.local_user_id();
  if (sender == me) return;
  const LostBranchMembers::Key key{group_id, sender};
  if (!lost_branch_.is_sign(key, frame_id, received_at)) return;
  auto bytes = decode_base64_payload(ciphertext);
  if (!bytes.ok()) return;
  uint64_t sealed_at = 0;
  uint64_t at = 0;
  std::vector<std::string> members;
  mls::GroupMetadata md;
  {
    auto lease = mls_.lock();
    if (!lease.ok() || !validate_group_id(group_id).ok()) return;
    auto epoch = lease.value()->read_mls_message_epoch(bytes.value());
    if (!epoch.ok()) return;
    sealed_at = epoch.value();
    auto info = lease.value()->group_info(group_id);
    if (!info.ok() || !info.value()) return;
    at = info.value()->epoch;
    members = std::move(info.value()->members);
    auto stored = lease.value()->group_metadata(group_id);
    if (!stored.ok() || !stored.value()) return;
    md = std::move(*stored.value());
    if (std::ranges::find(members, sender) == members.end()) return;
    if (first_admin_of(md, members) != me) return;
    // Sealed above this device's epoch: the sender may simply be ahead on
    // the same branch, and its commits will bring this device there.
    if (sealed_at > at) return;
    // Sealed in an earlier epoch of this branch: the sender is behind, and
    // the commits waiting for it will bring it here.
    if (sealed_at < at && lease.value()->opens_in_kept_epoch(group_id, bytes.value(), sender))
      return;
  }
  if (!lost_branch_.owed().contains(key))
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message",
                 "A member's frame aged out unopened: it is on another branch of the group, "
                 "to be added again"},
                {"group_id", group_id}, {"member", sender}, {"sealed_epoch", sealed_at},
                {"local_epoch", at});
  lost_branch_.owe(key, frame_id, env_.clock().monotonic());
}

// ------------------------------------------------------------------ re-adds

void GroupMesh::readd_lost_branch_members() {
  if (lost_branch_.owed().empty()) return;
  const std::string& me = env_.local_user_id();
  const std::vector<std::pair<LostBranchMembers::Key, LostBranchMembers::Owed>> owed(
      lost_branch_.owed().begin(), lost_branch_.owed().end());
  for (const auto& [key, o] : owed) {
    const auto& [gid, member] = key;
    std::optional<std::vector<std::string>> members;
    mls::GroupMetadata md;
    {
      auto lease = mls_.lock();
      if (!lease.ok()) return;  // the next pass tries again
      if (!validate_group_id(gid).ok()) {
        lost_branch_.forget(key);
        continue;
      }
      auto info = lease.value()->group_info(gid);
      if (!info.ok()) continue;
      if (info.value()) members = std::move(info.value()->members);
      if (auto stored = lease.value()->group_metadata(gid); stored.ok() && stored.value())
        md = std::move(*stored.value());
    }
    if (!members) {
      lost_branch_.forget_group(gid);
      continue;
    }
    const bool in = std::ranges::find(*members, member) != members->end();
    // Left, or removed by someone else, before its leaf went here.
    if (!o.removed && !in) {
      lost_branch_.forget(key);
      continue;
    }
    // Added back by another admin since its leaf went here.
    if (o.removed && in) {
      lost_branch_.made(key);
      (void)keep_owed_addition(gid, member, false);
      continue;
    }
    if (first_admin_of(md, *members) != me) {
      lost_branch_.forget(key);
      continue;
    }
    // The member is removed only with a key package of it at hand, so that
    // its new leaf follows at once; without one the re-add waits for one.
    auto kp = env_.peer_key_package(member);
    if (!kp ||
        uint64_t(std::max<int64_t>(env_.clock().wall_unix_ms(), 0)) >= kp->local_expires_at_ms) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Adding again a member of another branch waits for its key package"},
                  {"group_id", gid}, {"member", member});
      continue;
    }
    if (!o.removed) {
      if (!env_.require_running().ok()) return;
      // The removal's commit to every other member, then the addition's
      // commit to them and the Welcome: asked for before the state moves.
      if (auto room = room_for_fan_out(*members, members->size()); !room.ok()) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Adding again a member of another branch waits for room"},
                    {"group_id", gid}, {"member", member}, {"error", room.error().message()});
        continue;
      }
      // The addition is owed in storage before the leaf goes: after a kill
      // in between, the launch adds the member again (and does not tell
      // it that it was removed) where memory would have forgotten it.
      if (!keep_owed_addition(gid, member, true)) continue;
      GroupCommit removed;
      {
        auto lease = mls_.lock();
        if (!lease.ok()) return;
        auto r = lease.value()->remove_member(gid, member);
        if (!r.ok()) {
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Could not remove the leaf of a member of another branch"},
                      {"group_id", gid}, {"member", member},
                      {"error", group_mls_error(r.error()).message()});
          continue;
        }
        removed = std::move(r).value();
      }
      changes_sent_.try_emplace(gid);
      lost_branch_.mark_removed(key);
      std::vector<std::string> roster = *members;
      std::erase(roster, member);
      if (auto checked = check_group_leaf_identities(gid); checked.ok())
        roster = std::move(checked).value();
      // No removal notice: the member keeps its group, and what its outbox
      // holds for it, until the Welcome replaces the group.
      send_removal_frames(gid, member, removed.mls_message, removed.epoch, roster,
                          /*notify_removed=*/false);
      env_.emit(event::GroupMemberRemoved{gid, member, me, true});
    }
    const bool was_admin = md.role_of(member) == mls::GroupRole::Admin;
    auto invited = invite_to_group(gid, member);
    const std::vector<std::string> now_members = member_list(gid);
    if (std::ranges::find(now_members, member) == now_members.end()) {
      // Its leaf is gone; the addition is owed until a key package serves.
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Could not add again a member of another branch; owed"},
                  {"group_id", gid}, {"member", member},
                  {"error", invited.ok() ? std::string() : invited.error().message()});
      continue;
    }
    // The role a removal dropped comes back with the member.
    if (was_admin) {
      if (auto set = set_member_role(gid, member, mls::GroupRole::Admin); !set.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Could not give back the admin role of a member added again"},
                    {"group_id", gid}, {"member", member}, {"error", set.error().message()});
    }
    lost_branch_.made(key);
    (void)keep_owed_addition(gid, member, false);
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Added again a member of another branch of the group"},
                {"group_id", gid}, {"member", member});
  }
}

}  // namespace brenvik
