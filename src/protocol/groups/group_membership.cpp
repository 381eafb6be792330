// Membership and role changes made on this device: invite, role change,
// removal and leave. Each changes the local MLS state first and then tells
// the other members, one internal message per recipient.
#include <algorithm>

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_roles.h"
#include "protocol/records/group_payloads.h"
#include "protocol/reserved_markers.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kWelcomeMarker = "__GRP_MLS_WELCOME__";
constexpr std::string_view kRoleChangeMarker = "__GRP_ROLE_CHG__";

constexpr std::string_view kAllLeaveNoticesFailed =
    "All leave notifications failed — local state preserved for retry";

size_t admin_count(const mls::GroupMetadata& md) {
  return size_t(std::ranges::count_if(
      md.roles, [](const auto& e) { return e.second == mls::GroupRole::Admin; }));
}

// What a Welcome tells its invitee of the group's roles and creator, as
// stored now; nothing when the metadata does not read.
struct WelcomeRoles {
  std::map<std::string, GroupRole> roles;
  std::optional<std::string> creator;
};
WelcomeRoles welcome_roles(GroupMlsLease& mls, const std::string& group_id) {
  WelcomeRoles out;
  if (auto md = mls->group_metadata(group_id); md.ok() && md.value()) {
    for (const auto& [user, role] : md.value()->roles) out.roles[user] = payload_role(role);
    out.creator = md.value()->created_by;
  }
  return out;
}

// The commit frame of a membership change, as every member reads it.
GroupMlsCommitPayload membership_commit(const std::string& group_id, CommitType type,
                                        const Bytes& commit_message, uint64_t epoch,
                                        const std::string& member) {
  GroupMlsCommitPayload commit;
  commit.group_id = group_id;
  commit.commit_type = type;
  commit.ciphertext = base64_encode(commit_message);
  commit.epoch = epoch;
  commit.affected_member = member;
  return commit;
}

}  // namespace

void GroupMesh::fan_out_commit(const std::string& group_id,
                               const std::vector<std::string>& recipients,
                               const std::string& content, std::string_view log) {
  std::vector<std::string> retry;
  for (const std::string& member : recipients) {
    auto sent = control_.send_control(member, content, MessagePriority::High);
    if (!sent.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", log}, {"group_id", group_id},
                  {"member", member}, {"error", sent.error().message()});
      retry.push_back(member);
      continue;
    }
    note_change_frame(group_id, sent);
  }
  // One silent second attempt: a member left behind here can read nothing
  // this device sends from now on.
  for (const std::string& member : retry)
    note_change_frame(group_id, control_.send_control(member, content, MessagePriority::High));
}

void GroupMesh::note_change_frame(const std::string& group_id,
                                  const Result<MessageId, ProtocolError>& sent) {
  ChangeFrames& frames = changes_sent_[group_id];
  if (sent.ok())
    frames.handed.push_back(sent.value());
  else
    frames.all_handed = false;
}

Result<void, ProtocolError> GroupMesh::room_for_fan_out(const std::vector<std::string>& members,
                                                        size_t extra) const {
  const size_t others = size_t(std::ranges::count_if(
      members, [&](const std::string& m) { return m != env_.local_user_id(); }));
  return control_.room_for_frames(others + extra);
}

void GroupMesh::welcome_capabilities(const std::vector<std::string>& roster,
                                     const std::string& skip,
                                     std::map<std::string, VersionList>& rich,
                                     std::map<std::string, VersionList>& data) const {
  for (const std::string& member : roster) {
    if (member == skip) continue;
    if (member == env_.local_user_id()) {
      if (env_.rich_payloads_enabled()) rich[member] = {1};
      if (env_.data_layer_enabled()) data[member] = {2, 6};
      continue;
    }
    if (is_rich_capable(member)) rich[member] = {1};
    if (VersionList v = env_.peer_data_versions(member); !v.empty()) data[member] = std::move(v);
  }
}

Result<void, ProtocolError> GroupMesh::invite_to_group(const std::string& group_id,
                                                       const std::string& invitee) {
  BRENVIK_TRY_VOID(env_.validate_recipient(invitee));
  BRENVIK_TRY(bool admin, is_group_admin(group_id, env_.local_user_id()));
  if (!admin) return Err(ProtocolError::permission_denied("Only admins can invite members"));

  // The members before the add, as far as they are known: the roster, else
  // the MLS group's proven members. They are also who hears of the add
  // should the roster check after it fail.
  std::vector<std::string> known;
  if (auto it = group_rosters_.find(group_id); it != group_rosters_.end()) {
    known = it->second;
  } else if (auto lease = mls_.lock(); lease.ok()) {
    if (auto info = lease.value()->group_info(group_id); info.ok() && info.value())
      known = info.value()->members;
  }
  const uint64_t count = known.size();
  if (count >= env_.max_group_members())
    return Err(ProtocolError::invalid_state("Group has " + std::to_string(count) +
                                            " members, cannot exceed " +
                                            std::to_string(env_.max_group_members()) + " limit"));

  auto kp = env_.peer_key_package(invitee);
  if (!kp) return Err(ProtocolError::key_package_unavailable(invitee));
  if (uint64_t(std::max<int64_t>(env_.clock().wall_unix_ms(), 0)) >= kp->local_expires_at_ms) {
    env_.drop_peer_key_package(invitee, /*delete_record=*/false);
    return Err(ProtocolError::invalid_state("Key package for " + invitee + " has expired"));
  }
  // Nothing may stop the commit once the change is merged, so a stopped
  // protocol, or an outbox that could not keep the Welcome, the invitee's
  // key package and a commit to each member, refuses here, before the MLS
  // state moves.
  BRENVIK_TRY_VOID(env_.require_running());
  BRENVIK_TRY_VOID(room_for_fan_out(known, 2));

  GroupAddition added;
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto r = mls->add_member(group_id, invitee, kp->data);
    if (!r.ok()) return Err(group_mls_error(r.error()));
    added = std::move(r).value();
  }
  // The next tick lets go of the copy the add kept of its frames once the
  // outbox's record holds every one of them.
  changes_sent_.try_emplace(group_id);
  // From here on the invitee is in the local MLS group: every later failure
  // is remembered and returned only after the commit has gone out.
  std::optional<ProtocolError> failure;

  env_.spend_peer_key_package(invitee, kp->data);
  if (auto sent = env_.push_fresh_key_package(invitee); !sent.ok())
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Key package send to invitee deferred (will retry on next discovery)"},
                {"invitee", invitee}, {"error", sent.error().message()});

  std::vector<std::string> roster;
  if (auto checked = check_group_leaf_identities(group_id); checked.ok()) {
    roster = std::move(checked).value();
  } else {
    // Looked up, never inserted: an empty roster entry would send this
    // commit and every later group message to nobody.
    failure = checked.error();
    auto it = group_rosters_.find(group_id);
    roster = it != group_rosters_.end() ? it->second : std::move(known);
    if (std::ranges::find(roster, invitee) == roster.end()) roster.push_back(invitee);
  }

  WelcomeRoles roles;
  if (auto lease = mls_.lock(); lease.ok()) {
    GroupMlsLease& mls = lease.value();
    if (auto st = mls->set_member_role(group_id, invitee, mls::GroupRole::Member); !st.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to store invitee role"},
                  {"invitee", invitee}, {"error", st.error().message()});
    roles = welcome_roles(mls, group_id);
  } else if (!failure) {
    failure = lease.error();
  }

  std::string welcome_content =
      welcome_frame(group_id, invitee, added.group_name, added.welcome, roster,
                    std::move(roles.roles), std::move(roles.creator));
  bool welcome_sent = true;
  auto sent = control_.send_control(invitee, welcome_content, MessagePriority::High);
  note_change_frame(group_id, sent);
  if (!sent.ok()) {
    // Kept and resent on later ticks: dropping it would leave the invitee
    // in everybody's roster and unable to read a word.
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to send Welcome to invitee; kept for resending"},
                {"group_id", group_id}, {"invitee", invitee}, {"error", sent.error().message()});
    membership_.undelivered_welcomes.push_back(UndeliveredWelcome{
        group_id, invitee, std::move(welcome_content), int64_t(kp->local_expires_at_ms)});
    welcome_sent = false;
    if (!failure) failure = sent.error();
  }

  std::vector<std::string> recipients;
  for (const std::string& m : roster)
    if (m != env_.local_user_id() && m != invitee) recipients.push_back(m);
  fan_out_commit(group_id, recipients,
                 add_commit_frame(group_id, invitee, added.commit.mls_message, added.commit.epoch),
                 "Failed to send commit to group member during invite");

  if (!failure && welcome_sent)
    env_.emit(event::GroupMemberAdded{group_id, invitee, env_.local_user_id(), std::nullopt, true});
  // The invitee is in the MLS group whatever became of the Welcome: the
  // relay's roster follows it.
  if (send_hooks_ != nullptr)
    send_hooks_->refresh_relay_registration(group_id, std::nullopt, roster);
  if (failure) return Err(std::move(*failure));
  env_.offer_versions_to_group(group_id, invitee, "member_added");
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Invited member to group"},
              {"group_id", group_id}, {"invitee", invitee});
  return {};
}

std::string GroupMesh::welcome_frame(const std::string& group_id, const std::string& invitee,
                                     const std::optional<std::string>& group_name,
                                     const Bytes& welcome_message,
                                     const std::vector<std::string>& roster,
                                     std::map<std::string, GroupRole> roles,
                                     std::optional<std::string> creator) {
  GroupMlsWelcomePayload welcome{group_id, group_name,       base64_encode(welcome_message),
                                 roster,   std::move(roles), {},
                                 {},       std::move(creator)};
  welcome_capabilities(roster, invitee, welcome.member_rich, welcome.member_data);
  return std::string(kWelcomeMarker) + welcome.to_json();
}

std::string GroupMesh::add_commit_frame(const std::string& group_id, const std::string& invitee,
                                        const Bytes& commit_message, uint64_t epoch) {
  GroupMlsCommitPayload commit =
      membership_commit(group_id, CommitType::Add, commit_message, epoch, invitee);
  commit.role = GroupRole::Member;
  if (is_rich_capable(invitee)) commit.affected_member_rich = VersionList{1};
  if (VersionList v = env_.peer_data_versions(invitee); !v.empty())
    commit.affected_member_data = std::move(v);
  return std::string(kGroupCommitMarker) + commit.to_json();
}

void GroupMesh::send_removal_frames(const std::string& group_id, const std::string& member,
                                    const Bytes& commit_message, uint64_t epoch,
                                    const std::vector<std::string>& roster, bool notify_removed) {
  const std::string& me = env_.local_user_id();
  const GroupMlsCommitPayload commit =
      membership_commit(group_id, CommitType::Remove, commit_message, epoch, member);
  std::vector<std::string> recipients;
  for (const std::string& m : roster)
    if (m != me && m != member) recipients.push_back(m);
  fan_out_commit(group_id, recipients, std::string(kGroupCommitMarker) + commit.to_json(),
                 "Failed to send commit to group member during remove");
  if (!notify_removed) return;

  const std::string notice = std::string(kGroupMemberRemovedMarker) +
                             GroupMemberRemovedPayload{group_id, member, me}.to_json();
  auto sent = control_.send_control(member, notice, MessagePriority::High);
  note_change_frame(group_id, sent);
  if (!sent.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to send removal notification to removed member"},
                {"group_id", group_id}, {"member", member}, {"error", sent.error().message()});
}

void GroupMesh::confirm_sent_changes() {
  if (changes_sent_.empty()) return;
  auto lease = mls_.lock();
  if (!lease.ok()) return;
  for (auto it = changes_sent_.begin(); it != changes_sent_.end();) {
    const std::string& gid = it->first;
    const ChangeFrames& frames = it->second;
    if (!frames.all_handed) {
      // A frame that never reached the outbox is sent by nobody this run:
      // the copy stays, and the next launch sends the frames again.
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "A frame of a membership change never reached the outbox; the change's "
                   "frames are sent again at the next launch"},
                  {"group_id", gid});
      it = changes_sent_.erase(it);
      continue;
    }
    // An outbox record that failed to write may land with a later send of
    // its frame: asked again at the next tick.
    if (!std::ranges::all_of(frames.handed,
                             [&](const MessageId& id) { return control_.kept_for_restart(id); })) {
      ++it;
      continue;
    }
    if (auto forgot = lease.value()->forget_sent_changes(gid); !forgot.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Could not delete the copy of a membership change's frames the outbox now "
                   "keeps; tried again at the next tick"},
                  {"group_id", gid}, {"error", group_mls_error(forgot.error()).message()});
      ++it;
      continue;
    }
    it = changes_sent_.erase(it);
  }
}

void GroupMesh::resend_sent_changes_after_launch() {
  std::vector<std::pair<std::string, std::vector<mls::SentChange>>> pending;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) return;
    auto groups = lease.value()->groups_with_sent_changes();
    if (!groups.ok()) return;
    for (const std::string& gid : groups.value())
      if (auto sent = lease.value()->sent_changes(gid); sent.ok() && !sent.value().empty())
        pending.emplace_back(gid, std::move(sent).value());
  }
  // A kill may have come between an add and the outbox's write of its
  // frames: they go again (a member that has them drops the copy: the
  // commit as one it applied, the Welcome as one whose package is spent).
  const std::string& me = env_.local_user_id();
  for (auto& [gid, additions] : pending) {
    changes_sent_.try_emplace(gid);
    const std::vector<std::string> roster = check_group_leaf_identities(gid).value_or(
        std::vector<std::string>());
    WelcomeRoles roles;
    if (auto lease = mls_.lock(); lease.ok()) roles = welcome_roles(lease.value(), gid);
    for (const mls::SentChange& a : additions) {
      if (a.change == mls::KeptEpoch::OwnChange::Removed) {
        BRENVIK_LOG(LogLevel::Info, kLogTarget,
                    {"message", "Sending again the frames of a member removed before a restart"},
                    {"group_id", gid}, {"member", a.member}, {"epoch", a.epoch});
        // A member in the group again was added back since (a member of
        // another branch is removed and added at once): told it was
        // removed, it would drop the group it is to be welcomed into.
        // The same holds while its addition is owed: it is made at this
        // launch.
        const bool back = std::ranges::find(roster, a.member) != roster.end() ||
                          addition_owed(gid, a.member);
        send_removal_frames(gid, a.member, a.commit, a.epoch, roster, /*notify_removed=*/!back);
        continue;
      }
      BRENVIK_LOG(LogLevel::Info, kLogTarget,
                  {"message", "Sending again the frames of a member added before a restart"},
                  {"group_id", gid}, {"invitee", a.member}, {"epoch", a.epoch});
      const std::string welcome =
          welcome_frame(gid, a.member, a.group_name, a.welcome, roster, roles.roles, roles.creator);
      auto sent = control_.send_control(a.member, welcome, MessagePriority::High);
      note_change_frame(gid, sent);
      if (!sent.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to send a Welcome again after a restart"},
                    {"group_id", gid}, {"invitee", a.member}, {"error", sent.error().message()});
      std::vector<std::string> recipients;
      for (const std::string& m : roster)
        if (m != me && m != a.member) recipients.push_back(m);
      fan_out_commit(gid, recipients, add_commit_frame(gid, a.member, a.commit, a.epoch),
                     "Failed to send an add commit again after a restart");
    }
  }
}

void GroupMesh::resend_undelivered_welcomes() {
  auto& pending = membership_.undelivered_welcomes;
  if (pending.empty()) return;
  const int64_t now_ms = env_.clock().wall_unix_ms();
  std::vector<UndeliveredWelcome> keep;
  for (UndeliveredWelcome& w : pending) {
    if (now_ms >= w.expires_at_ms) {
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Giving up on an undelivered Welcome: the invitee's key package has expired"},
          {"group_id", w.group_id}, {"invitee", w.invitee});
      continue;
    }
    if (auto sent = control_.send_control(w.invitee, w.content, MessagePriority::High);
        !sent.ok()) {
      keep.push_back(std::move(w));
      continue;
    }
    env_.emit(
        event::GroupMemberAdded{w.group_id, w.invitee, env_.local_user_id(), std::nullopt, true});
  }
  pending = std::move(keep);
}

Result<void, ProtocolError> GroupMesh::set_member_role(const std::string& group_id,
                                                       const std::string& target,
                                                       mls::GroupRole role) {
  BRENVIK_TRY_VOID(env_.validate_recipient(target));
  BRENVIK_TRY(bool admin, is_group_admin(group_id, env_.local_user_id()));
  if (!admin) return Err(ProtocolError::permission_denied("Only admins can change roles"));
  const std::vector<std::string> members = member_list(group_id);
  if (std::ranges::find(members, target) == members.end())
    return Err(
        ProtocolError::invalid_state("User " + target + " is not a member of group " + group_id));
  BRENVIK_TRY_VOID(room_for_fan_out(members, 0));
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    if (role == mls::GroupRole::Member) {
      if (auto md = mls->group_metadata(group_id); md.ok() && md.value()) {
        if (md.value()->role_of(target) == mls::GroupRole::Admin && admin_count(*md.value()) < 2)
          return Err(ProtocolError::invalid_state("Cannot demote the last admin"));
      }
    }
    if (auto st = mls->set_member_role(group_id, target, role); !st.ok())
      return Err(group_mls_error(st.error()));
  }
  const std::string content =
      std::string(kRoleChangeMarker) +
      GroupRoleChangePayload{group_id, target, payload_role(role), env_.local_user_id()}.to_json();
  for (const std::string& member : members) {
    if (member == env_.local_user_id()) continue;
    if (auto sent = control_.send_control(member, content, MessagePriority::High); !sent.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to send role change broadcast"},
                  {"member", member}, {"group_id", group_id}, {"error", sent.error().message()});
  }
  env_.emit(event::GroupRoleChanged{group_id, target, std::string(mls::group_role_text(role)),
                                    env_.local_user_id()});
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Changed member role"},
              {"group_id", group_id}, {"target", target},
              {"role", std::string(mls::group_role_text(role))});
  return {};
}

Result<void, ProtocolError> GroupMesh::remove_from_group(const std::string& group_id,
                                                         const std::string& member) {
  BRENVIK_TRY_VOID(env_.validate_recipient(member));
  const std::string& me = env_.local_user_id();
  BRENVIK_TRY(auto md, role_lookup(group_id));
  if (!md) return Err(ProtocolError::permission_denied("Only admins can remove members"));
  const bool admin = md->has_admin() ? md->role_of(me) == mls::GroupRole::Admin
                                     : (md->created_by && *md->created_by == me);
  if (!admin) return Err(ProtocolError::permission_denied("Only admins can remove members"));
  if (md->role_of(member) == mls::GroupRole::Admin && admin_count(*md) <= 1) {
    auto it = group_rosters_.find(group_id);
    if (it != group_rosters_.end() && it->second.size() >= 3)
      return Err(ProtocolError::invalid_state(
          "Cannot remove the last admin while other members remain. Promote another member to "
          "admin first."));
  }
  BRENVIK_TRY_VOID(env_.require_running());

  GroupCommit removed;
  // The members before the removal when no roster lists them, for the
  // commit's fan-out should the roster check after it fail.
  std::vector<std::string> known;
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    const auto roster = group_rosters_.find(group_id);
    if (roster == group_rosters_.end())
      if (auto info = mls->group_info(group_id); info.ok() && info.value())
        known = info.value()->members;
    // The commit to each member who stays and the notice to the one
    // removed, asked for before the MLS state moves.
    BRENVIK_TRY_VOID(room_for_fan_out(roster != group_rosters_.end() ? roster->second : known, 0));
    auto r = mls->remove_member(group_id, member);
    if (!r.ok()) return Err(group_mls_error(r.error()));
    removed = std::move(r).value();
  }
  // As for an addition: the next tick lets go of the kept frames.
  changes_sent_.try_emplace(group_id);
  std::optional<ProtocolError> failure;
  std::vector<std::string> roster;
  if (auto checked = check_group_leaf_identities(group_id); checked.ok()) {
    roster = std::move(checked).value();
  } else {
    failure = checked.error();
    if (auto it = group_rosters_.find(group_id); it != group_rosters_.end()) {
      std::erase(it->second, member);
      roster = it->second;
    } else {
      roster = std::move(known);
      std::erase(roster, member);
    }
  }
  if (auto lease = mls_.lock(); lease.ok()) {
    if (auto st = lease.value()->remove_member_role(group_id, member); !st.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to clean up role metadata for removed member"},
                  {"member", member}, {"error", st.error().message()});
  }
  auto_promote_admin(group_id, roster);

  send_removal_frames(group_id, member, removed.mls_message, removed.epoch, roster);
  env_.emit(event::GroupMemberRemoved{group_id, member, me, true});
  if (send_hooks_ != nullptr)
    send_hooks_->refresh_relay_registration(group_id, std::nullopt, roster);
  if (failure) return Err(std::move(*failure));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Removed member from group"},
              {"group_id", group_id}, {"member", member});
  return {};
}

Result<void, ProtocolError> GroupMesh::leave_group(const std::string& group_id) {
  {
    // Leaving a group this device is not in changes nothing: said so.
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto info = mls->group_info(group_id);
    if (!info.ok()) return Err(group_mls_error(info.error()));
    if (!info.value()) return Err(ProtocolError::group_not_found(group_id));
  }
  const std::string& me = env_.local_user_id();
  const std::vector<std::string> members = member_list(group_id);
  const bool others = std::ranges::any_of(members, [&](const auto& m) { return m != me; });
  if (others) {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto md = mls->group_metadata(group_id);
    if (!md.ok()) return Err(group_mls_error(md.error()));
    if (md.value() && md.value()->role_of(me) == mls::GroupRole::Admin &&
        admin_count(*md.value()) <= 1)
      return Err(ProtocolError::invalid_state(
          "Cannot leave group as the last admin while other members remain. Promote another "
          "member to admin first."));
  }
  BRENVIK_TRY_VOID(room_for_fan_out(members, 0));
  const std::string content =
      std::string(kGroupLeaveMarker) + GroupMlsLeavePayload{group_id, me}.to_json();
  size_t tried = 0;
  size_t failed = 0;
  for (const std::string& member : members) {
    if (member == me) continue;
    ++tried;
    if (auto sent = control_.send_control(member, content, MessagePriority::Medium); !sent.ok()) {
      ++failed;
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to send leave notification to group member"},
                  {"group_id", group_id}, {"member", member}, {"error", sent.error().message()});
    }
  }
  if (tried > 0 && failed == tried)
    return Err(
        ProtocolError::transport(TransportError::send_failed(std::string(kAllLeaveNoticesFailed))));
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    if (auto left = mls->leave_group(group_id); !left.ok())
      return Err(group_mls_error(left.error()));
  }
  drop_local_group_state(group_id);
  if (send_hooks_) send_hooks_->group_gone(group_id, "left");
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Left group"}, {"group_id", group_id});
  return {};
}

void GroupMesh::drop_local_group_state(const std::string& group_id) {
  group_rosters_.erase(group_id);
  lost_branch_.forget_group(group_id);
  reach_.erase(group_id);
  confirmed_epoch_.erase(group_id);
  reach_read_.insert(group_id);
  store_reach(group_id, nullptr);
  // The send counters and relay registrations join here with their
  // components.
  pending_group_messages_.erase(group_id);
  if (auto it = membership_.pending_commits.find(group_id);
      it != membership_.pending_commits.end()) {
    // Dropped for good: their senders need not resend them.
    for (const PendingCommit& c : it->second) settle_commit_ack(c);
    membership_.pending_commits.erase(it);
  }
  std::erase_if(membership_.undelivered_welcomes,
                [&](const UndeliveredWelcome& w) { return w.group_id == group_id; });
}

}  // namespace brenvik
