/*
 * Applies changes to the running configuration and to the live structures that depend on it. An
 * update copies the running record, swaps in its slice and validates the whole, so rules that span
 * slices hold too; a failed check returns before any target is touched. Live tables are adjusted
 * before the record is written, while the sweep of messages waiting for a session comes last.
 */
#include "protocol/config/config_updates.h"

#include "util/log.h"

namespace brenvik {
namespace {

constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::config";

}  // namespace

ConfigUpdates::UpdateResult ConfigUpdates::update_ack_config(uint64_t default_timeout_ms,
                                                             uint64_t max_pending_acks,
                                                             std::vector<PendingAck>* dropped_out) {
  ProtocolConfig candidate = t_.config;
  candidate.ack = AckConfig{default_timeout_ms, max_pending_acks};
  BRENVIK_TRY_VOID(candidate.validate());

  const std::vector<PendingAck> dropped = t_.acks.reconfigure(default_timeout_ms, max_pending_acks);
  if (!dropped.empty()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Acknowledgement capacity lowered below the waits in progress; the oldest "
                 "leave the table and run on beside it with the time they had left"},
                {"dropped", uint64_t(dropped.size())}, {"max_pending_acks", max_pending_acks});
    // Appended, not assigned: waits the caller already collected there survive, and with nothing
    // dropped the vector is left untouched.
    if (dropped_out) dropped_out->insert(dropped_out->end(), dropped.begin(), dropped.end());
  }
  t_.config.ack = candidate.ack;
  return {};
}

ConfigUpdates::UpdateResult ConfigUpdates::update_dedup_config(const DedupConfig& dedup) {
  ProtocolConfig candidate = t_.config;
  candidate.reliability.dedup = dedup;
  BRENVIK_TRY_VOID(candidate.validate());

  t_.dedup.update_config(dedup);
  t_.config.reliability.dedup = dedup;
  t_.seen_set_changed();
  return {};
}

ConfigUpdates::UpdateResult ConfigUpdates::update_relay_config(const RelayConfig& relay) {
  ProtocolConfig candidate = t_.config;
  candidate.relay = relay;
  BRENVIK_TRY_VOID(candidate.validate());

  t_.config.relay = relay;
  return {};
}

ConfigUpdates::UpdateResult ConfigUpdates::set_relay_priority(RelayPriority priority) {
  RelayConfig relay = t_.config.relay;
  relay.priority = priority;
  return update_relay_config(relay);
}

ConfigUpdates::UpdateResult ConfigUpdates::update_retry_config(const RetryConfig& retry) {
  // Custody rules read this slice too: with custody enabled and hold_ms at 60000, a new
  // outbox_max_lifetime_ms of 60000 is refused.
  ProtocolConfig candidate = t_.config;
  candidate.retry = retry;
  BRENVIK_TRY_VOID(candidate.validate());

  t_.retries.reconfigure(retry);
  t_.config.retry = retry;
  // The record and the deadline both carry the new lifetime before the sweep, which judges ages by
  // wall-clock time.
  t_.session_pending.recompute_deadline(retry.pending_message_max_lifetime_ms);
  t_.session_pending.expire(t_.clock.wall_unix_ms());
  return {};
}

}  // namespace brenvik
