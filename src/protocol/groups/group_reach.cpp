// Keeping every member within reach of what this device seals for a group:
// the one door every group send seals through, the commit made when a
// member would fall out of reach, and the commits sent again to a member
// that missed them.
#include <algorithm>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/records/group_message_payloads.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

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
  for (const std::string& m : roster.value()) {
    if (m == me) continue;
    // A member that acknowledged nothing of this epoch is at its start at
    // best: it opens what it is sent once it has the commit that began it.
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(m, group_id);
    const uint64_t from = ack && ack->same_epoch(*next) ? uint64_t(ack->generation) + 1 : 0;
    if (next->generation > from + GroupReach::kSealReach) behind.push_back(m);
  }
  if (auto it = reach_.find(group_id); it != reach_.end())
    resend_missed_commits(group_id, it->second, roster.value(), *next);
  if (!behind.empty()) commit_for_reach(group_id, roster.value(), behind, *next);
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
  GroupCommit commit;
  {
    auto lease = mls_.lock();
    if (!lease.ok()) return;
    auto r = lease.value()->self_update(group_id);
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to issue the commit that keeps members within reach"},
                  {"group_id", group_id}, {"error", group_mls_error(r.error()).message()});
      return;
    }
    commit = std::move(r).value();
  }
  const std::string content = key_update_frame(group_id, commit);
  BRENVIK_LOG(LogLevel::Info, kLogTarget,
              {"message",
               "Starting a new epoch: a member could not open what this device would "
               "seal next"},
              {"group_id", group_id}, {"behind", uint64_t(behind.size())},
              {"generation", uint64_t(before.generation)}, {"new_epoch", commit.epoch});

  GroupReach& reach = reach_[group_id];
  reach.commits.push_back(GroupReach::Commit{before.epoch_tag, content});
  while (reach.commits.size() > GroupReach::kKeptCommits) reach.commits.pop_front();
  const MonoTime now = env_.clock().monotonic();
  const std::string& me = env_.local_user_id();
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
  std::erase_if(reach.members, [&](const auto& kv) {
    const std::string& m = kv.first;
    if (std::ranges::find(roster, m) == roster.end()) return true;
    // A copy sealed after the newest commit was opened: it has them all.
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(m, group_id);
    return ack && ack->same_epoch(now_at);
  });
  for (auto& [member, c] : reach.members) {
    std::erase_if(c.copies, [&](const MessageId& id) { return !control_.still_waiting(id); });
    if (!c.copies.empty()) continue;  // one is on its way
    if (now - c.sent_at < std::chrono::seconds(GroupReach::kResendPauseSecs)) continue;
    // From the commit that leaves the epoch it last acknowledged in; all of
    // them when that epoch is not among them.
    const std::optional<mls::SealPosition> ack = control_.acknowledged_group_seal(member, group_id);
    auto first = reach.commits.begin();
    if (ack)
      if (auto it = std::ranges::find_if(
              reach.commits,
              [&](const GroupReach::Commit& k) { return k.from_epoch_tag == ack->epoch_tag; });
          it != reach.commits.end())
        first = it;
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Sending a member again the commits it has not shown it has"},
                {"group_id", group_id}, {"member", member},
                {"count", uint64_t(reach.commits.end() - first)});
    c.sent_at = now;
    for (auto it = first; it != reach.commits.end(); ++it)
      if (auto sent = control_.send_control(member, it->content, MessagePriority::High); sent.ok())
        c.copies.push_back(sent.value());
  }
  if (reach.members.empty()) reach_.erase(group_id);
}

}  // namespace brenvik
