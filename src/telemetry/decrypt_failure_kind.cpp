/*
 * Maps decrypt failure kinds to and from their record codes and to their two text forms, with
 * switches that have no default case so that a compiler can warn about an unhandled kind.
 */
#include "telemetry/decrypt_failure_kind.h"

namespace brenvik {

std::optional<DecryptFailureKind> decrypt_failure_kind_from_code(uint8_t code) {
  // Relies on Unknown having the highest code and on the codes having no gaps: 5 gives Unknown, 6
  // gives nullopt.
  if (code > decrypt_failure_code_of(DecryptFailureKind::Unknown)) return std::nullopt;
  return static_cast<DecryptFailureKind>(code);
}

std::string_view decrypt_failure_kind_name(DecryptFailureKind kind) {
  switch (kind) {
    case DecryptFailureKind::SessionNotFound:
      return "session_not_found";
    case DecryptFailureKind::NotInitialized:
      return "not_initialized";
    case DecryptFailureKind::InvalidCiphertext:
      return "invalid_ciphertext";
    case DecryptFailureKind::IdentityMismatch:
      return "identity_mismatch";
    case DecryptFailureKind::CryptoFailure:
      return "crypto_failure";
    case DecryptFailureKind::Unknown:
      return "unknown";
  }
  // Reached only by a value that is none of the enumerators, for instance one made by an unchecked
  // cast.
  return "unknown";
}

std::string_view log_name(DecryptFailureKind kind) {
  switch (kind) {
    case DecryptFailureKind::SessionNotFound:
      return "SessionNotFound";
    case DecryptFailureKind::NotInitialized:
      return "NotInitialized";
    case DecryptFailureKind::InvalidCiphertext:
      return "InvalidCiphertext";
    case DecryptFailureKind::IdentityMismatch:
      return "IdentityMismatch";
    case DecryptFailureKind::CryptoFailure:
      return "CryptoFailure";
    case DecryptFailureKind::Unknown:
      return "Unknown";
  }
  return "?";
}

}  // namespace brenvik
