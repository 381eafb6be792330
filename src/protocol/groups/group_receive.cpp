// The receiving side of group application messages: duplicates, the
// decryption outcome table, data-sync frames, and the host event.
#include <algorithm>

#include "message_model/message_id.h"
#include "message_model/rich_payload.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/reserved_markers.h"
#include "util/log.h"
#include "util/rfc3339.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

// Takes one group frame from its JSON payload to a host event or a sync frame.
// handle_group_message weeds out duplicates with the seen window, hands the decoded ciphertext to
// decrypt_group_message, and turns the outcome kind that comes back into consumed, deferred or
// rejected. A frame that cannot be read yet is buffered while its id stays in the window, so a
// later copy takes the duplicate branch and is matched against the buffer there. A consumed commit
// or proposal drains the buffers, commits before messages.
constexpr std::string_view kOutOfOrder =
    "Failed to decrypt group message (may be out-of-order, buffering)";

}  // namespace

// Writes the time with the shortest fraction of 0, 3, 6 or 9 digits that loses nothing. For
// 1'500'000'000 ns, secs is 1 and nanos is 500'000'000, a whole number of milliseconds, so three
// digits are written and the text ends in "01.500+00:00".
std::string group_event_timestamp(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t nanos = unix_ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 gives
  // secs 0 and nanos -1, corrected here to secs -1 and nanos 999'999'999. The cast to uint32_t
  // below needs nanos to be non-negative.
  if (nanos < 0) nanos += 1'000'000'000, --secs;
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  std::string text = format_rfc3339(UnixTime{secs, uint32_t(nanos)}, digits);
  // The empty check must come first, because back() on an empty string is undefined.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Tries the rich form first and otherwise takes the whole plaintext as the message text, so a body
// that does not parse is still shown. payload_forward counts in the plain case alone: a rich
// body's own forward info wins even when it has none.
DecodedGroupBody decode_group_message_body(std::string_view plaintext,
                                           const std::optional<ForwardInfo>& payload_forward,
                                           std::string_view sender) {
  if (auto rich = RichPayloadV1::parse(plaintext, sender)) {
    DecodedGroupBody body{std::move(rich->text), std::move(rich->media_metadata), std::nullopt,
                          std::move(rich->forward_info)};
    if (rich->content_type) body.content_type = std::string(content_type_name(*rich->content_type));
    return body;
  }
  return DecodedGroupBody{std::string(plaintext), std::nullopt, std::nullopt, payload_forward};
}

// Gives the id the frame travelled under and the id the message is known by, and calls once when
// they are the same.
void GroupMesh::give_ids(const std::string& wire_id, const std::string& logical_id) {
  env_.give_received_id(wire_id);
  if (logical_id != wire_id) env_.give_received_id(logical_id);
}

// Stamped with the monotonic clock, so a change of the wall clock does not alter an entry's age.
void GroupMesh::record_seen(const std::string& id) {
  group_seen_window_.record(id, env_.clock().monotonic());
}

// Deferred is returned just where the message waits in the pending buffer: a first copy that has
// to be retried, or a duplicate of one still waiting. Rejected is kept for frames the MLS layer
// refused over the sender's identity or role. Whatever else ends here is consumed, failures that a
// retry would not mend included.
DispatchOutcome GroupMesh::handle_group_message(const Message& message, const std::string& sender,
                                                std::string_view body,
                                                std::optional<TransportType> arrival) {
  auto parsed = GroupMlsMessagePayload::from_json(body);
  if (!parsed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to parse GroupMlsMessage payload"},
                {"sender", sender});
    return DispatchOutcome::consumed();
  }
  GroupMlsMessagePayload p = std::move(parsed).value();
  const std::string wire_id = display_message_id(message.id);

  // Both ids are checked because one message can arrive in frames with different wire ids that
  // share a message_id. This function records the wire id before decryption and the logical id
  // only once a message body has been read.
  const bool duplicate = group_seen_window_.contains(wire_id) ||
                         (p.message_id && group_seen_window_.contains(*p.message_id));
  // A resend its sender sealed again (the copy buffered here fell out of
  // the ratchet's reach) is read anew. The buffered copy stays until one of
  // them is read: a carrier may replay the older seal after the newer one,
  // and only the newer opens.
  const bool sealed_again =
      duplicate && has_pending_sealed_otherwise(p.group_id, wire_id, sender, p.ciphertext);
  if (sealed_again) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Group message sealed again by its sender; reading the new copy"},
                {"group_id", p.group_id}, {"msg_id", wire_id});
  } else if (duplicate) {
    if (is_pending(p.group_id, wire_id, p.message_id)) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Duplicate of a still-pending group message, deferring ACK"},
                  {"group_id", p.group_id}, {"msg_id", wire_id});
      // Its sender still waits for it: a buffered copy a drain held back
      // may be read now, and acknowledged in time.
      if (note_copy_again(p.group_id, wire_id, sender, arrival))
        drain_pending_group_messages(p.group_id);
      return DispatchOutcome::deferred();
    }
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Duplicate group message, skipping"},
                {"group_id", p.group_id}, {"msg_id", wire_id});
    return DispatchOutcome::consumed();
  }
  // Recorded before decoding and decryption, so a frame that is dropped below also counts as seen,
  // and a repeat of it is consumed without being decrypted again.
  record_seen(wire_id);
  if (group_seen_window_.size() > kSeenWindowLimit) prune_group_buffers();

  // p.ciphertext keeps its base64 text, which the Retry case moves into the pending buffer.
  auto bytes = decode_base64_payload(p.ciphertext);
  if (!bytes.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to decode group message ciphertext"}, {"group_id", p.group_id},
                {"error", bytes.error()});
    return DispatchOutcome::consumed();
  }
  GroupDecryptOutcome outcome = decrypt_group_message(p.group_id, std::move(bytes).value(), sender);
  switch (outcome.kind) {
    case GroupDecryptOutcome::Kind::Plaintext:
      // The new copy has opened, so the ones still buffered for this message have nothing left to
      // deliver.
      if (sealed_again) drop_pending_copies(p.group_id, wire_id, sender);
      note_frame_opened(p.group_id, sender);
      break;
    case GroupDecryptOutcome::Kind::NoPlaintext:
      // A commit or proposal counts as an opened frame just as a readable message does.
      note_frame_opened(p.group_id, sender);
      // A commit or proposal rode in a group message: what waited for the
      // group's state may decrypt now.
      drain_pending_commits(p.group_id);
      // Messages come after commits: one sealed in a later epoch opens only when the commits
      // leading to that epoch have been applied.
      drain_pending_group_messages(p.group_id);
      return DispatchOutcome::consumed();
    case GroupDecryptOutcome::Kind::Refused:
      // Takes the id out of the window again, so that a later frame under the same id is decrypted
      // instead of being skipped as a duplicate of the refused one.
      group_seen_window_.erase(wire_id);
      return DispatchOutcome::rejected();
    case GroupDecryptOutcome::Kind::Retry:
      // The wire id stays in the window while the message is buffered. The next copy is therefore
      // classed as a duplicate, found pending and deferred too.
      buffer_pending_group_message(PendingGroupMessage{
          p.group_id, sender, wire_id, std::move(p.ciphertext), p.message_id, std::nullopt,
          p.reply_to, p.forward_info, env_.clock().monotonic(), arrival});
      return DispatchOutcome::deferred();
    case GroupDecryptOutcome::Kind::NotMls:
    case GroupDecryptOutcome::Kind::Dropped:
      return DispatchOutcome::consumed();
    case GroupDecryptOutcome::Kind::Unauthorized:
      // Refused by the MLS layer and not applied. The report is rate-limited
      // per group and committer, so a peer repeating the commit cannot flood
      // the log or the host.
      report_unauthorized_membership_change(p.group_id, outcome.committer, outcome.added,
                                            outcome.removed, "sender_not_admin", true);
      return DispatchOutcome::consumed();
  }

  if (!validate_utf8(ByteView(outcome.plaintext)).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Decrypted group payload is not valid UTF-8, dropping"},
                {"group_id", p.group_id});
    return DispatchOutcome::consumed();
  }
  // A view into outcome.plaintext, not a copy, so outcome has to stay unchanged until the text has
  // been used.
  std::string_view text(reinterpret_cast<const char*>(outcome.plaintext.data()),
                        outcome.plaintext.size());
  // Sync frames leave here, before the logical id is recorded and before ids are given or an event
  // is emitted. The UTF-8 check above applies to them as well.
  if (text.starts_with(kDataMarker)) {
    text.remove_prefix(kDataMarker.size());
    env_.receive_sync_frame(p.group_id, sender, as_bytes(text));
    return DispatchOutcome::consumed();
  }
  // Without a message_id the wire id serves as both, and it is already recorded.
  const std::string logical_id = p.message_id.value_or(wire_id);
  if (logical_id != wire_id) record_seen(logical_id);
  // The time at which this device read the message, not a time stated by the sender. A message
  // read late carries the later time.
  std::string timestamp = group_event_timestamp(env_.clock().wall_unix_ns());
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Decrypted mesh group message"},
              {"group_id", p.group_id});
  DecodedGroupBody decoded = decode_group_message_body(text, p.forward_info, sender);
  give_ids(wire_id, logical_id);
  // The event names the message by its logical id, which stays the same across copies that had
  // different wire ids.
  env_.emit(event::GroupMessageReceived{
      p.group_id, sender, std::move(decoded.content), std::move(timestamp), logical_id,
      std::move(p.reply_to), std::move(decoded.forward_info), std::move(decoded.media_metadata),
      std::move(decoded.content_type)});
  return DispatchOutcome::consumed();
}

// Runs the ciphertext through the MLS state and sorts the result into an outcome kind, leaving
// buffers, seen window and host events to the caller. The lease lasts until return, so the
// caller's drains and reports run after it has been released.
GroupDecryptOutcome GroupMesh::decrypt_group_message(const std::string& group_id, Bytes ciphertext,
                                                     const std::string& sender) {
  using K = GroupDecryptOutcome::Kind;
  auto lease = mls_.lock();
  if (!lease.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "MLS unavailable, dropping group message"},
                {"group_id", group_id}, {"error", lease.error().message()});
    return GroupDecryptOutcome::of(K::Dropped);
  }
  if (auto v = validate_group_id(group_id); !v.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Dropping group message with invalid group id"}, {"group_id", group_id},
                {"error", v.error().message()});
    return GroupDecryptOutcome::of(K::Dropped);
  }
  GroupMlsLease& mls = lease.value();
  auto r = mls->process_group_message(group_id, ciphertext, sender, env_.clock().wall_unix_ms());
  if (r.ok()) {
    // A result without a value is a success too: the frame was a commit or proposal and held no
    // message text.
    if (r.value()) return GroupDecryptOutcome::of(K::Plaintext, std::move(*r.value()));
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "MLS returned no plaintext (commit/proposal consumed), not an application "
                 "message"},
                {"group_id", group_id});
    return GroupDecryptOutcome::of(K::NoPlaintext);
  }
  const mls::MlsError& e = r.error();
  using MK = mls::MlsError::Kind;
  switch (e.kind()) {
    case MK::SenderIdentityMismatch:
      BRENVIK_LOG(LogLevel::Error, kLogTarget,
                  {"message",
                   "SECURITY: wire sender does not match MLS-authenticated sender, rejecting group "
                   "message"},
                  {"group_id", group_id}, {"claimed", e.text()}, {"authenticated", e.second()});
      return GroupDecryptOutcome::of(K::Refused);
    case MK::LeafAddressMismatch:
      BRENVIK_LOG(LogLevel::Error, kLogTarget,
                  {"message",
                   "SECURITY: group leaf does not prove the identity it claims, rejecting group "
                   "message"},
                  {"group_id", group_id}, {"sender", sender}, {"error", e.message()});
      return GroupDecryptOutcome::of(K::Refused);
    case MK::UnsupportedSender:
      BRENVIK_LOG(
          LogLevel::Error, kLogTarget,
          {"message", "SECURITY: rejecting a group message from an unsupported sender role"},
          {"group_id", group_id}, {"sender", sender}, {"error", e.message()});
      return GroupDecryptOutcome::of(K::Refused);
    // Both may pass once frames still on their way have arrived, so the message is kept for
    // another try instead of being dropped.
    case MK::Decryption:
    case MK::SessionDesync:
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", kOutOfOrder}, {"group_id", group_id},
                  {"error", e.message()});
      return GroupDecryptOutcome::of(K::Retry);
    case MK::GroupNotFound:
      // Tells a message that came before its group from bytes that are not MLS at all. If an epoch
      // can be read, the group may still be joined later and the message is worth keeping;
      // otherwise waiting would not help.
      if (mls->read_mls_message_epoch(ciphertext).ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", kOutOfOrder}, {"group_id", group_id},
                    {"error", e.message()});
        return GroupDecryptOutcome::of(K::Retry);
      }
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message",
                   "Group message payload is not MLS framing and no local group state "
                   "exists"},
                  {"group_id", group_id});
      return GroupDecryptOutcome::of(K::NotMls);
    case MK::CommitNotAuthorized: {
      GroupDecryptOutcome out = GroupDecryptOutcome::of(K::Unauthorized);
      out.committer = e.text();
      out.added = e.added();
      out.removed = e.removed();
      return out;
    }
    // Any other error is final for this frame: the caller consumes it and does not buffer it.
    default:
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to decrypt group message"},
                  {"group_id", group_id}, {"error", e.message()});
      return GroupDecryptOutcome::of(K::Dropped);
  }
}

}  // namespace brenvik
