// The run-time configuration changes the core answers itself. The rules and
// the rebuild of the dependent tables live in ConfigUpdates; the core only
// points it at its own configuration and tables.
#include "protocol/config/config_updates.h"
#include "protocol/core/core_impl.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

// The other sections leave the session-pending queue alone.
class NoSessionPendingQueue final : public SessionPendingLifetime {
 public:
  void recompute_deadline(uint64_t) override {}
  void expire(int64_t) override {}
};

}  // namespace

std::function<void()> CoreImpl::seen_set_changed() {
  return [this] { persist_.note_seen_set_change(); };
}

Result<void, ProtocolError> CoreImpl::update_ack_config(uint64_t default_timeout_ms,
                                                        uint64_t max_pending_acks) {
  NoSessionPendingQueue no_session_pending;
  DeliveryTracker::Reconfigurable tables = delivery_.reconfigurable();
  ConfigUpdates updates(ConfigTargets{config_, tables.acks, tables.retries, deduplicator_,
                                      seen_set_changed(), no_session_pending, clock_});
  std::vector<PendingAck> dropped;
  BRENVIK_TRY_VOID(updates.update_ack_config(default_timeout_ms, max_pending_acks, &dropped));
  // A dropped wait keeps what remained of it (DeliveryTracker).
  delivery_.keep_dropped_waits(dropped);
  return {};
}

Result<void, ProtocolError> CoreImpl::update_relay_config(const RelayConfig& relay) {
  NoSessionPendingQueue no_session_pending;
  DeliveryTracker::Reconfigurable tables = delivery_.reconfigurable();
  ConfigUpdates updates(ConfigTargets{config_, tables.acks, tables.retries, deduplicator_,
                                      seen_set_changed(), no_session_pending, clock_});
  return updates.update_relay_config(relay);
}

Result<void, ProtocolError> CoreImpl::update_dedup_config(const DedupConfig& dedup) {
  NoSessionPendingQueue no_session_pending;
  DeliveryTracker::Reconfigurable tables = delivery_.reconfigurable();
  ConfigUpdates updates(ConfigTargets{config_, tables.acks, tables.retries, deduplicator_,
                                      seen_set_changed(), no_session_pending, clock_});
  return updates.update_dedup_config(dedup);
}

Result<void, ProtocolError> CoreImpl::update_retry_config(const RetryConfig& retry) {
  // A new lifetime moves the deadline of every message waiting for a
  // session and settles, with their records and events, those now too old.
  class CoreSessionPending final : public SessionPendingLifetime {
   public:
    explicit CoreSessionPending(CoreImpl& core) : core_(core) {}
    void recompute_deadline(uint64_t lifetime_ms) override {
      core_.session_pending_.recompute_deadline(lifetime_ms);
    }
    void expire(int64_t) override {
      core_.secure_.expire_session_pending(utc_from_ns(core_.clock_.wall_unix_ns()));
    }

   private:
    CoreImpl& core_;
  } session_pending(*this);
  DeliveryTracker::Reconfigurable tables = delivery_.reconfigurable();
  ConfigUpdates updates(ConfigTargets{config_, tables.acks, tables.retries, deduplicator_,
                                      seen_set_changed(), session_pending, clock_});
  return updates.update_retry_config(retry);
}

}  // namespace brenvik
