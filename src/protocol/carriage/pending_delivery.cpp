// The outbox family: messages that wait for their delivery acknowledgement,
// the deferral of messages nothing could carry, acknowledgement tracking,
// parking of direct messages to unreachable recipients, and the flushes
// that offer the outbox to the transports again.
#include "protocol/carriage/carriage.h"

#include <algorithm>
#include <cstdint>

#include "protocol/reserved_markers.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
constexpr size_t kFlushBatch = 20;

}  // namespace

bool Carriage::outbox_insert(const Message& message, const ChunkEnded& chunk_ended,
                             Outbox::Owner owner) {
  if (!message.requires_ack) return true;
  bool is_chunk = message.content_type == ContentType::FileChunk;
  const DeliveryTracker::Room room = delivery_.room_for(message, owner);
  if (room.verdict == DeliveryTracker::Room::Verdict::kFull && owner != Outbox::Owner::kHost) {
    const Outbox::Room kind = Outbox::room_of(owner, message.content);
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", kind == Outbox::Room::kSignal
                                ? "Outbox room for the host's signals full; this one is not kept"
                                : "Outbox room for the library's own frames full; this one is not "
                                  "kept"},
                {"message_id", display_message_id(message.id)},
                {"capacity", uint64_t(Outbox::capacity_of(kind))});
    delivery_.forget_sent(message.id);
    return false;
  }
  if (room.verdict == DeliveryTracker::Room::Verdict::kFull) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Outbox full of messages that may still arrive; refusing a new one"},
                {"message_id", display_message_id(message.id)},
                {"capacity", uint64_t(Outbox::kCapacity)});
    delivery_.forget_sent(message.id);
    return false;
  }
  if (room.verdict == DeliveryTracker::Room::Verdict::kEvict) {
    MessageId victim_id = room.victim;
    const OutboxEntry* victim = delivery_.entry(victim_id);
    // A replication frame is offered again from the documents' state at the
    // next exchange; the host never heard of it, and no carrier failed it.
    const bool replication = victim != nullptr && victim->replication;
    const std::string victim_recipient = replication ? victim->message.recipient : std::string();
    std::optional<OutboxEntry> removed =
        replication ? settle(victim_id) : fail(victim_id, "outbox eviction", chunk_ended);
    uint32_t retry_count = removed ? removed->attempt_count : 0;
    if (replication) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Replication frame gave way to a newer one"},
                  {"message_id", display_message_id(victim_id)}, {"recipient", victim_recipient});
    } else if (!is_chunk) {
      std::string id_text = display_message_id(victim_id);
      events_.emit(event::MessageFailed{id_text, "Outbox capacity exceeded", retry_count});
      if (auto recipient = take_pending_connection_request(victim_id)) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Connection request undeliverable: outbox capacity exceeded"},
                    {"recipient", *recipient}, {"message_id", id_text});
        events_.emit(
            event::ConnectionRequestUndeliverable{*recipient, id_text, "outbox_capacity_exceeded"});
      }
    }
  }
  delivery_.admit(message, owner);
  return true;
}

std::optional<ProtocolError> Carriage::outbox_refuses_new(const std::string& recipient,
                                                          bool sealed) {
  // The cheap conditions first: the room check may walk the outbox, and a
  // send a carrier takes to its recipient needs none.
  const bool latched = refused_for_room_.contains(recipient);
  const bool carrier_up = !transport_manager_.available_types().empty() ||
                          transport_manager_.direct_link_transport(recipient).has_value();
  // A neighbour takes a copy to relay it on (the hand-off of a deferred
  // message): something may carry the message to its recipient now.
  const bool reaches = carrier_up && (!sealed || recipient_reachable(recipient) ||
                                      !transport_manager_.connected_neighbors().empty());
  if (reaches && !latched) return std::nullopt;
  Message probe;  // an id no entry holds: the room of a new message
  probe.requires_ack = true;
  const DeliveryTracker::Room::Verdict verdict = delivery_.room_for(probe).verdict;
  if (sealed && !reaches) {
    // Nothing carries the message to its recipient now: it would only
    // wait. Taken into an outbox without free room it would push out an
    // older message that never left (its generation spent with no copy
    // carrying it), and a long write to a peer away that long runs the
    // session past what the peer's ratchet accepts: refused instead.
    if (verdict == DeliveryTracker::Room::Verdict::kFits) {
      refused_for_room_.clear();
      return std::nullopt;
    }
    return outbox_full_unreached_error();
  }
  if (verdict != DeliveryTracker::Room::Verdict::kFull) {
    refused_for_room_.clear();
    return std::nullopt;
  }
  return outbox_full_error();
}

ProtocolError Carriage::outbox_full_error() {
  return ProtocolError::reliability(
      "Outbox full: " + std::to_string(Outbox::kCapacity) +
      " messages already on their way wait for their delivery reports; send again once one of "
      "them is delivered or fails");
}

ProtocolError Carriage::outbox_full_unreached_error() {
  return ProtocolError::reliability(
      "Outbox full: " + std::to_string(Outbox::kCapacity) +
      " messages wait for their delivery reports and nothing reaches this recipient now; send "
      "again once one of them is delivered or fails, or once a carrier or a neighbour is in "
      "reach");
}

ProtocolError Carriage::own_frames_full_error() {
  return ProtocolError::reliability("Not kept: no transport took it and the outbox already keeps " +
                                    std::to_string(Outbox::kLibraryFrameCapacity) +
                                    " frames of the library's own that wait for a carrier");
}

ProtocolError Carriage::signals_full_error() {
  return ProtocolError::reliability(
      "Not kept: no transport took it and the outbox already keeps " +
      std::to_string(Outbox::kSignalCapacity) +
      " signals (presence, typing, read receipts, connection requests) that wait for a carrier; "
      "send it again once one of them is carried or ends");
}

Result<void, ProtocolError> Carriage::room_for_library_frames(size_t count) const {
  const size_t free = delivery_.free_room(Outbox::Room::kLibrary);
  if (count <= free) return {};
  return Err(ProtocolError::invalid_state(
      "Nothing was changed: this change sends " + std::to_string(count) +
      " frames, and the outbox has room for " + std::to_string(free) + " more of the " +
      std::to_string(Outbox::kLibraryFrameCapacity) +
      " frames of the library's own that may wait for a carrier; try again once some have been "
      "carried"));
}

bool Carriage::replication_frames_fit(const std::optional<std::string>& recipient,
                                      size_t count) const {
  if (count <= delivery_.free_room(Outbox::Room::kReplication)) return true;
  const bool carrier_up =
      !transport_manager_.available_types().empty() ||
      (recipient && transport_manager_.direct_link_transport(*recipient).has_value());
  if (!carrier_up) return false;
  return !recipient || recipient_reachable(*recipient) ||
         !transport_manager_.connected_neighbors().empty();
}

void Carriage::persist_outbox_entry(const Message& message,
                                    std::optional<TransportType> last_transport,
                                    uint32_t attempt_count, Outbox::Owner owner) {
  if (!message.requires_ack) return;
  delivery_.record_send(message, last_transport, attempt_count, owner);
}

std::optional<OutboxEntry> Carriage::settle(const MessageId& id) {
  return delivery_.settle(id);
}

std::vector<OutboxEntry> Carriage::settle(const std::string& peer, std::string_view prefix) {
  std::vector<OutboxEntry> settled;
  for (const MessageId& id : delivery_.entries_to(peer, prefix))
    if (std::optional<OutboxEntry> e = settle(id)) settled.push_back(std::move(*e));
  return settled;
}

std::optional<OutboxEntry> Carriage::fail(const MessageId& id, std::string_view reason,
                                          const ChunkEnded& chunk_ended) {
  // A chunk that failed for good leaves a hole in its file: the whole
  // transfer is aborted.
  if (std::optional<std::string> file_id = media_.unbind_chunk(id))
    chunk_ended(ChunkEnd{ChunkEnd::Kind::TransferFailed, id, std::move(*file_id), reason});
  std::optional<OutboxEntry> e = settle(id);
  if (e && e->last_transport) transport_manager_.record_transport_failure(*e->last_transport);
  return e;
}

void Carriage::fail_for_size(const MessageId& id, uint32_t attempts,
                             const ChunkEnded& chunk_ended) {
  const std::string id_text = display_message_id(id);
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Every carrier refused the message for its size; failing it"},
              {"message_id", id_text}, {"attempts", attempts});
  events_.emit(event::MessageFailed{id_text, std::string(kTooLargeReason), attempts});
  if (auto recipient = take_pending_connection_request(id)) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Connection request undeliverable: too large for every carrier"},
                {"recipient", *recipient}, {"message_id", id_text});
    events_.emit(event::ConnectionRequestUndeliverable{*recipient, id_text, "message_too_large"});
  }
  (void)fail(id, "too large for every carrier", chunk_ended);
}

void Carriage::expire_lifetimes(int64_t now_ns, const ChunkEnded& chunk_ended) {
  // Expiring entries are collected first and failed afterwards, so no table
  // changes while it is walked.
  const uint64_t lifetime_ms = config_.retry.outbox_max_lifetime_ms;
  for (const ExpiringOutboxEntry& x : delivery_.expiring_entries(now_ns, lifetime_ms)) {
    (void)fail(x.id, "outbox lifetime exceeded", chunk_ended);
    std::string id_text = display_message_id(x.id);
    // The relay gave up on a message it held for later delivery; the host
    // already heard it was handed over, so it hears nothing more.
    if (x.relay_pushed) {
      BRENVIK_LOG(
          LogLevel::Debug, kLogTarget,
          {"message", "Relay-pushed DM reached its redelivery window; dropping it silently"},
          {"message_id", id_text});
      continue;
    }
    events_.emit(event::MessageFailed{id_text, "Outbox lifetime exceeded", x.attempt_count});
    if (auto recipient = take_pending_connection_request(x.id)) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Connection request undeliverable: outbox lifetime exceeded"},
                  {"recipient", *recipient}, {"message_id", id_text});
      events_.emit(
          event::ConnectionRequestUndeliverable{*recipient, id_text, "outbox_lifetime_exceeded"});
    }
  }
  delivery_.prune_parks_without_messages();
  // A chunk past its lifetime fails its whole transfer (fail() aborts it),
  // which is what the host hears about.
  for (const MessageId& id : delivery_.expiring_chunks(now_ns, lifetime_ms))
    (void)fail(id, "outbox lifetime exceeded", chunk_ended);
}

std::optional<std::string> Carriage::take_pending_connection_request(const MessageId& id) {
  return delivery_.take_connection_request(id, clock_.monotonic());
}

std::optional<TransportType> Carriage::media_transfer_transport(const MessageId& id) const {
  // Every chunk of a transfer stays on the transport the transfer chose.
  return media_.chunk_transport(id);
}

// ------------------------------------------------------ deferral and acks

Result<void, ProtocolError> Carriage::on_transport_accepted(const Message& message,
                                                            std::optional<TransportType> transport,
                                                            Outbox::Owner owner) {
  if (owner == Outbox::Owner::kHost) refused_for_room_.erase(message.recipient);
  persist_outbox_entry(message, transport, 1, owner);
  // The frame is on its way: a full acknowledgement table must not turn it
  // into a failed send. Without a wait it stays in the outbox on the retry
  // queue's schedule, and its recipient's acknowledgement settles it all the
  // same (settle_delivery_ack).
  if (auto tracked = track_ack(message); !tracked.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Sent without an acknowledgement wait; the retry queue times it"},
                {"message_id", display_message_id(message.id)},
                {"error", tracked.error().message()});
    retry_without_wait(message, 0);
  }
  if (!recipient_reachable(message.recipient)) {
    uint64_t handed = hand_to_neighbors(message);
    if (handed > 0) {
      BRENVIK_LOG(
          LogLevel::Debug, kLogTarget,
          {"message", "Transport accepted a recipient it cannot reach; also handed to neighbors"},
          {"message_id", display_message_id(message.id)}, {"recipient", message.recipient},
          {"handed_to_mesh", handed});
    }
  }
  return {};
}

Result<std::optional<int64_t>, ProtocolError> Carriage::defer_message(
    const Message& message, std::optional<TransportType> transport, const ChunkEnded& chunk_ended,
    Outbox::Owner owner, uint64_t* handed_out) {
  if (!outbox_insert(message, chunk_ended, owner)) {
    if (owner != Outbox::Owner::kHost)
      return Err(Outbox::room_of(owner, message.content) == Outbox::Room::kSignal
                     ? signals_full_error()
                     : own_frames_full_error());
    if (refused_for_room_.size() >= kRefusedForRoomPeers) refused_for_room_.clear();
    refused_for_room_.insert(message.recipient);
    return Err(outbox_full_error());
  }
  uint64_t handed = hand_to_neighbors(message);
  if (handed_out) *handed_out = handed;
  std::optional<int64_t> next = delivery_.schedule_backoff(message, 0);
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Deferred message due to send error"},
              {"message_id", display_message_id(message.id)},
              {"transport", transport_byte(transport)}, {"handed_to_mesh", handed});
  return next;
}

Result<bool, ProtocolError> Carriage::track_ack(const Message& message) {
  if (!message.requires_ack) return false;
  if (delivery_.awaiting_ack(message.id)) return false;
  auto r = delivery_.wait_for_ack(message);
  if (!r.ok()) return Err(ProtocolError::reliability(r.error().message()));
  if (const auto& ev = r.value()) {
    std::string pname(priority_name(ev->priority));
    if (!pname.empty()) pname[0] = char(std::toupper(static_cast<unsigned char>(pname[0])));
    events_.emit(event::AckEvicted{display_message_id(ev->message_id), pname, "capacity"});
  }
  return true;
}

void Carriage::retry_without_wait(const Message& message, uint32_t attempt) {
  if (!message.requires_ack) return;
  if (attempt >= config_.retry.max_retries) {
    // The last copy has just left and may still arrive: failing it now
    // would be a false report, and its acknowledgement would then settle
    // nothing. It waits beside the table instead and ends in its
    // acknowledgement or its time-out (time_out_waits).
    delivery_.wait_beside_table(message.id, attempt);
    return;
  }
  const uint64_t timeout_ms = delivery_.ack_timeout_ms();
  const uint64_t backoff_ms = backoff_delay_ms(config_.retry, attempt);
  const uint64_t delay_ms =
      timeout_ms > UINT64_MAX - backoff_ms ? UINT64_MAX : timeout_ms + backoff_ms;
  (void)delivery_.schedule_retry(message, attempt, delay_ms);
}

std::optional<int64_t> Carriage::park_unreachable_dm(const MessageId& id,
                                                     const std::string& recipient,
                                                     uint32_t attempt_count, bool stored) {
  (void)delivery_.stop_waiting(id);
  std::string id_text = display_message_id(id);
  delivery_.cancel_retry(id_text);
  const uint32_t parks = delivery_.add_park(recipient);
  uint32_t shift = std::min<uint32_t>(parks - 1, 6);
  uint64_t retry_in_secs = std::min<uint64_t>(uint64_t(15) << shift, 600);
  uint64_t handed = 0;
  std::optional<int64_t> next;
  if (const OutboxEntry* e = delivery_.entry(id)) {
    Message copy = e->message;
    handed = hand_to_neighbors(copy);
    if (!stored && !(parks >= 2 && config_.retry.park_retry_once))
      next = delivery_.schedule_retry(std::move(copy), attempt_count, retry_in_secs * 1000);
  }
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Parked unreachable DM"},
              {"message_id", id_text}, {"recipient", recipient}, {"retry_in_secs", retry_in_secs},
              {"parks", parks}, {"handed_to_mesh", handed}, {"stored", stored});
  return next;
}

void Carriage::recipient_unreachable(const MessageId& id, bool stored) {
  if (const OutboxEntry* e = delivery_.entry(id)) {
    const std::string recipient = e->message.recipient;
    park_unreachable_dm(id, recipient, e->attempt_count, stored);
    return;
  }
  const OutboxEntry* chunk = delivery_.entry_or_chunk(id);
  if (chunk == nullptr) return;
  const Message copy = chunk->message;
  if (uint64_t handed = hand_to_neighbors(copy); handed > 0) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Relay cannot reach this chunk's recipient; handed it to neighbors"},
                {"message_id", display_message_id(id)}, {"recipient", copy.recipient},
                {"handed_to_mesh", handed});
  }
}

bool Carriage::copy_still_opens(const mls::SealPosition& copy,
                                const std::optional<mls::SealPosition>& acknowledged) {
  if (!acknowledged || !acknowledged->same_epoch(copy)) return true;
  return acknowledged->generation <= copy.generation ||
         acknowledged->generation - copy.generation <= kOutOfOrderTolerance;
}

bool Carriage::copy_opens_now(const OutboxEntry& entry, const mls::SealPosition& copy,
                              const std::optional<mls::SealPosition>& now) const {
  return now && now->same_epoch(copy) &&
         copy_still_opens(copy, delivery_.acknowledged_seal(seal_scope(entry)));
}

void Carriage::reseal_chunk(Message& message, const SealAgain& seal_again) {
  const OutboxEntry* entry = delivery_.entry_or_chunk(message.id);
  if (entry == nullptr || !entry->chunk_seal || !seal_again.seal_envelope) return;
  const ChunkSeal& kept = *entry->chunk_seal;
  const std::optional<mls::SealPosition> now = seal_again.position(message.recipient);
  if (!now || copy_opens_now(*entry, kept.seal, now)) {
    if (entry->message.binary_content != message.binary_content)
      message.binary_content = entry->message.binary_content;
    return;
  }
  if (!sessions_.is_confirmed(message.recipient)) return;
  mls::SealPosition position;
  auto sealed = seal_again.seal_envelope(message.recipient, kept.envelope, kept.binding, &position);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Could not seal a file chunk again; resending it as it is"},
                {"message_id", display_message_id(message.id)},
                {"error", sealed.error().message()});
    return;
  }
  Bytes frame = kept.prefix;
  frame.insert(frame.end(), sealed.value().begin(), sealed.value().end());
  message.binary_content = frame;
  delivery_.note_chunk_resealed(message.id, position, std::move(frame));
}

bool Carriage::reseal_group_copy(Message& message) {
  const OutboxEntry* entry = delivery_.entry(message.id);
  if (entry == nullptr || !entry->group_seal) return false;
  const ResealableCopy& kept = *entry->group_seal;
  auto position = [&]() -> std::optional<mls::SealPosition> {
    if (!kept.position) return std::nullopt;
    if (pass_group_positions_ == nullptr) return kept.position();
    auto it = pass_group_positions_->find(kept.group_id);
    if (it == pass_group_positions_->end())
      it = pass_group_positions_->emplace(kept.group_id, kept.position()).first;
    return it->second;
  };
  const std::optional<mls::SealPosition> now = position();
  if (!now) return true;  // the group is gone: the copy goes as it is
  // A copy restored from storage has no known position: sealed again.
  if (kept.seal && copy_opens_now(*entry, *kept.seal, now)) {
    // The copy the entry holds; a retry may hold an older one.
    if (entry->message.content != message.content) message = entry->message;
    return true;
  }
  // Sealing moves the group on (and may commit first).
  if (pass_group_positions_ != nullptr) pass_group_positions_->erase(kept.group_id);
  std::optional<std::pair<std::string, mls::SealPosition>> fresh =
      kept.reseal ? kept.reseal() : std::nullopt;
  if (!fresh) return true;
  Message resealed = message;
  resealed.content = std::move(fresh->first);
  // A control frame's signature covers its content.
  if (auto signed_ = messages_.sign_control(resealed); !signed_.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Could not sign a group copy sealed again; resending it as it is"},
                {"message_id", display_message_id(message.id)},
                {"error", signed_.error().message()});
    return true;
  }
  message = std::move(resealed);
  delivery_.note_group_resealed(message.id, fresh->second, message);
  return true;
}

void Carriage::resend_reseal(Message& message, const SealAgain& seal_again) {
  if (message.content_type == ContentType::FileChunk) {
    reseal_chunk(message, seal_again);
    return;
  }
  if (reseal_group_copy(message)) return;
  // Only sealed content to a peer with a confirmed 1:1 session is sealed
  // again; anything else, and every failure, resends the message as it is.
  if (message.content.size() <= 10 || !message.content.starts_with(kMlsEncMarker)) return;
  if (!sessions_.is_confirmed(message.recipient)) return;
  const OutboxEntry* entry = delivery_.entry(message.id);
  if (entry == nullptr || !entry->sent_record) return;
  const SentRecord& sent = *entry->sent_record;
  // The copy is kept while the peer's session can open it: same epoch of
  // the same session, and not proven too old. A copy sealed before this
  // device knew where its seals sit is sealed again, as before.
  if (sent.seal && copy_opens_now(*entry, *sent.seal, seal_again.position(message.recipient))) {
    // The copy the seal note stands for; a retry may hold an older one.
    if (entry->message.content != message.content) message.content = entry->message.content;
    return;
  }
  PrepareRequest req;
  req.recipient = message.recipient;
  req.content = sent.content;
  req.priority = sent.priority;
  req.reply_to_msg = sent.reply_to_msg;
  req.forwarded_from = sent.forwarded_from;
  req.content_type = sent.content_type;
  req.media_metadata = sent.media_metadata;
  req.rich = sent.rich;
  req.app_id = message.app_id;
  req.source_event = "resend_reseal";
  req.retained = std::make_pair(message.id, utc_from_ns(entry->first_sent_at_ns));
  auto prepared = seal_again.seal(req);
  if (!prepared.ok() || prepared->kind != OutgoingContent::Kind::Ready) return;
  if (prepared->content == message.content) return;
  message.content = std::move(prepared->content);
  if (prepared->seal) delivery_.note_seal(message.id, *prepared->seal, message.content);
}

// ----------------------------------------------------------------- flushes

template <typename Item>
void Carriage::in_first_send_order(std::vector<Item>& items) const {
  // The copies leave in the order they were first sent, not in the table's
  // hash order: a receiver opens a sealed message at most 32 generations
  // behind the newest it opened, so a burst in any other order leaves the
  // older ones unopenable (and their resends must spend new generations).
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const OutboxEntry* e = delivery_.entry_or_chunk(items[i].message.id);
    order.emplace_back(e ? e->first_sent_at_ns : INT64_MAX, i);
  }
  if (std::is_sorted(order.begin(), order.end())) return;
  std::sort(order.begin(), order.end());
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (const auto& [at, i] : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

std::optional<TransportType> Carriage::flush_send(Message message, uint32_t attempt_count,
                                                  std::optional<TransportType> transport,
                                                  const SealAgain& seal_again,
                                                  const ChunkEnded& chunk_ended) {
  // An entry that ended while this flush went on (an earlier send evicted
  // it) has had its report.
  if (delivery_.has_ended(message.id)) return std::nullopt;
  std::string id_text = display_message_id(message.id);
  const Resend r = resend(message, transport, seal_again, chunk_ended);
  if (r.carried()) {
    // A flush starts a fresh wait; it does not count against the retries.
    note_resent(message, r, saturating_increment<uint32_t>(attempt_count),
                /*counted_on_wait=*/false);
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Flush send succeeded"},
                {"message_id", id_text}, {"transport", transport_byte(r.carrying)},
                {"handed_to_mesh", r.handed});
    return r.carrying;
  }
  (void)delivery_.schedule_backoff(message, attempt_count);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Flush send failed, re-enqueued"},
              {"message_id", id_text}, {"error", r.refusal->message()});
  return std::nullopt;
}

bool Carriage::held_ack_expired(const UnroutedAck& held, MonoTime now) const {
  const Nanos age = now > held.held_at ? now - held.held_at : Nanos(0);
  return age > std::chrono::seconds(600) || is_user_blocked(held.ack.recipient);
}

void Carriage::resend_held_acks() {
  if (!delivery_.has_unrouted_acks()) return;
  std::deque<UnroutedAck> held = delivery_.take_unrouted_acks();
  const MonoTime now = clock_.monotonic();
  while (!held.empty()) {
    UnroutedAck& a = held.front();
    if (!held_ack_expired(a, now) && !send_ack_via_route(a.ack, a.transport)) break;
    held.pop_front();
  }
  delivery_.return_unrouted_acks(std::move(held));
}

void Carriage::flush(const SealAgain& seal_again, const ChunkEnded& chunk_ended) {
  // Acknowledgements that waited for a carrier.
  std::deque<UnroutedAck> held = delivery_.take_unrouted_acks();
  MonoTime now = clock_.monotonic();
  for (UnroutedAck& a : held) {
    if (held_ack_expired(a, now)) continue;
    if (!send_ack_via_route(a.ack, a.transport))
      hold_unrouted_ack(std::move(a.ack), a.transport, a.held_at);
  }
  // Parked direct messages go out with the rest.
  Outbox::Parks parks = delivery_.release_all_parks();

  struct Item {
    Message message;
    uint32_t attempt;
  };
  std::vector<Item> items;
  std::unordered_set<MessageId, MessageIdHash> queued;
  for (RetryEntry& e : delivery_.drain_retries()) {
    queued.insert(e.message.id);
    items.push_back({std::move(e.message), e.attempt});
  }
  // An entry whose acknowledgement is still awaited is in flight, not
  // waiting; under a retry budget only entries first sent within the last
  // five minutes are worth another send.
  constexpr int64_t kBudgetedWindowNs = int64_t(300) * 1'000'000'000;
  const int64_t now_ns = clock_.wall_unix_ns();
  auto out_of_budget = [&](const MessageId& id) {
    const OutboxEntry* e = delivery_.entry_or_chunk(id);
    return config_.retry.pacing_enabled && e && !(e->first_sent_at_ns > now_ns - kBudgetedWindowNs);
  };
  delivery_.for_each_unwaited(true, [&](const OutboxEntry& e, bool) {
    if (!queued.contains(e.message.id)) items.push_back({e.message, e.attempt_count});
  });
  std::erase_if(items, [&](const Item& it) { return out_of_budget(it.message.id); });
  if (items.empty()) return;
  in_first_send_order(items);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Flushing all outbox messages"},
              {"count", uint64_t(std::min(items.size(), kFlushBatch))},
              {"total", uint64_t(items.size())});

  std::unordered_map<std::string, std::pair<bool, bool>> park_outcome;  // (parked left, got out)
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    bool parked = parks.contains(it.message.recipient) && delivery_.is_parked_dm(it.message.id);
    if (i < kFlushBatch) {
      std::string recipient = it.message.recipient;
      std::optional<TransportType> carried =
          flush_send(std::move(it.message), it.attempt, std::nullopt, seal_again, chunk_ended);
      if (parked) {
        bool got_out = carried && (*carried == TransportType::Internet ||
                                   *carried == TransportType::Reticulum);
        auto& o = park_outcome[recipient];
        if (got_out)
          o.second = true;
        else
          o.first = true;
      }
    } else {
      if (parked) park_outcome[it.message.recipient].first = true;
      (void)delivery_.schedule_backoff(std::move(it.message), it.attempt);
    }
  }
  for (const auto& [recipient, o] : park_outcome) {
    if (o.first && !o.second) delivery_.set_park(recipient, parks[recipient]);
  }
}

void Carriage::flush(const std::string& peer_id, std::optional<TransportType> transport,
                     const SealAgain& seal_again, const ChunkEnded& chunk_ended) {
  delivery_.release_parks_of(peer_id);
  std::optional<uint32_t> park_count = delivery_.take_park(peer_id);
  struct Item {
    Message message;
    uint32_t attempt;
    bool parked;
  };
  std::vector<Item> items;
  delivery_.for_each_unwaited(true, [&](const OutboxEntry& e, bool chunk) {
    if (e.message.recipient == peer_id)
      items.push_back({e.message, e.attempt_count, !chunk && delivery_.is_parked_dm(e.message.id)});
  });
  if (items.empty()) return;
  in_first_send_order(items);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Flushing outbox for discovered peer"},
              {"peer_id", peer_id}, {"count", uint64_t(std::min(items.size(), kFlushBatch))});
  bool parked_flushed = false, parked_sent = false;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (i < kFlushBatch) {
      delivery_.cancel_retry(display_message_id(it.message.id));
      bool sent = flush_send(std::move(it.message), it.attempt, transport, seal_again, chunk_ended)
                      .has_value();
      if (it.parked) {
        parked_flushed = true;
        parked_sent = parked_sent || sent;
      }
    } else {
      parked_flushed = parked_flushed || it.parked;
      (void)delivery_.schedule_backoff(std::move(it.message), it.attempt);
    }
  }
  if (park_count && parked_flushed && !parked_sent) delivery_.set_park(peer_id, *park_count);
}

}  // namespace brenvik
