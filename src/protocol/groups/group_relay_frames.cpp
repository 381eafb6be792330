// The internet relay server's group notices and its copies of members'
// group messages.

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_relay.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/records/relay_group_records.h"
#include "protocol/records/relay_notice_records.h"
#include "protocol/reserved_markers.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

// Notices, parse failures and the first receipt line of a group message are logged under this
// target. What becomes of the message after that is logged under kRelayFrameLog.
constexpr std::string_view kRelayDispatchLog = "brenvik_protocol::protocol::message_dispatch";
constexpr std::string_view kRelayFrameLog = GroupMesh::kLogTarget;

// Returns void so that a handler can log and leave in one statement. Each handler parses first, so
// a body that fails to parse changes no state and emits no event.
void parse_warning(std::string_view text) {
  BRENVIK_LOG(LogLevel::Warn, kRelayDispatchLog, {"message", text});
}

}  // namespace

// The whole reason has to match, so "group not found" with a small g gives "error". The views
// returned point at string literals and stay valid after `reason` is gone.
std::string_view relay_group_error_code(std::string_view reason) {
  if (reason == "Only admins can sync this group") return "sync_denied";
  if (reason == "Group not found") return "not_found";
  return "error";
}

void GroupRelay::handle_relay_group_frame(const std::string& sender, std::string_view content,
                                          std::optional<TransportType> arrival) {
  // The relay's frames are rows of the one marker table; content under any
  // other marker is not the relay's and is left alone.
  const InternalKindRow* row = find_internal_kind(content);
  if (row == nullptr) return;
  // The body is a view into `content`, not a copy. For "__GROUP_MSG__", 13 bytes long, it starts
  // at offset 13.
  std::string_view body = content.substr(row->marker.size());
  switch (row->kind) {
    case InternalKind::RelayGroupCreated:
      return relay_group_created(body, arrival);
    case InternalKind::RelayGroupMessage:
      return handle_relay_group_message(body);
    case InternalKind::RelayGroupMemberAdded:
      return relay_member_added(sender, body, arrival);
    case InternalKind::RelayGroupMemberRemoved:
      // Unsigned removals never get here: the dispatcher hands them to
      // the unsigned-control guard first.
      return mesh_.handle_group_member_removed(sender, body, /*sender_proven=*/true);
    case InternalKind::RelayGroupInfo:
      return relay_group_info(body);
    case InternalKind::RelayUserGroups:
      return relay_user_groups(body);
    case InternalKind::RelayGroupError:
      return relay_group_error(body);
    // These kinds share the marker table but are not relay notices, so they end here without
    // effect. Naming each one instead of using a default lets the compiler's switch warning point
    // out a kind added later.
    case InternalKind::KeyPackage:
    case InternalKind::Welcome:
    case InternalKind::Encrypted:
    case InternalKind::ConfirmProbe:
    case InternalKind::ConfirmAck:
    case InternalKind::EncryptedConfirm:
    case InternalKind::RichPayload:
    case InternalKind::DataSync:
    case InternalKind::ConnectionRequest:
    case InternalKind::ConnectionAccepted:
    case InternalKind::ConnectionRejected:
    case InternalKind::ConnectionCancelled:
    case InternalKind::GroupMlsMessage:
    case InternalKind::GroupMlsWelcome:
    case InternalKind::GroupMlsCommit:
    case InternalKind::GroupMlsLeave:
    case InternalKind::GroupRelayRegistration:
    case InternalKind::GroupRelayBroadcast:
    case InternalKind::GroupRoleChange:
    case InternalKind::GroupRename:
    case InternalKind::Presence:
    case InternalKind::Typing:
    case InternalKind::ReadReceipt:
    case InternalKind::CustodyReceipt:
    case InternalKind::Service:
    case InternalKind::ServiceDiscoveryQuery:
    case InternalKind::ServiceDiscoveryResponse:
    case InternalKind::ServiceRequest:
    case InternalKind::ServiceResponse:
      return;
  }
}

void GroupRelay::relay_group_created(std::string_view body, std::optional<TransportType> arrival) {
  auto parsed = GroupCreatedPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse GroupCreated payload");
  GroupCreatedPayload p = std::move(parsed).value();
  BRENVIK_LOG(LogLevel::Info, kRelayDispatchLog, {"message", "Group created"},
              {"group_id", p.group_id});
  // Only the relay itself confirms a registration, and only one it is
  // still waiting for: a late answer to a registration given up stays
  // unsynced.
  if (arrival == TransportType::Internet && mesh_.roster_entry(p.group_id) != nullptr &&
      pending_relay_registrations_.erase(p.group_id) > 0) {
    // Reached only when the erase in the condition removed a waiting entry. The erase stands last,
    // so a notice from another transport, or for a group without a roster entry, leaves the
    // registration waiting. A second notice for the same group erases 0 entries and announces
    // nothing.
    relay_registered_groups_.insert(p.group_id);
    sync_changed(p.group_id, true, "registered");
  }
  // Emitted for every notice that parses, whether or not it confirmed a registration. It comes
  // last because it moves out the group id that the steps above still read.
  env_.emit(event::GroupCreated{std::move(p.group_id), std::move(p.name)});
}

void GroupRelay::relay_member_added(const std::string& sender, std::string_view body,
                                    std::optional<TransportType> arrival) {
  auto parsed = GroupMemberAddedPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse GroupMemberAdded payload");
  GroupMemberAddedPayload p = std::move(parsed).value();
  // Only the relay server adds members this way; the same notice over the
  // mesh is someone else's forgery.
  if (arrival != TransportType::Internet) {
    // An empty `arrival` also compares unequal to Internet, so a replayed notice is dropped here
    // as well, before the roster is touched.
    BRENVIK_LOG(LogLevel::Warn, kRelayDispatchLog,
                {"message",
                 "SECURITY: dropping __GROUP_MEMBER_ADDED__ not delivered over the Internet relay "
                 "path (mesh forgery)"},
                {"group_id", p.group_id}, {"user_id", p.user_id}, {"sender", sender});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kRelayDispatchLog, {"message", "Group member added"},
              {"group_id", p.group_id}, {"user_id", p.user_id});
  // Edits the mesh's own roster in place and creates no entry for a group that has none. With a
  // roster of a and b, a notice for b leaves two members and one for c makes three. The event
  // below goes out in each of these cases.
  if (auto* roster = mesh_.roster_entry(p.group_id))
    if (std::ranges::find(*roster, p.user_id) == roster->end()) roster->push_back(p.user_id);
  env_.emit(event::GroupMemberAdded{std::move(p.group_id), std::move(p.user_id),
                                    std::move(p.added_by), std::move(p.group_name), std::nullopt});
}

// Only passes the answer on to the host: the members listed here do not alter the roster map, and
// the notice does not confirm a registration.
void GroupRelay::relay_group_info(std::string_view body) {
  auto parsed = GroupInfoPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse GroupInfo payload");
  GroupInfoPayload p = std::move(parsed).value();
  BRENVIK_LOG(LogLevel::Info, kRelayDispatchLog, {"message", "Group info received"},
              {"group_id", p.group_id});
  env_.emit(event::GroupInfo{std::move(p.group_id), std::move(p.name), std::move(p.created_by),
                             std::move(p.created_at), std::move(p.members)});
}

void GroupRelay::relay_user_groups(std::string_view body) {
  auto parsed = UserGroupsPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse UserGroups payload");
  UserGroupsPayload p = std::move(parsed).value();
  // The count has to be read before the list is moved into the event.
  BRENVIK_LOG(LogLevel::Info, kRelayDispatchLog, {"message", "User groups received"},
              {"count", uint64_t(p.groups.size())});
  env_.emit(event::UserGroups{std::move(p.groups)});
}

void GroupRelay::relay_group_error(std::string_view body) {
  auto parsed = GroupErrorPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse GroupError payload");
  GroupErrorPayload p = std::move(parsed).value();
  BRENVIK_LOG(LogLevel::Warn, kRelayDispatchLog, {"message", "Group error"},
              {"reason", truncate_at_char_boundary(p.reason)},
              {"group_id", p.group_id.value_or("")});
  // An error that names no group cannot be tied to a registration, so the sync state stays as it
  // is and only the event goes out.
  if (p.group_id) {
    // Both erases run before either result is tested; joined in one || expression, a hit in the
    // first would skip the second and leave a stale waiting entry. When the same error comes again
    // both are false, and no second sync change is announced.
    const bool synced = relay_registered_groups_.erase(*p.group_id) > 0;
    const bool pending = pending_relay_registrations_.erase(*p.group_id) > 0;
    if (synced || pending) sync_changed(*p.group_id, false, "error");
  }
  // The host gets the short code, not the relay's own wording, which goes only to the log.
  env_.emit(
      event::GroupError{std::string(relay_group_error_code(p.reason)), std::move(p.group_id)});
}

// ----------------------------------------------------- relay group messages

void GroupRelay::handle_relay_group_message(std::string_view body) {
  // A message passes the parser, the seen window, the base64 decoder and MLS in that order. It
  // ends as an event for the host, a data-sync frame, a buffered entry to try again, or a drop.
  auto parsed = GroupMessageReceivedPayload::from_json(body);
  if (!parsed.ok()) return parse_warning("Failed to parse GroupMessageReceived payload");
  GroupMessageReceivedPayload p = std::move(parsed).value();
  BRENVIK_LOG(LogLevel::Info, kRelayDispatchLog, {"message", "Group message received"},
              {"group_id", p.group_id}, {"message_id", p.message_id});

  // Its id reaches storage before its event, as on every road that gives
  // the host a message: a member killed right after still knows it.
  auto plain = [&](GroupMessageReceivedPayload& q, bool with_forward) {
    // This must also precede the emit because the emit moves the id out. `q` is spent afterwards,
    // so each caller returns at once.
    env_.give_received_id(q.message_id);
    env_.emit(event::GroupMessageReceived{
        std::move(q.group_id), std::move(q.sender), std::move(q.content), std::move(q.timestamp),
        std::move(q.message_id), std::move(q.reply_to_msg),
        with_forward ? std::move(q.forward_info) : std::nullopt, std::nullopt, std::nullopt});
  };

  // A relay redelivers: the seen window suppresses the second copy on every
  // path, also for a group that is neither MLS-secured nor held here.
  if (mesh_.group_message_seen(p.message_id)) {
    BRENVIK_LOG(LogLevel::Debug, kRelayFrameLog,
                {"message", "Duplicate relay group message, skipping"}, {"group_id", p.group_id},
                {"msg_id", p.message_id});
    return;
  }
  // Noted before the outcome is known, so a path that wants the relay's next copy tried must
  // forget the id again. The refused plaintext and the failed decryption do so; the other exits
  // keep it.
  mesh_.note_group_message_seen(p.message_id);

  // Only a momentary test: the lease is not kept, so later steps that need MLS take it anew.
  const bool mls_up = mls_.lock().ok();
  // With no MLS and no roster entry the content is passed on undecoded and without its forward
  // info: "aGk=" reaches the host as "aGk=", not as "hi".
  if (!mls_up && mesh_.roster_entry(p.group_id) == nullptr) return plain(p, false);

  // Content that does not decode cannot be ciphertext and is treated as plain text. Plain text
  // that happens to decode, such as "test1234" (8 characters, 6 bytes), goes on to decryption and
  // comes back through the NotMls case.
  auto bytes = decode_base64_payload(p.content);
  if (!bytes.ok()) {
    if (!mls_up || !validate_group_id(p.group_id).ok()) return plain(p, true);
    // Plain text is believed only for a group MLS does not secure here;
    // when that cannot be told, it is refused.
    bool unknown_to_mls = false;
    // The lease lives only inside this block, so it is released before any event below is emitted.
    if (auto lease = mls_.lock(); lease.ok()) {
      auto info = lease.value()->group_info(p.group_id);
      // True only when the lookup succeeded and found no group. A failed lease or a failed lookup
      // leaves the flag false, which leads to the refusal.
      unknown_to_mls = info.ok() && !info.value();
    }
    if (unknown_to_mls) return plain(p, true);
    BRENVIK_LOG(LogLevel::Warn, kRelayFrameLog,
                {"message",
                 "SECURITY: dropping non-MLS plaintext naming an MLS-secured group (sender "
                 "spoofing)"},
                {"group_id", p.group_id}, {"sender", p.sender});
    env_.emit(event::SecurityWarning{
        p.sender, SecurityWarningReason::PlaintextReceiveRejected,
        "Plaintext group message rejected: the named group is secured with MLS, so "
        "unauthenticated plaintext cannot be attributed to the claimed sender"});
    // Left in the seen window, the id of this refused text would suppress a later genuine message
    // carrying the same id.
    mesh_.forget_group_message_id(p.message_id);
    return;
  }

  using K = GroupDecryptOutcome::Kind;
  // Only the decoded bytes are moved away. `p.content` keeps the base64 text, which the Retry and
  // NotMls cases still need.
  GroupDecryptOutcome outcome =
      mesh_.decrypt_group_message(p.group_id, std::move(bytes).value(), p.sender);
  switch (outcome.kind) {
    case K::Plaintext:
      break;
    case K::NoPlaintext:
      // Commits go first because they can move the group to the epoch that buffered messages need
      // before they can be decrypted.
      mesh_.drain_pending_commits(p.group_id);
      mesh_.drain_pending_group_messages(p.group_id);
      return;
    case K::Retry: {
      // Kept with the relay's own time; the relay wants no acknowledgement.
      PendingGroupMessage pending;
      pending.group_id = p.group_id;
      pending.sender = p.sender;
      pending.wire_id = p.message_id;
      // Stored in its base64 form, since the decoded bytes were given to the decrypt call.
      pending.ciphertext = std::move(p.content);
      // The id stays in the seen window as well, so a redelivery it still remembers does not
      // buffer the message twice.
      pending.message_id = p.message_id;
      pending.relay_timestamp = std::move(p.timestamp);
      pending.reply_to = std::move(p.reply_to_msg);
      pending.forward_info = std::move(p.forward_info);
      pending.received_at = env_.clock().monotonic();
      mesh_.buffer_pending_group_message(std::move(pending));
      return;
    }
    case K::NotMls:
      return plain(p, true);
    case K::Unauthorized:
      // The id is not forgotten here, so a redelivered copy is skipped as a duplicate and not
      // reported again.
      mesh_.report_unauthorized_membership_change(p.group_id, outcome.committer, outcome.added,
                                                  outcome.removed, "sender_not_admin", true);
      return;
    case K::Refused:
    case K::Dropped:
      // Forgotten so that the relay's next copy is tried again.
      BRENVIK_LOG(LogLevel::Warn, kRelayFrameLog,
                  {"message", "Failed to decrypt relay group message via MLS, dropping"},
                  {"group_id", p.group_id});
      mesh_.forget_group_message_id(p.message_id);
      return;
  }

  // Only the Plaintext case reaches this point. The id stays noted on failure, so a further copy
  // is skipped too.
  if (!validate_utf8(ByteView(outcome.plaintext)).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kRelayFrameLog,
                {"message", "Decrypted relay group payload is not valid UTF-8, dropping"},
                {"group_id", p.group_id});
    return;
  }
  // A view into `outcome.plaintext`, which must stay alive and unchanged until the body is
  // decoded.
  std::string_view text(reinterpret_cast<const char*>(outcome.plaintext.data()),
                        outcome.plaintext.size());
  // Data-sync frames travel inside group ciphertext too. They go to the sync layer without the
  // marker, and the host sees no message event for them.
  if (text.starts_with(kDataMarker)) {
    text.remove_prefix(kDataMarker.size());
    env_.receive_sync_frame(p.group_id, p.sender, as_bytes(text));
    return;
  }
  // Decoding reads the forward info and the sender, so it has to finish before the emit moves the
  // fields of `p`. The event takes its forward info from the decoded body, not straight from the
  // relay's payload.
  DecodedGroupBody decoded = decode_group_message_body(text, p.forward_info, p.sender);
  env_.give_received_id(p.message_id);
  env_.emit(event::GroupMessageReceived{
      std::move(p.group_id), std::move(p.sender), std::move(decoded.content),
      std::move(p.timestamp), std::move(p.message_id), std::move(p.reply_to_msg),
      std::move(decoded.forward_info), std::move(decoded.media_metadata),
      std::move(decoded.content_type)});
}

}  // namespace brenvik
