// Keeping every member within reach of what this device seals for a group:
// the one door every group send seals through, the commit made when a
// member would fall out of reach, and the commits sent again to a member
// that missed them.
#include <algorithm>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "crypto/sha256.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/records/group_payloads.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik {

persist::KeptReach GroupReach::record() const {
  persist::KeptReach r;
  for (const Commit& c : commits)
    r.commits.push_back({hex_encode(c.from_epoch_tag), c.content,
                         c.kept_at_ms > 0 ? std::optional<int64_t>(c.kept_at_ms) : std::nullopt});
  for (const auto& [m, c] : members) r.members.push_back(m);
  std::ranges::sort(r.members);
  return r;
}

std::optional<GroupReach> GroupReach::from_record(const persist::KeptReach& r) {
  GroupReach reach;
  for (const persist::KeptReachCommit& c : r.commits) {
    auto tag = hex_decode(c.from_epoch);
    if (!tag.ok() || tag->size() != 8) return std::nullopt;
    Commit k;
    std::ranges::copy(tag.value(), k.from_epoch_tag.begin());
    k.content = c.content;
    k.kept_at_ms = c.kept_at_ms.value_or(0);
    reach.commits.push_back(std::move(k));
  }
  for (const std::string& m : r.members) reach.members[m];
  return reach;
}

GroupReach* GroupMesh::kept_reach(const std::string& group_id) {
  if (auto it = reach_.find(group_id); it != reach_.end()) return &it->second;
  // Read once per run: afterwards what is here is what is stored.
  if (!reach_read_.insert(group_id).second) return nullptr;
  std::optional<Bytes> stored;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) {
      reach_read_.erase(group_id);
      return nullptr;
    }
    auto loaded = lease.value()->load_kept(group_id);
    if (!loaded.ok()) {
      // Asked again at the next seal: a storage that could not answer
      // says nothing of what it holds.
      reach_read_.erase(group_id);
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to read the commits kept for members out of reach"},
                  {"group_id", group_id}, {"error", group_mls_error(loaded.error()).message()});
      return nullptr;
    }
    stored = std::move(loaded).value();
  }
  if (!stored) return nullptr;
  std::optional<GroupReach> reach;
  if (auto record = persist::kept_reach_from_json(*stored); record.ok())
    reach = GroupReach::from_record(record.value());
  if (!reach) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Dropped an unreadable record of commits kept for members"},
                {"group_id", group_id});
    store_reach(group_id, nullptr);
    return nullptr;
  }
  // A record kept before commits carried their time: they are timed from
  // now, once.
  bool timed = false;
  for (GroupReach::Commit& c : reach->commits)
    if (c.kept_at_ms <= 0) {
      c.kept_at_ms = env_.clock().wall_unix_ms();
      timed = true;
    }
  GroupReach& kept = reach_[group_id] = std::move(*reach);
  if (timed) store_reach(group_id, &kept);
  return &kept;
}

void GroupMesh::settle_crossed_branch(const std::string& group_id,
                                      const mls::CrossingCommit& crossing) {
  // The host is told that the group split and that this member is whole
  // again, on the other branch.
  env_.emit(event::GroupEpochForkDetected{group_id, crossing.was_at});
  uint64_t now_at = crossing.left_epoch + 1;
  if (auto lease = mls_.lock(); lease.ok())
    if (auto info = lease.value()->group_info(group_id); info.ok() && info.value())
      now_at = info.value()->epoch;
  if (fork_hooks_) fork_hooks_->clear_suspect(group_id);
  env_.emit(event::GroupEpochForkResolved{group_id, now_at, {}});
  if (!crossing.undone.empty()) remake_undone_changes(group_id);

  // Commits of the branch given up that were kept for members out of
  // reach can never apply on the one taken: they go.
  GroupReach* reach = kept_reach(group_id);
  if (reach == nullptr) return;
  const size_t before = reach->commits.size();
  std::erase_if(reach->commits, [&](const GroupReach::Commit& c) {
    auto payload = GroupMlsCommitPayload::from_json(c.content);
    if (!payload.ok()) return false;
    auto bytes = decode_base64_payload(payload.value().ciphertext);
    if (!bytes.ok()) return false;
    const std::array<uint8_t, 32> digest = crypto::sha256(bytes.value());
    return std::ranges::find(crossing.given_up, digest) != crossing.given_up.end();
  });
  if (reach->commits.size() == before) return;
  if (reach->commits.empty()) reach->members.clear();
  store_reach(group_id, reach);
}

void GroupMesh::remake_undone_changes(const std::string& group_id) {
  std::vector<mls::CrossingCommit::Undone> undone;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) return;
    auto stored = lease.value()->undone_changes(group_id);
    if (!stored.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to read the membership changes to make again"},
                  {"group_id", group_id}, {"error", group_mls_error(stored.error()).message()});
      return;
    }
    undone = std::move(stored).value();
  }
  undone_waiting_.erase(group_id);
  if (undone.empty()) return;
  // The roster of the branch taken, not the one given up.
  (void)check_group_leaf_identities(group_id);
  // A member added on the branch given up holds a group no one else is in:
  // it is added again (its Welcome replaces what it holds). A member
  // removed there is still a member here: it is removed again. Made again
  // after a kill too: one already made is no longer undone (the member is
  // in, or out), so nothing is made twice. The record keeps what is not
  // made yet, and is written only after the changes are made: a kill in
  // between finds them made.
  using Change = mls::KeptEpoch::OwnChange;
  std::vector<mls::CrossingCommit::Undone> waiting;
  for (const mls::CrossingCommit::Undone& u : undone) {
    auto holds = [&] {
      const std::vector<std::string> members = member_list(group_id);
      const bool in_group = std::ranges::find(members, u.member) != members.end();
      return u.change == Change::Added ? in_group : !in_group;
    };
    if (holds()) continue;
    const std::string change(u.change == Change::Added ? "add" : "remove");
    // An addition needs a key package of the member's: without one it
    // waits until one arrives (the member sends one when it joins, or when
    // it meets this device again).
    if (u.change == Change::Added && !env_.peer_key_package(u.member)) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message",
                   "An addition the branch given up undid waits for a key package of the member"},
                  {"group_id", group_id}, {"member", u.member});
      waiting.push_back(u);
      continue;
    }
    Result<void, ProtocolError> remade = u.change == Change::Added
                                             ? invite_to_group(group_id, u.member)
                                             : remove_from_group(group_id, u.member);
    if (holds()) {
      // Made, even if telling someone of it failed: that is resent on its
      // own road.
      BRENVIK_LOG(LogLevel::Info, kLogTarget,
                  {"message", "Made again a membership change the branch given up undid"},
                  {"group_id", group_id}, {"member", u.member}, {"change", change});
      continue;
    }
    const std::string error = remade.ok() ? std::string() : remade.error().message();
    // No longer this device's to make (not an admin, or no such group any
    // more): given up. Anything else (no room in the outbox yet, a key
    // package that expired or did not serve) is tried again later.
    const bool for_good =
        !remade.ok() && (remade.error().kind() == ProtocolError::Kind::PermissionDenied ||
                         remade.error().kind() == ProtocolError::Kind::GroupNotFound);
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", for_good ? "Gave up a membership change the branch given up undid: "
                                       "this device may no longer make it"
                                     : "Could not make again yet a membership change the branch "
                                       "given up undid; tried again later"},
                {"group_id", group_id}, {"member", u.member}, {"change", change}, {"error", error});
    if (!for_good) waiting.push_back(u);
  }
  if (!waiting.empty()) undone_waiting_.insert(group_id);
  if (waiting == undone) return;
  if (auto lease = mls_.lock(); lease.ok())
    if (auto kept = lease.value()->keep_undone_changes(group_id, waiting); !kept.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to write which undone membership changes are still to make"},
                  {"group_id", group_id}, {"error", group_mls_error(kept.error()).message()});
}

void GroupMesh::remake_waiting_undone_changes() {
  if (undone_waiting_.empty()) return;
  const uint64_t received = env_.key_packages_received();
  const MonoTime now = env_.clock().monotonic();
  if (received == undone_packages_seen_ && now - undone_tried_at_ < std::chrono::minutes(1)) return;
  undone_packages_seen_ = received;
  undone_tried_at_ = now;
  const std::vector<std::string> groups(undone_waiting_.begin(), undone_waiting_.end());
  for (const std::string& gid : groups) remake_undone_changes(gid);
}

bool GroupMesh::forget_undone_addition(const std::string& group_id, const std::string& member) {
  if (!undone_waiting_.contains(group_id)) return false;
  auto lease = mls_.lock();
  if (!lease.ok()) return false;
  auto stored = lease.value()->undone_changes(group_id);
  if (!stored.ok()) return false;
  std::vector<mls::CrossingCommit::Undone> waiting = std::move(stored).value();
  const size_t erased = std::erase_if(waiting, [&](const mls::CrossingCommit::Undone& u) {
    return u.change == mls::KeptEpoch::OwnChange::Added && u.member == member;
  });
  if (erased == 0) return false;
  if (waiting.empty()) undone_waiting_.erase(group_id);
  BRENVIK_LOG(LogLevel::Info, kLogTarget,
              {"message",
               "An addition the branch given up undid is no longer made: the member "
               "left or was removed"},
              {"group_id", group_id}, {"member", member});
  if (auto kept = lease.value()->keep_undone_changes(group_id, waiting); !kept.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to write which undone membership changes are still to make"},
                {"group_id", group_id}, {"error", group_mls_error(kept.error()).message()});
  return true;
}

bool GroupMesh::keep_owed_addition(const std::string& group_id, const std::string& member,
                                   bool owed) {
  auto lease = mls_.lock();
  if (!lease.ok()) return false;
  auto stored = lease.value()->undone_changes(group_id);
  if (!stored.ok()) return false;
  std::vector<mls::CrossingCommit::Undone> undone = std::move(stored).value();
  const mls::CrossingCommit::Undone addition{mls::KeptEpoch::OwnChange::Added, member};
  const bool held = std::ranges::find(undone, addition) != undone.end();
  if (held == owed) return true;
  if (owed)
    undone.push_back(addition);
  else
    std::erase(undone, addition);
  if (auto kept = lease.value()->keep_undone_changes(group_id, undone); !kept.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to write which undone membership changes are still to make"},
                {"group_id", group_id}, {"error", group_mls_error(kept.error()).message()});
    return false;
  }
  return true;
}

bool GroupMesh::addition_owed(const std::string& group_id, const std::string& member) {
  auto lease = mls_.lock();
  if (!lease.ok()) return false;
  auto stored = lease.value()->undone_changes(group_id);
  if (!stored.ok()) return false;
  const mls::CrossingCommit::Undone addition{mls::KeptEpoch::OwnChange::Added, member};
  return std::ranges::find(stored.value(), addition) != stored.value().end();
}

void GroupMesh::remake_undone_changes_after_launch() {
  if (undone_checked_) return;
  std::vector<std::string> groups;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) return;
    auto listed = lease.value()->list_groups();
    if (!listed.ok()) return;  // asked again at the next tick
    groups = std::move(listed).value();
  }
  undone_checked_ = true;
  undone_packages_seen_ = env_.key_packages_received();
  undone_tried_at_ = env_.clock().monotonic();
  for (const std::string& gid : groups) remake_undone_changes(gid);
}

void GroupMesh::store_reach(const std::string& group_id, const GroupReach* reach) {
  const std::string value = reach != nullptr && !reach->commits.empty() && !reach->members.empty()
                                ? persist::kept_reach_to_json(reach->record())
                                : std::string();
  auto lease = mls_.lock();
  auto stored = lease.ok() ? lease.value()->store_kept(group_id, as_bytes(value))
                           : Result<void, mls::MlsError>(Err(mls::MlsError::not_initialized()));
  if (!stored.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to store the commits kept for members out of reach"},
                {"group_id", group_id}, {"error", group_mls_error(stored.error()).message()});
}

Result<GroupCiphertext, ProtocolError> GroupMesh::seal_group_text(const std::string& group_id,
                                                                  const std::string& plaintext) {
  keep_members_in_reach(group_id);
  BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
  BRENVIK_TRY_VOID(validate_group_id(group_id));
  auto e = mls->encrypt_group_message(group_id, as_bytes(plaintext));
  if (!e.ok()) return Err(group_mls_error(e.error()));
  return std::move(e).value();
}

std::optional<mls::SealPosition> GroupMesh::next_seal(const std::string& group_id) {
  auto lease = mls_.lock();
  if (!lease.ok() || !validate_group_id(group_id).ok()) return std::nullopt;
  return lease.value()->seal_position(group_id);
}

void GroupMesh::keep_members_in_reach(const std::string& group_id) {
  const std::optional<mls::SealPosition> next = next_seal(group_id);
  if (!next) return;
  auto roster = send_roster(group_id, /*cache=*/true);
  if (!roster.ok()) return;
  const std::string& me = env_.local_user_id();
  std::vector<std::string> behind;
  bool all_confirmed = true;
  for (const std::string& m : roster.value()) {
    if (m == me) continue;
    // A member that acknowledged nothing of this epoch is at its start at
    // best: it opens what it is sent once it has the commit that began it.
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(m, group_id);
    const bool confirmed = ack && ack->same_epoch(*next);
    all_confirmed = all_confirmed && confirmed;
    const uint64_t from = confirmed ? uint64_t(ack->generation) + 1 : 0;
    if (next->generation > from + GroupReach::kSealReach) behind.push_back(m);
  }
  if (all_confirmed) release_confirmed_epochs(group_id, next->epoch_tag);
  if (GroupReach* reach = kept_reach(group_id))
    resend_missed_commits(group_id, *reach, roster.value(), *next);
  if (!behind.empty()) commit_for_reach(group_id, roster.value(), behind, *next);
}

void GroupMesh::release_confirmed_epochs(const std::string& group_id,
                                         const std::array<uint8_t, 8>& epoch_tag) {
  auto it = confirmed_epoch_.find(group_id);
  if (it != confirmed_epoch_.end() && it->second == epoch_tag) return;
  auto lease = mls_.lock();
  if (!lease.ok()) return;
  if (auto released = lease.value()->release_confirmed_epochs(group_id, epoch_tag);
      !released.ok()) {
    // Tried again at the next seal: keeping them longer costs only room.
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to let go of the epoch states every member is past"},
                {"group_id", group_id}, {"error", group_mls_error(released.error()).message()});
    return;
  }
  confirmed_epoch_[group_id] = epoch_tag;
}

std::string GroupMesh::key_update_frame(const std::string& group_id, const GroupCommit& commit) {
  GroupMlsCommitPayload payload;
  payload.group_id = group_id;
  payload.commit_type = CommitType::KeyUpdate;
  payload.ciphertext = base64_encode(commit.mls_message);
  payload.epoch = commit.epoch;
  return std::string(kGroupCommitMarker) + payload.to_json();
}

void GroupMesh::commit_for_reach(const std::string& group_id,
                                 const std::vector<std::string>& roster,
                                 const std::vector<std::string>& behind,
                                 const mls::SealPosition& before) {
  // A commit whose copy to a member was lost would leave it on the old
  // epoch: made only when the outbox keeps every copy.
  if (auto room = room_for_fan_out(roster, 0); !room.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "A member is falling out of reach, but the outbox has no room for a "
                 "commit; sealing in the current epoch"},
                {"group_id", group_id}, {"error", room.error().message()});
    return;
  }
  // The commit and the members owed it are stored with the new epoch, in
  // one operation: a launch after a kill anywhere past it finds both and
  // sends the commit to whoever has not shown it has it.
  const std::string& me = env_.local_user_id();
  GroupReach after;
  if (GroupReach* kept = kept_reach(group_id)) after = *kept;
  std::string content;
  GroupCommit commit;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) return;
    auto r = lease.value()->self_update_keeping(group_id, [&](const GroupCommit& made) {
      content = key_update_frame(group_id, made);
      after.commits.push_back(
          GroupReach::Commit{before.epoch_tag, content, env_.clock().wall_unix_ms()});
      for (const std::string& m : roster)
        if (m != me) after.members[m];
      return to_bytes(persist::kept_reach_to_json(after.record()));
    });
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to issue the commit that keeps members within reach"},
                  {"group_id", group_id}, {"error", group_mls_error(r.error()).message()});
      return;
    }
    commit = std::move(r).value();
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget,
              {"message",
               "Starting a new epoch: a member could not open what this device would "
               "seal next"},
              {"group_id", group_id}, {"behind", uint64_t(behind.size())},
              {"generation", uint64_t(before.generation)}, {"new_epoch", commit.epoch});

  GroupReach& reach = reach_[group_id] = std::move(after);
  reach_read_.insert(group_id);
  const MonoTime now = env_.clock().monotonic();
  for (const std::string& m : roster) {
    if (m == me) continue;
    GroupReach::CatchUp& c = reach.members[m];
    c.sent_at = now;
    if (auto sent = control_.send_control(m, content, MessagePriority::High); sent.ok()) {
      c.copies.push_back(sent.value());
    } else {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to send the commit that keeps members within reach"},
                  {"group_id", group_id}, {"member", m}, {"error", sent.error().message()});
    }
  }
}

void GroupMesh::resend_missed_commits(const std::string& group_id, GroupReach& reach,
                                      const std::vector<std::string>& roster,
                                      const mls::SealPosition& now_at) {
  const MonoTime now = env_.clock().monotonic();
  const size_t owed_before = reach.members.size();
  std::erase_if(reach.members, [&](const auto& kv) {
    const std::string& m = kv.first;
    if (std::ranges::find(roster, m) == roster.end()) return true;
    // A copy sealed after the newest commit was opened: it has them all.
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(m, group_id);
    return ack && ack->same_epoch(now_at);
  });
  // Where each member owed them starts: at the commit that leaves the epoch
  // it last acknowledged in; at the first kept when that epoch is not among
  // them. No one needs a commit before the earliest start.
  auto start_of = [&](const std::string& member) {
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(member, group_id);
    if (!ack) return reach.commits.begin();
    auto it = std::ranges::find_if(reach.commits, [&](const GroupReach::Commit& k) {
      return k.from_epoch_tag == ack->epoch_tag;
    });
    return it == reach.commits.end() ? reach.commits.begin() : it;
  };
  // Commits past their time go, oldest first, and with them the members
  // that still needed one: what they missed is given up everywhere by now.
  const int64_t now_ms = env_.clock().wall_unix_ms();
  size_t aged = 0;
  while (aged < reach.commits.size() &&
         now_ms - reach.commits[aged].kept_at_ms >= GroupReach::kKeptForMs)
    ++aged;
  if (aged > 0) {
    std::erase_if(reach.members, [&](const auto& kv) {
      return size_t(start_of(kv.first) - reach.commits.begin()) < aged;
    });
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Commits kept for members out of reach outlived the outbox; dropped"},
                {"group_id", group_id}, {"count", uint64_t(aged)},
                {"members_left", uint64_t(reach.members.size())});
  }
  size_t needed_from = reach.commits.size();
  for (const auto& [member, c] : reach.members)
    needed_from = std::min(needed_from, size_t(start_of(member) - reach.commits.begin()));
  needed_from = std::max(needed_from, std::min(aged, reach.commits.size()));
  const bool changed = reach.members.size() != owed_before || needed_from > 0;
  reach.commits.erase(reach.commits.begin(), reach.commits.begin() + ptrdiff_t(needed_from));
  if (reach.members.empty() || reach.commits.empty()) {
    store_reach(group_id, nullptr);
    reach_.erase(group_id);
    return;
  }
  if (changed) store_reach(group_id, &reach);

  for (auto& [member, c] : reach.members) {
    std::erase_if(c.copies, [&](const MessageId& id) { return !control_.still_waiting(id); });
    if (!c.copies.empty()) continue;  // one is on its way
    if (c.sent_at && now - *c.sent_at < std::chrono::seconds(GroupReach::kResendPauseSecs))
      continue;
    const auto first = start_of(member);
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Sending a member again the commits it has not shown it has"},
                {"group_id", group_id}, {"member", member},
                {"count", uint64_t(reach.commits.end() - first)});
    c.sent_at = now;
    for (auto it = first; it != reach.commits.end(); ++it)
      if (auto sent = control_.send_control(member, it->content, MessagePriority::High); sent.ok())
        c.copies.push_back(sent.value());
  }
}

}  // namespace brenvik
