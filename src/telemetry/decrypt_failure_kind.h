// Why a decryption failed, in the six kinds that telemetry records and log
// lines name. The receive paths classify an MLS error into one of them
// (protocol/stats/decrypt_failure_kind.h); every text form of a kind is here,
// beside it, so that no other table repeats them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik {

// The numbers are the kind's code in a telemetry record (0 .. 5).
enum class DecryptFailureKind : uint8_t {
  SessionNotFound = 0,
  NotInitialized = 1,
  InvalidCiphertext = 2,
  IdentityMismatch = 3,
  CryptoFailure = 4,
  Unknown = 5,
};

// The kind's code in a telemetry record.
constexpr uint8_t decrypt_failure_code_of(DecryptFailureKind kind) {
  return static_cast<uint8_t>(kind);
}
// The kind a record's code stands for; nullopt for a code outside 0 .. 5.
std::optional<DecryptFailureKind> decrypt_failure_kind_from_code(uint8_t code);

// Telemetry's text: "session_not_found", "not_initialized",
// "invalid_ciphertext", "identity_mismatch", "crypto_failure", "unknown".
std::string_view decrypt_failure_kind_name(DecryptFailureKind kind);
// Log lines' text: "SessionNotFound", ... "Unknown".
std::string_view log_name(DecryptFailureKind kind);

}  // namespace brenvik
