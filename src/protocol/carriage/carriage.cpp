// The door of the carriage: each kind of frame built and signed through the
// message factory, then handed over to the transport stage
// (transport_stage.cpp).
#include "protocol/carriage/carriage.h"

#include "protocol/records/group_message_payloads.h"
#include "util/log.h"

namespace brenvik {

Carriage::Carriage(const Parts& parts)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      transport_manager_(parts.transports),
      delivery_(parts.delivery),
      deduplicator_(parts.deduplicator),
      events_(parts.events),
      messages_(parts.messages),
      mesh_(parts.mesh),
      sessions_(parts.sessions),
      media_(parts.media),
      blocked_(parts.blocked) {}

// For callers with no interest in chunk endings. A chunk is turned away before anything is built,
// sent or stored, because its deferral has to be given a real callback.
Result<MessageId, ProtocolError> Carriage::carry(OutgoingFrame&& frame) {
  if (frame.kind == OutgoingFrame::Kind::Chunk)
    return Err(ProtocolError::internal("A chunk is carried with the function told of its end"));
  // Any other frame ends no chunk message: the one it may evict for room
  // comes from its own table, and a chunk's content type is refused on
  // every road that builds such a frame.
  static const ChunkEnded no_chunk_ends = [](const ChunkEnd&) {};
  return carry(std::move(frame), no_chunk_ends);
}

// Consumes the frame and picks the road for its kind. Message, Direct and Chunk frames can arrive
// already built, and a built Message or Direct frame skips the building and overriding steps here.
// The report is written ahead of each step that can fail, because the TRY macros return straight
// from this function and leave the last value written as the answer.
Result<MessageId, ProtocolError> Carriage::carry(OutgoingFrame&& frame,
                                                 const ChunkEnded& chunk_ended) {
  // Where the frame ended, for callers that asked (OutgoingFrame::report).
  OutgoingFrame::Report ignored;
  // Falls back to a local report, so the code below can write without testing for null.
  OutgoingFrame::Report& report = frame.report ? *frame.report : ignored;
  switch (frame.kind) {
    case OutgoingFrame::Kind::Message: {
      if (frame.built) {
        // The sent record is stored under the message id before a carrier sees the message; the id
        // has to be read before the message is moved away below.
        if (frame.sent) record_sent_message(frame.built->id, std::move(*frame.sent));
        if (frame.transport)
          return carry_forced(std::move(*frame.built), *frame.transport, chunk_ended);
        return carry_message(std::move(*frame.built), chunk_ended);
      }
      // Stands if the build fails. Built, set after it, is the last value this road writes, since
      // the carry calls below are not given the report.
      report.end = OutgoingFrame::Report::End::NotBuilt;
      BRENVIK_TRY(Message message,
                  messages_.build(frame.recipient, std::move(frame.content), frame.priority,
                                  frame.reply_to, std::move(frame.app_id)));
      report.end = OutgoingFrame::Report::End::Built;
      // The caller's id replaces the built one before the sent record is stored, because that
      // record is keyed by the id the message finally travels under.
      if (frame.id) message.id = *frame.id;
      if (frame.forwarded_from) message.forwarded_from = std::move(frame.forwarded_from);
      if (frame.content_type) message.content_type = *frame.content_type;
      if (frame.media_metadata) message.media_metadata = std::move(frame.media_metadata);
      if (frame.sent) record_sent_message(message.id, std::move(*frame.sent));
      if (frame.transport) return carry_forced(std::move(message), *frame.transport, chunk_ended);
      return carry_message(std::move(message), chunk_ended);
    }
    case OutgoingFrame::Kind::Control: {
      // Tested first, so a refusal here leaves nothing built, signed or marked as seen.
      BRENVIK_TRY_VOID(require_running());
      BRENVIK_TRY(Message message, messages_.build(frame.recipient, std::move(frame.content),
                                                   frame.priority, std::nullopt, std::nullopt));
      // Signed before anything records or carries it: the signature covers
      // the id, sender, recipient, content (and timestamp for v2).
      BRENVIK_TRY_VOID(messages_.sign_control(message));
      return carry_control(std::move(message), chunk_ended, frame.replication);
    }
    case OutgoingFrame::Kind::Relay: {
      BRENVIK_TRY_VOID(require_running());
      BRENVIK_TRY(Message message, messages_.build(local_user_id_, std::move(frame.content),
                                                   frame.priority.value_or(MessagePriority::Medium),
                                                   std::nullopt, std::nullopt));
      // Signed like every control message: the relay server (and this
      // device, should a copy come back) can tell the group's own
      // registration or broadcast from one a stranger wrote in its name.
      // Addressed to this device, the frame is signed under the
      // timestamp-binding payload.
      BRENVIK_TRY_VOID(messages_.sign_control(message));
      return carry_relay(std::move(message));
    }
    case OutgoingFrame::Kind::Chunk:
      // Both are needed: the transport is the caller's choice for the whole transfer, and the
      // built message already has the id that carry_chunk looks up in `media_`.
      if (!frame.built || !frame.transport)
        return Err(
            ProtocolError::internal("A chunk is carried built, on its transfer's transport"));
      return carry_chunk(std::move(*frame.built), *frame.transport, chunk_ended);
    case OutgoingFrame::Kind::Sealed:
    case OutgoingFrame::Kind::Receipt: {
      report.end = OutgoingFrame::Report::End::NotBuilt;
      BRENVIK_TRY(Message message, messages_.build(frame.recipient, std::move(frame.content),
                                                   frame.priority.value_or(MessagePriority::Medium),
                                                   std::nullopt, std::nullopt));
      // Only a sealed frame takes the caller's id and sent record; a receipt keeps the id it was
      // built with and is signed in carry_receipt.
      if (frame.kind == OutgoingFrame::Kind::Sealed) {
        if (frame.id) message.id = *frame.id;
        return carry_sealed(
            std::move(message), std::move(frame.sent), report, chunk_ended,
            frame.replication ? Outbox::Owner::kReplication : Outbox::Owner::kLibrary);
      }
      return carry_receipt(std::move(message), report);
    }
    case OutgoingFrame::Kind::Direct: {
      // Only a message built here is signed here; one that arrives built is sent as it stands.
      // Storing the new message in `frame.built` lets both cases share the send below.
      if (!frame.built) {
        report.end = OutgoingFrame::Report::End::NotBuilt;
        BRENVIK_TRY(Message message, messages_.build(frame.recipient, std::move(frame.content),
                                                     frame.priority, std::nullopt, std::nullopt));
        report.end = OutgoingFrame::Report::End::NotSigned;
        BRENVIK_TRY_VOID(messages_.sign_control(message));
        frame.built = std::move(message);
      }
      // This road neither consults the deduplicator nor defers the message, so a refusal goes back
      // to the caller instead of into the outbox.
      report.end = OutgoingFrame::Report::End::Refused;
      if (auto sent = transport_manager_.send(*frame.built); !sent.ok()) {
        // Neighbors are tried only when the frame allows it. If none takes the message, the
        // transport's own error is returned; if at least one does, the frame counts as carried.
        if (!frame.hand_off_when_refused || hand_to_neighbors(*frame.built) == 0)
          return Err(std::move(sent).error());
      }
      report.end = OutgoingFrame::Report::End::Carried;
      return frame.built->id;
    }
    case OutgoingFrame::Kind::Ack:
      return carry_ack(frame);
    case OutgoingFrame::Kind::HandOff:
      // The number of neighbors reached is dropped, so the id comes back even when it is zero.
      if (!frame.built) return Err(ProtocolError::internal("A hand-off is carried built"));
      (void)hand_to_neighbors(*frame.built);
      return frame.built->id;
  }
  // Every case above returns, so this is reached only by a value that matches none of them.
  return Err(ProtocolError::internal("Unknown frame kind"));
}

void Carriage::record_sent_message(const MessageId& id, SentRecord record) {
  delivery_.record_sent(id, std::move(record));
}

// Sends a signed message over whichever transport the manager picks and defers it when the send
// fails. A deferred message still returns its id as success, so the caller sees an error only when
// the message is refused up front or a later step fails.
Result<MessageId, ProtocolError> Carriage::carry_control(Message message,
                                                         const ChunkEnded& chunk_ended,
                                                         bool replication) {
  // Comes before the id is marked, so a message that fits no carrier does not leave its id behind
  // as seen.
  if (std::optional<ProtocolError> refused = no_carrier_fits(message)) return Err(*refused);
  std::string id_text = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  // Marked before the send, so the id stays marked even if the send fails. Carrying the same id
  // through here again would be refused as a duplicate; the deferred copy is what remains to be
  // sent.
  deduplicator_.mark_seen(id_text);
  // The send itself may change the current transport, so it is read on both sides: the pair feeds
  // emit_transport_switch at the end, and the later value is the one credited with an accepted
  // message.
  std::optional<TransportType> before = transport_manager_.current_transport();
  auto sent = transport_manager_.send(message);
  std::optional<TransportType> after = transport_manager_.current_transport();
  // A control message is the library's own: kept beside the user
  // messages, in their reserve, so that a full user outbox neither loses it
  // nor gives its room away. A member's copy of a group message is the
  // user's, and counts against the user's bound as every message does;
  // a group copy of a replication frame is the data layer's.
  const Outbox::Owner owner = replication ? Outbox::Owner::kReplication
                              : message.content.starts_with(kGroupMessageMarker)
                                  ? Outbox::Owner::kHost
                                  : Outbox::Owner::kLibrary;
  if (sent.ok()) {
    BRENVIK_TRY_VOID(on_transport_accepted(message, after, owner));
  } else {
    // Prefers the transport current after the failure and falls back to the earlier one, so a send
    // that left no current transport still defers with the last one known.
    BRENVIK_TRY_VOID(defer_message(message, after ? after : before, chunk_ended, owner));
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Internal message send failed, message deferred"},
                {"message_id", id_text}, {"recipient", message.recipient},
                {"error", sent.error().message()});
  }
  BRENVIK_TRY_VOID(emit_transport_switch(before, after));
  return message.id;
}

// Uses the given transport even when the manager's current one differs. A failed send defers the
// chunk, counts a failure against that transport in the router and still returns the id, so a
// caller cannot take the returned id as proof that the chunk left.
Result<MessageId, ProtocolError> Carriage::carry_chunk(Message message, TransportType transport,
                                                       const ChunkEnded& chunk_ended) {
  std::optional<TransportType> previous = transport_manager_.current_transport();
  auto r = transport_manager_.send_via(message, transport);
  if (r.ok()) {
    BRENVIK_TRY_VOID(on_transport_accepted(message, transport));
    BRENVIK_TRY_VOID(emit_transport_switch(previous, transport));
    return message.id;
  }
  (void)defer_message(message, transport, chunk_ended);
  transport_manager_.router().record_failure(transport);
  // Looked up only for the log line; a message with no binding is logged with an empty file id and
  // index 0.
  const std::optional<std::pair<std::string, uint32_t>> chunk = media_.binding(message.id);
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "File chunk send failed, message deferred"},
              {"file_id", chunk ? chunk->first : std::string()},
              {"chunk_index", chunk ? chunk->second : uint32_t(0)},
              {"transport", transport_type_name(transport)}, {"error", r.error().message()});
  return message.id;
}

// Unlike carry_control, this returns the transport's error even when the message was deferred. The
// report tells the outcomes apart: AlreadySeen means nothing was sent, Refused means the send
// failed but the message was kept, and NotKept means that deferring it failed too.
Result<MessageId, ProtocolError> Carriage::carry_sealed(Message message,
                                                        std::optional<SentRecord> sent_record,
                                                        OutgoingFrame::Report& report,
                                                        const ChunkEnded& chunk_ended,
                                                        Outbox::Owner owner) {
  const std::string id = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id)) {
    report.end = OutgoingFrame::Report::End::AlreadySeen;
    return Err(ProtocolError::internal("Duplicate message"));
  }
  deduplicator_.mark_seen(id);
  // Follows the duplicate test, so a repeated id does not touch the record stored for the first
  // one, and precedes the send, so the record exists even if the message is only deferred.
  if (sent_record) record_sent_message(message.id, std::move(*sent_record));
  auto sent = transport_manager_.send(message);
  if (sent.ok()) {
    (void)on_transport_accepted(message, transport_manager_.current_transport(), owner);
    report.end = OutgoingFrame::Report::End::Carried;
    return message.id;
  }
  report.end = OutgoingFrame::Report::End::Refused;
  // No transport is named, so the deferred message is not tied to the one that refused it.
  if (auto deferred = defer_message(message, std::nullopt, chunk_ended, owner); !deferred.ok()) {
    report.end = OutgoingFrame::Report::End::NotKept;
    return Err(std::move(deferred).error());
  }
  return Err(std::move(sent).error());
}

// A receipt gets one attempt at its recipient: a refused send is returned as an error and nothing
// is deferred.
Result<MessageId, ProtocolError> Carriage::carry_receipt(Message message,
                                                         OutgoingFrame::Report& report) {
  if (auto s = messages_.sign_control(message); !s.ok()) {
    report.end = OutgoingFrame::Report::End::NotSigned;
    return Err(std::move(s).error());
  }
  // The id is entered in both the deduplicator and the mesh's seen window before the send. Both
  // results are ignored, so an id already present does not stop the receipt.
  const std::string id = display_message_id(message.id);
  (void)deduplicator_.mark_seen(id);
  (void)mesh_.budget().seen_window().check_and_insert(id);
  auto sent = transport_manager_.send_to_peer(message.recipient, message);
  if (!sent.ok()) {
    report.end = OutgoingFrame::Report::End::Refused;
    return Err(std::move(sent).error());
  }
  report.end = OutgoingFrame::Report::End::Carried;
  // Taken from the send's own result rather than from current_transport(), so it names the
  // transport that this receipt used.
  report.transport = sent.value();
  return message.id;
}

// Goes over the internet transport alone, with no other carrier tried and nothing deferred. The id
// is marked before the send, so after a failure the same message would be refused here as a
// duplicate, and the caller gets the transport's error.
Result<MessageId, ProtocolError> Carriage::carry_relay(Message message) {
  std::string id_text = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  deduplicator_.mark_seen(id_text);
  BRENVIK_TRY_VOID(transport_manager_.send_via(message, TransportType::Internet));
  return message.id;
}

}  // namespace brenvik
