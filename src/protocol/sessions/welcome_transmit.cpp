// Welcome transmission: attempts, jittered back-off, parks and expiry.
#include <algorithm>
#include <cmath>
#include <limits>

#include "message_model/message_id.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/sessions/session_machine.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// Single-precision power by repeated squaring (the back-off multiplier is a
// 32-bit float, and both ends of a restart must compute the same delays).
float powf_by_squaring(float base, uint32_t exp) {
  float result = 1.0f;
  while (exp > 0) {
    if (exp & 1u) result *= base;
    base *= base;
    exp >>= 1;
  }
  return result;
}

uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

}  // namespace

uint64_t SessionMachine::welcome_retry_delay_ms(const std::string& peer, uint32_t attempt) const {
  const RetryConfig& cfg = env_.retry_config();
  uint64_t base = cfg.initial_delay_ms;
  if (attempt > 1) {
    float power = powf_by_squaring(cfg.backoff_multiplier, attempt - 1);
    base = saturating_u64(double(cfg.initial_delay_ms) * double(power));
  }
  const uint64_t capped = std::min(base, cfg.max_delay_ms);
  // SipHash-1-3 (zero keys) over peer id, 0xFF, attempt LE32, now-ms LE64.
  Bytes input;
  input.reserve(peer.size() + 13);
  input.insert(input.end(), peer.begin(), peer.end());
  input.push_back(0xFF);
  for (int i = 0; i < 4; ++i) input.push_back(uint8_t(attempt >> (8 * i)));
  const uint64_t now_ms = uint64_t(env_.clock().wall_unix_ms());
  for (int i = 0; i < 8; ++i) input.push_back(uint8_t(now_ms >> (8 * i)));
  const uint64_t hash = siphash13(input);
  const double jitter = (double(hash % 10'000) / 10'000.0 * 2.0 - 1.0) * 0.2 + 1.0;
  const double scaled = std::round(double(capped) * jitter);  // halves away from zero
  const uint64_t result = saturating_u64(scaled);
  return std::max<uint64_t>(result, 1);
}

void SessionMachine::emit_failed(const WelcomeLifecycleRecord& rec, FailureReasonCode reason,
                                 const std::optional<std::string>& error_text, bool retryable,
                                 std::optional<UnixTime> next) {
  std::optional<std::string> code;
  if (error_text) code = std::string(failure_reason_code(*error_text));
  std::optional<int64_t> next_ms;
  if (next) next_ms = next->to_ms();
  env_.emit(event::WelcomeSendFailed{rec.peer_id, display_message_id(rec.welcome_message.id),
                                     rec.group_id, rec.attempt, reason, std::move(code), retryable,
                                     next_ms});
}

void SessionMachine::emit_expired(const WelcomeLifecycleRecord& rec, FailureReasonCode reason) {
  env_.emit(event::WelcomeSendExpired{rec.peer_id, display_message_id(rec.welcome_message.id),
                                      rec.attempt, reason});
}

Result<bool, ProtocolError> SessionMachine::transmit_welcome(const std::string& peer,
                                                             std::string_view source) {
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr) return Err(ProtocolError::internal("Missing welcome lifecycle for " + peer));
  if (rec->state == WelcomeLifecycleState::Sent) return true;
  if (rec->state == WelcomeLifecycleState::Expired) return false;
  // 3. No carrier at all: park before looking at the expiry, so that a
  //    Welcome does not run out while nothing could carry it.
  if (env_.available_transports().empty())
    return park_welcome(peer, FailureReasonCode::TransportUnavailable, std::nullopt,
                        kNoCarrierRetrySecs);
  // 4. Expired.
  if (utc_at_or_before(rec->expires_at, now())) {
    BRENVIK_TRY_VOID(transition_welcome_lifecycle(peer, WelcomeLifecycleState::Expired, source));
    emit_expired(*find(peer), FailureReasonCode::RetryExhausted);
    fail_welcome_retry_exhausted(peer);
    return false;
  }
  // 5. Count the attempt.
  rec->attempt = saturating_increment<uint32_t>(rec->attempt);
  BRENVIK_TRY_VOID(persist_welcome_lifecycle(*rec));
  BRENVIK_TRY_VOID(
      transition_welcome_lifecycle(peer, WelcomeLifecycleState::SendAttempted, source));
  rec = find(peer);
  env_.emit(event::WelcomeSendAttempted{peer, display_message_id(rec->welcome_message.id),
                                        rec->group_id, rec->attempt});
  // 6-7.
  Message message = rec->welcome_message;
  auto sent = sends_.direct.send_direct(message);
  if (!sent.ok()) {
    // A peer that no transport reaches directly may still be reached across
    // the mesh, as any frame for another device is: the Welcome is handed to
    // the neighbours too. The attempt still counts as failed, so the
    // lifecycle keeps retrying until the peer confirms the session.
    sends_.direct.hand_to_neighbors(std::move(message));
    const ProtocolError& e = sent.error();
    const bool transport_error = e.kind() == ProtocolError::Kind::Transport;
    const FailureReasonCode reason = transport_error ? FailureReasonCode::TransportUnavailable
                                                     : FailureReasonCode::InternalError;
    const bool no_carrier = transport_error && e.transport_error() != nullptr &&
                            e.transport_error()->kind == TransportError::Kind::NotAvailable;
    // A carrier works but does not reach the peer (it is away, or only
    // neighbours may bring it): the Welcome waits for the peer on the slow
    // unreachable schedule, and goes to the neighbours at every one of its
    // tries, instead of spending its attempts and lifetime in minutes. Given
    // up, it would fail every text that waits for the session, although the
    // peer may be back within the hour. Past the unreachable window (two
    // weeks from its creation) it runs out as any other.
    const WelcomeLifecycleRecord* waiting = find(peer);
    if (transport_error && e.transport_error() != nullptr &&
        e.transport_error()->kind == TransportError::Kind::PeerNotReachable && waiting != nullptr &&
        utc_before(utc_plus_seconds(now(), -kUnreachableWindowSecs), waiting->created_at))
      return park_welcome_unreachable(peer, std::string(e.code()));
    return schedule_welcome_retry(peer, reason, std::string(e.code()), no_carrier, source);
  }
  // 8. Handed off: the confirmation deadline depends on the carrier.
  rec = find(peer);
  if (rec == nullptr) return false;
  const UnixTime t = now();
  const bool internet = env_.current_transport() == TransportType::Internet;
  rec->next_retry_at = utc_plus_seconds(t, internet ? kInternetConfirmSecs : kOtherConfirmSecs);
  rec->last_reason_code.reset();
  rec->last_transport_error.reset();
  BRENVIK_TRY_VOID(persist_welcome_lifecycle(*rec));
  probe_due_at_.set(peer, t);
  return false;
}

Result<bool, ProtocolError> SessionMachine::schedule_welcome_retry(
    const std::string& peer, FailureReasonCode reason, std::optional<std::string> error_text,
    bool no_carrier, std::string_view source) {
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr) return Err(ProtocolError::internal("Missing welcome lifecycle for " + peer));
  if (rec->state == WelcomeLifecycleState::Sent) return true;
  if (rec->state == WelcomeLifecycleState::Expired) return false;
  const UnixTime t = now();
  // 3. A timed-out attempt of a Welcome already parked as unreachable.
  if (reason == FailureReasonCode::Timeout && !no_carrier && rec->unreachable_parks > 0 &&
      utc_before(utc_plus_seconds(t, -kUnreachableWindowSecs), rec->created_at))
    return park_welcome_unreachable(peer, std::move(error_text));

  UnixTime next;
  if (no_carrier) {
    // 4. The attempt is not counted while nothing could carry it.
    next = utc_plus_seconds(t, kNoCarrierRetrySecs);
    if (rec->attempt > 0) --rec->attempt;
    rec->expires_at = utc_plus_seconds(t, kWelcomeLifetimeSecs);
    rec->last_reason_code = reason;
  } else {
    const uint32_t limit = std::max<uint32_t>(env_.retry_config().max_retries, 1);
    if (rec->attempt >= limit || utc_at_or_before(rec->expires_at, t)) {
      // 8. Exhausted.
      rec->last_reason_code = FailureReasonCode::RetryExhausted;
      rec->last_transport_error = error_text;
      rec->next_retry_at.reset();
      if (rec->state != WelcomeLifecycleState::Failed)
        BRENVIK_TRY_VOID(transition_welcome_lifecycle(peer, WelcomeLifecycleState::Failed, source));
      BRENVIK_TRY_VOID(transition_welcome_lifecycle(peer, WelcomeLifecycleState::Expired,
                                                    "welcome_retry_exhausted"));
      const WelcomeLifecycleRecord copy = *find(peer);
      emit_failed(copy, FailureReasonCode::RetryExhausted, error_text, false, std::nullopt);
      emit_expired(copy, FailureReasonCode::RetryExhausted);
      fail_welcome_retry_exhausted(peer);
      return false;
    }
    // 6.
    next = utc_plus_ms(t, int64_t(std::min<uint64_t>(welcome_retry_delay_ms(peer, rec->attempt),
                                                     uint64_t(INT64_MAX / 2))));
    rec->last_reason_code = reason;
  }
  // 7. Retry.
  rec->last_transport_error = error_text;
  rec->next_retry_at = next;
  if (rec->state != WelcomeLifecycleState::Failed) {
    BRENVIK_TRY_VOID(transition_welcome_lifecycle(peer, WelcomeLifecycleState::Failed, source));
  } else {
    BRENVIK_TRY_VOID(persist_welcome_lifecycle(*rec));
  }
  emit_failed(*find(peer), reason, error_text, true, next);
  return false;
}

Result<bool, ProtocolError> SessionMachine::park_welcome(const std::string& peer,
                                                         FailureReasonCode reason,
                                                         std::optional<std::string> error_text,
                                                         int64_t interval_secs) {
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr) return false;
  const UnixTime t = now();
  rec->next_retry_at = utc_plus_seconds(t, interval_secs);
  rec->expires_at = utc_plus_seconds(t, std::max<int64_t>(2 * interval_secs, kWelcomeLifetimeSecs));
  rec->last_reason_code = reason;
  rec->last_transport_error = std::move(error_text);
  BRENVIK_TRY_VOID(persist_welcome_lifecycle(*rec));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Welcome parked: no transport carrier, re-checking on slow interval"},
              {"peer_id", peer}, {"state", welcome_lifecycle_state_name(rec->state)},
              {"retry_in_secs", interval_secs});
  return false;
}

Result<bool, ProtocolError> SessionMachine::park_welcome_unreachable(
    const std::string& peer, std::optional<std::string> error_text) {
  if (confirmed_.contains(peer)) return false;
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr || rec->state == WelcomeLifecycleState::Expired) return false;
  if (rec->state == WelcomeLifecycleState::SendAttempted ||
      rec->state == WelcomeLifecycleState::Sent) {
    BRENVIK_TRY_VOID(
        transition_welcome_lifecycle(peer, WelcomeLifecycleState::Failed, "recipient_unreachable"));
    rec = find(peer);
    if (rec->attempt > 0) --rec->attempt;
  }
  rec->last_transport_error = error_text;
  rec->unreachable_parks = saturating_increment<uint32_t>(rec->unreachable_parks);
  const uint32_t exp = std::min<uint32_t>(rec->unreachable_parks - 1, 6);
  const int64_t interval = std::min<int64_t>(int64_t(15) << exp, 600);
  BRENVIK_TRY_VOID(
      park_welcome(peer, FailureReasonCode::PeerUnreachable, std::move(error_text), interval));
  const WelcomeLifecycleRecord copy = *find(peer);
  emit_failed(copy, FailureReasonCode::PeerUnreachable, copy.last_transport_error, true,
              copy.next_retry_at);
  return false;
}

void SessionMachine::fail_welcome_retry_exhausted(const std::string& peer) {
  env_.drop_pending_messages_for_peer(peer, kRetryExhaustedReason);
  env_.emit(event::SecureSessionFailed{peer, std::string(kRetryExhaustedReason)});
}

void SessionMachine::schedule_after_failed_first_store(const std::string& peer) {
  if (WelcomeLifecycleRecord* rec = find(peer)) rec->next_retry_at = now();
}

}  // namespace brenvik
