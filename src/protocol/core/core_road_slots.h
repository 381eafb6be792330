// The answers of a road the core builds after the road that asks. The asker
// is handed the slot's adapter, which reaches the answering road through the
// core's slot of it (filled by the end of the core's constructor, and no
// asker calls through it before then); each method is one call on the road,
// which implements the same interface itself.
#pragma once

#include <memory>

#include "protocol/receive/encryption_policy.h"
#include "protocol/secure/media_sealing.h"
#include "protocol/secure/session_kinds.h"

namespace brenvik {

class ReceiveRoad;
class SecureSessions;

// The core's slot of the answering road. REQUIRES: the slot outlives the
// adapter and is filled before the first call.
template <class Road>
class RoadSlot {
 protected:
  explicit RoadSlot(const std::unique_ptr<Road>& road) : road_(road) {}
  Road& road() const { return *road_; }

 private:
  const std::unique_ptr<Road>& road_;
};

// The 1:1 session kinds, for the receive road (built before the encrypted
// road).
class SessionKindsSlot final : public SessionKinds, RoadSlot<SecureSessions> {
 public:
  explicit SessionKindsSlot(const std::unique_ptr<SecureSessions>& road) : RoadSlot(road) {}
  DispatchOutcome handle_encrypted_message(const std::string& sender, std::string_view payload,
                                           const Message& message,
                                           std::optional<TransportType> arrival) override;
  void handle_key_package(const std::string& sender, std::string_view payload,
                          const ControlAdmission& admission) override;
  DispatchOutcome handle_welcome(const std::string& sender, std::string_view payload) override;
  void handle_confirm_probe(const std::string& sender) override;
  void handle_confirm_ack(const std::string& sender) override;
};

// Sealing and opening chunks, for the media road (built before the
// encrypted road).
class MediaSealingSlot final : public MediaSealing, RoadSlot<SecureSessions> {
 public:
  explicit MediaSealingSlot(const std::unique_ptr<SecureSessions>& road) : RoadSlot(road) {}
  bool peer_supports_rich(const std::string& peer) const override;
  Result<void, ProtocolError> start_session_for_send(const std::string& recipient) override;
  Result<EncryptedMessage, ProtocolError> encrypt_confirmed(const std::string& recipient,
                                                            std::string_view plaintext) override;
  void confirm_session_by_decrypt(const std::string& peer, const std::string& group_id) override;
  void queue_undecryptable(const std::string& peer, const Message& message,
                           std::optional<TransportType> via) override;
  void recover_session_after_epoch_desync(const std::string& peer) override;
};

// The plaintext policy, for the media road (built before the receive road).
class EncryptionPolicySlot final : public EncryptionPolicy, RoadSlot<ReceiveRoad> {
 public:
  explicit EncryptionPolicySlot(const std::unique_ptr<ReceiveRoad>& road) : RoadSlot(road) {}
  void warn_plaintext_send(const std::string& recipient) override;
  bool mark_encryption_capable(const std::string& peer) override;
  bool plaintext_acceptable_from(const std::string& sender) override;
  void check_inbound_encryption_policy(const std::string& sender, std::string_view detail) override;
};

}  // namespace brenvik
