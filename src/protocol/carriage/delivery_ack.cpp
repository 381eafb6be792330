// Delivery acknowledgements: built and routed back on the receiving side,
// held when no route exists, and settled on the sending side.
#include "protocol/carriage/carriage.h"

#include <algorithm>

#include "message_model/identifier.h"
#include "protocol/records/delivery_ack.h"
#include "util/log.h"

namespace brenvik {

namespace {

uint64_t elapsed_ms(int64_t now_ns, int64_t then_ns) {
  return now_ns > then_ns ? uint64_t(now_ns - then_ns) / 1'000'000 : 0;
}

// The identifiers an acknowledgement is built from, checked as a message
// build checks them; the builder itself does not.
Result<void, ProtocolError> check_ack_identifiers(
    std::initializer_list<std::pair<std::string_view, std::string_view>> identifiers) {
  for (auto [value, label] : identifiers) {
    auto r = validate_identifier(value, label);
    if (!r.ok()) {
      return Err(ProtocolError::core(label == kUserIdLabel
                                         ? CoreError::invalid_user_id(r.error().message())
                                         : CoreError::invalid_app_id(r.error().message())));
    }
  }
  return {};
}

}  // namespace

Result<MessageId, ProtocolError> Carriage::carry_ack(const OutgoingFrame& frame) {
  if (!frame.ack)
    return Err(ProtocolError::internal("An acknowledgement is carried with what it acknowledges"));
  BRENVIK_TRY_VOID(check_ack_identifiers({{local_user_id_, kUserIdLabel}}));
  if (frame.check_recipient)
    BRENVIK_TRY_VOID(check_ack_identifiers({{frame.recipient, kUserIdLabel}}));
  BRENVIK_TRY_VOID(check_ack_identifiers({{config_.app_id, kAppIdLabel}}));
  Message ack = frame.ack->build(local_user_id_, frame.recipient, config_.app_id,
                                 config_.initial_ttl, clock_);
  MessageId id = ack.id;
  if (ack_hold_depth_ > 0)
    acks_in_pass_.emplace_back(std::move(ack), frame.ack->arrival);
  else
    route_delivery_ack(ack, frame.ack->arrival);
  return id;
}

void Carriage::release_acks() {
  if (ack_hold_depth_ == 0 || --ack_hold_depth_ > 0) return;
  std::vector<std::pair<Message, TransportType>> acks = std::move(acks_in_pass_);
  acks_in_pass_.clear();
  for (const auto& [ack, arrival] : acks) route_delivery_ack(ack, arrival);
}

void Carriage::route_delivery_ack(const Message& ack, TransportType inbound_transport) {
  if (send_ack_via_route(ack, inbound_transport)) return;
  BRENVIK_LOG(
      LogLevel::Debug, kLogTarget,
      {"message",
       "No route back for a delivery acknowledgement; holding it for the next carrier edge"},
      {"ack_to", ack.recipient});
  hold_unrouted_ack(ack, inbound_transport, clock_.monotonic());
}

bool Carriage::send_ack_via_route(const Message& ack, TransportType t) {
  const std::string& to = ack.recipient;
  if (transport_manager_.transport_reaches_peer(t, to) && transport_manager_.send_via(ack, t).ok())
    return true;
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Inbound transport cannot answer this sender; looking for another route"},
              {"ack_to", to}, {"inbound_transport", transport_type_display_name(t)});
  bool reachable = recipient_reachable(to);
  bool skip_handoff;
  if (t == TransportType::Ble || t == TransportType::WifiDirect)
    skip_handoff = reachable && transport_manager_.direct_link_transport(to).has_value();
  else
    skip_handoff = reachable;
  uint64_t handed = 0;
  if (!skip_handoff) {
    handed = hand_to_neighbors(ack);
    if (handed > 0) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Handed the acknowledgement to the mesh"}, {"ack_to", to},
                  {"handed_to_mesh", handed});
      if (!reachable) return true;
    }
  }
  if (transport_manager_.send(ack).ok()) return true;
  return handed > 0;
}

void Carriage::hold_unrouted_ack(Message ack, TransportType transport, MonoTime held_at) {
  if (delivery_.hold_unrouted_ack(UnroutedAck{std::move(ack), transport, held_at})) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Unrouted acknowledgement queue full; dropped the oldest"});
  }
}

bool Carriage::recipient_reachable(const std::string& recipient) const {
  std::vector<TransportType> long_range = transport_manager_.reachable_peers();
  MonoTime now = clock_.monotonic();
  bool all_report = std::all_of(long_range.begin(), long_range.end(), [&](TransportType t) {
    return transport_manager_.has_live_unreachable_report(recipient, t, now);
  });
  if (!all_report) return true;
  return transport_manager_.direct_link_transport(recipient).has_value();
}

void Carriage::acknowledge(const Message& incoming, const SealAgain& seal_again,
                           const ChunkEnded& chunk_ended) {
  std::optional<DeliveryAck> fields = DeliveryAck::read(incoming);
  if (!fields) return;
  auto parsed = parse_message_id(fields->acknowledged_id);
  if (!parsed.ok()) return;
  const MessageId id = parsed.value();
  // What the acknowledgement proves of the peer's session is read before
  // the entry goes; the copies it leaves behind go again after its events.
  std::optional<std::string> moved_peer;
  const OutboxEntry* entry = delivery_.entry_or_chunk(id);
  const mls::SealPosition* seal = entry ? seal_of(*entry) : nullptr;
  if (seal && incoming.sender == entry->message.recipient) {
    const std::string scope = seal_scope(*entry);
    const std::optional<mls::SealPosition> before = delivery_.acknowledged_seal(scope);
    delivery_.note_acknowledged_seal(scope, *seal);
    if (delivery_.acknowledged_seal(scope) != before) moved_peer = entry->message.recipient;
  }
  settle_acknowledged(incoming, *fields, id, seal_again, chunk_ended);
  if (moved_peer) resend_unopenable_copies(*moved_peer, seal_again, chunk_ended);
}

void Carriage::resend_unopenable_copies(const std::string& peer, const SealAgain& seal_again,
                                        const ChunkEnded& chunk_ended) {
  struct Item {
    Message message;
    uint32_t attempt;
    std::optional<TransportType> transport;
  };
  std::vector<Item> items;
  for (const MessageId& id : delivery_.sealed_copies_to(peer)) {
    const OutboxEntry* e = delivery_.entry_or_chunk(id);
    // A copy with a retry left is sealed again when that retry comes; only
    // the last copy, which nothing would follow, goes again now. Sending
    // every stale copy at once would, on a link that reorders, make the
    // copies still on their way stale in turn.
    if (e == nullptr || e->attempt_count < config_.retry.max_retries) continue;
    const mls::SealPosition* seal = seal_of(*e);
    if (seal == nullptr || copy_still_opens(*seal, delivery_.acknowledged_seal(seal_scope(*e))))
      continue;
    items.push_back({e->message, e->attempt_count, e->last_transport});
  }
  if (items.empty()) return;
  // Waiting for these would only end them failed: the peer opened messages
  // too far past them to open these last copies any more.
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Peer opened messages past these copies; sealing them again"},
              {"peer", peer}, {"count", uint64_t(items.size())});
  for (Item& it : items) {
    delivery_.cancel_retry(display_message_id(it.message.id));
    (void)flush_send(std::move(it.message), it.attempt, std::nullopt, seal_again, chunk_ended);
  }
}

void Carriage::settle_acknowledged(const Message& incoming, const DeliveryAck& fields,
                                   const MessageId& id, const SealAgain& seal_again,
                                   const ChunkEnded& chunk_ended) {
  std::string id_text = display_message_id(id);

  const OutboxEntry* entry = delivery_.entry_or_chunk(id);
  if (entry && incoming.sender != entry->message.recipient) {
    BRENVIK_LOG(
        LogLevel::Debug, kLogTarget,
        {"message", "Ignoring an acknowledgement from someone this message was not sent to"},
        {"message_id", id_text}, {"claimed_sender", incoming.sender});
    return;
  }
  delivery_.forget_connection_request(id_text);
  std::optional<PendingAck> wait = delivery_.stop_waiting(id);
  const uint8_t hop_count = fields.hop_count;
  const TransportType transport = fields.arrival;
  int64_t now_ns = clock_.wall_unix_ns();

  auto available_last = [&](const OutboxEntry& e) -> std::optional<TransportType> {
    if (e.last_transport && transport_manager_.available_transports().contains(*e.last_transport))
      return e.last_transport;
    return std::nullopt;
  };

  if (!wait) {
    // No wait runs for a message no transport took (it was deferred and
    // handed to neighbours) or one parked for an unreachable recipient. Its
    // recipient's acknowledgement still proves delivery: without settling
    // here the retries would go on and end in a failure of a delivered
    // message. A chunk the retry queue timed (its wait was refused by a
    // full table) settles its transfer the same way.
    const OutboxEntry* parked = delivery_.entry_or_chunk(id);
    if (!parked) return;
    const bool was_parked =
        delivery_.is_parked_dm(id) && delivery_.has_park(parked->message.recipient);
    uint64_t latency_ms = elapsed_ms(now_ns, parked->first_sent_at_ns);
    std::string recipient = parked->message.recipient;
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 was_parked ? "Parked DM was delivered after all; settling from its acknowledgement"
                            : "Deferred message was delivered through the mesh; settling from its "
                              "acknowledgement"},
                {"message_id", id_text}, {"recipient", recipient}, {"latency_ms", latency_ms});
    chunk_ended(ChunkEnd{ChunkEnd::Kind::Acknowledged, id, {}, {}});
    delivery_.cancel_retry(id_text);
    std::optional<OutboxEntry> cleared = delivery_.clear(id);
    std::optional<TransportType> t = cleared ? available_last(*cleared) : std::nullopt;
    (void)events_.deliver_locked(
        event::MessageDelivered{id_text, latency_ms, hop_count,
                                std::string(transport_type_name(transport))},
        "Failed to lock shared state for parked-ACK event, skipping event emission", kLogTarget);
    if (was_parked) flush(recipient, t, seal_again, chunk_ended);
    return;
  }
  uint64_t latency_ms = elapsed_ms(now_ns, wait->sent_at_ns);
  (void)events_.deliver_locked(event::MessageDelivered{id_text, latency_ms, hop_count,
                                                       std::string(transport_type_name(transport))},
                               "Failed to lock shared state for ACK event, skipping event emission",
                               kLogTarget);
  transport_manager_.router().record_success(transport);
  transport_manager_.record_ack_latency(
      transport, uint32_t(std::min<uint64_t>(latency_ms, UINT32_MAX)), hop_count);
  chunk_ended(ChunkEnd{ChunkEnd::Kind::Acknowledged, id, {}, {}});
  delivery_.cancel_retry(id_text);
  std::optional<OutboxEntry> cleared = delivery_.clear(id);
  if (cleared && delivery_.has_park(cleared->message.recipient))
    flush(cleared->message.recipient, available_last(*cleared), seal_again, chunk_ended);
}

}  // namespace brenvik
