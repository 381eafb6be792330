// The host-driven tick: every time-driven piece of work of the protocol, in
// one fixed order, on the caller's thread.
#include <algorithm>
#include <cmath>

#include "protocol/core/core_impl.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
int64_t ns_to_ms(int64_t ns) {
  return ns / 1'000'000;
}
}  // namespace

Result<void, ProtocolError> CoreImpl::process_tick() {
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    if (g->lifecycle != LifecycleState::Running) return {};
  }
  // A step that fails must not starve the ones after it: a persistent
  // fault (a broken storage provider, a full acknowledgement table) would
  // otherwise stop every later expiry, time-out and the maintenance pass on
  // every tick. The failure is logged, the pass goes on, and the first
  // error is what the tick reports.
  std::optional<ProtocolError> first_error;
  auto keep_going = [&](Result<void, ProtocolError> r, std::string_view step) {
    if (r.ok()) return;
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "Tick step failed; running the remaining steps"}, {"step", step},
                {"error", r.error().message()});
    if (!first_error) first_error = std::move(r).error();
  };
  // 0. Frames the transports queued that no ingress call drained: they are
  //    processed now so that acknowledgements and deliveries are not held
  //    back until the next ingress. Messages already handed to the host's
  //    pull queue (ready_messages) stay there.
  while (receive_->receive_from_transports()) {
  }
  // 1. Fan queued frames out to neighbours.
  forward_queued_frames();
  // 2. Custody sweep, at most once per 60 seconds.
  custody_sweep();
  // 3. Retry pass.
  keep_going(retry_pass(), "retry_pass");
  // 4. Welcome confirmation time-outs and due Welcome retries.
  keep_going(sessions_.check_welcome_confirm_timeouts(), "welcome_confirm_timeouts");
  // 5. Group relay upkeep (registrations, then broadcasts), and Welcomes
  //    whose first send failed.
  if (groups_) groups_->relay.expire_relay_registrations();
  if (groups_) groups_->relay.expire_relay_broadcasts();
  if (groups_) groups_->mesh.resend_undelivered_welcomes();
  // 6. Acknowledgement time-outs.
  keep_going(settle_ack_timeouts(), "ack_timeouts");
  // 7. Session confirmation retries and probes.
  sessions_.session_confirmation_retry_scan("process_tick");
  // 8. Expiry of the pending-decryption queue (receive path). Messages
  //    waiting for a session expire in the maintenance pass (its step 6),
  //    before the outbox lifetimes.
  secure_->expire_pending_decrypt(clock_.monotonic());
  // 9. Persistence of a changed seen set (needs a storage provider).
  persist_.persist_seen_set_if_dirty(mls_state_.state_storage().get(), deduplicator_,
                                     clock_.monotonic());
  // 10. Media chunk pump: refill each transfer's window.
  media_road_->pump_media_chunks();
  // 11. Data-sync settlement (data layer).
  data_->sync().settle_data_sync(clock_.monotonic());
  // 12-14. Nostr key-package slots, discovery claim, username look-ups.
  nostr_discovery_.tick(*nostr_env_);
  // 15. Maintenance pass.
  run_maintenance();
  // 16. Relay gate.
  relay_gate();
  // 17. Metrics.
  tick_metrics();
  if (first_error) return Err(std::move(*first_error));
  return {};
}

void CoreImpl::custody_sweep() {
  if (!custody_.sweep_due(clock_.monotonic(), std::chrono::seconds(kCustodySweepIntervalSecs)))
    return;
  int64_t now_ms = clock_.wall_unix_ms();
  // Receipts whose hold ended, then the holds older than hold_ms. A frame
  // may outlive its hold by less than one sweep interval.
  delivery_.prune_custody_receipts(now_ms);
  (void)custody_.expire(now_ms);
}

Result<void, ProtocolError> CoreImpl::retry_pass() {
  uint32_t limit = kRetryPassLimit;
  if (config_.retry.pacing_enabled) {
    limit = delivery_.retry_allowance(clock_.monotonic(), kRetryPassLimit);
    if (limit == 0) return {};
  }

  uint32_t processed = 0;
  while (processed < limit) {
    std::optional<RetryEntry> due = delivery_.pop_due_retry();
    if (!due) break;
    ++processed;
    RetryEntry entry = std::move(*due);
    std::optional<TransportType> t0 = transport_manager_.current_transport();
    send_->outbox_insert(entry.message);
    send_->resend_reseal(entry.message);
    std::optional<TransportType> pin = send_->media_transfer_transport(entry.message.id);
    Result<void, ProtocolError> sent = pin ? transport_manager_.send_via(entry.message, *pin)
                                           : transport_manager_.send(entry.message);
    std::optional<TransportType> used = pin ? pin : transport_manager_.current_transport();
    std::string id_text = display_message_id(entry.message.id);
    if (sent.ok()) {
      // A full acknowledgement table is this device's own condition, not the
      // host's: the message keeps its schedule on the retry queue.
      auto tracked = send_->track_ack(entry.message);
      if (!tracked.ok())
        send_->retry_without_wait(entry.message, saturating_increment<uint32_t>(entry.attempt));
      else if (tracked.value())
        delivery_.set_wait_attempts(entry.message.id,
                                    saturating_increment<uint32_t>(entry.attempt));
      else
        delivery_.note_resend(entry.message);
      send_->persist_outbox_entry(entry.message, used,
                                  saturating_increment<uint32_t>(entry.attempt));
      if (used) transport_manager_.router().record_success(*used);
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Retry send succeeded"},
                  {"message_id", id_text}, {"retry_count", entry.attempt},
                  {"transport", transport_byte(used)});
    } else {
      std::optional<int64_t> next =
          delivery_.schedule_backoff(entry.message, saturating_increment<uint32_t>(entry.attempt));
      std::optional<TransportType> charged = pin ? pin : t0;
      if (charged) transport_manager_.router().record_failure(*charged);
      if (next) {
        emit_event(event::MessageRetrying{id_text, entry.message.recipient,
                                          saturating_increment<uint32_t>(entry.attempt),
                                          ns_to_ms(*next)});
      }
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Retry send failed, will retry later"},
                  {"message_id", id_text}, {"retry_count", entry.attempt},
                  {"transport", transport_byte(used)}, {"error", sent.error().message()});
    }
  }
  if (processed > 0) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Processed retry queue entries"},
                {"processed", processed});
    if (config_.retry.pacing_enabled) delivery_.spend_retries(processed);
  }
  return {};
}

Result<void, ProtocolError> CoreImpl::settle_ack_timeouts() {
  std::vector<PendingAck> timed_out = delivery_.ack_timeouts();
  for (const PendingAck& w : timed_out) {
    const MessageId& m = w.message_id;
    uint32_t r = w.attempts;
    std::string id_text = display_message_id(m);
    if (r < config_.retry.max_retries) {
      if (const OutboxEntry* entry = delivery_.entry_or_chunk(m)) {
        // The peer's time-out may have grown since this wait was armed (its
        // acknowledgements showed it slower): the wait then goes on instead
        // of resending a copy the peer is still answering.
        const uint64_t peer_timeout = delivery_.ack_timeout_for(entry->message.recipient);
        const int64_t now_ns = clock_.wall_unix_ns();
        if (peer_timeout > w.timeout_ms &&
            (now_ns - w.sent_at_ns) / 1'000'000 < int64_t(peer_timeout)) {
          delivery_.extend_wait(m, peer_timeout);
          continue;
        }
        Message copy = entry->message;
        std::optional<TransportType> last = entry->last_transport;
        std::string recipient = copy.recipient;
        std::optional<int64_t> next = delivery_.schedule_backoff(std::move(copy), r);
        if (last) transport_manager_.router().record_failure(*last);
        if (next) emit_event(event::MessageRetrying{id_text, recipient, r, ns_to_ms(*next)});
      } else {
        BRENVIK_TRY_VOID(deliver_locked(
            event::MessageFailed{id_text, "Message missing from outbox (cannot retry)", r},
            "Failed to lock shared state for missing outbox entry event: ", kSendLogTarget));
        (void)send_->fail_outbox_entry(m, "missing outbox entry");
      }
      continue;
    }
    // Retries exhausted.
    if (send_->is_parked_dm(m)) {
      const OutboxEntry* parked = delivery_.entry(m);
      if (parked && delivery_.has_park(parked->message.recipient)) {
        std::string recipient = parked->message.recipient;
        BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                    {"message",
                     "ACK budget exhausted by reachability probes; re-parking instead of settling"},
                    {"message_id", id_text}, {"recipient", recipient});
        send_->park_unreachable_dm(m, recipient, parked->attempt_count, false);
        continue;
      }
    }
    std::optional<std::string> conn_recipient = send_->take_pending_connection_request(m);
    {
      auto g = lock_shared_state(events_.state());
      if (!g.ok()) {
        BRENVIK_LOG(LogLevel::Error, kLogTarget,
                    {"message", "Failed to lock shared state for message failed event: " +
                                    g.error().message()});
        return Err(std::move(g).error());
      }
      deliver_event(**g, event::MessageFailed{id_text, "Max retries exceeded", r});
      if (conn_recipient) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Connection request undeliverable: max retries exceeded"},
                    {"recipient", *conn_recipient}, {"message_id", id_text});
        deliver_event(**g, event::ConnectionRequestUndeliverable{*conn_recipient, id_text,
                                                                 "max_retries_exceeded"});
      }
    }
    (void)send_->fail_outbox_entry(m, "max retries exceeded");
  }
  return {};
}

}  // namespace brenvik
