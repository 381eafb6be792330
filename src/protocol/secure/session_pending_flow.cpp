// Messages that wait for a session with their recipient: queueing with its
// reports, expiry, a peer's drop, and the flush once the session is usable.
#include <algorithm>
#include <utility>

#include "message_model/identifier.h"
#include "message_model/message_id.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "reliability/deduplicator.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kCapacityReason = "Pending session queue capacity exceeded";
constexpr std::string_view kLifetimeReason = "Pending session lifetime exceeded";

UnixTime wall_now(const Clock& clock) {
  const int64_t ns = clock.wall_unix_ns();
  int64_t s = ns / 1'000'000'000;
  int64_t n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return UnixTime{s, uint32_t(n)};
}

}  // namespace

Result<MessageId, ProtocolError> SecureSessions::enqueue_session_pending(
    const PrepareRequest& req) {
  PendingMessage m;
  if (req.retained) {
    m.message_id = req.retained->first;
    m.queued_at = req.retained->second;
  } else {
    m.message_id = new_message_id();
    m.queued_at = wall_now(clock_);
  }
  const MessageId id = m.message_id;
  BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
              {"message", "Message queued pending session establishment"},
              {"recipient", req.recipient}, {"message_id", display_message_id(id)});
  m.content = req.content;
  m.priority = req.priority;
  m.reply_to_msg = req.reply_to_msg;
  m.forwarded_from = req.forwarded_from;
  m.content_type = req.content_type;
  m.media_metadata = req.media_metadata;
  if (req.rich) m.rich = req.rich;
  m.app_id = req.app_id;
  auto evicted = session_pending_.enqueue(req.recipient, std::move(m),
                                          config_.retry.pending_message_max_lifetime_ms);
  if (const auto* list = session_pending_.list(req.recipient); list && !list->empty())
    persist_pending_message(req.recipient, list->back());
  for (const auto& e : evicted) {
    clear_pending_message_entry(e.message.message_id);
    emit_event(event::MessageFailed{display_message_id(e.message.message_id),
                                    std::string(kCapacityReason), 0});
  }
  BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
              {"message", "Queued message pending session establishment"},
              {"recipient", req.recipient}, {"message_id", display_message_id(id)});
  sessions_.session_confirmation_probe_scan(req.source_event);
  // The session attempt with this recipient was given up. A new message
  // (the host writes to the peer again) starts another: the given-up
  // session is dropped and the peer is asked for a new one, and the message
  // waits for it. What waited for the given-up session was failed when it
  // ran out; a message a flush takes again fails with it: everything that
  // waits fails, the message just queued included, each with its
  // MessageFailed, and the caller gets the error as well.
  if (sessions_.welcome_expired(req.recipient) && !req.retained) {
    ask_again_after_expired_welcome(req.recipient);
    return id;
  }
  if (sessions_.welcome_expired(req.recipient)) {
    sessions_.fail_welcome_retry_exhausted(req.recipient);
    return Err(ProtocolError::transport(
        TransportError::send_failed("Welcome delivery failed for " + req.recipient)));
  }
  return id;
}

void SecureSessions::expire_session_pending(UnixTime now) {
  auto expired = session_pending_.expire(now, config_.retry.pending_message_max_lifetime_ms);
  for (const auto& e : expired) clear_pending_message_entry(e.message.message_id);
  for (const auto& e : expired)
    emit_or_defer_event(event::MessageFailed{display_message_id(e.message.message_id),
                                             std::string(kLifetimeReason), 0});
}

size_t SecureSessions::drop_pending_messages_for_peer(const std::string& peer,
                                                      std::string_view reason) {
  auto dropped = session_pending_.drop_peer(peer, config_.retry.pending_message_max_lifetime_ms);
  for (const auto& m : dropped) clear_pending_message_entry(m.message_id);
  for (const auto& m : dropped) {
    if (flush_reported_) flush_reported_->push_back(m.message_id);
    emit_event(event::MessageFailed{display_message_id(m.message_id), std::string(reason), 0});
  }
  return dropped.size();
}

Result<void, ProtocolError> SecureSessions::flush_pending(const std::string& recipient) {
  std::vector<PendingMessage> taken = session_pending_.take(recipient);
  if (taken.empty()) return {};
  if (is_user_blocked(recipient)) {
    BRENVIK_LOG(LogLevel::Info, kSendLogTarget,
                {"message", "Dropping pending messages for blocked recipient"},
                {"recipient", recipient}, {"count", uint64_t(taken.size())});
    for (const auto& m : taken) {
      clear_pending_message_entry(m.message_id);
      emit_event(event::MessageFailed{display_message_id(m.message_id), "Recipient blocked", 0});
    }
    return {};
  }
  BRENVIK_LOG(LogLevel::Info, kSendLogTarget, {"message", "Flushing pending messages"},
              {"recipient", recipient}, {"count", uint64_t(taken.size())});
  std::vector<MessageId> order;
  for (const auto& m : taken) order.push_back(m.message_id);
  const uint64_t lifetime = config_.retry.pending_message_max_lifetime_ms;
  const std::optional<UnixTime> cutoff = unix_time_minus_ms(wall_now(clock_), lifetime);
  std::vector<PendingMessage> failures;
  // Restored on every return: a flush may run inside another's send.
  std::vector<MessageId> reported;
  std::vector<MessageId>* const outer_reported = std::exchange(flush_reported_, &reported);
  struct Restore {
    std::vector<MessageId>*& slot;
    std::vector<MessageId>* previous;
    ~Restore() { slot = previous; }
  } restore{flush_reported_, outer_reported};
  std::optional<ProtocolError> first_error;
  auto note_error = [&](ProtocolError e) {
    if (!first_error) first_error = std::move(e);
  };

  for (PendingMessage& m : taken) {
    const std::string id = display_message_id(m.message_id);
    if (cutoff && !unix_time_before(*cutoff, m.queued_at)) {
      failures.push_back(std::move(m));
      continue;
    }
    // A full outbox would refuse the sealed message after its seal (a
    // generation of the session spent) and after its id was marked seen
    // (the next flush would then drop it as dispatched, with no report).
    // It keeps waiting, unsealed, for a later flush or its lifetime's end.
    if (carriage_.outbox_refuses_new(recipient)) {
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                  {"message", "Outbox full; pending message keeps waiting for its session flush"},
                  {"message_id", id});
      failures.push_back(std::move(m));
      continue;
    }
    if (deduplicator_.is_duplicate(id)) {
      if (deduplicator_.bloom_mode()) {
        // The filter answers "maybe": the message may never have left, so
        // its host hears that it was dropped.
        BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                    {"message", "Pending message dropped on probabilistic dedup hit"},
                    {"message_id", id});
        emit_event(event::MessageFailed{
            id, "Duplicate suppressed at flush (probabilistic dedup; possible false positive)", 0});
      } else {
        BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                    {"message", "Pending message already dispatched (dedup hit), dropping"},
                    {"message_id", id});
      }
      clear_pending_message_entry(m.message_id);
      continue;
    }
    std::optional<std::string> app_id = m.app_id;
    if (app_id) {
      if (auto v = validate_identifier(*app_id, kAppIdLabel); !v.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                    {"message", "Pending message app id unreadable, using the configured id"},
                    {"message_id", id}, {"error", v.error().message()});
        app_id.reset();
      }
    }
    PrepareRequest req;
    req.recipient = recipient;
    req.content = m.content;
    req.priority = m.priority;
    req.reply_to_msg = m.reply_to_msg;
    req.forwarded_from = m.forwarded_from;
    req.content_type = m.content_type;
    req.media_metadata = m.media_metadata;
    req.rich = m.rich;
    req.app_id = app_id;
    req.source_event = "flush_pending";
    req.retained = std::make_pair(m.message_id, m.queued_at);
    auto prepared = prepare_outgoing(req);
    if (!prepared.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget, {"message", "Failed to prepare pending message"},
                  {"message_id", id}, {"error", prepared.error().message()});
      note_error(std::move(prepared).error());
      failures.push_back(std::move(m));
      continue;
    }
    if (prepared->kind == OutgoingContent::Kind::Queued) {
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Pending message re-queued"},
                  {"message_id", id});
      continue;
    }
    if (prepared->kind == OutgoingContent::Kind::TooLarge) {
      // Taken while a carrier could hold it, it waited while the carriers'
      // bounds shrank: no carrier will take it now, so it ends here, in
      // words about its size, rather than at the end of its lifetime.
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Pending message too large for every carrier; failing it"},
                  {"message_id", id}, {"error", prepared->refusal->message()});
      clear_pending_message_entry(m.message_id);
      emit_event(event::MessageFailed{id, std::string(Carriage::kTooLargeReason), 0});
      continue;
    }
    // The message keeps the id the host was given when it was queued.
    std::optional<SentRecord> record;
    if (prepared->content.starts_with(kMlsEncMarker))
      record = SentRecord{std::nullopt,   m.rich,     m.content,      std::nullopt,
                          m.reply_to_msg, m.priority, m.content_type, prepared->seal};
    OutgoingFrame::Report report;
    auto sent = carriage_.carry(OutgoingFrame{.recipient = recipient,
                                              .content = prepared->content,
                                              .priority = m.priority,
                                              .reply_to = m.reply_to_msg,
                                              .app_id = app_id,
                                              .id = m.message_id,
                                              .content_type = m.content_type,
                                              .forwarded_from = m.forwarded_from,
                                              .media_metadata = m.media_metadata,
                                              .sent = std::move(record),
                                              .report = &report});
    if (!sent.ok()) {
      if (report.end == OutgoingFrame::Report::End::NotBuilt)
        BRENVIK_LOG(LogLevel::Warn, kSendLogTarget, {"message", "Failed to create pending message"},
                    {"message_id", id}, {"error", sent.error().message()});
      else
        BRENVIK_LOG(LogLevel::Warn, kSendLogTarget, {"message", "Failed to send pending message"},
                    {"message_id", id}, {"error", sent.error().message()});
      note_error(std::move(sent).error());
      failures.push_back(std::move(m));
      continue;
    }
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Sent pending message"},
                {"message_id", id});
    clear_pending_message_entry(m.message_id);
  }
  if (failures.empty()) return {};
  if (sessions_.welcome_expired(recipient)) {
    // A message whose re-queue met the given-up session was failed, with
    // its event, by that enqueue. Every other failure (stale, or refused
    // for another reason) leaves the queue here: it gets its one final
    // report now, or the host would wait for it for ever.
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                {"message", "Dropping flush failures for aborted pending session"},
                {"recipient", recipient}, {"count", uint64_t(failures.size())});
    for (const PendingMessage& f : failures) {
      clear_pending_message_entry(f.message_id);
      if (std::find(reported.begin(), reported.end(), f.message_id) != reported.end()) continue;
      emit_event(event::MessageFailed{display_message_id(f.message_id),
                                      std::string(SessionMachine::kRetryExhaustedReason), 0});
    }
  } else {
    session_pending_.put_back(recipient, std::move(failures), order, lifetime);
  }
  // Messages past their lifetime go back for the expiry to report; only a
  // message that could not leave makes the flush fail.
  if (first_error) return Err(std::move(*first_error));
  return {};
}

void SecureSessions::persist_pending_message(const std::string& recipient,
                                             const PendingMessage& m) {
  (void)persist_.store_pending_message(storage_.get(), recipient, m);
}

void SecureSessions::clear_pending_message_entry(const MessageId& id) {
  persist_.delete_pending_message(storage_.get(), id);
}

}  // namespace brenvik
