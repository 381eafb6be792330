/*
 * Queues messages for a host that sends them itself and later reports whether each one went out.
 * send() queues a copy, get_next_message() encodes it and notes its id with the pull time in a
 * pending table, and confirm_sent or report_send_failure settles that entry. An entry also ends as
 * a failure by expiry, by displacement when the table is full, or when the link goes down.
 * Removing the entry is what entitles a path to count the outcome, so each one is counted once.
 * The Internet and Reticulum transports differ by the profile they pass in.
 */
#include "transport/confirming_transport.h"

#include <algorithm>
#include <utility>

#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {

// The encoder is picked once from the profile, so each message of a transport goes through the
// same one.
ConfirmingTransport::ConfirmingTransport(Profile profile, const Clock& clock,
                                         size_t outbound_capacity)
    : profile_(profile),
      clock_(clock),
      outbound_capacity_(outbound_capacity),
      encoder_(profile.always_json ? &encode_message_json : &encode_message_for_transport) {}

TransportStatus ConfirmingTransport::status() const {
  return *lock_or_recover(status_);
}

TransportMetrics ConfirmingTransport::metrics() const {
  return *lock_or_recover(metrics_);
}

// Emptying the table and counting it happen under one lock, so a verdict that comes later finds no
// entry and adds nothing to the metrics. The metrics lock is taken only after the pending lock is
// released.
void ConfirmingTransport::fail_pending_confirmations() {
  size_t n = 0;
  {
    auto p = lock_or_recover(pending_);
    n = p->size();
    p->clear();
  }
  if (n == 0) return;
  if (profile_.verbose_verdicts) {
    BRENVIK_LOG(LogLevel::Warn, profile_.log_target,
                {"message", "Failing all pending confirmations due to transport disconnect"},
                {"count", uint64_t(n)});
  }
  lock_or_recover(metrics_)->record_failures(n);
}

Result<void, TransportError> ConfirmingTransport::stop() {
  // When queues are dropped, the status changes first, so that sends starting from then on are
  // refused before the queue is emptied. Otherwise the outbound and inbound queues are kept, and
  // queued messages can still be pulled later.
  if (profile_.stop_drops_queues) {
    *lock_or_recover(status_) = TransportStatus::Disconnected;
    fail_pending_confirmations();
    lock_or_recover(outbound_)->clear();
    (void)inbound_.drain();
  } else {
    fail_pending_confirmations();
    *lock_or_recover(status_) = TransportStatus::Disconnected;
  }
  return {};
}

void ConfirmingTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    // Old and new status are exchanged under one lock, so of two concurrent calls only one sees
    // the step out of Available.
    auto s = lock_or_recover(status_);
    old = *s;
    *s = next;
  }
  const size_t queued = lock_or_recover(outbound_)->size();
  if (next != TransportStatus::Available) {
    // Only the step out of Available fails the pending frames; moving between two unavailable
    // states changes nothing more. The queue itself is left untouched.
    if (old != TransportStatus::Available) return;
    fail_pending_confirmations();
    if (queued > 0) {
      std::string text(profile_.status_log_name);
      text.append(" transport disconnected with ")
          .append(std::to_string(queued))
          .append(" messages in queue (will retry)");
      BRENVIK_LOG(LogLevel::Warn, profile_.log_target, {"message", text},
                  {"pending_messages", uint64_t(queued)},
                  {"new_status", LogValue::display(transport_status_name(next))});
    }
    return;
  }
  if (queued > 0) {
    std::string text(profile_.status_log_name);
    text.append(" transport available, ")
        .append(std::to_string(queued))
        .append(" messages pending in queue");
    BRENVIK_LOG(LogLevel::Info, profile_.log_target, {"message", text},
                {"pending_messages", uint64_t(queued)});
  }
}

// Only status and capacity are checked here. Encoding waits until the pull, so a message that
// cannot be encoded is accepted now and comes back from get_next_message with `unproduced` set.
Result<void, TransportError> ConfirmingTransport::send(const Message& message) {
  TransportStatus st = status();
  if (st != TransportStatus::Available) {
    return Err(TransportError::not_available(not_available_text(st)));
  }
  size_t depth;
  {
    auto q = lock_or_recover(outbound_);
    // Check and push share one lock, so parallel senders cannot pass the capacity between them.
    if (q->size() >= outbound_capacity_) {
      uint64_t dropped = outbound_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      BRENVIK_LOG(LogLevel::Warn, profile_.log_target,
                  {"message", "outbound queue full; send refused"},
                  {"capacity", uint64_t(outbound_capacity_)}, {"dropped_total", dropped});
      return Err(TransportError::send_failed(std::string(profile_.status_log_name) +
                                             " outbound queue full (" +
                                             std::to_string(outbound_capacity_) + " messages)"));
    }
    q->push_back(message);
    depth = q->size();
  }
  {
    // Written after the queue lock is released, from the depth seen at the push. With a reference
    // of 25, a depth of 10 reads 0.4 and anything from 25 up reads 1.0.
    auto m = lock_or_recover(metrics_);
    m->queue_depth = depth;
    m->queue_utilization = std::min(float(depth) / float(profile_.utilization_reference), 1.0f);
  }
  if (profile_.has_callback) {
    // Called from a copy with no lock held, so the host may pull the message from inside the
    // callback.
    OutboundAvailableCallback cb = *lock_or_recover(on_available_);
    if (cb) cb();
  }
  return {};
}

Result<std::optional<Message>, TransportError> ConfirmingTransport::receive() {
  return inbound_.pop();
}

Result<void, TransportError> ConfirmingTransport::on_data_received(Bytes data) {
  return enqueue_received_bytes(inbound_, std::move(data));
}

Result<void, TransportError> ConfirmingTransport::on_data_received_from(const std::string& peer_id,
                                                                        Bytes data) {
  return enqueue_received_bytes_from_peer(inbound_, std::move(data), peer_id);
}

// Expires overdue entries first, then takes one message, encodes it and registers it as pending.
// The expiry pass runs even when the queue is empty, so a host that keeps polling still ages out
// unanswered frames.
Result<std::optional<OutboundFrame>, TransportError> ConfirmingTransport::get_next_message() {
  const MonoTime now = clock_.monotonic();
  size_t expired = 0;
  {
    auto p = lock_or_recover(pending_);
    for (auto it = p->begin(); it != p->end();) {
      // `now` was read before the lock, so another pull may have stamped a later time meanwhile;
      // such an entry counts as age zero instead of negative.
      Nanos age = it->second < now ? now - it->second : Nanos(0);
      // With an expiry of 15 s, the whole-second rule keeps an entry at 14.9 s (cut to 14) and
      // drops it at 15.0 s. The other rule keeps it at exactly 15 s and drops it just after.
      bool overdue = profile_.expiry_whole_seconds_inclusive
                         ? std::chrono::duration_cast<std::chrono::seconds>(age) >= profile_.expiry
                         : age > profile_.expiry;
      if (overdue) {
        it = p->erase(it);
        ++expired;
      } else {
        ++it;
      }
    }
  }
  if (expired > 0) {
    if (profile_.verbose_verdicts) {
      BRENVIK_LOG(LogLevel::Warn, profile_.log_target,
                  {"message", "Pending confirmations expired, recorded as failures"},
                  {"expired_count", uint64_t(expired)});
    }
    lock_or_recover(metrics_)->record_failures(expired);
  }

  // The frame is built in the place it is returned from, so that the message
  // is moved once, out of the queue.
  std::optional<OutboundFrame> out(std::in_place);
  OutboundFrame& f = *out;
  size_t remaining;
  {
    auto q = lock_or_recover(outbound_);
    if (q->empty()) return std::optional<OutboundFrame>();
    f.message.emplace(std::move(q->front()));
    q->pop_front();
    remaining = q->size();
  }
  // The target carries the message id as text. It is also the pending key, so the host must hand
  // back this same string with its verdict.
  f.target = display_message_id(f.message->id);
  auto bytes = encoder_(*f.message);
  if (!bytes.ok()) {
    // Nothing can ever be sent for this message: it is dropped here, not
    // held for a verdict, and the caller reports it by its id.
    outbound_dropped_.fetch_add(1, std::memory_order_relaxed);
    // Handed back as a successful result with the reason inside, so that the caller still receives
    // the message and its id. No pending entry exists, so a verdict for it would find nothing.
    f.unproduced = std::move(bytes).error();
    if (profile_.pull_updates_depth) lock_or_recover(metrics_)->queue_depth = remaining;
    return out;
  }
  size_t displaced = 0;
  {
    auto p = lock_or_recover(pending_);
    // An id already in the table only has its entry overwritten, so it needs no room and displaces
    // nobody.
    if (p->size() >= kMaxPendingConfirmations && !p->contains(f.target)) {
      // A host that pulls without ever answering must not grow this table
      // without bound: the longest-waiting frame counts as failed.
      auto oldest = std::min_element(
          p->begin(), p->end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      p->erase(oldest);
      displaced = 1;
    }
    // Pulling the same id again restarts its waiting time, and a single verdict then settles both
    // pulls. The entry is in place before the frame is returned, so an immediate verdict finds it.
    p->insert_or_assign(f.target, now);
  }
  // Both updates share one locking of the metrics, which is skipped when there is nothing to
  // write.
  if (displaced || profile_.pull_updates_depth) {
    auto m = lock_or_recover(metrics_);
    if (displaced) m->record_failures(displaced);
    if (profile_.pull_updates_depth) m->queue_depth = remaining;
  }
  f.bytes = std::move(bytes).value();
  return out;
}

void ConfirmingTransport::verdict(const std::string& message_id, bool success) {
  // The erase is the test: the verdict counts only if expiry, displacement, a disconnect or an
  // earlier verdict has not taken the entry already. Duplicate and late verdicts change no figure.
  bool found = lock_or_recover(pending_)->erase(message_id) > 0;
  const bool verbose = profile_.verbose_verdicts;
  if (!found) {
    if (verbose) {
      BRENVIK_LOG(LogLevel::Debug, profile_.log_target,
                  {"message", success ? "confirm_sent: unknown or already-resolved message"
                                      : "report_send_failure: unknown or already-resolved message"},
                  {"message_id", message_id});
    }
    return;
  }
  // Held through the logging below, so the logged total is the one this verdict produced.
  auto m = lock_or_recover(metrics_);
  if (success) {
    m->record_successes(1);
    if (verbose) {
      BRENVIK_LOG(LogLevel::Trace, profile_.log_target,
                  {"message", "confirm_sent: recorded success"}, {"message_id", message_id},
                  {"success_count", m->messages_delivered});
    }
  } else {
    m->record_failures(1);
    if (verbose) {
      BRENVIK_LOG(LogLevel::Trace, profile_.log_target,
                  {"message", "report_send_failure: recorded failure"}, {"message_id", message_id},
                  {"failure_count", m->messages_failed});
    }
  }
}

void ConfirmingTransport::confirm_sent(const std::string& message_id) {
  verdict(message_id, true);
}

void ConfirmingTransport::report_send_failure(const std::string& message_id) {
  verdict(message_id, false);
}

void ConfirmingTransport::set_on_messages_available(OutboundAvailableCallback callback) {
  // A profile without a callback leaves the request to the base class, and send() then never looks
  // at `on_available_`.
  if (!profile_.has_callback) {
    Transport::set_on_messages_available(std::move(callback));
    return;
  }
  *lock_or_recover(on_available_) = std::move(callback);
}

TransportQueueStats ConfirmingTransport::queue_stats() const {
  TransportQueueStats s;
  s.outbound_queued = lock_or_recover(outbound_)->size();
  s.outbound_capacity = outbound_capacity_;
  s.outbound_dropped = outbound_dropped_.load();
  s.inbound_queued = inbound_.size();
  s.inbound_malformed = inbound_.dropped_malformed();
  return s;
}

// True from the pull until the entry is settled. As overdue entries are removed only during a
// pull, this can stay true past the expiry until the next one.
bool ConfirmingTransport::awaits_verdict(const std::string& message_id) const {
  return lock_or_recover(pending_)->contains(message_id);
}

size_t ConfirmingTransport::pending_confirmation_count() const {
  return lock_or_recover(pending_)->size();
}

// Unanswered frames expire after 15 seconds, and utilization is measured against 25 messages. The
// profile is filled by position, so its values must follow the order of the struct's fields.
InternetTransport::InternetTransport(const Clock& clock, size_t outbound_capacity,
                                     std::string relay_endpoint)
    : ConfirmingTransport(
          Profile{TransportType::Internet, "brenvik_protocol_transport::internet", "Internet",
                  std::chrono::seconds(15), true, 25, true, true, false, false, true},
          clock, outbound_capacity),
      relay_endpoint_(std::move(relay_endpoint)) {}

// Waits 120 seconds for a verdict, eight times as long as the Internet profile, and measures
// utilization against 50 messages, so a depth of 10 reads 0.2 here.
ReticulumTransport::ReticulumTransport(const Clock& clock, size_t outbound_capacity)
    : ConfirmingTransport(
          Profile{TransportType::Reticulum, "brenvik_protocol_transport::reticulum", "Reticulum",
                  std::chrono::seconds(120), false, 50, false, false, true, true, false},
          clock, outbound_capacity) {}

}  // namespace brenvik
