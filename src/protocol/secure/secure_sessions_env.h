// What the secure-session road needs of the other roads and of the core:
// message building and signing, the send road's stages, the receive road's
// dispatcher and delivery, the encryption-capable set, and the telemetry
// notes. The core hands in one implementation (core/core_secure_sessions_env)
// whose every method is one call into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/media/media_transfer.h"
#include "protocol/outbox/outbox.h"
#include "protocol/receive/dispatch_outcome.h"
#include "telemetry/decrypt_failure_kind.h"
#include "util/result.h"

namespace brenvik {

class SecureSessionsEnv {
 public:
  virtual ~SecureSessionsEnv() = default;

  // --------------------------------------------------------- receive road
  // The dispatcher (control gate, then the kind's handler); no arrival for
  // a replayed message.
  virtual DispatchOutcome dispatch_message(Message& message,
                                           std::optional<TransportType> arrival) = 0;
  // An inbound file-chunk message handed to the media road.
  virtual MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) = 0;
  // A message decrypted after it waited for its session goes to the host:
  // `text` read as its (rich) content, marked delayed, MessageReceived
  // raised and the message kept for receive_message.
  virtual void deliver_delayed_message(Message& message, std::string_view text) = 0;
  // PLAINTEXT_SEND, once per recipient for the run.
  virtual void warn_plaintext_send(const std::string& recipient) = 0;
  // Records that the peer speaks encrypted 1:1 sessions (memory only).
  virtual bool mark_encryption_capable(const std::string& peer) = 0;

  // A session is wanted with a peer whose key package this device does not
  // hold: look it up where the device can (the Nostr relays, when first
  // contact over Nostr is allowed); nothing happens where it cannot. The
  // package that comes back starts the session like one a neighbour gave.
  virtual void look_up_key_package(const std::string& peer) = 0;

  // ------------------------------------------------------------ telemetry
  virtual void note_encryption_used(const std::string& peer,
                                    const std::optional<std::string>& group) = 0;
  virtual void note_decryption_failed(const std::string& peer,
                                      const std::optional<std::string>& group,
                                      DecryptFailureKind kind) = 0;
  virtual void note_session_missing(const std::string& peer,
                                    const std::optional<std::string>& group,
                                    bool session_pending) = 0;
  virtual void note_session_started(const std::string& peer,
                                    const std::optional<std::string>& group) = 0;
  virtual void note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                                  uint8_t context) = 0;
};

}  // namespace brenvik
