// Signing of outbound control messages with the MLS identity key. The
// signature and the signer's public key travel in the message metadata
// ("__ctrl_sig", "__ctrl_pk", standard base64), over the v2 payload (which
// binds the timestamp) when the recipient is this device or a peer that
// announced it verifies v2, else over the v1 payload every peer verifies.
#include "message_model/message.h"
#include "mls/mls_manager.h"
#include "protocol/carriage/message_factory.h"
#include "protocol/common/log_names.h"
#include "protocol/mls_state/mls_call.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

Result<void, ProtocolError> MessageFactory::sign_control(Message& message) {
  auto lease = lock_mls_manager(mls_state_);
  if (!lease.ok()) {
    switch (lease.error()) {
      case MlsAccessError::Absent:
        BRENVIK_LOG(LogLevel::Debug, kSecurityLogTarget,
                    {"message", "MLS not initialized — sending unsigned control message"});
        return {};
      case MlsAccessError::Poisoned:
        BRENVIK_LOG(LogLevel::Error, kSecurityLogTarget,
                    {"message", "MLS lock poisoned — cannot sign control message"},
                    {"error", kMlsLockPoisonedText});
        return Err(ProtocolError::internal("MLS lock poisoned — cannot sign control message: " +
                                           std::string(kMlsLockPoisonedText)));
    }
  }
  const mls::MlsManager& manager = **lease;
  const bool v2 =
      message.recipient == local_user_id_ || control_gate_.verifies_v2(message.recipient);
  auto public_key = manager.identity_public_key();
  if (!public_key.ok()) {
    BRENVIK_LOG(LogLevel::Error, kSecurityLogTarget,
                {"message", "Failed to get identity public key — cannot sign control message"},
                {"error", public_key.error().message()});
    return Err(ProtocolError::internal("Failed to get identity public key: " +
                                       public_key.error().message()));
  }
  auto payload = v2 ? control_payload_v2(message) : control_payload_v1(message);
  if (!payload.ok()) return Err(ProtocolError::internal(payload.error().message()));
  auto signature = manager.sign_data(*payload);
  if (!signature.ok()) {
    BRENVIK_LOG(LogLevel::Error, kSecurityLogTarget, {"message", "Failed to sign control message"},
                {"error", signature.error().message()});
    return Err(
        ProtocolError::internal("Failed to sign control message: " + signature.error().message()));
  }
  message.metadata["__ctrl_sig"] = base64_encode(*signature);
  message.metadata["__ctrl_pk"] = base64_encode(*public_key);
  return {};
}

}  // namespace brenvik
