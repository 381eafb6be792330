#include "protocol/core/core_session_env.h"

#include <algorithm>

#include "mls/mls_manager.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/secure/mls_call.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

class CoreSessionEnv final : public SessionEnv {
 public:
  CoreSessionEnv(CoreImpl& core, CoreRoads roads, SessionEnvParts parts)
      : core_(core), roads_(roads), transports_(parts.transports), parts_(parts) {}

  const Clock& clock() const override { return core_.clock(); }
  const RetryConfig& retry_config() const override { return core_.config().retry; }
  ProtocolStateStorage* state_storage() override { return parts_.mls.state_storage().get(); }

  bool mls_installed() const override { return parts_.mls.has_manager(); }

  Result<bool, ProtocolError> has_mls_session(const std::string& peer) override {
    return with_manager<bool>(false, [&](const mls::MlsManager& m) { return m.has_session(peer); });
  }

  // Listing reads every group marker and checks every group id; the probe
  // scan asks every 2 s. The list is kept until the manager writes or
  // deletes a marker (or another manager is installed).
  Result<SessionPeerList, ProtocolError> list_mls_sessions() override {
    return with_manager<SessionPeerList>(
        no_sessions_, [&](const mls::MlsManager& m) -> Result<SessionPeerList, mls::MlsError> {
          const uint64_t generation = m.groups().marker_generation();
          if (listed_ && listed_generation_ == generation) return listed_;
          BRENVIK_TRY(std::vector<std::string> peers, m.list_sessions());
          listed_ = std::make_shared<const std::vector<std::string>>(std::move(peers));
          listed_generation_ = generation;
          return listed_;
        });
  }

  // An unexpired package in the table, else one on storage; reading an
  // expired stored package deletes it. The stored one is not cached.
  bool peer_key_package_held(const std::string& peer) override {
    const uint64_t now_ms = uint64_t(core_.clock().wall_unix_ms());
    if (const ReceivedKeyPackage* kp = parts_.key_packages.find(peer))
      if (now_ms < kp->local_expires_at_ms) return true;
    return parts_.persist
        .read_peer_key_package(parts_.mls.state_storage().get(), peer, nullptr, now_ms)
        .has_value();
  }

  std::vector<TransportType> available_transports() override {
    return transports_.available_types();
  }
  std::optional<TransportType> current_transport() override {
    return transports_.current_transport();
  }
  Result<void, ProtocolError> send_welcome(const Message& welcome) override {
    return transports_.send(welcome);
  }
  void hand_to_neighbors(const Message& message) override {
    (void)roads_.send->hand_to_neighbors(message);
  }
  void record_peer_reachability(const std::string& peer, TransportType type, bool reachable,
                                bool from_presence) override {
    transports_.record_peer_failure(peer, type, reachable, from_presence,
                                    core_.clock().monotonic());
  }

  Result<MessageId, ProtocolError> send_control(const std::string& peer, std::string content,
                                                MessagePriority priority) override {
    return roads_.send->send_internal(peer, std::move(content), priority);
  }
  void settle_outbox_entry(const MessageId& id) override {
    (void)roads_.send->settle_outbox_entry(id);
  }
  void settle_outbox_entries_with_prefix(const std::string& peer,
                                         std::string_view prefix) override {
    roads_.send->settle_outbox_entries_with_prefix(peer, prefix);
  }
  void flush_outbox_for_peer(const std::string& peer, TransportType type) override {
    roads_.send->flush_outbox_for_peer(peer, type);
  }
  void neighbor_discovered(const std::string& peer, TransportType type) override {
    core_.on_neighbor_discovered(peer, type);
  }
  size_t drop_pending_messages_for_peer(const std::string& peer, std::string_view reason) override {
    return roads_.secure->drop_pending_messages_for_peer(peer, reason);
  }
  bool session_pending_empty() override { return parts_.session_pending.empty(); }
  std::vector<std::string> session_pending_peers() override {
    return parts_.session_pending.waiting_recipients();
  }
  void repush_key_package(const std::string& peer) override {
    roads_.secure->repush_key_package(peer);
  }
  void session_released(const std::string& peer) override { roads_.secure->release_session(peer); }
  void session_ready(const std::string& peer, const std::string& group_id,
                     bool confirmed_by_peer) override {
    core_.note_session_ready(peer, group_id,
                             confirmed_by_peer ? kTelemetryContextReceive : kTelemetryContextSend);
  }
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

 private:
  template <typename T, typename F>
  Result<T, ProtocolError> with_manager(T absent, F&& work) {
    auto lease = lock_mls_manager(parts_.mls);
    if (!lease.ok()) {
      switch (lease.error()) {
        case MlsAccessError::Absent:
          return absent;
        case MlsAccessError::Poisoned:
          return Err(ProtocolError::internal(std::string(kMlsLockPoisonedText)));
      }
    }
    auto r = work(**lease);
    if (!r.ok()) return Err(ProtocolError::mls(r.error()));
    return std::move(r).value();
  }

  CoreImpl& core_;
  CoreRoads roads_;
  TransportManager& transports_;
  SessionEnvParts parts_;
  const SessionPeerList no_sessions_ = std::make_shared<const std::vector<std::string>>();
  SessionPeerList listed_;          // the last listing of the manager's sessions
  uint64_t listed_generation_ = 0;  // the marker generation it was taken at
};

}  // namespace

std::unique_ptr<SessionEnv> make_core_session_env(CoreImpl& core, CoreRoads roads,
                                                  SessionEnvParts parts) {
  return std::make_unique<CoreSessionEnv>(core, roads, parts);
}

}  // namespace brenvik
