// Epoch forks. Without a server to order commits, two members may commit
// on one epoch and split the group between two branches; this device sees
// that only as commits of the other branch that never apply, are retried
// and expire. Such a group becomes a suspect, the host hears of it, and
// after a settling delay the member with the smallest id issues a
// key-update commit that puts everyone who can read it on one new epoch.
//
// RFC 9420 has no merge of two branches: the key update is a commit on the
// leader's branch, so only the members on that branch apply it. Members on
// the other branch keep their own epoch and can read neither the key
// update nor the leader's half's messages; the group's first admin adds
// them again on its own branch, each once its frames age out unopened
// there, and their Welcomes replace the groups they held
// (group_lost_branch.h).
#include <algorithm>

#include "protocol/groups/group_forks.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

namespace {

// A suspicion is acted on only once it is older than this: a commit still
// on its way may settle the group without a key update.
constexpr auto kForkSettlingDelay = std::chrono::seconds(30);
// Suspicions this old go, considered or not.
constexpr auto kForkSuspicionLifetime = std::chrono::seconds(300);

}  // namespace

// ------------------------------------------------------------------ records

void EpochForkSuspects::detect_epoch_fork(const std::string& group_id) {
  mesh_.detect_epoch_fork(group_id);
}

OwedGroupChange EpochForkSuspects::owed_key_update(const EpochForkSuspicion& s) {
  return OwedGroupChange{
      OwedGroupChange::Kind::KeyUpdate, s.group_id, {}, s.local_epoch, s.detected_at_ms};
}

void EpochForkSuspects::clear_suspect(const std::string& group_id) {
  auto it = records_.find(group_id);
  if (it == records_.end()) return;
  if (it->second.awaiting_room) env_.forget_owed_change(owed_key_update(it->second));
  records_.erase(it);
}

void EpochForkSuspects::evict_earliest_if_full() {
  if (records_.size() < kCapacity) return;
  auto earliest = std::ranges::min_element(records_, [](const auto& a, const auto& b) {
    return a.second.detected_at < b.second.detected_at;
  });
  clear_suspect(earliest->first);
}

void EpochForkSuspects::put(EpochForkSuspicion s) {
  // A fresh suspicion of the group replaces what was owed of the old one.
  if (auto it = records_.find(s.group_id);
      it != records_.end() && it->second.awaiting_room && !s.awaiting_room)
    env_.forget_owed_change(owed_key_update(it->second));
  records_[s.group_id] = std::move(s);
}

EpochForkSuspicion* EpochForkSuspects::find(const std::string& group_id) {
  auto it = records_.find(group_id);
  return it == records_.end() ? nullptr : &it->second;
}

void EpochForkSuspects::owe(const std::string& group_id) {
  EpochForkSuspicion* s = find(group_id);
  if (s == nullptr || s->awaiting_room) return;
  s->awaiting_room = true;
  env_.keep_owed_change(owed_key_update(*s));
}

void EpochForkSuspects::disown(const std::string& group_id) {
  EpochForkSuspicion* s = find(group_id);
  if (s == nullptr || !s->awaiting_room) return;
  s->awaiting_room = false;
  env_.forget_owed_change(owed_key_update(*s));
}

void EpochForkSuspects::restore_owed(const OwedGroupChange& owed, MonoTime since) {
  evict_earliest_if_full();
  put(EpochForkSuspicion{owed.local_epoch, owed.group_id, since, false, /*awaiting_room=*/true,
                         owed.since_ms});
}

std::vector<EpochForkSuspicion> EpochForkSuspects::due(MonoTime now, Nanos delay) const {
  std::vector<EpochForkSuspicion> out;
  for (const auto& [gid, s] : records_)
    if (!s.resolution_in_progress && (s.awaiting_room || now - s.detected_at > delay))
      out.push_back(s);
  return out;
}

void EpochForkSuspects::drop_aged(MonoTime now, Nanos lifetime) {
  std::vector<std::string> aged;
  for (const auto& [gid, s] : records_)
    if (!s.awaiting_room && now - s.detected_at >= lifetime) aged.push_back(gid);
  for (const std::string& gid : aged) records_.erase(gid);
}

// ---------------------------------------------------------------- detection

void GroupMesh::detect_epoch_fork(const std::string& group_id) {
  epoch_fork_suspects_.evict_earliest_if_full();
  std::optional<uint64_t> local_epoch;
  // The refresh stores the proven roster the resolution will elect from.
  if (check_group_leaf_identities(group_id).ok()) {
    if (auto lease = mls_.lock(); lease.ok() && validate_group_id(group_id).ok()) {
      if (auto info = lease.value()->group_info(group_id); info.ok() && info.value())
        local_epoch = info.value()->epoch;
    }
  }
  if (!local_epoch)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Could not read local MLS epoch during fork detection — MLS unavailable or group "
                 "not found"},
                {"group_id", group_id});
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message",
               "Potential epoch fork detected — buffered commits expired without "
               "resolution"},
              {"group_id", group_id},
              {"local_epoch", local_epoch ? std::to_string(*local_epoch) : std::string("none")});
  epoch_fork_suspects_.put(EpochForkSuspicion{local_epoch, group_id, env_.clock().monotonic(),
                                              false, false, env_.clock().wall_unix_ms()});
  env_.emit(event::GroupEpochForkDetected{group_id, local_epoch});
}

// --------------------------------------------------------------- resolution

std::optional<std::vector<std::string>> GroupMesh::maintenance_roster(const std::string& group_id) {
  if (auto checked = check_group_leaf_identities(group_id); checked.ok())
    return std::move(checked).value();
  if (auto it = group_rosters_.find(group_id); it != group_rosters_.end()) return it->second;
  return std::nullopt;
}

void GroupMesh::resolve_epoch_forks() {
  const std::string& me = env_.local_user_id();
  for (const EpochForkSuspicion& s :
       epoch_fork_suspects_.due(env_.clock().monotonic(), kForkSettlingDelay)) {
    const std::string& gid = s.group_id;
    if (s.local_epoch) {
      std::optional<uint64_t> current;
      if (auto lease = mls_.lock(); lease.ok() && validate_group_id(gid).ok())
        if (auto info = lease.value()->group_info(gid); info.ok() && info.value())
          current = info.value()->epoch;
      if (current && *current > *s.local_epoch) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Epoch fork auto-cancelled: epoch advanced since detection"},
                    {"group_id", gid}, {"detected_epoch", *s.local_epoch},
                    {"current_epoch", *current});
        epoch_fork_suspects_.clear_suspect(gid);
        continue;
      }
    }
    std::vector<std::string> roster = maintenance_roster(gid).value_or(std::vector<std::string>());
    std::ranges::sort(roster);
    const bool leader = !roster.empty() && roster.front() == me;
    // Every device marks it: each suspicion is acted on once.
    if (EpochForkSuspicion* rec = epoch_fork_suspects_.find(gid))
      rec->resolution_in_progress = true;
    if (!leader) {
      // No longer this device's to make (the roster changed since it was
      // owed): it ages out like the others' suspicions.
      epoch_fork_suspects_.disown(gid);
      continue;
    }

    BRENVIK_LOG(
        LogLevel::Info, kLogTarget,
        {"message", "Attempting epoch fork resolution as elected leader"}, {"group_id", gid},
        {"local_epoch", s.local_epoch ? std::to_string(*s.local_epoch) : std::string("none")});
    // The key update moves the epoch only if every member's copy of it is
    // kept until carried: a commit lost for room would leave that member
    // on the old branch, the fork made wider instead of closed.
    if (auto room = room_for_fan_out(roster, 0); !room.ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Epoch fork resolution waits: the outbox has no room for its commits"},
          {"group_id", gid}, {"error", room.error().message()});
      if (EpochForkSuspicion* rec = epoch_fork_suspects_.find(gid))
        rec->resolution_in_progress = false;
      // Owed from here on, also across a restart: a suspicion that aged
      // out, or died with the process, left the fork open for good.
      epoch_fork_suspects_.owe(gid);
      continue;
    }
    GroupCommit commit;
    {
      auto lease = mls_.lock();
      if (!lease.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "MLS unavailable during epoch fork resolution"}, {"group_id", gid});
        // The next pass considers it again.
        if (EpochForkSuspicion* rec = epoch_fork_suspects_.find(gid))
          rec->resolution_in_progress = false;
        continue;
      }
      auto updated = [&]() -> Result<GroupCommit, ProtocolError> {
        BRENVIK_TRY_VOID(validate_group_id(gid));
        auto r = lease.value()->self_update(gid);
        if (!r.ok()) return Err(group_mls_error(r.error()));
        return std::move(r).value();
      }();
      if (!updated.ok()) {
        // Stays considered: a key update that failed once is not retried
        // on every pass; the record ages out, owed or not.
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to issue key update for epoch fork resolution"},
                    {"group_id", gid}, {"error", updated.error().message()});
        epoch_fork_suspects_.disown(gid);
        continue;
      }
      commit = std::move(updated).value();
    }
    const std::string content = key_update_frame(gid, commit);
    std::vector<std::string> failed;
    for (const std::string& member : roster) {
      if (member == me) continue;
      if (auto sent = control_.send_control(member, content, MessagePriority::High); !sent.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to send fork resolution commit to member"},
                    {"group_id", gid}, {"member", member}, {"error", sent.error().message()});
        failed.push_back(member);
      }
    }
    BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Epoch fork resolution commit distributed"},
                {"group_id", gid}, {"new_epoch", commit.epoch},
                {"failed_count", uint64_t(failed.size())});
    env_.emit(event::GroupEpochForkResolved{gid, commit.epoch, std::move(failed)});
    epoch_fork_suspects_.clear_suspect(gid);
  }
  epoch_fork_suspects_.drop_aged(env_.clock().monotonic(), kForkSuspicionLifetime);
}

}  // namespace brenvik
