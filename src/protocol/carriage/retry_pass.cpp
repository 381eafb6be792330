// The tick's share of the carriage: the retries that fell due and the
// acknowledgement waits that ran out.
#include <map>

#include "protocol/carriage/carriage.h"
#include "protocol/common/log_names.h"
#include "protocol/emit/event_delivery.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
int64_t ns_to_ms(int64_t ns) {
  return ns / 1'000'000;
}
}  // namespace

Carriage::Resend Carriage::resend(Message& message, std::optional<TransportType> via,
                                  const SealAgain& seal_again, const ChunkEnded& chunk_ended) {
  Resend r;
  outbox_insert(message, chunk_ended);
  resend_reseal(message, seal_again);
  r.pin = media_transfer_transport(message.id);
  if (r.pin) via = r.pin;
  Result<void, ProtocolError> sent =
      via ? transport_manager_.send_via(message, *via) : transport_manager_.send(message);
  if (sent.ok())
    r.carrying = via ? via : transport_manager_.current_transport();
  else
    r.refusal = std::move(sent).error();
  // The roads of the first send: the neighbours carry what no transport
  // took, and what the transport that took it cannot bring to the
  // recipient. Without them a copy the mesh lost (a relay over its rate
  // limit drops frames) would never be carried again.
  if (r.refusal || !recipient_reachable(message.recipient)) {
    r.handed = hand_to_neighbors(message);
    if (r.handed > 0) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Resend handed to neighbors to carry"},
                  {"message_id", display_message_id(message.id)}, {"recipient", message.recipient},
                  {"handed_to_mesh", r.handed});
    }
  }
  return r;
}

void Carriage::note_resent(const Message& message, const Resend& r, uint32_t attempts,
                           bool counted_on_wait) {
  // A wait already running is not restarted by a copy that does not count
  // (a flush): the copy's own time is kept beside it, so that the wait's end
  // reports no failure while this copy may still be answered.
  if (r.carrying) delivery_.note_copy_out(message.id, /*relayed=*/false, message.ttl);
  auto tracked = track_ack(message);
  if (!tracked.ok()) {
    // A full acknowledgement table is this device's own condition, not the
    // host's: the message keeps its schedule on the retry queue, and its
    // last copy a wait beside the table.
    const bool last = attempts >= config_.retry.max_retries;
    BRENVIK_LOG(
        LogLevel::Debug, kLogTarget,
        {"message", last ? "Last copy resent while the acknowledgement table is full; its "
                           "wait is kept beside the table"
                         : "Resent without an acknowledgement wait; the retry queue times it"},
        {"message_id", display_message_id(message.id)}, {"error", tracked.error().message()});
    retry_without_wait(message, attempts);
  } else if (counted_on_wait) {
    if (tracked.value())
      delivery_.set_wait_attempts(message.id, attempts);
    else
      delivery_.note_resend(message.id);
  }
  persist_outbox_entry(message, r.carrying, attempts);
}

Result<void, ProtocolError> Carriage::retry_due(const SealAgain& sealer,
                                                const ChunkEnded& chunk_ended) {
  uint32_t limit = kRetryPassLimit;
  if (config_.retry.pacing_enabled) {
    limit = delivery_.retry_allowance(clock_.monotonic(), kRetryPassLimit);
    if (limit == 0) return {};
  }
  // A pass resends many copies to the same few peers, and each copy asks
  // where its peer's session seals now (a read of the whole session's
  // state). That changes within the pass only when the pass seals to that
  // peer again, so the answer is kept until then.
  std::map<std::string, std::optional<mls::SealPosition>, std::less<>> positions;
  std::map<std::string, std::optional<mls::SealPosition>, std::less<>> group_positions;
  pass_group_positions_ = &group_positions;
  struct PassEnd {
    Carriage* carriage;
    ~PassEnd() { carriage->pass_group_positions_ = nullptr; }
  } pass_end{this};
  SealAgain seal_again = sealer;
  if (sealer.position)
    seal_again.position = [&](const std::string& peer) {
      auto it = positions.find(peer);
      if (it == positions.end()) it = positions.emplace(peer, sealer.position(peer)).first;
      return it->second;
    };
  if (sealer.seal)
    seal_again.seal = [&](const PrepareRequest& request) {
      positions.erase(request.recipient);
      return sealer.seal(request);
    };
  if (sealer.seal_envelope)
    seal_again.seal_envelope = [&](const std::string& peer, ByteView plaintext, ByteView binding,
                                   mls::SealPosition* position) {
      positions.erase(peer);
      return sealer.seal_envelope(peer, plaintext, binding, position);
    };

  uint32_t processed = 0;
  while (processed < limit) {
    std::optional<RetryEntry> due = delivery_.pop_due_retry();
    if (!due) break;
    RetryEntry entry = std::move(*due);
    // A message whose report was given is not sent again.
    if (delivery_.has_ended(entry.message.id)) continue;
    ++processed;
    std::optional<TransportType> t0 = transport_manager_.current_transport();
    const Resend r = resend(entry.message, std::nullopt, seal_again, chunk_ended);
    const uint32_t attempts = saturating_increment<uint32_t>(entry.attempt);
    std::string id_text = display_message_id(entry.message.id);
    // A copy the neighbours took is on its way like one a transport took:
    // it waits for its acknowledgement and counts against the retries, so
    // it ends in a report within its retry schedule.
    if (r.carried()) note_resent(entry.message, r, attempts, /*counted_on_wait=*/true);
    if (!r.refusal) {
      if (r.carrying) transport_manager_.router().record_success(*r.carrying);
      BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget, {"message", "Retry send succeeded"},
                  {"message_id", id_text}, {"retry_count", entry.attempt},
                  {"transport", transport_byte(r.carrying)});
      continue;
    }
    std::optional<TransportType> charged = r.pin ? r.pin : t0;
    if (charged) transport_manager_.router().record_failure(*charged);
    // Taken while a carrier could hold it, it met bounds that shrank since
    // (smaller BLE fragments at the peer, or frames sealed for the relays
    // after a start), and no neighbour took it either.
    if (!r.carried() && TransportManager::refused_for_size(*r.refusal)) {
      fail_for_size(entry.message.id, entry.attempt, chunk_ended);
      continue;
    }
    if (!r.carried()) {
      // No copy left (no transport took it, no neighbour): not a retry. The
      // count stays where the last copy that left put it, so the copy that
      // leaves after a long time alone is not its last; the tries still
      // space out as if counted.
      std::optional<int64_t> next = delivery_.schedule_refused(
          entry.message, entry.attempt, saturating_increment<uint32_t>(entry.refusals));
      if (next) {
        events_.emit(event::MessageRetrying{id_text, entry.message.recipient, entry.attempt,
                                            ns_to_ms(*next)});
      }
    }
    BRENVIK_LOG(
        LogLevel::Debug, kProtocolLogTarget, {"message", "Retry send failed, will retry later"},
        {"message_id", id_text}, {"retry_count", entry.attempt},
        {"transport", transport_byte(r.pin ? r.pin : transport_manager_.current_transport())},
        {"error", r.refusal->message()}, {"handed_to_mesh", r.handed});
  }
  if (processed > 0) {
    BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget, {"message", "Processed retry queue entries"},
                {"processed", processed});
    if (config_.retry.pacing_enabled) delivery_.spend_retries(processed);
  }
  return {};
}

bool Carriage::copy_could_reach(const std::string& recipient, int64_t sent_at_ns) const {
  return recipient_reachable(recipient) ||
         transport_manager_.heard_from_since(recipient, sent_at_ns);
}

Result<void, ProtocolError> Carriage::time_out_waits(const ChunkEnded& chunk_ended) {
  std::vector<PendingAck> timed_out = delivery_.ack_timeouts();
  for (const PendingAck& w : timed_out) {
    const MessageId& m = w.message_id;
    // Ended earlier in this pass: a chunk whose sibling failed for good left
    // with its transfer, whose report is the one the host hears.
    if (delivery_.has_ended(m)) continue;
    uint32_t r = w.attempts;
    std::string id_text = display_message_id(m);
    // A text whose copy no carrier could have brought to its recipient (no
    // link to it, no word from it since the copy left) was not tried: it
    // waits for the recipient on the parked schedule, its spent count as
    // the last reached copy left it. Counted, an outage longer than the
    // retries would end it "Max retries exceeded" though it was never
    // offered to its recipient, or had arrived just as the two parted and
    // only the acknowledgement was lost. It ends when an acknowledgement
    // comes, its tries are spent while the recipient is in reach, or the
    // outbox lifetime runs out.
    if (const OutboxEntry* held = delivery_.entry(m);
        held && !held->own_frame && delivery_.is_parked_dm(m) &&
        !copy_could_reach(held->message.recipient, w.sent_at_ns)) {
      const std::string recipient = held->message.recipient;
      const uint32_t counted = r > 0 ? r - 1 : 0;
      delivery_.uncount_send(m, counted);
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message",
                   "Acknowledgement wait ran out with the recipient out of reach; "
                   "parking without counting the try"},
                  {"message_id", id_text}, {"recipient", recipient}, {"retry_count", counted});
      // The host hears of the wait as of any retry: the text is not over.
      if (std::optional<int64_t> next = park_unreachable_dm(m, recipient, counted, false))
        events_.emit(event::MessageRetrying{id_text, recipient, counted, ns_to_ms(*next)});
      continue;
    }
    if (r < config_.retry.max_retries) {
      if (const OutboxEntry* entry = delivery_.entry_or_chunk(m)) {
        Message copy = entry->message;
        std::optional<TransportType> last = entry->last_transport;
        std::string recipient = copy.recipient;
        std::optional<int64_t> next = delivery_.schedule_backoff(std::move(copy), r);
        if (last) transport_manager_.router().record_failure(*last);
        if (next) events_.emit(event::MessageRetrying{id_text, recipient, r, ns_to_ms(*next)});
      } else {
        BRENVIK_TRY_VOID(events_.deliver_locked(
            event::MessageFailed{id_text, "Message missing from outbox (cannot retry)", r},
            "Failed to lock shared state for missing outbox entry event: ", kLogTarget));
        (void)fail(m, "missing outbox entry", chunk_ended);
      }
      continue;
    }
    // Retries exhausted. A copy that left may still arrive (a neighbour
    // took it, or a flush sent one after the wait began): the report waits
    // until none can, and an acknowledgement meanwhile settles it delivered.
    // Retrying in between would only add copies to those under way.
    const int64_t now_ns = clock_.wall_unix_ns();
    if (const int64_t until = delivery_.copy_out_until(m); until > now_ns) {
      const uint64_t remaining_ms = uint64_t((until - now_ns + 999'999) / 1'000'000);
      delivery_.wait_beside_table(m, r, remaining_ms);
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Retries spent while a copy may still arrive; waiting it out"},
                  {"message_id", id_text}, {"remaining_ms", remaining_ms});
      continue;
    }
    if (delivery_.is_parked_dm(m)) {
      const OutboxEntry* parked = delivery_.entry(m);
      if (parked && delivery_.has_park(parked->message.recipient)) {
        std::string recipient = parked->message.recipient;
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message",
                     "ACK budget exhausted by reachability probes; re-parking instead of settling"},
                    {"message_id", id_text}, {"recipient", recipient});
        park_unreachable_dm(m, recipient, parked->attempt_count, false);
        continue;
      }
    }
    std::optional<std::string> conn_recipient = take_pending_connection_request(m);
    {
      auto g = lock_shared_state(events_.state());
      if (!g.ok()) {
        BRENVIK_LOG(LogLevel::Error, kProtocolLogTarget,
                    {"message", "Failed to lock shared state for message failed event: " +
                                    g.error().message()});
        return Err(std::move(g).error());
      }
      deliver_event(**g, event::MessageFailed{id_text, "Max retries exceeded", r});
      if (conn_recipient) {
        BRENVIK_LOG(LogLevel::Warn, kProtocolLogTarget,
                    {"message", "Connection request undeliverable: max retries exceeded"},
                    {"recipient", *conn_recipient}, {"message_id", id_text});
        deliver_event(**g, event::ConnectionRequestUndeliverable{*conn_recipient, id_text,
                                                                 "max_retries_exceeded"});
      }
    }
    (void)fail(m, "max retries exceeded", chunk_ended);
  }
  return {};
}

}  // namespace brenvik
