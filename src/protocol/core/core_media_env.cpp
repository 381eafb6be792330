/*
 * Answers what the media road asks of the rest of the core. Each call is passed on in one step and
 * a result comes back unchanged: session and encryption work goes to the secure road, plaintext
 * policy to the receive road, telemetry notes to the core. The adapter keeps no state beyond the
 * core reference and the road slots.
 */
#include "protocol/core/core_media_env.h"

#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/secure/secure_sessions.h"
#include "sealed/encrypted_message.h"

namespace brenvik {

namespace {

class CoreMediaEnv final : public MediaRoadEnv {
 public:
  // Only stores what it is given and must not call through it: CoreImpl declares the receive road
  // after the media road that owns this env, so that road does not exist yet here and is already
  // gone when the media road is destroyed.
  CoreMediaEnv(CoreImpl& core, CoreRoads roads) : core_(core), roads_(roads) {}

  void warn_plaintext_send(const std::string& recipient) override {
    roads_.receive->warn_plaintext_send(recipient);
  }

  bool check_attachment_carriage(const std::string& peer) const override {
    return core_.check_attachment_carriage(peer);
  }
  bool peer_supports_rich(const std::string& peer) const override {
    return roads_.secure->peer_supports_rich(peer);
  }
  Result<void, ProtocolError> start_session_for_send(const std::string& recipient) override {
    return roads_.secure->start_session_for_send(recipient);
  }
  // Returns the sealed message by value, which needs the full EncryptedMessage type; core_impl.h
  // only declares it.
  Result<EncryptedMessage, ProtocolError> encrypt_confirmed(const std::string& recipient,
                                                            std::string_view plaintext) override {
    return roads_.secure->encrypt_confirmed(recipient, plaintext);
  }
  void confirm_session_by_decrypt(const std::string& peer, const std::string& group_id) override {
    roads_.secure->confirm_session_by_decrypt(peer, group_id);
  }
  void queue_undecryptable(const std::string& peer, const Message& message,
                           std::optional<TransportType> via) override {
    roads_.secure->queue_undecryptable(peer, message, via);
  }
  void recover_session_after_epoch_desync(const std::string& peer) override {
    roads_.secure->recover_session_after_epoch_desync(peer);
  }

  bool plaintext_acceptable_from(const std::string& sender) override {
    return roads_.receive->plaintext_acceptable_from(sender);
  }
  // Returns no verdict, so a caller that must accept or refuse a message asks
  // plaintext_acceptable_from.
  void check_inbound_encryption_policy(const std::string& sender,
                                       std::string_view detail) override {
    roads_.receive->check_inbound_encryption_policy(sender, detail);
  }

  // The road passes no time; the core adds the wall clock before telemetry gets the note.
  void note_decryption_failed(const std::string& peer, const std::optional<std::string>& group,
                              DecryptFailureKind kind) override {
    core_.note_decryption_failed(peer, group, kind);
  }
  void note_session_missing(const std::string& peer, const std::optional<std::string>& group,
                            bool session_pending) override {
    core_.note_session_missing(peer, group, session_pending);
  }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
};

}  // namespace

std::unique_ptr<MediaRoadEnv> make_core_media_env(CoreImpl& core, CoreRoads roads) {
  return std::make_unique<CoreMediaEnv>(core, roads);
}

}  // namespace brenvik
