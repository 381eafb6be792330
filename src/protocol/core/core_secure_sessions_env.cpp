/*
 * Connects the secure sessions to the rest of the core. Opened messages and policy questions go to
 * the receive road, media chunks to the media road, and encryption and session notes to the core
 * itself. Results come back unchanged, and the adapter keeps no state beyond its references.
 */
#include "protocol/core/core_secure_sessions_env.h"

#include "nostr/nostr_transport.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/media_road/media_road.h"

namespace brenvik {

namespace {

class CoreSecureSessionsEnv final : public SecureSessionsEnv {
 public:
  // Only stores the references. No road may be called from here, because the roads are built after
  // their adapters.
  CoreSecureSessionsEnv(CoreImpl& core, CoreRoads roads) : core_(core), roads_(roads) {}

  // The message is passed by mutable reference, so changes the receive road makes to it are
  // visible to the caller afterwards. The arrival transport may be empty.
  DispatchOutcome dispatch_message(Message& message,
                                   std::optional<TransportType> arrival) override {
    return roads_.receive->dispatch_message(message, arrival);
  }
  MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) override {
    return roads_.media->receive_media_chunk(message, arrival);
  }
  void deliver_delayed_message(Message& message, std::string_view text) override {
    roads_.receive->deliver_delayed_message(message, text);
  }
  void warn_plaintext_send(const std::string& recipient) override {
    roads_.receive->warn_plaintext_send(recipient);
  }
  bool mark_encryption_capable(const std::string& peer) override {
    return roads_.receive->mark_encryption_capable(peer);
  }
  void note_encryption_used(const std::string& peer,
                            const std::optional<std::string>& group) override {
    core_.note_encryption_used(peer, group);
  }
  void note_decryption_failed(const std::string& peer, const std::optional<std::string>& group,
                              DecryptFailureKind kind) override {
    core_.note_decryption_failed(peer, group, kind);
  }
  // The shared pointer in t keeps the transport alive for the length of the call. Without a Nostr
  // transport the request is dropped: nothing is queued for later and the caller is not told.
  void look_up_key_package(const std::string& peer) override {
    if (auto t = core_.nostr_transport()) t->queue_key_package_lookup(peer);
  }
  void note_session_missing(const std::string& peer, const std::optional<std::string>& group,
                            bool session_pending) override {
    core_.note_session_missing(peer, group, session_pending);
  }
  void note_session_started(const std::string& peer,
                            const std::optional<std::string>& group) override {
    core_.note_session_started(peer, group);
  }
  // The caller supplies the telemetry context here, whereas CoreSessionEnv::session_ready picks it
  // from its confirmed_by_peer flag.
  void note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                          uint8_t context) override {
    core_.note_session_ready(peer, group, context);
  }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
};

}  // namespace

std::unique_ptr<SecureSessionsEnv> make_core_secure_sessions_env(CoreImpl& core, CoreRoads roads) {
  return std::make_unique<CoreSecureSessionsEnv>(core, roads);
}

}  // namespace brenvik
