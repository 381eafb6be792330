/*
 * Serves the session machinery from three sides: the core gives clock, configuration, events and
 * telemetry, the parts give MLS state, key package records and the waiting queue, and the secure
 * and receive roads act on held messages. Most methods are a single call; session_released is the
 * one that joins two roads.
 */
#include "protocol/core/core_session_env.h"

#include "mls/mls_manager.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/receive/receive_road.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/mls_session_list.h"

namespace brenvik {

namespace {

class CoreSessionEnv final : public SessionEnv {
 public:
  CoreSessionEnv(CoreImpl& core, CoreRoads roads, SessionEnvParts parts)
      : core_(core), roads_(roads), transports_(parts.transports), parts_(parts) {}

  const Clock& clock() const override { return core_.clock(); }
  const RetryConfig& retry_config() const override { return core_.config().retry; }

  bool mls_installed() const override { return parts_.mls.has_manager(); }

  // With no manager installed the answer is false and not an error, so a caller that must tell "no
  // MLS yet" from "no session" asks mls_installed() first.
  Result<bool, ProtocolError> has_mls_session(const std::string& peer) override {
    return mls_operation<bool>(parts_.mls, value_when_absent(false),
                               [&](const mls::MlsManager& m) { return m.has_session(peer); });
  }

  Result<SessionPeerList, ProtocolError> list_mls_sessions() override {
    return session_list_.peers();
  }

  bool peer_key_package_held(const std::string& peer) override {
    return parts_.key_package_records.held(peer);
  }

  std::vector<TransportType> available_transports() override {
    return transports_.available_types();
  }
  std::optional<TransportType> current_transport() override {
    return transports_.current_transport();
  }
  // The time stamp is the monotonic clock, the same one run_maintenance passes to
  // evict_peer_failures, so ages in that table compare correctly and wall-clock changes do not
  // disturb them.
  void record_peer_reachability(const std::string& peer, TransportType type, bool reachable,
                                bool from_presence) override {
    transports_.record_peer_failure(peer, type, reachable, from_presence,
                                    core_.clock().monotonic());
  }

  void neighbor_discovered(const std::string& peer, TransportType type) override {
    core_.on_neighbor_discovered(peer, type);
  }
  size_t drop_pending_messages_for_peer(const std::string& peer, std::string_view reason) override {
    return roads_.secure.drop_pending_messages_for_peer(peer, reason);
  }
  bool session_pending_empty() override { return parts_.session_pending.empty(); }
  std::vector<std::string> session_pending_peers() override {
    return parts_.session_pending.waiting_recipients();
  }
  void repush_key_package(const std::string& peer) override {
    roads_.secure.repush_key_package(peer);
  }
  // The secure road first works out what the confirmation releases for this peer, then the receive
  // road replays that result. The changed flag is passed through to the first step.
  void session_released(const std::string& peer, bool changed) override {
    roads_.receive.replay_release(
        roads_.secure.confirmation_release(peer, trigger::kConfirmationRetry, changed));
  }
  // Confirmation by the peer is recorded under the receive context, anything else under the send
  // context: confirmed_by_peer = false gives kTelemetryContextSend.
  void session_ready(const std::string& peer, const std::string& group_id,
                     bool confirmed_by_peer) override {
    core_.note_session_ready(peer, group_id,
                             confirmed_by_peer ? kTelemetryContextReceive : kTelemetryContextSend);
  }
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
  TransportManager& transports_;
  SessionEnvParts parts_;
  // Its initializer reads parts_, and members are initialized in declaration order, so parts_ must
  // stay declared above it.
  MlsSessionList session_list_{parts_.mls};
};

}  // namespace

std::unique_ptr<SessionEnv> make_core_session_env(CoreImpl& core, CoreRoads roads,
                                                  SessionEnvParts parts) {
  return std::make_unique<CoreSessionEnv>(core, roads, parts);
}

}  // namespace brenvik
