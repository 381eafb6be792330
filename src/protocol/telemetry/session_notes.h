// The session situations the roads that seal and open report for
// telemetry (rate-gated, identifiers hashed; nothing reaches the host while
// telemetry is off). The core answers it through its telemetry attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/decrypt_failure_kind.h"

namespace brenvik {

class SessionNotes {
 public:
  virtual ~SessionNotes() = default;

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
