// The sending side of group application messages: the host's sends and
// forwards, the rich decision over the roster, one encryption, and the
// per-member fan-out.
#include <algorithm>

#include "message_model/message_id.h"
#include "message_model/rich_payload.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/reserved_markers.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

// Answers from group_rosters_ when the group has an entry, without taking the MLS lock or checking
// the id; otherwise it reads the members from the MLS group info. `cache` decides only whether a
// fresh read is stored: with false, an entry already there is still returned. Code that changes a
// roster must therefore drop or replace its entry, or sends keep going to the old members.
Result<std::vector<std::string>, ProtocolError> GroupMesh::send_roster(const std::string& group_id,
                                                                       bool cache) {
  if (auto it = group_rosters_.find(group_id); it != group_rosters_.end()) return it->second;
  std::vector<std::string> members;
  {
    // The lease lives only in this block, so the MLS lock is released before the cache is written.
    // It is taken first, so a missing manager is reported ahead of a malformed group id.
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto info = mls->group_info(group_id);
    if (!info.ok()) return Err(group_mls_error(info.error()));
    // A read that succeeds with no info means the group is not held here, which callers see as a
    // different error from a failed read.
    if (!info.value()) return Err(ProtocolError::group_not_found(group_id));
    members = std::move(info.value()->members);
  }
  if (cache) group_rosters_[group_id] = members;
  return members;
}

// The local user is left out, so a roster holding nobody else gives an empty list and counts as
// fully capable.
std::vector<std::string> GroupMesh::rich_unknown_members(
    const std::vector<std::string>& members) const {
  std::vector<std::string> out;
  for (const std::string& m : members)
    if (m != env_.local_user_id() && !is_rich_capable(m)) out.push_back(m);
  return out;
}

Result<std::vector<MessageId>, ProtocolError> GroupMesh::send_group_message(
    const std::string& group_id, const std::string& content,
    std::optional<MessagePriority> priority, std::optional<std::string> reply_to) {
  // Refused before the roster lookup, so nothing is encrypted or counted for such text.
  if (is_reserved_content_marker(content))
    return Err(ProtocolError::invalid_input(
        "Message content must not start with a reserved internal prefix"));
  return send_group_payload(group_id, content, priority.value_or(MessagePriority::Medium),
                            std::move(reply_to), std::nullopt, std::nullopt, ContentType::Text);
}

// Both checks run before any group state is touched. The forward keeps the original's content type
// and media but no reply link, and because a ForwardInfo is set it takes the rich decision in
// send_group_payload even for plain text.
Result<std::vector<MessageId>, ProtocolError> GroupMesh::forward_message_to_group(
    const Message& message, const std::string& group_id, std::optional<MessagePriority> priority) {
  BRENVIK_TRY(ForwardInfo forward, check_forwardable(message));
  BRENVIK_TRY_VOID(
      check_rich_extras(RichSendExtras{std::nullopt, message.media_metadata, forward}));
  return send_group_payload(group_id, message.content, priority.value_or(MessagePriority::Medium),
                            std::nullopt, forward, message.media_metadata, message.content_type);
}

// The roster is looked up even when rich payloads are off, so a group that is not found gives an
// error rather than "not ready". With the switch off the list is empty; with it on, "not ready"
// names at least one member.
Result<GroupRichReadiness, ProtocolError> GroupMesh::group_rich_readiness(
    const std::string& group_id) {
  BRENVIK_TRY(std::vector<std::string> roster, send_roster(group_id, /*cache=*/false));
  if (!env_.rich_payloads_enabled()) return GroupRichReadiness{false, {}};
  std::vector<std::string> unknown = rich_unknown_members(roster);
  // Read before the list is moved into the result.
  const bool ready = unknown.empty();
  return GroupRichReadiness{ready, std::move(unknown)};
}

// Picks the plaintext for the whole roster, encrypts once, then sends either one relay broadcast
// or one copy per member. The result holds a single id after a broadcast and one id per accepted
// copy after a fan-out, so its size is not the number of members reached.
Result<std::vector<MessageId>, ProtocolError> GroupMesh::send_group_payload(
    const std::string& group_id, const std::string& content, MessagePriority priority,
    std::optional<std::string> reply_to, std::optional<ForwardInfo> forward,
    std::optional<MediaMetadata> media, ContentType content_type) {
  BRENVIK_TRY(std::vector<std::string> roster, send_roster(group_id, /*cache=*/true));

  std::string plaintext = content;
  // A forward travels in exactly one place: inside the rich plaintext, or beside the ciphertext in
  // the payload. This copy is the one beside it and is cleared once the rich form is chosen.
  std::optional<ForwardInfo> forward_beside = forward;
  const bool needs_rich = media || forward || content_type != ContentType::Text;
  if (needs_rich) {
    const bool switch_on = env_.rich_payloads_enabled();
    std::vector<std::string> unknown =
        switch_on ? rich_unknown_members(roster) : std::vector<std::string>();
    // All members share one ciphertext, so a single member of unknown capability puts the whole
    // group on the plain form: with five others and one unknown, all five get plain content.
    if (switch_on && unknown.empty()) {
      plaintext = RichPayloadV1{content, std::nullopt, media, forward, content_type}.to_content();
      forward_beside.reset();  // it travels inside the ciphertext
    } else {
      // Each unknown member gets a key package so that its capability can be learned for later
      // sends; this message does not wait for it, and a failure is only logged. With the switch
      // off the list is empty and nothing goes out.
      for (const std::string& user : unknown) {
        if (auto sent = env_.send_key_package(user); !sent.ok())
          BRENVIK_LOG(
              LogLevel::Warn, kLogTarget,
              {"message", "Rich-capability backfill key package deferred (peer unreachable)"},
              {"peer", user}, {"error", sent.error().message()});
      }
      // Only media is reported as dropped, because a forward still travels beside the ciphertext.
      // With the switch off the event carries an empty member list.
      if (media) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message",
                     "Group not fully rich-capable, dropping rich media metadata (members will "
                     "receive the text without the media attachment)"},
                    {"group_id", group_id});
        env_.emit(event::GroupRichExtrasDropped{group_id, std::move(unknown)});
      }
    }
  }

  BRENVIK_TRY(GroupCiphertext sealed, seal_group_text(group_id, plaintext));
  // Counted right after the encryption, before the size check and delivery, because the count
  // follows encryptions and not messages that arrived.
  if (send_hooks_) send_hooks_->record_group_send(group_id, sealed.epoch, /*whole_roster=*/true);
  std::string ciphertext = base64_encode(sealed.mls_message);
  // Every receiver refuses (and acknowledges) a ciphertext text above this
  // size, so sending it would report success for a message nobody can read.
  if (ciphertext.size() > kMaxCiphertextChars)
    return Err(ProtocolError::invalid_input(
        "Group message too large: its ciphertext is " + std::to_string(ciphertext.size()) +
        " base64 characters, over the " + std::to_string(kMaxCiphertextChars) +
        " every member can receive"));

  // One relay broadcast stands for every copy when the relay can carry it;
  // when it cannot (or its send fails) the copies leave one per member.
  if (send_hooks_) {
    // A broadcast returns here, so its id is never noted as resealable; only per-member copies
    // are.
    if (auto id = send_hooks_->try_relay_broadcast(group_id, ciphertext, sealed.epoch, reply_to,
                                                   forward_beside, priority)) {
      // The broadcast has one id but stands for every other member, so the event reports the
      // roster without the local user: a roster of four that includes it gives 3.
      const auto others = uint32_t(std::ranges::count_if(
          roster, [&](const std::string& m) { return m != env_.local_user_id(); }));
      env_.emit(event::GroupMessageSent{group_id, {display_message_id(*id)}, others});
      return std::vector<MessageId>{*id};
    }
  }
  GroupFanOut out = send_group_member_copy(group_id, roster, std::nullopt, ciphertext, sealed.epoch,
                                           reply_to, forward_beside, priority);
  // Without a seal position there is nothing to compare a later state with, so those copies are
  // not noted for resealing.
  if (sealed.position)
    note_resealable_copies(out, group_id, *sealed.position, plaintext, reply_to, forward_beside);
  const bool others =
      std::ranges::any_of(roster, [&](const std::string& m) { return m != env_.local_user_id(); });
  // An error needs someone to send to. When the local user is the only member, no copy goes out
  // and the call succeeds with no ids and a sent event counting 0.
  if (others && out.succeeded.empty()) {
    env_.emit(event::GroupMessagePartialFailure{group_id, std::move(out.failed), {}});
    return Err(
        ProtocolError::transport(TransportError::send_failed("All group message sends failed")));
  }
  // Some copies left, so the call succeeds with their ids, and the partial-failure event takes the
  // place of the sent event. With three others and one failure, the caller gets two ids.
  if (!out.failed.empty()) {
    env_.emit(event::GroupMessagePartialFailure{group_id, std::move(out.failed),
                                                std::move(out.succeeded)});
    return std::move(out.message_ids);
  }
  std::vector<std::string> id_texts;
  id_texts.reserve(out.message_ids.size());
  for (const MessageId& id : out.message_ids) id_texts.push_back(display_message_id(id));
  env_.emit(event::GroupMessageSent{group_id, std::move(id_texts), uint32_t(out.succeeded.size())});
  return std::move(out.message_ids);
}

// Files the same record under each accepted copy's id. Failed members have no id and so no record.
void GroupMesh::note_resealable_copies(const GroupFanOut& out, const std::string& group_id,
                                       const mls::SealPosition& seal, const std::string& plaintext,
                                       const std::optional<std::string>& reply_to,
                                       const std::optional<ForwardInfo>& forward) {
  if (out.message_ids.empty()) return;
  ResealableCopy copy;
  copy.seal = seal;
  copy.group_id = group_id;
  // Shared by the copies to every member: one plaintext in memory.
  copy.plain = std::make_shared<const GroupPlaintext>(GroupPlaintext{plaintext, reply_to, forward});
  bind_resealable(copy);
  for (const MessageId& id : out.message_ids) control_.note_resealable(id, copy);
}

// Fills in the two callbacks from the group id and plaintext already in the copy; a copy without
// plaintext is left as it is.
void GroupMesh::bind_resealable(ResealableCopy& copy) {
  if (!copy.plain) return;
  // The callbacks may outlive the mesh. The raw pointer is used only after this weak handle shows
  // that self_ still exists, so that check must stay first in both.
  const std::weak_ptr<const GroupMesh*> alive = self_;
  GroupMesh* const mesh = this;
  const std::string group_id = copy.group_id;
  copy.position = [alive, mesh, group_id]() -> std::optional<mls::SealPosition> {
    if (alive.expired()) return std::nullopt;
    auto lease = mesh->mls_.lock();
    if (!lease.ok()) return std::nullopt;
    return lease.value()->seal_position(group_id);
  };
  copy.reseal = [alive, mesh, group_id,
                 kept = copy.plain]() -> std::optional<std::pair<std::string, mls::SealPosition>> {
    // None tells the caller that no new ciphertext was made, whether the mesh is gone, the lock
    // failed or the encryption did.
    if (alive.expired()) return std::nullopt;
    GroupCiphertext sealed;
    {
      auto lease = mesh->mls_.lock();
      if (!lease.ok()) return std::nullopt;
      auto e = lease.value()->encrypt_group_message(group_id, as_bytes(kept->text));
      // A ciphertext without a position is refused too, since the returned pair must carry one.
      if (!e.ok() || !e->position) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Could not seal a group copy again; resending it as it is"},
                    {"group_id", group_id});
        return std::nullopt;
      }
      // Moved out so that the lease ends with this block; the hook and the JSON below run without
      // the MLS lock.
      sealed = std::move(e).value();
    }
    // A copy for one member: the directed-frame count, as for any send
    // that does not reach the whole roster.
    if (mesh->send_hooks_) mesh->send_hooks_->record_group_send(group_id, sealed.epoch, false);
    std::string content = std::string(kGroupMessageMarker) +
                          GroupMlsMessagePayload{group_id,      base64_encode(sealed.mls_message),
                                                 sealed.epoch,  kept->reply_to,
                                                 kept->forward, std::nullopt}
                              .to_json();
    return std::make_pair(std::move(content), *sealed.position);
  };
}

// Builds the payload once and sends the same text to each recipient except the local user. A
// failed send does not stop the loop. Entry i of message_ids belongs to entry i of succeeded, so
// the two must be appended together.
GroupFanOut GroupMesh::send_group_member_copy(const std::string& group_id,
                                              const std::vector<std::string>& recipients,
                                              std::optional<std::string> logical_id,
                                              const std::string& ciphertext, uint64_t epoch,
                                              const std::optional<std::string>& reply_to,
                                              const std::optional<ForwardInfo>& forward,
                                              MessagePriority priority, bool replication) {
  const std::string content =
      std::string(kGroupMessageMarker) +
      GroupMlsMessagePayload{group_id, ciphertext, epoch, reply_to, forward, std::move(logical_id)}
          .to_json();
  GroupFanOut out;
  for (const std::string& member : recipients) {
    if (member == env_.local_user_id()) continue;
    auto sent = replication ? control_.send_replication_copy(member, content, priority)
                            : control_.send_control(member, content, priority);
    if (sent.ok()) {
      out.message_ids.push_back(sent.value());
      out.succeeded.push_back(member);
    } else {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to send group message to member"},
                  {"group_id", group_id}, {"member", member}, {"error", sent.error().message()});
      out.failed.push_back(member);
    }
  }
  return out;
}

}  // namespace brenvik
