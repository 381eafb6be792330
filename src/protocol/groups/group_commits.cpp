// Inbound commits: the intake with its bounded buffer of commits that
// arrived ahead of their epoch, the drain that retries them, and the
// applier that trusts a membership change only as far as the MLS state
// change and the committer's role confirm it.
#include <algorithm>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_roles.h"
#include "protocol/groups/largest_queue.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Bounds of the pending-commit buffer against a peer flooding commits.
constexpr size_t kMaxPendingGroups = 16;
constexpr size_t kMaxPendingPerGroup = 8;
// Counted over all groups. Sixteen groups of eight would make 128 entries, so with many full
// groups this cap is reached before the per-group one.
constexpr size_t kMaxPendingTotal = 64;
// Counts commit bodies only; the message copy kept for a later acknowledgement is not included.
constexpr size_t kMaxPendingBytes = 4'194'304;
// A further pass runs only after one that applied a commit; this ends the loop even when each pass
// makes progress.
constexpr int kMaxDrainPasses = 8;
constexpr size_t kUnauthorizedReportLimit = 256;

constexpr std::string_view kUnprovenCommitReason =
    "Group membership change refused: it carried an identity claim this device could not verify, "
    "so messages in this group could not be reliably attributed";

using PendingMap = std::unordered_map<std::string, std::deque<PendingCommit>>;

// The ids in `a` that are missing from `b`, sorted and without repeats: {c, a, c, b} minus {b}
// gives {a, c}.
std::vector<std::string> sorted_difference(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& x : a)
    if (std::ranges::find(b, x) == b.end()) out.push_back(x);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::ranges::find(v, x) != v.end();
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

void GroupMesh::record_seen_pruned(const std::string& id) {
  record_seen(id);
  if (group_seen_window_.size() > kSeenWindowLimit) prune_group_buffers();
}

// Sends the acknowledgement held back while the commit sat in the buffer. Commits stored without
// both ack fields owe none, and a failed send is only logged.
void GroupMesh::settle_commit_ack(const PendingCommit& commit) {
  if (!commit.ack_message || !commit.ack_transport) return;
  if (auto r = acks_.send_delivery_ack(*commit.ack_message, *commit.ack_transport); !r.ok())
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "Failed to send delivery ACK for internal message"},
                {"message_id", display_message_id(commit.ack_message->id)},
                {"error", r.error().message()});
}

// ------------------------------------------------------------------ intake

DispatchOutcome GroupMesh::handle_group_commit(const Message& message, const std::string& sender,
                                               std::string_view body,
                                               std::optional<TransportType> arrival) {
  const std::string msg_id = display_message_id(message.id);
  if (group_seen_window_.contains(msg_id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Duplicate commit message, skipping"},
                {"msg_id", msg_id});
    // A copy of a commit still waiting in the buffer stays unacknowledged
    // as the first one is.
    for (const auto& [gid, queue] : membership_.pending_commits)
      for (const PendingCommit& c : queue)
        if (c.message_id == msg_id) return DispatchOutcome::deferred();
    // The id is known and no longer waiting in the buffer, so the commit has been dealt with and
    // this copy needs no further work.
    return DispatchOutcome::consumed();
  }
  // Recorded before the outcome is known. Whatever later discards the commit unsettled must
  // therefore forget the id again, or a resend would be taken for a duplicate.
  record_seen_pruned(msg_id);
  CommitOutcome outcome = apply_group_commit(sender, body);
  switch (outcome.kind) {
    case CommitOutcome::Kind::Applied:
      // Commits are drained before messages: a buffered commit may move the group to a later
      // epoch, which waiting messages can then need.
      drain_pending_commits(outcome.group_id);
      drain_pending_group_messages(outcome.group_id);
      return DispatchOutcome::consumed();
    case CommitOutcome::Kind::Dropped:
      return DispatchOutcome::consumed();
    case CommitOutcome::Kind::Retry:
      break;
  }
  PendingCommit pending{sender, msg_id,       std::string(body), env_.clock().monotonic(),
                        0,      std::nullopt, std::nullopt};
  // An acknowledgement is owed only if the sender asked for one and the arrival transport is
  // known. The copy drops its content because the byte budget counts the body alone.
  if (message.requires_ack && arrival) {
    Message stripped = message;
    stripped.content.clear();
    pending.ack_message = std::move(stripped);
    pending.ack_transport = arrival;
  }
  // Buffering fails only for an oversized body. That commit is consumed and its id stays recorded,
  // so another copy is not tried while the window remembers it.
  return buffer_pending_commit(outcome.group_id, std::move(pending)) ? DispatchOutcome::deferred()
                                                                     : DispatchOutcome::consumed();
}

// Makes room in a fixed order: refuse an oversized body, free a group slot, meet the global entry
// and byte limits, then the per-group limit. Victims under the first limits come from the largest
// queue, so a group that floods the buffer loses its own commits first.
bool GroupMesh::buffer_pending_commit(const std::string& group_id, PendingCommit commit) {
  PendingMap& map = membership_.pending_commits;
  // Such a body could not fit even in an empty buffer; without this check the eviction loop below
  // would throw out everything else and still not make room.
  if (commit.body.size() > kMaxPendingBytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending commit exceeds the global byte budget, dropping"},
                {"group_id", group_id}, {"size", uint64_t(commit.body.size())});
    return false;
  }
  // Recounted on each call instead of kept as members, so the evictions below must keep both
  // totals in step with the map.
  size_t entries = 0;
  size_t bytes = 0;
  for (const auto& [gid, queue] : map)
    for (const PendingCommit& c : queue) ++entries, bytes += c.body.size();

  std::vector<PendingCommit> evicted;
  // A group that already has an entry takes no new slot. For a new one the map shrinks to 15, so
  // that adding it makes 16.
  if (map.size() >= kMaxPendingGroups && !map.contains(group_id)) {
    while (map.size() > kMaxPendingGroups - 1) {
      auto victim = pick_largest_queue(map);
      if (victim == map.end()) break;
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Pending buffers at group capacity, evicting largest group buffer "
                   "wholesale"},
                  {"group_id", victim->first});
      for (PendingCommit& c : victim->second) {
        // The size must be read before the move on the next line empties the body.
        --entries, bytes -= c.body.size();
        evicted.push_back(std::move(c));
      }
      map.erase(victim);
    }
  }
  // Leaves room for exactly one more entry: with 64 buffered, one goes and 63 remain. The byte
  // test can evict several small commits for one large one, and the victim may be the receiving
  // group's own queue.
  while (entries > kMaxPendingTotal - 1 || bytes + commit.body.size() > kMaxPendingBytes) {
    auto victim = pick_largest_queue(map);
    if (victim == map.end()) break;
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Pending buffer at global capacity, evicting oldest entry of largest group "
                 "buffer"},
                {"group_id", victim->first});
    // A reference into the queue, so its size is subtracted and its content moved out before the
    // pop destroys it.
    PendingCommit& oldest = victim->second.front();
    --entries, bytes -= oldest.body.size();
    evicted.push_back(std::move(oldest));
    victim->second.pop_front();
    // An empty queue left behind would still take up one of the 16 group slots.
    if (victim->second.empty()) map.erase(victim);
  }
  // Evicted commits were never acknowledged: forgetting their ids lets
  // the sender's retransmission in as new.
  for (const PendingCommit& c : evicted) forget_group_message_id(c.message_id);

  // Looked up only after the evictions, which may have erased this group's entry; a reference
  // taken earlier could dangle.
  auto& queue = map[group_id];
  std::optional<PendingCommit> dropped;
  // With eight waiting, the front one leaves and the new one brings the queue back to eight.
  if (queue.size() >= kMaxPendingPerGroup) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending commit buffer full, dropping oldest"}, {"group_id", group_id});
    dropped = std::move(queue.front());
    queue.pop_front();
  }
  queue.push_back(std::move(commit));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Buffered out-of-order commit for deferred retry"},
              {"group_id", group_id}, {"buffered_count", uint64_t(queue.size())});
  // The displaced commit was not acknowledged either, so its id is forgotten for the same reason
  // as the evicted ones.
  if (dropped) forget_group_message_id(dropped->message_id);
  return true;
}

// Retries the group's buffered commits in queue order, pass after pass, for as long as one of them
// applies. With the group at epoch 6 and commits for epochs 7 and 6 waiting in that order, the
// first pass applies 6 and keeps 7, the second applies 7, and the third finds nothing left and
// stops.
void GroupMesh::drain_pending_commits(const std::string& group_id) {
  PendingMap& map = membership_.pending_commits;
  bool retried_expired = false;
  const auto lifetime = std::chrono::seconds(kBufferLifetimeSecs);
  for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
    auto it = map.find(group_id);
    if (it == map.end() || it->second.empty()) break;
    // The commits are moved to a local queue because applying one can delete the group's entry in
    // the middle of the loop. The entry itself stays, empty, so its absence afterwards shows that
    // the group is gone.
    std::deque<PendingCommit> taken = std::move(it->second);
    it->second.clear();
    std::deque<PendingCommit> kept;
    bool progress = false;
    for (PendingCommit& c : taken) {
      const MonoTime now = env_.clock().monotonic();
      // A commit exactly at its lifetime is still tried. An expired one gets no acknowledgement,
      // and its id is forgotten so that a resend counts as new.
      if (now - c.received_at > lifetime) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Dropping expired pending commit"},
                    {"group_id", group_id}, {"retry_count", uint64_t(c.retry_count)});
        // The count starts at 0 when the commit is buffered, so this marks commits that failed
        // again in a drain, not ones that expired before any retry.
        if (c.retry_count != 0) retried_expired = true;
        forget_group_message_id(c.message_id);
        note_unopened_expiry(group_id, c.sender, c.message_id, commit_ciphertext(c.body),
                             c.received_at);
        continue;
      }
      CommitOutcome outcome = apply_group_commit(c.sender, c.body);
      switch (outcome.kind) {
        case CommitOutcome::Kind::Applied:
          // Only an applied commit can open the way for one that failed earlier in the same pass;
          // a dropped one changes nothing for the others.
          progress = true;
          settle_commit_ack(c);
          break;
        case CommitOutcome::Kind::Retry:
          ++c.retry_count;
          kept.push_back(std::move(c));
          break;
        case CommitOutcome::Kind::Dropped:
          // The verdict is final, so the commit is acknowledged like an applied one and need not
          // be sent again.
          settle_commit_ack(c);
          break;
      }
    }
    // The applier may have deleted the group (our own removal) and with it
    // the entry; kept commits then go with the group.
    it = map.find(group_id);
    if (it != map.end())
      for (PendingCommit& c : kept) it->second.push_back(std::move(c));
    if (!progress) break;
  }
  if (auto it = map.find(group_id); it != map.end() && it->second.empty()) map.erase(it);
  // Commits that were retried and still expired suggest that this device's epoch has parted from
  // the sender's. The check is skipped while the group is already under suspicion.
  if (retried_expired && fork_hooks_ && !fork_hooks_->has_suspect(group_id))
    fork_hooks_->detect_epoch_fork(group_id);
}

// ----------------------------------------------------------- application

CommitOutcome GroupMesh::apply_group_commit(const std::string& sender, std::string_view body) {
  using K = CommitOutcome::Kind;
  // Steps: parse and decode, read the roster, let MLS settle or process the commit, then compare
  // rosters and act on the difference. Dropped results carry no group id because callers read it
  // only for Applied and Retry.
  auto parsed = GroupMlsCommitPayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupMlsCommit payload"},
                {"sender", sender});
    return {K::Dropped, {}};
  }
  GroupMlsCommitPayload p = std::move(parsed).value();
  // Refers into `p`, so it stays valid below even after the group's own state has been deleted.
  const std::string& gid = p.group_id;
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Received mesh group Commit"},
              {"group_id", gid},
              {"commit_type", std::string(commit_type_json_text(p.commit_type))});
  if (p.ciphertext.empty()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Received Commit with empty ciphertext, cannot advance MLS epoch"},
                {"group_id", gid});
    return {K::Dropped, {}};
  }
  auto bytes = decode_base64_payload(p.ciphertext);
  if (!bytes.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to decode commit ciphertext"},
                {"group_id", gid}, {"error", bytes.error()});
    return {K::Dropped, {}};
  }

  // These carry the results out of the locked block. An unset `pre` means the roster could not be
  // read, which differs from an empty one.
  std::optional<std::vector<std::string>> pre;
  std::optional<mls::MlsError> failure;
  std::optional<mls::CrossingCommit> crossing;
  {
    // The lease ends with this block; the steps below take the lock again for themselves.
    auto lease = mls_.lock();
    if (!lease.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "MLS unavailable, dropping group commit"},
                  {"group_id", gid}, {"error", lease.error().message()});
      return {K::Dropped, {}};
    }
    if (auto v = validate_group_id(gid); !v.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Rejecting group commit with invalid group id"}, {"group_id", gid},
                  {"error", v.error().message()});
      return {K::Dropped, {}};
    }
    GroupMlsLease& mls = lease.value();
    // Must be read before the commit is processed, since MLS replaces the roster then. A failed
    // read does not stop the commit, only the judging of its changes.
    if (auto info = mls->group_info(gid); !info.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Failed to read pre-commit roster — this commit's membership delta will not be "
                   "derived or judged"},
                  {"group_id", gid}, {"error", info.error().message()});
    } else {
      // A group not known here counts as an empty roster.
      pre = info.value() ? info.value()->members : std::vector<std::string>();
    }
    // Tested before normal processing: a commit that competes with one already applied here gets
    // its verdict from this call, and only a NotCrossing one goes on to `process_group_message`.
    auto settled = mls->settle_crossing_commit(gid, bytes.value(), sender);
    if (!settled.ok()) {
      failure = settled.error();
    } else if (settled.value().verdict != mls::CrossingCommit::Verdict::NotCrossing) {
      crossing = std::move(settled).value();
    } else {
      auto r = mls->process_group_message(gid, bytes.value(), sender, env_.clock().wall_unix_ms());
      if (!r.ok()) failure = r.error();
    }
    if (!failure) mls->land_held_writes();
  }

  // Dropped here means finished, not rejected: there is nothing new to apply, and a buffered copy
  // still gets its acknowledgement.
  if (crossing && crossing->verdict == mls::CrossingCommit::Verdict::AlreadyApplied) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Commit already applied here (a resend), acknowledging it"},
                {"group_id", gid}, {"sender", sender}, {"epoch", crossing->left_epoch});
    return {K::Dropped, {}};
  }
  if (crossing && crossing->verdict == mls::CrossingCommit::Verdict::Lost) {
    // Its committer, and every member that applied it, takes the commit
    // applied here in its place once it reaches them.
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Dropped a commit that crossed the one applied here and lost to it"},
                {"group_id", gid}, {"sender", sender}, {"epoch", crossing->left_epoch});
    return {K::Dropped, {}};
  }
  // With the two verdicts above gone, the crossing commit has taken the place of the one applied
  // here. `failure` is unset on this path, so the code goes on to the roster comparison as for an
  // ordinary commit.
  if (crossing) settle_crossed_branch(gid, *crossing);

  if (failure) {
    using MK = mls::MlsError::Kind;
    const std::string& me = env_.local_user_id();
    // A commit that removes this device may fail to process here, so the payload's claim has to
    // do. It is believed only if the sender is an admin by local records; otherwise the failure is
    // handled like any other.
    if (p.commit_type == CommitType::Remove && p.affected_member == me) {
      if (auto admin = is_group_admin(gid, sender); admin.ok() && admin.value()) {
        BRENVIK_LOG(LogLevel::Info, kLogTarget,
                    {"message", "Received remove-commit targeting us — cleaning up local state"},
                    {"group_id", gid});
        // The result is ignored so that the rest of the local state is dropped even if MLS cannot
        // be locked or the leave fails.
        if (auto lease = mls_.lock(); lease.ok()) (void)lease.value()->leave_group(gid);
        drop_local_group_state(gid);
        if (send_hooks_) send_hooks_->group_gone(gid, "removed");
        env_.emit(event::GroupMemberRemoved{gid, me, sender, true});
        return {K::Dropped, {}};
      }
    }
    switch (failure->kind()) {
      // MLS refused to merge this one, hence `enforced` is true and the added and removed ids come
      // from the error, not from a roster comparison.
      case MK::CommitNotAuthorized:
        report_unauthorized_membership_change(gid, sender, failure->added(), failure->removed(),
                                              "sender_not_admin", true);
        return {K::Dropped, {}};
      // These kinds are treated as final: the commit is not buffered. A new error kind that no
      // retry can cure must be added to this list, or it falls to the default and waits in the
      // buffer until it expires.
      case MK::Storage:
      case MK::Deserialization:
      case MK::InvalidMessage:
      case MK::LeafAddressMismatch:
      case MK::UnsupportedSender:
      case MK::SenderIdentityMismatch:
        BRENVIK_LOG(LogLevel::Error, kLogTarget,
                    {"message", "Permanently failed to process group commit (not retriable)"},
                    {"group_id", gid}, {"epoch", p.epoch}, {"error", failure->message()});
        // Of the final kinds, these two are also reported to the host as an identity claim that
        // could not be verified.
        if (failure->kind() == MK::LeafAddressMismatch || failure->kind() == MK::UnsupportedSender)
          report_unproven_leaves(gid, sender, kSiteCommit, std::string(kUnprovenCommitReason));
        return {K::Dropped, {}};
      default:
        BRENVIK_LOG(LogLevel::Error, kLogTarget,
                    {"message", "Failed to process group commit (may be out-of-order, buffering)"},
                    {"group_id", gid}, {"epoch", p.epoch}, {"error", failure->message()});
        return {K::Retry, gid};
    }
  }

  std::optional<std::vector<std::string>> post;
  if (auto checked = check_group_leaf_identities(gid); checked.ok()) {
    post = std::move(checked).value();
  } else {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Failed to refresh post-commit roster — this commit's membership delta will not "
                 "be derived or judged"},
                {"group_id", gid}, {"error", checked.error().message()});
  }

  // Both rosters are needed: an unread one treated as empty would make each member look added or
  // removed. Without them the commit still counts as applied, but no member events or role changes
  // follow.
  if (pre && post) {
    // From {a, b} to {a, c} gives added {c} and removed {b}, whatever the payload claims.
    const std::vector<std::string> added = sorted_difference(*post, *pre);
    const std::vector<std::string> removed = sorted_difference(*pre, *post);
    const bool delta = !added.empty() || !removed.empty();
    // The claimed member is checked only for Add and Remove commits that changed the roster. An
    // Add that names x while MLS added y gives false, and the change is then reported as not
    // authorised.
    bool matched = true;
    if (p.affected_member && delta) {
      if (p.commit_type == CommitType::Add && !contains(added, *p.affected_member)) matched = false;
      if (p.commit_type == CommitType::Remove && !contains(removed, *p.affected_member))
        matched = false;
    }
    if (!matched)
      BRENVIK_LOG(LogLevel::Error, kLogTarget,
                  {"message",
                   "SECURITY: Commit affected_member does not match actual MLS state delta — "
                   "possible forgery"},
                  {"group_id", gid}, {"sender", sender}, {"claimed", *p.affected_member},
                  {"actual_added", join_ids(added)}, {"actual_removed", join_ids(removed)});
    // Judged before the loops below, which store and delete roles: an admin who has just been
    // removed would no longer count as one afterwards. Without a delta both stay false, and the
    // loops have nothing to visit.
    bool committer_admin = false;
    bool authorized = false;
    if (delta)
      std::tie(committer_admin, authorized) =
          judge_roster_delta(gid, sender, added, removed, matched);
    for (const std::string& user : added) {
      // Role and version claims apply to the member the payload names; others added by the same
      // commit get neither.
      const bool affected = p.affected_member == user;
      if (p.role && affected) {
        if (committer_admin) {
          if (auto lease = mls_.lock(); lease.ok()) {
            if (auto st = lease.value()->set_member_role(gid, user, stored_role(*p.role)); !st.ok())
              BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                          {"message", "Failed to store member role from commit"}, {"user_id", user},
                          {"error", st.error().message()});
          }
        } else {
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Ignoring role from commit: sender is not admin"},
                      {"sender", sender}, {"group_id", gid});
        }
      }
      // The versions are the committer's word about the new member, so they are taken from an
      // admin only.
      if (affected && committer_admin && p.affected_member_rich)
        record_attested(user, *p.affected_member_rich, true);
      if (affected && committer_admin && p.affected_member_data)
        record_attested(user, *p.affected_member_data, false);
      // Emitted for unauthorised additions too, because MLS has already merged them; the last
      // field tells the host which kind it was.
      env_.emit(event::GroupMemberAdded{gid, user, sender, std::nullopt, authorized});
    }
    for (const std::string& user : removed) {
      // The departed member's role has to go before `auto_promote_admin` below looks for a
      // remaining admin.
      if (auto lease = mls_.lock(); lease.ok()) {
        if (auto st = lease.value()->remove_member_role(gid, user); !st.ok())
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to clean up role metadata for removed member"},
                      {"user_id", user}, {"error", st.error().message()});
      }
      env_.emit(event::GroupMemberRemoved{gid, user, sender, authorized});
      end_leave_election({gid, user});
      if (authorized) forget_undone_addition(gid, user);
    }
    // A group without a roster entry passes an empty list, for which nobody is promoted.
    if (!removed.empty()) {
      auto it = group_rosters_.find(gid);
      auto_promote_admin(gid, it == group_rosters_.end() ? std::vector<std::string>() : it->second);
    }
  }
  if (p.commit_type == CommitType::KeyUpdate && fork_hooks_) fork_hooks_->clear_suspect(gid);
  note_frame_opened(gid, sender);
  return {K::Applied, gid};
}

// Returns whether the committer is an admin and whether the change is authorised, which also needs
// the claim to match. A committer who is no admin is reported as such even if the claim is wrong
// as well. `enforced` is false because the change has already been merged.
std::pair<bool, bool> GroupMesh::judge_roster_delta(const std::string& group_id,
                                                    const std::string& committer,
                                                    const std::vector<std::string>& added,
                                                    const std::vector<std::string>& removed,
                                                    bool matched) {
  // A failed lookup counts as not being an admin.
  auto admin_check = is_group_admin(group_id, committer);
  const bool admin = admin_check.ok() && admin_check.value();
  if (admin && matched) return {true, true};
  report_unauthorized_membership_change(group_id, committer, added, removed,
                                        admin ? "affected_member_mismatch" : "sender_not_admin",
                                        false);
  return {admin, false};
}

// Logs and emits at most one report per group, committer and `enforced` value within the window. A
// suppressed repeat leaves the stored time alone, so steady repeats are reported again once the
// window since the last report has passed.
void GroupMesh::report_unauthorized_membership_change(const std::string& group_id,
                                                      const std::string& committer,
                                                      const std::vector<std::string>& added,
                                                      const std::vector<std::string>& removed,
                                                      std::string_view reason, bool enforced) {
  auto& table = membership_.unauthorized_change_reports;
  const MonoTime now = env_.clock().monotonic();
  const auto window = std::chrono::seconds(kBufferLifetimeSecs);
  // The reason is not part of the key, so a second reason within the window is suppressed, while
  // refused and merged changes are tracked apart.
  auto key = std::make_tuple(group_id, committer, enforced);
  if (auto it = table.find(key); it != table.end() && now - it->second < window) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Suppressing repeated unauthorized-membership-change report within the "
                 "rate-limit window"},
                {"group_id", group_id}, {"sender", committer}, {"reason", reason},
                {"enforced", enforced});
    return;
  }
  // At the limit, records whose window has passed go first, as they suppress nothing any more. If
  // that frees no room, the oldest goes, and its pair may then be reported again early.
  if (table.size() >= kUnauthorizedReportLimit) {
    std::erase_if(table, [&](const auto& e) { return now - e.second >= window; });
    if (table.size() >= kUnauthorizedReportLimit) {
      auto oldest = table.begin();
      for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      table.erase(oldest);
    }
  }
  table[std::move(key)] = now;
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message",
               enforced ? "SECURITY: Unauthorized group membership change refused — the commit "
                          "was not merged, so our epoch now trails members that accepted it"
                        : "SECURITY: Unauthorized group membership change applied — MLS accepted "
                          "the commit, but the SDK's admin policy did not authorize it"},
              {"group_id", group_id}, {"sender", committer}, {"reason", reason},
              {"added", join_ids(added)}, {"removed", join_ids(removed)});
  env_.emit(event::GroupUnauthorizedMembershipChange{group_id, committer, added, removed,
                                                     std::string(reason), enforced});
}

// Picks the smallest id as text, so devices holding the same candidates choose the same member
// without exchanging a message: among u7, u12 and u3 it is u12. Nothing happens if the metadata
// cannot be read or an admin remains.
void GroupMesh::auto_promote_admin(const std::string& group_id,
                                   const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  auto lease = mls_.lock();
  if (!lease.ok() || !validate_group_id(group_id).ok()) return;
  GroupMlsLease& mls = lease.value();
  auto md = mls->group_metadata(group_id);
  if (!md.ok() || !md.value() || md.value()->has_admin()) return;
  const std::string chosen = *std::ranges::min_element(candidates);
  if (auto st = mls->set_member_role(group_id, chosen, mls::GroupRole::Admin); st.ok())
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Auto-promoted member to admin after last admin was removed"},
                {"user_id", chosen}, {"group_id", group_id});
  else
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to auto-promote member to admin"},
                {"user_id", chosen}, {"error", st.error().message()});
}

// Stores the versions another member vouched for, rich or data by the flag. The list must contain
// 1 for rich or 2 for data, and claims about this device itself are ignored.
void GroupMesh::record_attested(const std::string& peer, const VersionList& versions, bool rich) {
  if (peer == env_.local_user_id()) return;
  if (std::ranges::find(versions, rich ? 1 : 2) == versions.end()) return;
  // Keeps the first eight entries at most, so a long list in a commit does not decide how much is
  // stored.
  VersionList stored(versions.begin(), versions.begin() + std::min<size_t>(versions.size(), 8));
  env_.record_attested_versions(peer, stored, rich);
}

}  // namespace brenvik
