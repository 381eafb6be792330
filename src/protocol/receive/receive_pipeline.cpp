// The receive pipeline: the single road by which a frame a peer sent
// becomes this device's business. Each call hands the host at most one
// message and consumes, on the way, every queued frame that is not for the
// host. The order of the steps is fixed: addressing, block check and
// Lamport merge, acknowledgements, duplicates, blocked senders, dispatch,
// the plaintext policy, rich payloads and chunks, then delivery.
#include <string>

#include "message_model/message.h"
#include "message_model/rich_payload.h"
#include "protocol/carriage/giving_pass.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/control/encryption_policy.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/events/protocol_event.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/lamport/lamport_clock.h"
#include "protocol/media_road/media_road.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/receive/receive_road.h"
#include "protocol/receive/received_message.h"
#include "protocol/records/delivery_ack.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"
#include "util/log.h"

namespace brenvik {

ReceiveRoad::ReceiveRoad(const ReceiveRoadParts& parts, const ReceiveHandOns& hand_ons)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      transport_manager_(parts.transports),
      deduplicator_(parts.deduplicator),
      blocked_(parts.blocked),
      lamport_(parts.lamport),
      mls_state_(parts.mls),
      persist_(parts.persist),
      events_(parts.events),
      control_gate_(parts.control_gate),
      policy_(parts.policy),
      sessions_(parts.sessions),
      key_packages_(parts.key_packages),
      services_(parts.services),
      delivery_(parts.delivery),
      forwarding_(hand_ons.forwarding),
      custody_receipts_(hand_ons.custody_receipts),
      group_handlers_(hand_ons.group_handlers),
      carriage_(parts.carriage),
      media_(parts.media),
      secure_(parts.secure),
      data_(parts.data) {}

namespace {

// The host's view of a received message; `transport` is the arrival
// transport's name, or "delayed" for one decrypted late.
event::MessageReceived make_message_received(const Message& m, std::string_view transport,
                                             bool encrypted) {
  event::MessageReceived e;
  e.message_id = display_message_id(m.id);
  e.sender = m.sender;
  e.recipient = m.recipient;
  e.content = m.content;
  e.hop_count = m.hop_count;
  e.transport = std::string(transport);
  e.timestamp = m.timestamp;
  e.lamport_clock = m.lamport_clock;
  if (m.reply_to_msg) e.reply_to_msg = display_message_id(*m.reply_to_msg);
  e.reply_context = m.reply_context;
  e.content_type = std::string(content_type_name(m.content_type));
  e.media_metadata = m.media_metadata;
  e.forward_info = m.forwarded_from;
  e.encrypted = encrypted;
  e.app_id = m.app_id;
  return e;
}

}  // namespace

void parse_rich_content(Message& message, std::string_view text) {
  message.reply_context.reset();
  std::optional<RichPayloadV1> rich;
  if (text.size() >= kRichMarker.size() && text.starts_with(kRichMarker))
    rich = RichPayloadV1::parse(text, message.sender);
  if (rich) {
    message.content = std::move(rich->text);
    message.reply_context = std::move(rich->reply_context);
    message.media_metadata = std::move(rich->media_metadata);
    message.forwarded_from = std::move(rich->forward_info);
    if (rich->content_type) message.content_type = *rich->content_type;
  } else {
    message.content = std::string(text);
  }
  message.metadata["encrypted"] = "true";
}

GivingPass ReceiveRoad::giving_pass() {
  return GivingPass({persist_, mls_state_, deduplicator_, clock_, events_, carriage_});
}

std::optional<Message> ReceiveRoad::receive_message() {
  const GivingPass pass = giving_pass();
  bool running = false;
  {
    auto g = lock_shared_state(events_.state());
    if (!g.ok()) {
      BRENVIK_LOG(LogLevel::Error, kReceiveLogTarget,
                  {"message", "Failed to lock shared state in receive_message"});
      return std::nullopt;
    }
    if (!(*g)->ready_messages.empty()) {
      Message m = std::move((*g)->ready_messages.front());
      (*g)->ready_messages.pop_front();
      return m;
    }
    running = (*g)->lifecycle == LifecycleState::Running;
  }
  // Pending session confirmations are re-driven at every poll while running.
  if (running) sessions_.session_confirmation_retry_scan("receive_message_poll");
  return receive_from_transports();
}

size_t ReceiveRoad::drain_received() {
  // One pass for the whole drain: the ids of everything it gives are
  // written once, before any of it reaches the host or a sender.
  const GivingPass pass = giving_pass();
  size_t delivered = 0;
  while (receive_message()) ++delivered;
  return delivered;
}

void ReceiveRoad::forget_received_id(const Message& m) {
  if (deduplicator_.forget(display_message_id(m.id))) persist_.note_seen_set_change();
}

void ReceiveRoad::acknowledge_received(const Message& m, TransportType arrival,
                                       std::string_view failure_log) {
  if (!m.requires_ack) return;
  auto r = carriage_.carry(OutgoingFrame::ack_of(m, arrival));
  if (!r.ok()) {
    BRENVIK_LOG(LogLevel::Error, kSendLogTarget, {"message", failure_log},
                {"message_id", display_message_id(m.id)}, {"error", r.error().message()});
  }
}

void ReceiveRoad::settle_incoming_ack(const Message& m, bool blocked) {
  // A blocked peer cannot settle anything, and an unreadable id names
  // nothing; settle_delivery_ack drops the latter itself.
  if (blocked) return;
  carriage_.acknowledge(m, seal_again_through(secure_), media_.chunk_ends());
}

std::optional<Message> ReceiveRoad::receive_from_transports() {
  for (;;) {
    std::optional<std::pair<TransportType, Message>> item = transport_manager_.receive();
    if (!item) return std::nullopt;
    const TransportType arrival = item->first;
    // Worked on in place: the item lives until the next poll.
    Message& m = item->second;

    // Addressing. A frame both for us and from us is ours.
    const bool for_us = m.recipient == local_user_id_;
    if (!for_us) {
      if (m.sender == local_user_id_) {
        BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                    {"message", "Dropping inbound frame forging our own origin"},
                    {"message_id", display_message_id(m.id)}, {"recipient", m.recipient});
        continue;
      }
      // For another device: the forwarding decision keeps its own copy.
      (void)forwarding_.forward_for_others(m);
      continue;
    }

    // Block check and Lamport merge (acknowledgements and duplicates too).
    const bool blocked = blocked_.contains(m.sender);
    // A sign of life: whatever carried this frame linked its sender to us
    // just now, so a copy of ours waiting for that sender's acknowledgement
    // could have reached it (Carriage::time_out_waits charges such a try).
    // The sender is not proven yet; a forged one only makes tries count as
    // they would without the note.
    if (!blocked) transport_manager_.note_heard_from(m.sender);
    if (!blocked && m.lamport_clock != 0) {
      lamport_.observe(m.lamport_clock);
      persist_.checkpoint_lamport_clock(mls_state_.state_storage().get(), lamport_.value());
    }

    if (DeliveryAck::is_ack(m)) {
      settle_incoming_ack(m, blocked);
      continue;
    }

    const std::string id_text = display_message_id(m.id);
    if (deduplicator_.touch(id_text)) {
      // The sender did not get our acknowledgement: send it again.
      if (!blocked)
        acknowledge_received(m, arrival, "Failed to send delivery ACK for duplicate message");
      continue;
    }

    if (blocked) {
      BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                  {"message", "Dropping message from blocked user"}, {"sender", m.sender},
                  {"message_id", id_text});
      continue;
    }

    // An exact seen set takes the mark of a message it did not keep back
    // again; a Bloom filter cannot, and would answer the sender's resend of
    // a message this device never read as a duplicate, acknowledged, so
    // that its sender reports it delivered. There the mark waits until the
    // message is kept.
    const bool mark_once_kept = deduplicator_.bloom_mode();
    if (!mark_once_kept) mark_seen(id_text);

    DispatchOutcome outcome = dispatch_message(m, arrival);
    bool encrypted = false;
    switch (outcome.kind) {
      case DispatchOutcome::Kind::NotInternal:
        break;
      case DispatchOutcome::Kind::Consumed:
        if (mark_once_kept) mark_seen(id_text);
        acknowledge_received(m, arrival, "Failed to send delivery ACK for internal message");
        continue;
      case DispatchOutcome::Kind::Rejected:
      case DispatchOutcome::Kind::Deferred:
        forget_received_id(m);
        continue;
      case DispatchOutcome::Kind::Decrypted:
        parse_rich_content(m, outcome.text);
        encrypted = true;
        break;
    }

    if (!encrypted && m.content_type != ContentType::FileChunk &&
        !policy_.plaintext_acceptable_from(m.sender)) {
      BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                  {"message", "Rejecting unencrypted inbound message (encryption policy)"},
                  {"message_id", id_text}, {"sender", m.sender});
      policy_.check_inbound_encryption_policy(
          m.sender, "Inbound plaintext message rejected by encryption policy");
      forget_received_id(m);
      continue;
    }

    if (m.content_type == ContentType::FileChunk) {
      // Chunks never reach the host as messages: the media road raises its
      // own events. Only a chunk it took is acknowledged, so the sender
      // resends the others.
      switch (take_chunk(m, arrival)) {
        case MediaChunkOutcome::Consumed:
          if (mark_once_kept) mark_seen(id_text);
          // Its id is kept with what the pass gives, before the opening
          // that spent its key lands: after a kill, the resend of a chunk
          // that can no longer be opened is answered as the duplicate it
          // is rather than left unacknowledged for good.
          persist_given_id(m);
          acknowledge_received(m, arrival, "Failed to send delivery ACK for media chunk");
          continue;
        case MediaChunkOutcome::Deferred:
        case MediaChunkOutcome::Rejected:
          forget_received_id(m);
          continue;
      }
      continue;
    }

    if (mark_once_kept) mark_seen(id_text);
    return deliver_received(m, arrival, encrypted);
  }
}

// Takes `m` by reference and moves it once, into the result.
std::optional<Message> ReceiveRoad::deliver_received(Message& m, TransportType arrival,
                                                     bool encrypted) {
  persist_given_id(m);
  acknowledge_received(m, arrival, "Failed to send delivery ACK");
  if (!raise_message_received(m, transport_type_name(arrival), encrypted, false)) {
    BRENVIK_LOG(LogLevel::Error, kReceiveLogTarget,
                {"message", "Failed to lock shared state for message received event"});
    return std::nullopt;
  }
  return std::optional<Message>(std::move(m));
}

void ReceiveRoad::deliver_delayed_message(Message& m, std::string_view text) {
  parse_rich_content(m, text);
  m.metadata["delayed_decrypt"] = "true";
  // Every late delivery moves the clock, whatever value it carries, and the
  // clock is checkpointed as on arrival: a restart must not send below a
  // value this device has already delivered past.
  lamport_.observe(m.lamport_clock);
  persist_.checkpoint_lamport_clock(mls_state_.state_storage().get(), lamport_.value());
  persist_given_id(m);
  (void)raise_message_received(m, "delayed", true, true);
}

void ReceiveRoad::persist_given_id(const Message& m) {
  persist_.give_id(mls_state_.state_storage().get(), deduplicator_, display_message_id(m.id),
                   clock_.wall_unix_ms(), clock_.monotonic());
}

bool ReceiveRoad::raise_message_received(const Message& m, std::string_view transport,
                                         bool encrypted, bool queue_for_poll) {
  event::MessageReceived e = make_message_received(m, transport, encrypted);
  auto g = lock_shared_state(events_.state());
  if (!g.ok()) return false;
  deliver_event(**g, ProtocolEvent(std::move(e)));
  if (queue_for_poll) (*g)->ready_messages.push_back(m);
  return true;
}

ControlAdmission ReceiveRoad::authenticate_control_message(const Message& message,
                                                           std::optional<TransportType> arrival) {
  // Most traffic is not control traffic: it passes without building the
  // gate's policy and sink.
  if (!is_control_content(message.content)) return ControlAdmission::admit(false);
  const ControlGate::Policy policy{config_.switches.require_transport_identity,
                                   config_.switches.enforce_control_freshness,
                                   mls_state_.mls_storage().get(), local_user_id_};
  ControlAdmission a =
      control_gate_.authenticate(message, arrival, policy, clock_.wall_unix_ms(),
                                 [this](ProtocolEvent e) { events_.emit(std::move(e)); });
  if (a.forget_key_package_push) key_packages_.forget_push(message.sender);
  return a;
}

}  // namespace brenvik
