// The dispatcher: recognises each internal kind by its leading marker and
// hands it to the kind's handler, and the small handlers that live here (the
// three conversation signals and the encrypted-message entry).
#include "message_model/message.h"
#include "protocol/control/control_gate.h"
#include "protocol/data/data_component.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_relay.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/receive/receive_road.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/records/signal_payloads.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/services/services_component.h"
#include "util/log.h"

namespace brenvik {

std::string_view dispatch_outcome_name(DispatchOutcome::Kind kind) {
  switch (kind) {
    case DispatchOutcome::Kind::NotInternal:
      return "NotInternal";
    case DispatchOutcome::Kind::Consumed:
      return "Consumed";
    case DispatchOutcome::Kind::Rejected:
      return "Rejected";
    case DispatchOutcome::Kind::Deferred:
      return "Deferred";
    case DispatchOutcome::Kind::Decrypted:
      return "Decrypted";
  }
  // Reached only by a value outside the enumerators; without it the function would run off its
  // end, which is undefined behaviour for a non-void function.
  return "NotInternal";
}

// Hands the package to the secure sessions and lets them say, through the callback, how much of
// the data component's peer state has to go with it. The callback captures by reference, so it is
// valid only while this call runs and must not be kept.
void ReceiveRoad::take_key_package(const std::string& sender, std::string_view body,
                                   const ControlAdmission& admission) {
  secure_.handle_key_package(sender, body, admission, [&](SecureSessions::DataPeerReset reset) {
    switch (reset) {
      case SecureSessions::DataPeerReset::None:
        return;
      case SecureSessions::DataPeerReset::Peer:
        data_.forget_peer(sender);
        return;
      // Clears the data state of every peer, not just of the one that sent this package.
      case SecureSessions::DataPeerReset::All:
        data_.forget_all_peers();
        return;
    }
  });
}

// Runs the gate, finds the kind, applies the guard for unsigned frames and only then calls a
// handler. The receive loop acts on the outcome: Consumed is marked seen and acknowledged,
// Rejected and Deferred make it forget the id so a resend is looked at afresh, and NotInternal
// goes on towards delivery as an ordinary message. A message that waited for its session comes
// through here again with no arrival transport.
DispatchOutcome ReceiveRoad::dispatch_message(Message& message,
                                              std::optional<TransportType> arrival) {
  // Called for every message, chat included: content that is not control content is admitted at
  // once as unsigned, so being admitted does not by itself mean that a signature was checked.
  ControlAdmission admission = authenticate_control_message(message, arrival);
  if (!admission.admitted) return DispatchOutcome::rejected();
  const InternalKindRow* row = find_internal_kind(message.content);
  if (row == nullptr) return DispatchOutcome::not_internal();
  const std::string& sender = message.sender;
  // The marker is a prefix of the content, so the cut stays in range: with a marker of 10 bytes
  // and content of 50, the body is the last 40. It is a view into the message and sender is a
  // reference to it, so neither may be used once those fields are changed or moved.
  std::string_view body = std::string_view(message.content).substr(row->marker.size());
  if (!admission.is_signed) {
    // An empty result means carry on; a value ends the dispatch with that outcome before any
    // handler has run.
    if (auto guarded = guard_unsigned_control(message, *row, body)) return *guarded;
  }
  using R = KindRoute;
  // One case per kind, no default: a new kind does not compile until it
  // has a handler here, and each case names the route the table gives it.
  switch (row->kind) {
    // Kinds the table knows but no handler here takes. They leave as NotInternal, like content
    // without a marker, and unless they are file chunks they next meet the plaintext policy in the
    // receive loop.
    case InternalKind::EncryptedConfirm:
    case InternalKind::RichPayload:
    case InternalKind::DataSync:
    case InternalKind::GroupRelayRegistration:
    case InternalKind::GroupRelayBroadcast:
      return DispatchOutcome::not_internal().via(R::NotRouted);
    // The outcome follows from what the secure sessions make of the frame instead of being a fixed
    // Consumed. For a Decrypted outcome the receive loop reads the text as rich content and
    // delivers the message flagged as encrypted.
    case InternalKind::Encrypted:
      return take_opened(sender, secure_.handle_encrypted_message(sender, body, message, arrival))
          .via(R::Encrypted);
    case InternalKind::KeyPackage:
      // The one handler here that is given the admission itself, so it can tell a signed or fresh
      // package from an unsigned one.
      take_key_package(sender, body, admission);
      return DispatchOutcome::consumed().via(R::Session);
    case InternalKind::Welcome:
      return take_opened(sender, secure_.handle_welcome(sender, body)).via(R::Session);
    case InternalKind::ConfirmProbe:
      return take_opened(sender, secure_.handle_confirm_probe(sender)).via(R::Session);
    case InternalKind::ConfirmAck:
      return take_opened(sender, secure_.handle_confirm_ack(sender)).via(R::Session);
    // The signal handlers return nothing, so a payload they drop still counts as consumed and is
    // acknowledged like a good one.
    case InternalKind::Presence:
      handle_presence(sender, body);
      return DispatchOutcome::consumed().via(R::Signal);
    case InternalKind::Typing:
      handle_typing(sender, body);
      return DispatchOutcome::consumed().via(R::Signal);
    case InternalKind::ReadReceipt:
      handle_read_receipt(message, sender, body);
      return DispatchOutcome::consumed().via(R::Signal);
    case InternalKind::CustodyReceipt:
      // The time handed on is the message's own timestamp, not one read from the body.
      custody_receipts_.handle_custody_receipt(sender, body, message.timestamp);
      return DispatchOutcome::consumed().via(R::Signal);
    case InternalKind::ConnectionRequest:
      handle_connection_request(sender, body);
      return DispatchOutcome::consumed().via(R::Connection);
    case InternalKind::ConnectionAccepted:
      handle_connection_accepted(sender, body);
      return DispatchOutcome::consumed().via(R::Connection);
    case InternalKind::ConnectionRejected:
      handle_connection_rejected(sender);
      return DispatchOutcome::consumed().via(R::Connection);
    case InternalKind::ConnectionCancelled:
      handle_connection_cancelled(sender);
      return DispatchOutcome::consumed().via(R::Connection);
    case InternalKind::Service:
    case InternalKind::ServiceDiscoveryQuery:
    case InternalKind::ServiceDiscoveryResponse:
    case InternalKind::ServiceRequest:
    case InternalKind::ServiceResponse:
      // Every service frame is consumed, read or not; the registry logs its
      // own drops.
      if (!services_.handle_frame(message)) {
        BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                    {"message", "Received unknown service message prefix, consuming"},
                    {"sender", sender});
      }
      return DispatchOutcome::consumed().via(R::Service);
    case InternalKind::GroupMlsMessage:
      return group_handlers_.groups()
          .handle_group_message(message, sender, body, arrival)
          .via(R::Group);
    // Only a commit has an outcome of its own (it may wait for an earlier
    // epoch); the other control payloads are handled whatever becomes of them.
    case InternalKind::GroupMlsCommit:
      return group_handlers_.groups()
          .handle_group_commit(message, sender, body, arrival)
          .via(R::GroupControl);
    case InternalKind::GroupMlsWelcome:
      group_handlers_.groups().handle_group_welcome(display_message_id(message.id), sender, body);
      return DispatchOutcome::consumed().via(R::GroupControl);
    case InternalKind::GroupMlsLeave:
      group_handlers_.groups().handle_group_leave(display_message_id(message.id), sender, body);
      return DispatchOutcome::consumed().via(R::GroupControl);
    case InternalKind::GroupRename:
      group_handlers_.groups().handle_group_rename(display_message_id(message.id), sender, body);
      return DispatchOutcome::consumed().via(R::GroupControl);
    case InternalKind::GroupRoleChange:
      group_handlers_.groups().handle_group_role_change(display_message_id(message.id), sender,
                                                        body);
      return DispatchOutcome::consumed().via(R::GroupControl);
    case InternalKind::RelayGroupMemberRemoved:
      // The flag is a constant, so it holds only as far as the gate and the unsigned guard above
      // vouch for the sender; this case has to stay behind both.
      group_handlers_.groups().handle_group_member_removed(sender, body, /*sender_proven=*/true);
      return DispatchOutcome::consumed().via(R::GroupControl);
    case InternalKind::RelayGroupCreated:
    case InternalKind::RelayGroupMessage:
    case InternalKind::RelayGroupMemberAdded:
    case InternalKind::RelayGroupInfo:
    case InternalKind::RelayUserGroups:
    case InternalKind::RelayGroupError:
      // Six kinds share this handler, so it gets the whole content, marker included, to tell them
      // apart.
      group_handlers_.group_relay().handle_relay_group_frame(sender, message.content, arrival);
      return DispatchOutcome::consumed().via(R::GroupRelay);
  }
  // Every case above returns, so only a kind value outside the enumerators gets here; it is
  // treated as an ordinary message.
  return DispatchOutcome::not_internal();
}

// ------------------------------------------------------------------ signals

void ReceiveRoad::handle_presence(const std::string& sender, std::string_view body) {
  auto p = parse_presence_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget, {"message", "Failed to parse Presence payload"},
                {"sender", sender}, {"error", p.error().to_string()});
    return;
  }
  // Zero is accepted: a timestamp of 0 raises the event, while -1 is dropped.
  if (p->timestamp_ms < 0) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping presence update with negative timestamp"},
                {"sender", sender});
    return;
  }
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget, {"message", "Received presence update"},
              {"sender", sender}, {"status", enum_name(p->status)});
  // Unlike the typing event, this one carries the peer's own timestamp to the host.
  events_.emit(event::PresenceUpdated{sender, p->status, p->timestamp_ms, std::nullopt,
                                      PresenceSource::Peer});
}

void ReceiveRoad::handle_typing(const std::string& sender, std::string_view body) {
  auto p = parse_typing_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse TypingIndicator payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  // Checked although the value is not passed on: a negative timestamp discards the whole
  // indicator, and any other ends up as 0 in the event.
  if (p->timestamp_ms < 0) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping typing indicator with negative timestamp"},
                {"sender", sender});
    return;
  }
  if (p->conversation_id.empty()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping typing indicator with empty conversation_id"},
                {"sender", sender});
    return;
  }
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget, {"message", "Received typing indicator"},
              {"sender", sender}, {"is_typing", p->is_typing});
  // The sender's timestamp is not passed on: the host sees the indicator now.
  events_.emit(
      event::TypingIndicatorReceived{sender, std::move(p->conversation_id), p->is_typing, 0});
}

// Every check returns before the id is kept and the event raised, so a dropped receipt leaves
// neither behind.
void ReceiveRoad::handle_read_receipt(const Message& message, const std::string& sender,
                                      std::string_view body) {
  auto p = parse_read_receipt_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse ReadReceipt payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  if (p->timestamp_ms < 0) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping read receipt with negative timestamp"}, {"sender", sender});
    return;
  }
  if (p->message_ids.empty()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping read receipt with empty message_ids"}, {"sender", sender});
    return;
  }
  // The limit itself is allowed: a receipt with exactly kMaxReadReceiptIds ids passes, and one
  // more drops the whole receipt instead of cutting the list short.
  if (p->message_ids.size() > kMaxReadReceiptIds) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Dropping read receipt exceeding max message_ids"},
                {"count", uint64_t(p->message_ids.size())}, {"sender", sender});
    return;
  }
  // Logs the count before the event takes the id list by move.
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget, {"message", "Received read receipt"},
              {"sender", sender}, {"count", uint64_t(p->message_ids.size())});
  // Hands the receipt's id to persistence before the host hears of it, as delivery does for
  // ordinary messages, so that a resend after a restart can be recognised as a duplicate. Presence
  // and typing skip this step.
  persist_given_id(message);
  events_.emit(event::ReadReceiptReceived{sender, std::move(p->message_ids), p->timestamp_ms});
}

}  // namespace brenvik
