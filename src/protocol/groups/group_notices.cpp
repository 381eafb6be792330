// Inbound group notices other than commits: a Welcome that makes this
// device a member, a member's leave with the election of who removes it,
// and an admin's rename and role change.
#include <algorithm>

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_roles.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Counts elections over all groups together. At the cap, hold_leave_election gives up the one that
// started earliest to make room for a new leaver.
constexpr size_t kMaxLeaveElections = 64;
// A leave election is abandoned after this; the duty passes one place down
// the sorted roster every kElectionStepSecs.
constexpr int64_t kElectionLifetimeSecs = 300;
// With a lifetime of 300 s and steps of 30 s, the duty can reach place 10 of the sorted roster,
// counted from 0, before the election is abandoned. A shorter roster stops at its last member.
constexpr int64_t kElectionStepSecs = 30;
// The least time between two tries of one removal by this device, for a re-election as well as for
// a removal owed since the outbox was full.
constexpr int64_t kElectionRetrySecs = 5;

constexpr std::string_view kUnprovenWelcomeReason =
    "Group invite declined: it carried an identity claim this device could not verify, so "
    "messages in this group could not be reliably attributed";

// The remaining members, `leaving` left out, ascending by bytes (a proper
// prefix sorts first).
std::vector<std::string> election_order(const std::vector<std::string>& roster,
                                        const std::string& leaving) {
  // The result depends on the roster and the leaver alone, so members holding the same roster
  // reach the same order without exchanging a message. With carol, alice and bob in the roster and
  // bob leaving, it is alice, carol. It is empty when nobody but the leaver is left.
  std::vector<std::string> out;
  for (const std::string& m : roster)
    if (m != leaving) out.push_back(m);
  std::ranges::sort(out);
  return out;
}

}  // namespace

// ----------------------------------------------------------------- Welcome

void GroupMesh::handle_group_welcome(const std::string& msg_id, const std::string& sender,
                                     std::string_view body) {
  // The handler runs in stages: parse, drop duplicates, check the admin for a group already held,
  // join under the lease, then record what the Welcome says and tell the others. A payload that
  // does not parse stops before its message id is recorded.
  auto parsed = GroupMlsWelcomePayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupMlsWelcome payload"},
                {"sender", sender});
    return;
  }
  GroupMlsWelcomePayload p = std::move(parsed).value();
  // A reference into p, so p.group_id must not be moved from while the handler runs.
  const std::string& gid = p.group_id;
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Received mesh group Welcome"},
              {"group_id", gid});
  if (group_seen_window_.contains(msg_id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Duplicate Welcome message, skipping"},
                {"group_id", gid}, {"msg_id", msg_id});
    return;
  }
  // Recorded before the admin check, the decoding and the join, so a second copy under this id
  // stops above whatever the outcome of this one.
  record_seen_pruned(msg_id);
  // A Welcome to a group held here is taken only from one of its admins:
  // it adds this member again after its add was undone (two commits
  // crossed and the branch it joined was given up, see
  // remake_undone_changes). It replaces the group only once it opens with a
  // key package of this member's, so a copy of the Welcome already taken
  // changes nothing.
  const bool held = group_rosters_.contains(gid);
  // A failed admin lookup counts as a refusal here. The value of `held` is taken before the join
  // and decides further down how a failed or a successful join is treated, so it must not be read
  // again from the rosters later.
  if (held) {
    auto admin = is_group_admin(gid, sender);
    if (!admin.ok() || !admin.value()) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Ignoring duplicate Welcome — already a member of this group"},
                  {"group_id", gid});
      return;
    }
  }
  auto welcome = decode_base64_payload(p.welcome_data);
  if (!welcome.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to decode welcome data"},
                {"group_id", gid}, {"error", welcome.error()});
    return;
  }
  // The join's outcome is carried out of the block below in these two, so that the lease is gone
  // before anything is reported, stored, sent or emitted.
  std::vector<std::string> roster;
  std::optional<mls::MlsError> join_error;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "MLS unavailable, dropping group welcome"}, {"group_id", gid},
                  {"error", lease.error().message()});
      return;
    }
    // Checked before the id reaches join_group, since it comes straight from the payload.
    if (auto v = validate_group_id(gid); !v.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Dropping group welcome with invalid group id"}, {"group_id", gid},
                  {"error", v.error().message()});
      return;
    }
    // The inviter is the message's sender, not a name from the payload. `held` becomes
    // replace_held, which lets the MLS layer swap the group only once the Welcome opens.
    auto joined = lease.value()->join_group(GroupJoinRequest{gid, std::move(welcome).value(),
                                                            sender, p.group_name,
                                                            env_.clock().wall_unix_ms(), held});
    if (joined.ok())
      roster = std::move(joined).value();
    else
      join_error = joined.error();
  }
  // Must come before the clean-up below: the old group is still in use, so its roster and its
  // reach state have to survive a Welcome that does not open.
  if (join_error && held) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "A Welcome to a group held here does not open; the group stays"},
                {"group_id", gid}, {"error", join_error->message()});
    return;
  }
  // Only a successful join gets here with `held` set, as the failed one has returned just above.
  if (held) {
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Added again to a group held here; its state replaced"},
                {"group_id", gid}, {"admin", sender});
    // What was on its way or kept for the branch left no longer applies.
    reach_.erase(gid);
    reach_read_.insert(gid);
    confirmed_epoch_.erase(gid);
    store_reach(gid, nullptr);
  }
  // Left for a group not held before. Nothing has been stored for it yet, so returning is enough
  // to undo the attempt.
  if (join_error) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to join mesh group"},
                {"group_id", gid}, {"error", join_error->message()});
    // Only these two kinds mean that a member's identity could not be verified, and they are
    // reported with the reason text. Other join errors end in the log.
    if (join_error->kind() == mls::MlsError::Kind::LeafAddressMismatch ||
        join_error->kind() == mls::MlsError::Kind::UnsupportedSender)
      report_unproven_leaves(gid, sender, kSiteWelcome, std::string(kUnprovenWelcomeReason));
    return;
  }
  // The payload's version lists are the inviter's word, so they count only for users in the roster
  // the join proved. If the list names bob and dave but the roster holds alice and bob, only bob's
  // versions are recorded. The last argument picks rich (true) or data (false).
  for (const auto& [user, versions] : p.member_rich)
    if (std::ranges::find(roster, user) != roster.end()) record_attested(user, versions, true);
  for (const auto& [user, versions] : p.member_data)
    if (std::ranges::find(roster, user) != roster.end()) record_attested(user, versions, false);
  // From here on the group counts as held, and another Welcome for it takes the admin path above.
  group_rosters_[gid] = roster;

  // A name of nothing but white space stays none, so it never overwrites a stored one; a name such
  // as "  Team " is stored as "Team".
  std::optional<std::string> name;
  if (p.group_name) {
    std::string_view trimmed = trim_unicode_space(*p.group_name);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // A second, short lease, taken only when there is something to store. Each write stands alone: a
  // failure is logged and the membership stays, because the join itself is already done.
  if (name || p.created_by || !p.member_roles.empty()) {
    if (auto lease = mls_.lock(); lease.ok()) {
      GroupMlsLease& mls = lease.value();
      for (const auto& [user, role] : p.member_roles)
        if (auto st = mls->set_member_role(gid, user, stored_role(role)); !st.ok())
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to store member role from welcome"}, {"user_id", user},
                      {"error", st.error().message()});
      if (p.created_by)
        if (auto st = mls->set_group_creator(gid, *p.created_by); !st.ok())
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to store group creator from welcome"},
                      {"creator", *p.created_by}, {"error", st.error().message()});
      if (name)
        if (auto st = mls->set_group_name(gid, *name); !st.ok())
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to store group name from welcome"}, {"group_id", gid},
                      {"error", st.error().message()});
    }
  }
  // The package this Welcome was built from is spent for the inviter, who needs a fresh one to add
  // this device again. A failure does not stop the join.
  if (auto sent = env_.push_fresh_key_package(sender); !sent.ok())
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Failed to send fresh key package to inviter after Welcome (will retry on "
                 "discovery)"},
                {"inviter", sender}, {"error", sent.error().message()});
  env_.offer_versions_to_group(gid, sender, "group_joined");
  env_.emit(event::GroupMemberAdded{gid, env_.local_user_id(), sender, p.group_name, std::nullopt});
  // Commits go first: a message sealed in a later epoch opens only after the commits that lead to
  // that epoch have been applied. Both need the group and its roster in place.
  drain_pending_commits(gid);
  drain_pending_group_messages(gid);
}

// ------------------------------------------------------------------- leave

void GroupMesh::handle_group_leave(const std::string& msg_id, const std::string& sender,
                                   std::string_view body) {
  // The first member in election order issues the remove-commit at once. The others only hold an
  // election, which run_leave_elections takes up if the leaver is still in the roster after the
  // first step.
  auto parsed = GroupMlsLeavePayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupMlsLeave payload"},
                {"sender", sender});
    return;
  }
  const GroupMlsLeavePayload p = std::move(parsed).value();
  const std::string& gid = p.group_id;
  if (group_seen_window_.contains(msg_id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Duplicate leave notification, skipping"},
                {"group_id", gid}, {"msg_id", msg_id});
    return;
  }
  record_seen_pruned(msg_id);
  // A leave is accepted only from the leaver itself; otherwise one member could have another
  // removed by announcing its leave.
  if (sender != p.leaving_member) {
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message",
                 "SECURITY: Leave notification sender mismatch — possible spoofing attempt, "
                 "ignoring"},
                {"sender", sender}, {"claimed", p.leaving_member}, {"group_id", gid});
    return;
  }
  // The roster checked against the MLS leaves is preferred, and the cached one serves when that
  // check fails. With neither, the roster stays empty and the notice is handled as one from a
  // non-member.
  std::vector<std::string> roster;
  if (auto checked = check_group_leaf_identities(gid); checked.ok())
    roster = std::move(checked).value();
  else if (auto it = group_rosters_.find(gid); it != group_rosters_.end())
    roster = it->second;
  if (std::ranges::find(roster, sender) == roster.end()) {
    // A member whose undone addition waits to be made again left
    // the branch it was on: it is not added again.
    if (forget_undone_addition(gid, sender)) return;
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "SECURITY: Leave notification from non-member, ignoring"},
                {"sender", sender}, {"group_id", gid});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Received mesh group leave notification"},
              {"group_id", gid}, {"leaving_member", p.leaving_member});
  const std::vector<std::string> order = election_order(roster, p.leaving_member);
  auto& elections = membership_.pending_leave_elections;
  // An empty order, where the leaver was alone in the roster, falls through to the held election
  // at the end.
  if (!order.empty() && order.front() == env_.local_user_id()) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Elected to issue MLS remove-commit for leaving member"},
                {"group_id", gid}, {"leaving_member", p.leaving_member});
    // Room is asked for only after the attempt, to tell two failures apart. A failure while there
    // is room has another cause, so it is logged and the election ends; a failure without room
    // goes on below and becomes a debt. Ending the election also clears one held from an earlier
    // notice, with its stored record.
    auto r = remove_from_group(gid, p.leaving_member);
    if (r.ok() || room_for_fan_out(roster, 0).ok()) {
      if (!r.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to issue MLS remove-commit for leaving member"},
                    {"group_id", gid}, {"leaving_member", p.leaving_member},
                    {"error", r.error().message()});
      end_leave_election({gid, p.leaving_member});
      return;
    }
    // Refused for room: the removal is owed, and tried again once the
    // outbox has room for it. Dropped here, the leaver stayed in the group's
    // keys, every later message sealed to it.
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Leave notice read while the outbox has no room for the removal; it is made "
                 "once there is room"},
                {"group_id", gid}, {"leaving_member", p.leaving_member},
                {"error", r.error().message()});
    // Held with awaiting_room false on purpose: owe_removal sets the flag and writes the record
    // together, and would return early without writing if the flag were already set. The attempt
    // just made is stamped as the last one, so the next waits 5 s.
    const MonoTime now = env_.clock().monotonic();
    hold_leave_election(
        PendingLeaveElection{gid, p.leaving_member, now, now, false, env_.clock().wall_unix_ms()});
    if (auto it = elections.find({gid, p.leaving_member}); it != elections.end())
      owe_removal(it->second);
    return;
  }
  hold_leave_election(PendingLeaveElection{gid, p.leaving_member, env_.clock().monotonic(),
                                           std::nullopt, false, env_.clock().wall_unix_ms()});
}

// Built the same way for keeping and for forgetting, so both name the same group and leaver. The
// time is the notice's wall-clock time, as a monotonic time means nothing after a restart.
OwedGroupChange GroupMesh::owed_removal(const PendingLeaveElection& e) {
  return OwedGroupChange{OwedGroupChange::Kind::Removal, e.group_id, e.leaving_member, std::nullopt,
                         e.noticed_at_ms};
}

// `e` must be the entry in the map and not a copy, or the flag is lost and end_leave_election
// would not delete the stored record. The flag also keeps a second call from writing again.
void GroupMesh::owe_removal(PendingLeaveElection& e) {
  if (e.awaiting_room) return;
  e.awaiting_room = true;
  // Written before anything else can happen to it: a restart, or a kill,
  // from here on finds the removal still owed.
  env_.keep_owed_change(owed_removal(e));
}

// The one place that erases an election, so that an owed removal's stored record goes with it. An
// unknown key is ignored, which lets callers end an election that was never held. `key` may refer
// into the entry itself, as it does when hold_leave_election evicts, so it must not be read after
// the erase.
void GroupMesh::end_leave_election(const std::pair<std::string, std::string>& key) {
  auto& elections = membership_.pending_leave_elections;
  auto it = elections.find(key);
  if (it == elections.end()) return;
  if (it->second.awaiting_room) env_.forget_owed_change(owed_removal(it->second));
  elections.erase(it);
}

// The key is copied before `election` is moved into the map at the end, because the move may empty
// its strings.
void GroupMesh::hold_leave_election(PendingLeaveElection election) {
  auto& elections = membership_.pending_leave_elections;
  auto key = std::make_pair(election.group_id, election.leaving_member);
  // A repeated notice for a held key replaces its entry and adds none, so it evicts nothing. With
  // 64 held, a new key drops the one with the oldest started_at and the count is 64 again.
  if (elections.size() >= kMaxLeaveElections && !elections.contains(key)) {
    auto earliest = elections.begin();
    for (auto it = elections.begin(); it != elections.end(); ++it)
      if (it->second.started_at < earliest->second.started_at) earliest = it;
    end_leave_election(earliest->first);
  }
  // A new notice restarts the election; one this device owed and no longer
  // owes goes from storage too.
  if (auto it = elections.find(key);
      it != elections.end() && it->second.awaiting_room && !election.awaiting_room)
    env_.forget_owed_change(owed_removal(it->second));
  elections[key] = std::move(election);
}

void GroupMesh::restore_owed_changes(const std::vector<OwedGroupChange>& owed) {
  const MonoTime now = env_.clock().monotonic();
  const int64_t now_ms = env_.clock().wall_unix_ms();
  // A removal noticed 90 s ago by the wall clock gets a start 90 s before the current monotonic
  // time. If the clock now reads 5 s before the notice, the difference of -5000 ms is raised to 0
  // and the start is now.
  for (const OwedGroupChange& c : owed) {
    // Its age carried onto the monotonic clock; a clock set back counts none.
    const MonoTime since =
        now - std::chrono::milliseconds(std::max<int64_t>(now_ms - c.since_ms, 0));
    switch (c.kind) {
      // Already marked as owed, so the next pass takes it to run_owed_removal, free of the
      // election's lifetime, and its stored record stays as it is. With no last attempt set, that
      // pass may try at once.
      case OwedGroupChange::Kind::Removal:
        hold_leave_election(PendingLeaveElection{c.group_id, c.leaving_member, since, std::nullopt,
                                                 /*awaiting_room=*/true, c.since_ms});
        break;
      // Owed key updates are not elections; they go back to the tracker of epoch forks with the
      // same converted start time.
      case OwedGroupChange::Kind::KeyUpdate:
        epoch_fork_suspects_.restore_owed(c, since);
        break;
    }
  }
}

// One pass over the held elections. It works on copies of those that are due, because ending an
// election erases from the map, and looks the entry up again by key wherever it has to be changed.
void GroupMesh::run_leave_elections() {
  auto& elections = membership_.pending_leave_elections;
  const MonoTime now = env_.clock().monotonic();
  // Younger elections belong to the first candidate alone, who acted when
  // the notice came.
  std::vector<PendingLeaveElection> due;
  for (const auto& [key, e] : elections)
    if (e.awaiting_room || now - e.started_at > std::chrono::seconds(kElectionStepSecs))
      due.push_back(e);
  for (const PendingLeaveElection& e : due) {
    const auto key = std::make_pair(e.group_id, e.leaving_member);
    const int64_t age =
        std::chrono::duration_cast<std::chrono::seconds>(now - e.started_at).count();
    // Comes before the lifetime check: an owed removal does not expire with age, and it does not
    // depend on whose turn it is.
    if (e.awaiting_room) {
      run_owed_removal(e);
      continue;
    }
    // Compares the exact duration and not `age`, which is cut to whole seconds: at 300.5 s the
    // election is over although `age` is 300.
    if (now - e.started_at > std::chrono::seconds(kElectionLifetimeSecs)) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Leave election exceeded max lifetime, abandoning — member may need manual "
                   "removal"},
                  {"group_id", e.group_id}, {"leaving_member", e.leaving_member});
      end_leave_election(key);
      continue;
    }
    // No roster is treated like one without the leaver: there is nothing left to remove, and the
    // election ends.
    const std::vector<std::string> roster =
        maintenance_roster(e.group_id).value_or(std::vector<std::string>());
    if (std::ranges::find(roster, e.leaving_member) == roster.end()) {
      end_leave_election(key);
      continue;
    }
    const std::vector<std::string> order = election_order(roster, e.leaving_member);
    // Only the leaver is in the roster, so nobody can act; the election stays until its lifetime
    // ends.
    if (order.empty()) continue;
    // At 31 s the place is 1, at 95 s it is 3. With three members remaining the place is capped at
    // 2, so the last of them has the duty from 60 s until the lifetime ends.
    const size_t position = std::min<size_t>(order.size() - 1, size_t(age / kElectionStepSecs));
    if (order[position] != env_.local_user_id()) continue;
    // Within its turn this device tries again, but not sooner than 5 s after its last try.
    if (e.last_attempt && now - *e.last_attempt < std::chrono::seconds(kElectionRetrySecs))
      continue;
    BRENVIK_LOG(
        LogLevel::Info, kLogTarget,
        {"message", "Re-elected to issue MLS remove-commit (prior elected member timed out)"},
        {"group_id", e.group_id}, {"leaving_member", e.leaving_member},
        {"attempt", uint64_t(position + 1)});
    // Written to the map entry, since `e` is a copy, and before the attempt, so that a failed try
    // counts too.
    if (auto it = elections.find(key); it != elections.end()) it->second.last_attempt = now;
    if (auto r = remove_from_group(e.group_id, e.leaving_member); r.ok()) {
      end_leave_election(key);
    } else {
      // Unlike the first attempt in handle_group_leave, a failure with room in the outbox keeps
      // the election: it is tried again after the retry gap, or passes to the next member.
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to issue MLS remove-commit during re-election"},
                  {"group_id", e.group_id}, {"leaving_member", e.leaving_member},
                  {"error", r.error().message()});
      // Refused for room, the removal is this device's to make once there
      // is room, past the election's lifetime.
      if (!room_for_fan_out(roster, 0).ok())
        if (auto it = elections.find(key); it != elections.end()) owe_removal(it->second);
    }
  }
}

// `e` is the caller's copy and `key` is built anew, so both stay valid after end_leave_election
// has erased the entry.
void GroupMesh::run_owed_removal(const PendingLeaveElection& e) {
  auto& elections = membership_.pending_leave_elections;
  const auto key = std::make_pair(e.group_id, e.leaving_member);
  const MonoTime now = env_.clock().monotonic();
  const std::optional<std::vector<std::string>> roster = maintenance_roster(e.group_id);
  if (!roster || std::ranges::find(*roster, e.leaving_member) == roster->end()) {
    end_leave_election(key);  // removed by another member, or the group is gone
    return;
  }
  if (e.last_attempt && now - *e.last_attempt < std::chrono::seconds(kElectionRetrySecs)) return;
  // Stamped before the room check, so a pass that finds no room also starts the 5 s wait.
  if (auto it = elections.find(key); it != elections.end()) it->second.last_attempt = now;
  if (!room_for_fan_out(*roster, 0).ok()) return;  // still no room: the next pass asks again
  auto r = remove_from_group(e.group_id, e.leaving_member);
  if (!r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to issue the owed MLS remove-commit for a leaving member"},
                {"group_id", e.group_id}, {"leaving_member", e.leaving_member},
                {"error", r.error().message()});
    // Room is asked for again because it may have gone during the attempt. If there is room, the
    // failure has another cause and the debt is dropped with its record; if not, the removal stays
    // owed.
    if (room_for_fan_out(*roster, 0).ok()) end_leave_election(key);
    return;
  }
  end_leave_election(key);
}

// ------------------------------------------------------------ removal notice

void GroupMesh::handle_group_member_removed(const std::string& sender, std::string_view body,
                                            bool sender_proven) {
  // Two conditions must hold before the notice has an effect: the carrier's sender is an admin of
  // the group, and that sender is proven. What follows depends on whether this device or another
  // member was removed.
  auto parsed = GroupMemberRemovedPayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to parse GroupMemberRemoved payload"}, {"sender", sender});
    return;
  }
  const GroupMemberRemovedPayload p = std::move(parsed).value();
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Group member removed"},
              {"group_id", p.group_id}, {"user_id", p.user_id});
  // The carrier's sender is judged, never the payload's `removed_by`.
  auto admin = is_group_admin(p.group_id, sender);
  const bool self = p.user_id == env_.local_user_id();
  if (!admin.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", self ? "Failed to verify admin status for removal notification"
                                 : "Failed to verify admin status for member-removal notification"},
                {"sender", sender}, {"group_id", p.group_id}, {"error", admin.error().message()});
    return;
  }
  if (!admin.value()) {
    if (self)
      BRENVIK_LOG(
          LogLevel::Error, kLogTarget,
          {"message", "SECURITY: Group removal notification from non-admin sender, ignoring"},
          {"sender", sender}, {"group_id", p.group_id});
    else
      BRENVIK_LOG(LogLevel::Error, kLogTarget,
                  {"message", "SECURITY: Group member-removal from non-admin sender, ignoring"},
                  {"sender", sender}, {"group_id", p.group_id}, {"removed", p.user_id});
    return;
  }
  // Anyone who reaches the relay can write an unsigned notice naming an
  // admin as its sender: believing it would let a stranger end the group
  // here, so it changes nothing and tells the host nothing.
  if (!sender_proven) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "SECURITY: unsigned group removal notice cannot prove its admin sender, "
                 "ignoring"},
                {"sender", sender}, {"group_id", p.group_id}, {"removed", p.user_id});
    return;
  }
  // For another member only the cached roster changes here; this handler makes no MLS change. The
  // event is raised even when no roster is cached for the group.
  if (!self) {
    if (auto* roster = roster_entry(p.group_id)) std::erase(*roster, p.user_id);
    env_.emit(event::GroupMemberRemoved{p.group_id, p.user_id, p.removed_by, true});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget,
              {"message", "We were removed from the group — cleaning up local state"},
              {"group_id", p.group_id});
  // Deleting the MLS state is best effort: a failed lock, an invalid id or an error from
  // leave_group does not stop the clean-up below. The lease ends with this block, before the hooks
  // and the event run.
  if (auto lease = mls_.lock(); lease.ok() && validate_group_id(p.group_id).ok()) {
    if (auto left = lease.value()->leave_group(p.group_id); !left.ok())
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "MLS leave_group cleanup after removal (may already be gone)"},
                  {"group_id", p.group_id}, {"error", left.error().message()});
  }
  // The local state goes first, so that the hooks and whoever receives the event find the group
  // already gone.
  drop_local_group_state(p.group_id);
  // The hooks are optional; GroupMeshComponent sets its relay as them.
  if (send_hooks_) send_hooks_->group_gone(p.group_id, "removed");
  env_.emit(event::GroupMemberRemoved{p.group_id, p.user_id, p.removed_by, true});
}

// ------------------------------------------------------ rename, role change
//
// Both record the message id only once the sender has passed the admin
// check, pruning as every other handler does: a refused notice must not
// grow the seen window, or anyone could fill it.

void GroupMesh::handle_group_rename(const std::string& msg_id, const std::string& sender,
                                    std::string_view body) {
  auto parsed = GroupRenamePayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupRename payload"},
                {"sender", sender});
    return;
  }
  const GroupRenamePayload p = std::move(parsed).value();
  // Only looks the id up. A notice refused below leaves no trace, so a later copy under the same
  // id is judged afresh.
  if (group_seen_window_.contains(msg_id)) return;
  auto admin = is_group_admin(p.group_id, sender);
  if (!admin.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to verify admin status for group rename"}, {"sender", sender},
                {"group_id", p.group_id}, {"error", admin.error().message()});
    return;
  }
  if (!admin.value()) {
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "SECURITY: Group rename from non-admin, ignoring"}, {"sender", sender},
                {"group_id", p.group_id});
    return;
  }
  record_seen_pruned(msg_id);
  // Read before the new name is stored, as the event reports both. It stays none when MLS is
  // unavailable, the id is invalid or no metadata is stored.
  std::optional<std::string> old_name;
  if (auto lease = mls_.lock(); lease.ok() && validate_group_id(p.group_id).ok()) {
    if (auto md = lease.value()->group_metadata(p.group_id); md.ok() && md.value())
      old_name = md.value()->name;
  }
  // Taken anew, after the lease of the read has ended with its block. A failed write is logged and
  // the event below still goes out.
  if (auto lease = mls_.lock(); lease.ok() && validate_group_id(p.group_id).ok()) {
    if (auto st = lease.value()->set_group_name(p.group_id, p.new_name); !st.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to store new group name from incoming rename"},
                  {"group_id", p.group_id}, {"error", st.error().message()});
  }
  env_.emit(event::GroupRenamed{p.group_id, p.new_name, std::move(old_name), sender});
}

// Follows the same order as the rename: parse, look up the id, check the admin, record the id,
// store, emit. Recording the id any earlier would let refused notices fill the seen window.
void GroupMesh::handle_group_role_change(const std::string& msg_id, const std::string& sender,
                                         std::string_view body) {
  auto parsed = GroupRoleChangePayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupRoleChange payload"},
                {"sender", sender});
    return;
  }
  const GroupRoleChangePayload p = std::move(parsed).value();
  if (group_seen_window_.contains(msg_id)) return;
  auto admin = is_group_admin(p.group_id, sender);
  if (!admin.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to verify admin status for role change"}, {"sender", sender},
                {"group_id", p.group_id}, {"error", admin.error().message()});
    return;
  }
  if (!admin.value()) {
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "SECURITY: Role change from non-admin, ignoring"}, {"sender", sender},
                {"group_id", p.group_id});
    return;
  }
  record_seen_pruned(msg_id);
  // The role is converted to its stored form for the MLS layer, while the event below carries its
  // JSON text. The lease ends with this block, before the event is raised.
  if (auto lease = mls_.lock(); lease.ok() && validate_group_id(p.group_id).ok()) {
    if (auto st =
            lease.value()->set_member_role(p.group_id, p.target_user_id, stored_role(p.new_role));
        !st.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to store role from incoming role change"},
                  {"target", p.target_user_id}, {"error", st.error().message()});
  }
  // Names the carrier's sender as the one who made the change, since that is who passed the admin
  // check.
  env_.emit(event::GroupRoleChanged{p.group_id, p.target_user_id,
                                    std::string(group_role_json_text(p.new_role)), sender});
}

}  // namespace brenvik
