// Sealing and opening a file chunk through the peer's 1:1 session, as the
// media road asks the encrypted road: whether the peer reads sealed rich
// payloads, the session a send starts, the seal, and what an opened (or
// unopenable) chunk tells the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/secure/session_release.h"
#include "util/result.h"

namespace brenvik {

struct EncryptedMessage;

class MediaSealing {
 public:
  virtual ~MediaSealing() = default;

  // The peer reads sealed rich payloads.
  virtual bool peer_supports_rich(const std::string& peer) const = 0;
  // Starts the 1:1 session from the peer's key package; SessionNotReady
  // while it is not confirmed.
  virtual Result<void, ProtocolError> start_session_for_send(const std::string& recipient) = 0;
  // Encrypts for the recipient's confirmed 1:1 session.
  virtual Result<EncryptedMessage, ProtocolError> encrypt_confirmed(const std::string& recipient,
                                                                    std::string_view plaintext) = 0;
  // A first decryption from the peer confirms its session; the release of
  // that confirmation, for the caller to hand to the receive road, or none
  // when nothing was confirmed.
  virtual std::optional<SessionRelease> confirm_session_by_decrypt(const std::string& peer,
                                                                   const std::string& group_id) = 0;
  // Keeps a message that arrived before its session for a later decryption.
  virtual void queue_undecryptable(const std::string& peer, const Message& message,
                                   std::optional<TransportType> via) = 0;
  // Re-keys the 1:1 session after an epoch desync (within the re-key window).
  virtual void recover_session_after_epoch_desync(const std::string& peer) = 0;
};

}  // namespace brenvik
