// The transport stage of a prepared message: direct link first, then the
// registry's choice with fallback; acceptance goes to the outbox with an
// acknowledgement wait, refusal to deferral with a retry.
#include "protocol/carriage/carriage.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {

namespace {
// Takes the message apart: its strings are moved into the event, while the id is turned into
// display text and the plain values are copied. The caller must be done with the message, since
// its sender, recipient and content are left in a moved-from state.
event::MessageSent make_message_sent_event(Message&& m) {
  return event::MessageSent{display_message_id(m.id),
                            std::move(m.sender),
                            std::move(m.recipient),
                            std::move(m.content),
                            std::string(priority_name(m.priority)),
                            m.requires_ack,
                            m.timestamp,
                            m.lamport_clock,
                            std::move(m.forwarded_from)};
}
}  // namespace

// Succeeds without an event when nothing carries the message or the carrier is the one that was
// current before. Callers must therefore read `previous` before they send.
Result<void, ProtocolError> Carriage::emit_transport_switch(std::optional<TransportType> previous,
                                                            std::optional<TransportType> carrying) {
  // An empty `previous` never equals a set `carrying`, so the first carrier after none is reported
  // as a switch too, with no `from` name.
  if (!carrying || carrying == previous) return {};
  std::optional<std::string> from;
  if (previous) from = std::string(transport_type_name(*previous));
  return events_.deliver_locked(
      event::TransportSwitched{std::move(from), std::string(transport_type_name(*carrying)),
                               "DORS selected better transport"},
      "Failed to lock shared state for transport switch event: ", kLogTarget);
}

Result<void, ProtocolError> Carriage::emit_message_sent(Message&& message) {
  return events_.deliver_locked(make_message_sent_event(std::move(message)),
                                "Failed to lock shared state for message sent event: ", kLogTarget);
}

// `made` is a clause that completes the sentence. With "it makes a frame of 5000 bytes" and a
// largest of 4096, the text reads "it makes a frame of 5000 bytes, and none of them carries more
// than 4096 to" the recipient.
ProtocolError Carriage::too_large_error(std::string_view made, uint64_t largest,
                                        const std::string& recipient) {
  return ProtocolError::invalid_input(
      std::string(kTooLargeReason) + ": " + std::string(made) +
      ", and none of them carries more than " + std::to_string(largest) + " to " + recipient +
      " (BLE carries 512 fragments of the peer's fragment size: raise it with ble_set_peer_mtu, "
      "up to 512 bytes, or send large payloads with send_media)");
}

// An empty result means the send may go on, not that the frame is known to fit: it also covers a
// recipient without a known bound and a message that fails to encode. The limit is inclusive, so
// with a largest of 1000 a frame of 1000 bytes passes and one of 1001 is refused.
std::optional<ProtocolError> Carriage::no_carrier_fits(const Message& message) const {
  const std::optional<uint64_t> largest = transport_manager_.largest_frame_to(message.recipient);
  if (!largest) return std::nullopt;
  // The size is measured on the wire form where there is one, because that form can differ in
  // length from the message as given.
  const std::optional<Message> wire = transport_manager_.apply_wire_format(message);
  auto encoded = encode_message_for_transport(wire ? *wire : message);
  if (!encoded.ok() || encoded.value().size() <= *largest) return std::nullopt;
  return too_large_error("it makes a frame of " + std::to_string(encoded.value().size()) + " bytes",
                         *largest, message.recipient);
}

// Both acceptance and deferral return the id, so a caller can't tell them apart by the result; the
// emitted events do that. Errors are left for a refusal up front, a duplicate, a deferral that
// failed, or a step after acceptance that failed.
Result<MessageId, ProtocolError> Carriage::carry_message(Message message,
                                                         const ChunkEnded& chunk_ended) {
  // The stored outbox record takes the message text the transport encodes.
  MessageJsonReuse reuse;
  // The size check comes before the id is marked as seen, so a message refused here can be offered
  // again under the same id.
  if (std::optional<ProtocolError> refused = no_carrier_fits(message)) return Err(*refused);
  std::string id_text = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  deduplicator_.mark_seen(id_text);
  // Read before any send, because the send below may select another transport and the comparison
  // needs the old one.
  std::optional<TransportType> previous = transport_manager_.current_transport();

  std::optional<TransportType> carrying;
  if (auto direct = transport_manager_.direct_link_transport(message.recipient)) {
    auto r = transport_manager_.send_via(message, *direct);
    if (r.ok()) {
      carrying = direct;
    } else {
      // The failure is recorded with the router before the general send below asks for a
      // transport. The error of this attempt is only logged; the one reported later comes from the
      // second attempt.
      transport_manager_.router().record_failure(*direct);
      BRENVIK_LOG(
          LogLevel::Debug, kLogTarget,
          {"message", "Direct mesh link refused the frame; falling back to transport selection"},
          {"message_id", id_text}, {"transport", transport_type_display_name(*direct)},
          {"error", r.error().message()});
    }
  }
  std::optional<ProtocolError> send_error;
  if (!carrying) {
    auto r = transport_manager_.send(message);
    if (r.ok())
      carrying = transport_manager_.current_transport();
    else
      send_error = std::move(r).error();
  }
  if (carrying) {
    BRENVIK_TRY_VOID(on_transport_accepted(message, carrying));
    BRENVIK_TRY_VOID(emit_transport_switch(previous, carrying));
    // The id is copied out first, because the next call consumes the message.
    const MessageId id = message.id;
    BRENVIK_TRY_VOID(emit_message_sent(std::move(message)));
    return id;
  }
  // The deferral gets the transport that is current after the failed send, or else the one from
  // before it. Both can be empty.
  std::optional<TransportType> after = transport_manager_.current_transport();
  uint64_t handed = 0;
  auto deferred =
      defer_message(message, after ? after : previous, chunk_ended, Outbox::Owner::kHost, &handed);
  if (!deferred.ok()) {
    // Nothing holds the message: its id is not one this device sent, so a
    // message that waits for its session under that id (and is offered
    // again by a later flush) is not taken for one already dispatched.
    (void)deduplicator_.forget(id_text);
    return Err(std::move(deferred).error());
  }
  // Taken at its call (a carrier without a bound is registered, but not
  // up), it is too large for every carrier that could take it now.
  if (handed == 0 && TransportManager::refused_for_size(*send_error)) {
    // The message already went through deferral at this point, and `handed` was filled there. This
    // path returns the id and emits no MessageDeferred event.
    fail_for_size(message.id, 0, chunk_ended);
    return message.id;
  }
  const std::optional<int64_t> next = deferred.value();
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Send failed, message deferred"},
              {"message_id", id_text}, {"error", send_error->message()});
  std::optional<int64_t> next_ms;
  // Integer division by a million drops the remainder: 2,500,999,999 becomes 2500. Without a next
  // attempt the event's time stays empty.
  if (next) next_ms = *next / 1'000'000;
  events_.emit(event::MessageDeferred{id_text, message.recipient, std::string(send_error->code()),
                                      0, next_ms});
  return message.id;
}

// Tries the given transport and no other: neither a direct link nor the registry's choice steps in
// when it fails. The message is then deferred with that same type.
Result<MessageId, ProtocolError> Carriage::carry_forced(Message message, TransportType type,
                                                        const ChunkEnded& chunk_ended) {
  MessageJsonReuse reuse;
  if (std::optional<ProtocolError> refused = no_carrier_fits(message)) return Err(*refused);
  std::string id_text = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  deduplicator_.mark_seen(id_text);
  std::optional<TransportType> previous = transport_manager_.current_transport();
  auto r = transport_manager_.send_via(message, type);
  if (r.ok()) {
    BRENVIK_TRY_VOID(on_transport_accepted(message, type));
    BRENVIK_TRY_VOID(emit_transport_switch(previous, type));
    const MessageId id = message.id;
    BRENVIK_TRY_VOID(emit_message_sent(std::move(message)));
    return id;
  }
  uint64_t handed = 0;
  BRENVIK_TRY(std::optional<int64_t> next,
              defer_message(message, type, chunk_ended, Outbox::Owner::kHost, &handed));
  // Reached only once the message has been deferred, since a failed deferral returns above.
  transport_manager_.router().record_failure(type);
  if (handed == 0 && TransportManager::refused_for_size(r.error())) {
    fail_for_size(message.id, 0, chunk_ended);
    return message.id;
  }
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Send via forced transport failed, message deferred"},
              {"message_id", id_text}, {"transport", transport_type_display_name(type)},
              {"error", r.error().message()});
  std::optional<int64_t> next_ms;
  if (next) next_ms = *next / 1'000'000;
  events_.emit(event::MessageDeferred{id_text, message.recipient, std::string(r.error().code()), 0,
                                      next_ms});
  return message.id;
}

}  // namespace brenvik
