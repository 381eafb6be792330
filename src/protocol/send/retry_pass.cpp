// The tick's share of the carriage: the retries that fell due and the
// acknowledgement waits that ran out.
#include "protocol/common/log_names.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/send/carriage.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
// Drops the fraction: 1,999,999 ns become 1 ms.
int64_t ns_to_ms(int64_t ns) {
  return ns / 1'000'000;
}
}  // namespace

// Sends due retries one by one up to a limit. A failed send is not returned as an error: the entry
// goes back on the queue with a longer history and the pass goes on.
Result<void, ProtocolError> Carriage::retry_due() {
  uint32_t limit = kRetryPassLimit;
  if (config_.retry.pacing_enabled) {
    limit = delivery_.retry_allowance(clock_.monotonic(), kRetryPassLimit);
    // With no allowance left nothing is popped, so due entries stay on the queue for a later pass.
    if (limit == 0) return {};
  }

  uint32_t processed = 0;
  while (processed < limit) {
    std::optional<RetryEntry> due = delivery_.pop_due_retry();
    if (!due) break;
    ++processed;
    RetryEntry entry = std::move(*due);
    // Read before the send, which may switch transports. A failure is charged to this one, a
    // success to the transport that is current afterwards.
    std::optional<TransportType> t0 = transport_manager_.current_transport();
    // The entry has just left the retry queue, so it is put in the outbox before the attempt.
    outbox_insert(entry.message);
    resend_reseal(entry.message);
    std::optional<TransportType> pin = media_transfer_transport(entry.message.id);
    Result<void, ProtocolError> sent = pin ? transport_manager_.send_via(entry.message, *pin)
                                           : transport_manager_.send(entry.message);
    std::optional<TransportType> used = pin ? pin : transport_manager_.current_transport();
    std::string id_text = display_message_id(entry.message.id);
    if (sent.ok()) {
      // A full acknowledgement table is this device's own condition, not the
      // host's: the message keeps its schedule on the retry queue.
      auto tracked = track_ack(entry.message);
      // Three outcomes: no wait could be set, a new wait began, or none was started. A new wait
      // must be given the raised attempt count, because time_out_waits compares that count with
      // max_retries.
      if (!tracked.ok())
        retry_without_wait(entry.message, saturating_increment<uint32_t>(entry.attempt));
      else if (tracked.value())
        delivery_.set_wait_attempts(entry.message.id,
                                    saturating_increment<uint32_t>(entry.attempt));
      else
        delivery_.note_resend(entry.message);
      // An entry popped with attempt 2 is stored with 3, the same count its new wait carries.
      persist_outbox_entry(entry.message, used, saturating_increment<uint32_t>(entry.attempt));
      if (used) transport_manager_.router().record_success(*used);
      BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget, {"message", "Retry send succeeded"},
                  {"message_id", id_text}, {"retry_count", entry.attempt},
                  {"transport", transport_byte(used)});
    } else {
      std::optional<int64_t> next =
          delivery_.schedule_backoff(entry.message, saturating_increment<uint32_t>(entry.attempt));
      // A pinned chunk charges its pinned transport, since the current one had no part in that
      // send.
      std::optional<TransportType> charged = pin ? pin : t0;
      if (charged) transport_manager_.router().record_failure(*charged);
      // The host hears of a retry only if the queue gave it a time.
      if (next) {
        events_.emit(event::MessageRetrying{id_text, entry.message.recipient,
                                            saturating_increment<uint32_t>(entry.attempt),
                                            ns_to_ms(*next)});
      }
      BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget,
                  {"message", "Retry send failed, will retry later"}, {"message_id", id_text},
                  {"retry_count", entry.attempt}, {"transport", transport_byte(used)},
                  {"error", sent.error().message()});
    }
  }
  if (processed > 0) {
    BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget, {"message", "Processed retry queue entries"},
                {"processed", processed});
    // Charges what was really processed, failed sends included: with a limit of 10 and 3 due
    // entries, 3 are spent.
    if (config_.retry.pacing_enabled) delivery_.spend_retries(processed);
  }
  return {};
}

// Decides for each expired wait whether it goes on, is retried, is parked again or fails for good.
// An error ends the method at once, leaving the rest of the list unhandled.
Result<void, ProtocolError> Carriage::time_out_waits() {
  std::vector<PendingAck> timed_out = delivery_.ack_timeouts();
  for (const PendingAck& w : timed_out) {
    const MessageId& m = w.message_id;
    uint32_t r = w.attempts;
    std::string id_text = display_message_id(m);
    // The count was already raised when the message was sent, so it is used here as it is. With
    // max_retries 5, counts 0 to 4 are retried and 5 is exhausted.
    if (r < config_.retry.max_retries) {
      if (const OutboxEntry* entry = delivery_.entry_or_chunk(m)) {
        // The peer's time-out may have grown since this wait was armed (its
        // acknowledgements showed it slower): the wait then goes on instead
        // of resending a copy the peer is still answering.
        const uint64_t peer_timeout = delivery_.ack_timeout_for(entry->message.recipient);
        const int64_t now_ns = clock_.wall_unix_ns();
        // If the wait was armed with 5,000 ms and the peer's time-out is now 8,000, a wait 6,000
        // ms old is extended, while one 9,000 ms old is retried.
        if (peer_timeout > w.timeout_ms &&
            (now_ns - w.sent_at_ns) / 1'000'000 < int64_t(peer_timeout)) {
          delivery_.extend_wait(m, peer_timeout);
          continue;
        }
        Message copy = entry->message;
        std::optional<TransportType> last = entry->last_transport;
        // Taken before the copy is moved into the queue, because the event below still needs it.
        std::string recipient = copy.recipient;
        std::optional<int64_t> next = delivery_.schedule_backoff(std::move(copy), r);
        if (last) transport_manager_.router().record_failure(*last);
        if (next) events_.emit(event::MessageRetrying{id_text, recipient, r, ns_to_ms(*next)});
      } else {
        // Without an entry there is nothing to resend, so the message fails even though retries
        // remain. If the event cannot be delivered, the method returns before fail is called.
        BRENVIK_TRY_VOID(events_.deliver_locked(
            event::MessageFailed{id_text, "Message missing from outbox (cannot retry)", r},
            "Failed to lock shared state for missing outbox entry event: ", kLogTarget));
        (void)fail(m, "missing outbox entry");
      }
      continue;
    }
    // Retries exhausted.
    if (delivery_.is_parked_dm(m)) {
      const OutboxEntry* parked = delivery_.entry(m);
      // A message to an unreachable peer does not fail for using up its retries while the peer has
      // a park: it is parked again and can still go out later.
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
      // One lock covers both events, so they are delivered under the same hold. The block ends
      // before fail is called, which therefore runs without this guard.
      auto g = lock_shared_state(events_.state());
      if (!g.ok()) {
        BRENVIK_LOG(LogLevel::Error, kProtocolLogTarget,
                    {"message", "Failed to lock shared state for message failed event: " +
                                    g.error().message()});
        // Leaves before fail, so the message is not settled when its failure could not be
        // reported.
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
    (void)fail(m, "max retries exceeded");
  }
  return {};
}

}  // namespace brenvik
