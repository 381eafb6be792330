// The core's doors for MLS situations that are not host events: each hands
// the telemetry attachment the raw identifiers and the wall clock; the
// attachment hashes them with the scrub secret in force now (the
// session-local one until the restore swaps in the per-install secret), so
// nothing leaves in the clear while hashing is on, whenever telemetry was
// enabled.
#include "protocol/core/core_impl.h"

namespace brenvik {

void CoreImpl::note_encryption_used(const std::string& peer,
                                    const std::optional<std::string>& group) {
  telemetry_.note_encryption_used(peer, group, clock_.wall_unix_ms());
}

void CoreImpl::note_decryption_failed(const std::string& peer,
                                      const std::optional<std::string>& group,
                                      DecryptFailureKind kind) {
  telemetry_.note_decryption_failed(peer, group, kind, clock_.wall_unix_ms());
}

void CoreImpl::note_session_missing(const std::string& peer,
                                    const std::optional<std::string>& group, bool session_pending) {
  telemetry_.note_session_missing(peer, group, session_pending, clock_.wall_unix_ms());
}

void CoreImpl::note_session_started(const std::string& peer,
                                    const std::optional<std::string>& group) {
  telemetry_.note_session_started(peer, group, clock_.wall_unix_ms());
}

void CoreImpl::note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                                  uint8_t context) {
  telemetry_.note_session_ready(peer, group, context, clock_.wall_unix_ms());
}

}  // namespace brenvik
