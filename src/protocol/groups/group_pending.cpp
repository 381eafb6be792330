// The early-arrival buffer of group messages: copies that could not be
// decrypted yet wait here, bounded so that peers cannot make this device
// hold more than a few MiB of text it cannot read, and are delivered and
// acknowledged by the drain once a commit or a Welcome moved the group on.
// Also the forgetting of ids that leave a buffer undelivered, and the
// periodic pruning of the group layer's window and buffers.
#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/groups/largest_queue.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/reserved_markers.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

// Caps of the buffer as a whole.
constexpr size_t kPendingGroupsLimit = 32;
constexpr size_t kPendingTotalLimit = 256;
constexpr size_t kPendingBytesLimit = 8'388'608;

// Age in whole seconds has reached the lifetime (the pruning's rule; the
// drain tries an entry until it is more than 300 s old).
bool aged_out(MonoTime now, MonoTime at) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() >=
         GroupMesh::kBufferLifetimeSecs;
}

}  // namespace

// --------------------------------------------------------------- buffering

void GroupMesh::buffer_pending_group_message(PendingGroupMessage pending) {
  const std::string group_id = pending.group_id;
  auto& map = pending_group_messages_;
  const size_t size = pending.ciphertext.size();
  if (size > kPendingBytesLimit) {
    // Its wire id stays recorded: the resend is a duplicate that is no
    // longer pending and is acknowledged, so the sender stops.
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending group message exceeds the global byte budget, dropping"},
                {"group_id", group_id}, {"size", uint64_t(size)});
    return;
  }
  size_t entries = 0;
  size_t bytes = 0;
  for (const auto& [gid, queue] : map)
    for (const PendingGroupMessage& m : queue) ++entries, bytes += m.ciphertext.size();

  std::vector<std::string> evicted;
  if (map.size() >= kPendingGroupsLimit && !map.contains(group_id)) {
    while (map.size() > kPendingGroupsLimit - 1) {
      auto victim = pick_largest_queue(map);
      if (victim == map.end()) break;
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Pending buffers at group capacity, evicting largest group buffer wholesale"},
          {"group_id", victim->first});
      for (const PendingGroupMessage& m : victim->second) {
        --entries, bytes -= m.ciphertext.size();
        evicted.push_back(m.wire_id);
      }
      map.erase(victim);
    }
  }
  while (entries > kPendingTotalLimit - 1 || bytes + size > kPendingBytesLimit) {
    auto victim = pick_largest_queue(map);
    if (victim == map.end()) break;
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Pending buffer at global capacity, evicting oldest entry of largest group "
                 "buffer"},
                {"group_id", victim->first});
    const PendingGroupMessage& oldest = victim->second.front();
    --entries, bytes -= oldest.ciphertext.size();
    evicted.push_back(oldest.wire_id);
    victim->second.pop_front();
    if (victim->second.empty()) map.erase(victim);
  }
  // An evicted copy was never acknowledged: its sender resends it, and the
  // resend must count as new.
  for (const std::string& id : evicted) forget_group_message_id(id);

  auto& queue = map[group_id];
  std::optional<std::string> pushed_out;
  if (queue.size() >= kPendingPerGroup) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending group message buffer full, dropping oldest"},
                {"group_id", group_id});
    pushed_out = std::move(queue.front().wire_id);
    queue.pop_front();
  }
  queue.push_back(std::move(pending));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Buffered out-of-order group message for deferred retry"},
              {"group_id", group_id}, {"buffered_count", uint64_t(queue.size())});
  if (pushed_out) forget_group_message_id(*pushed_out);
}

bool GroupMesh::is_group_message_pending(const std::string& group_id, std::string_view id) const {
  auto it = pending_group_messages_.find(group_id);
  if (it == pending_group_messages_.end()) return false;
  return std::ranges::any_of(it->second, [&](const PendingGroupMessage& p) {
    return p.wire_id == id || (p.message_id && *p.message_id == id);
  });
}

bool GroupMesh::is_pending(const std::string& group_id, std::string_view wire_id,
                           const std::optional<std::string>& message_id) const {
  return is_group_message_pending(group_id, wire_id) ||
         (message_id && is_group_message_pending(group_id, *message_id));
}

bool GroupMesh::has_pending_sealed_otherwise(const std::string& group_id, std::string_view wire_id,
                                             const std::string& sender,
                                             const std::string& ciphertext) const {
  auto it = pending_group_messages_.find(group_id);
  if (it == pending_group_messages_.end()) return false;
  bool other = false;
  for (const PendingGroupMessage& p : it->second) {
    if (p.wire_id != wire_id || p.sender != sender) continue;
    if (p.ciphertext == ciphertext) return false;
    other = true;
  }
  return other;
}

void GroupMesh::drop_pending_copies(const std::string& group_id, std::string_view wire_id,
                                    const std::string& sender) {
  auto it = pending_group_messages_.find(group_id);
  if (it == pending_group_messages_.end()) return;
  std::erase_if(it->second, [&](const PendingGroupMessage& p) {
    return p.wire_id == wire_id && p.sender == sender;
  });
  if (it->second.empty()) pending_group_messages_.erase(it);
}

bool GroupMesh::note_copy_again(const std::string& group_id, std::string_view wire_id,
                                const std::string& sender, std::optional<TransportType> arrival) {
  auto it = pending_group_messages_.find(group_id);
  if (it == pending_group_messages_.end()) return false;
  const MonoTime now = env_.clock().monotonic();
  bool held_back = false;
  for (PendingGroupMessage& p : it->second) {
    if (p.wire_id != wire_id || p.sender != sender) continue;
    p.last_copy_at = now;
    if (arrival) p.ack_transport = arrival;
    held_back |= p.held_back;
  }
  return held_back;
}

size_t GroupMesh::TEST_pending_count(const std::string& group_id) const {
  auto it = pending_group_messages_.find(group_id);
  return it == pending_group_messages_.end() ? 0 : it->second.size();
}

// ------------------------------------------------------------------ drain

void GroupMesh::drain_pending_group_messages(const std::string& group_id) {
  using K = GroupDecryptOutcome::Kind;
  // Lasts across passes: a second copy of a message delivered in an
  // earlier pass is still only acknowledged.
  std::unordered_set<std::string> delivered;
  const auto lifetime = std::chrono::seconds(kBufferLifetimeSecs);
  const auto fresh = std::chrono::seconds(kFreshCopySecs);
  for (;;) {
    const MonoTime now = env_.clock().monotonic();
    auto it = pending_group_messages_.find(group_id);
    if (it == pending_group_messages_.end() || it->second.empty()) break;
    std::deque<PendingGroupMessage> taken = std::move(it->second);
    it->second.clear();
    std::deque<PendingGroupMessage> kept;
    bool consumed_commit = false;
    for (PendingGroupMessage& entry : taken) {
      if (delivered.contains(entry.wire_id) ||
          (entry.message_id && delivered.contains(*entry.message_id))) {
        BRENVIK_LOG(
            LogLevel::Debug, kLogTarget,
            {"message", "Buffered copy of a message this drain already delivered, dropping"},
            {"group_id", group_id}, {"msg_id", entry.wire_id});
        send_deferred_group_ack(entry.sender, entry.wire_id, entry.ack_transport);
        continue;
      }
      if (now - entry.received_at > lifetime) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Dropping expired pending group message"}, {"group_id", group_id},
                    {"msg_id", entry.wire_id});
        forget_group_message_id(entry.wire_id);
        note_unopened_expiry(group_id, entry.sender, entry.wire_id, entry.ciphertext,
                             entry.received_at);
        continue;
      }
      // Not tried: a copy read now would be acknowledged to a sender that
      // may have given it up already. Its next copy, if one comes, is read.
      if (entry.ack_transport && now - entry.last_copy_at.value_or(entry.received_at) > fresh) {
        entry.held_back = true;
        kept.push_back(std::move(entry));
        continue;
      }
      // Checked when it was buffered; a text that no longer decodes is
      // dropped as it stands.
      auto bytes = decode_base64_payload(entry.ciphertext);
      if (!bytes.ok()) continue;
      GroupDecryptOutcome outcome =
          decrypt_group_message(group_id, std::move(bytes).value(), entry.sender);
      switch (outcome.kind) {
        case K::Plaintext: {
          note_frame_opened(group_id, entry.sender);
          if (!validate_utf8(ByteView(outcome.plaintext)).ok()) {
            BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                        {"message", "Decrypted group payload is not valid UTF-8, dropping"},
                        {"group_id", group_id});
            break;
          }
          std::string_view text(reinterpret_cast<const char*>(outcome.plaintext.data()),
                                outcome.plaintext.size());
          if (text.starts_with(kDataMarker)) {
            delivered.insert(entry.wire_id);
            text.remove_prefix(kDataMarker.size());
            env_.receive_sync_frame(group_id, entry.sender, as_bytes(text));
            send_deferred_group_ack(entry.sender, entry.wire_id, entry.ack_transport);
            break;
          }
          deliver_buffered(group_id, entry, text, delivered);
          break;
        }
        case K::NoPlaintext:
          consumed_commit = true;
          break;
        case K::Retry:
          kept.push_back(std::move(entry));
          break;
        case K::Unauthorized:
          report_unauthorized_membership_change(group_id, outcome.committer, outcome.added,
                                                outcome.removed, "sender_not_admin", true);
          break;
        case K::Refused:
        case K::NotMls:
        case K::Dropped:
          forget_group_message_id(entry.wire_id);
          break;
      }
    }
    // A copy that waited beside another seal of a message read in this
    // pass goes too: both seals stay buffered until one of them is read.
    std::erase_if(kept, [&](const PendingGroupMessage& entry) {
      if (!delivered.contains(entry.wire_id) &&
          !(entry.message_id && delivered.contains(*entry.message_id)))
        return false;
      send_deferred_group_ack(entry.sender, entry.wire_id, entry.ack_transport);
      return true;
    });
    // The commit drain below, or an event's observer, may have touched the
    // map: look the group up again.
    if (!kept.empty()) {
      auto& queue = pending_group_messages_[group_id];
      for (PendingGroupMessage& entry : kept) queue.push_back(std::move(entry));
    }
    if (!consumed_commit) break;
    // A consumed entry left the buffer, so passes end.
    drain_pending_commits(group_id);
    if (pending_group_messages_.empty()) return;
  }
  if (auto it = pending_group_messages_.find(group_id);
      it != pending_group_messages_.end() && it->second.empty())
    pending_group_messages_.erase(it);
}

void GroupMesh::deliver_buffered(const std::string& group_id, PendingGroupMessage& entry,
                                 std::string_view text,
                                 std::unordered_set<std::string>& delivered) {
  BRENVIK_LOG(LogLevel::Info, kLogTarget,
              {"message", "Delivered buffered group message after group state caught up"},
              {"group_id", group_id}, {"msg_id", entry.wire_id});
  if (entry.message_id) record_seen(*entry.message_id);
  const std::string logical_id = entry.message_id.value_or(entry.wire_id);
  delivered.insert(entry.wire_id);
  delivered.insert(logical_id);
  DecodedGroupBody decoded = decode_group_message_body(text, entry.forward_info, entry.sender);
  // A relay copy keeps the relay server's time as it stands.
  std::string timestamp =
      entry.relay_timestamp
          ? std::move(*entry.relay_timestamp)
          : group_event_timestamp(entry.timestamp_ms ? *entry.timestamp_ms * 1'000'000
                                                     : env_.clock().wall_unix_ns());
  give_ids(entry.wire_id, logical_id);
  env_.emit(event::GroupMessageReceived{
      group_id, entry.sender, std::move(decoded.content), std::move(timestamp), logical_id,
      std::move(entry.reply_to), std::move(decoded.forward_info), std::move(decoded.media_metadata),
      std::move(decoded.content_type)});
  send_deferred_group_ack(entry.sender, entry.wire_id, entry.ack_transport);
}

void GroupMesh::send_deferred_group_ack(const std::string& recipient, const std::string& msg_id,
                                        std::optional<TransportType> transport) {
  if (!transport) return;
  if (auto r = acks_.send_deferred_ack(recipient, msg_id, *transport); !r.ok())
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "Failed to send deferred delivery ACK for drained group message"},
                {"msg_id", msg_id}, {"error", r.error().message()});
}

// ------------------------------------------------------ forgetting, pruning

void GroupMesh::forget_group_message_id(const std::string& id) {
  group_seen_window_.erase(id);
  // The deduplicator holds message identifiers only; another text was
  // never in it.
  if (parse_message_id(id).ok()) env_.forget_received_id(id);
}

void GroupMesh::prune_group_buffers() {
  const MonoTime now = env_.clock().monotonic();
  group_seen_window_.prune([&](MonoTime at) { return aged_out(now, at); }, kSeenWindowLimit);

  std::vector<std::string> forgotten;
  std::vector<std::string> suspects;
  // (group, sender, frame id, ciphertext, arrival) of what aged out unread.
  std::vector<std::tuple<std::string, std::string, std::string, std::string, MonoTime>> unopened;
  auto& commits = membership_.pending_commits;
  for (auto it = commits.begin(); it != commits.end();) {
    bool retried = false;
    std::erase_if(it->second, [&](const PendingCommit& c) {
      if (!aged_out(now, c.received_at)) return false;
      forgotten.push_back(c.message_id);
      unopened.emplace_back(it->first, c.sender, c.message_id, commit_ciphertext(c.body),
                            c.received_at);
      retried = retried || c.retry_count != 0;
      return true;
    });
    if (retried) suspects.push_back(it->first);
    it = it->second.empty() ? commits.erase(it) : std::next(it);
  }
  for (const std::string& group_id : suspects)
    if (fork_hooks_ && !fork_hooks_->has_suspect(group_id))
      fork_hooks_->detect_epoch_fork(group_id);

  for (auto it = pending_group_messages_.begin(); it != pending_group_messages_.end();) {
    std::erase_if(it->second, [&](PendingGroupMessage& m) {
      if (!aged_out(now, m.received_at)) return false;
      forgotten.push_back(m.wire_id);
      unopened.emplace_back(it->first, m.sender, m.wire_id, std::move(m.ciphertext), m.received_at);
      return true;
    });
    it = it->second.empty() ? pending_group_messages_.erase(it) : std::next(it);
  }
  for (const std::string& id : forgotten) forget_group_message_id(id);
  for (const auto& [group_id, sender, id, ciphertext, received_at] : unopened)
    note_unopened_expiry(group_id, sender, id, ciphertext, received_at);
}

}  // namespace brenvik
