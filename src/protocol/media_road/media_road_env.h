// MediaRoadEnv: what the media road needs from the other roads. A chunk
// message is built, handed to the outbox and reported like any other send;
// a sealed chunk is sealed and opened through the peer's 1:1 session; the
// encryption policy and the telemetry notes are the core's. The core's
// adapter (core/core_media_env.cpp) forwards each call in one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "telemetry/decrypt_failure_kind.h"
#include "util/result.h"

namespace brenvik {

struct EncryptedMessage;

class MediaRoadEnv {
 public:
  virtual ~MediaRoadEnv() = default;

  // ------------------------------------------------------------ sending
  // PLAINTEXT_SEND once per recipient for the run.
  virtual void warn_plaintext_send(const std::string& recipient) = 0;

  // ---------------------------------------------------- secure sessions
  // The data layer is on and the peer takes attachment bytes over media.
  virtual bool check_attachment_carriage(const std::string& peer) const = 0;
  // The peer reads sealed rich payloads.
  virtual bool peer_supports_rich(const std::string& peer) const = 0;
  // Starts the 1:1 session from the peer's key package; SessionNotReady
  // while it is not confirmed.
  virtual Result<void, ProtocolError> start_session_for_send(const std::string& recipient) = 0;
  // Encrypts for the recipient's confirmed 1:1 session.
  virtual Result<EncryptedMessage, ProtocolError> encrypt_confirmed(const std::string& recipient,
                                                                    std::string_view plaintext) = 0;
  // A first decryption from the peer confirms its session.
  virtual void confirm_session_by_decrypt(const std::string& peer, const std::string& group_id) = 0;
  // Keeps a message that arrived before its session for a later decryption.
  virtual void queue_undecryptable(const std::string& peer, const Message& message,
                                   std::optional<TransportType> via) = 0;
  // Re-keys the 1:1 session after an epoch desync (within the re-key window).
  virtual void recover_session_after_epoch_desync(const std::string& peer) = 0;

  // ------------------------------------------------------------ receiving
  // Whether a plaintext message from `sender` may be delivered.
  virtual bool plaintext_acceptable_from(const std::string& sender) = 0;
  // PLAINTEXT_RECEIVE_REJECTED once per sender.
  virtual void check_inbound_encryption_policy(const std::string& sender,
                                               std::string_view detail) = 0;

  // ------------------------------------------------------------ telemetry
  virtual void note_decryption_failed(const std::string& peer,
                                      const std::optional<std::string>& group,
                                      DecryptFailureKind kind) = 0;
  virtual void note_session_missing(const std::string& peer,
                                    const std::optional<std::string>& group,
                                    bool session_pending) = 0;
};

}  // namespace brenvik
