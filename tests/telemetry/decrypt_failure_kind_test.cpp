#include "telemetry/decrypt_failure_kind.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// A record carries the kind as its code; the code, the record's text and the
// log text of each kind must stay together.
TEST(DecryptFailureKind, CodeRecordTextAndLogTextOfEveryKind) {
  struct Row {
    DecryptFailureKind kind;
    uint8_t code;
    std::string_view record_text;
    std::string_view log_text;
  };
  const Row rows[] = {
      {DecryptFailureKind::SessionNotFound, 0, "session_not_found", "SessionNotFound"},
      {DecryptFailureKind::NotInitialized, 1, "not_initialized", "NotInitialized"},
      {DecryptFailureKind::InvalidCiphertext, 2, "invalid_ciphertext", "InvalidCiphertext"},
      {DecryptFailureKind::IdentityMismatch, 3, "identity_mismatch", "IdentityMismatch"},
      {DecryptFailureKind::CryptoFailure, 4, "crypto_failure", "CryptoFailure"},
      {DecryptFailureKind::Unknown, 5, "unknown", "Unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.log_text);
    EXPECT_EQ(decrypt_failure_code_of(r.kind), r.code);
    EXPECT_EQ(decrypt_failure_kind_from_code(r.code), r.kind);
    EXPECT_EQ(decrypt_failure_kind_name(r.kind), r.record_text);
    EXPECT_EQ(log_name(r.kind), r.log_text);
  }
}

TEST(DecryptFailureKind, CodeOutsideTheSixIsNoKind) {
  EXPECT_EQ(decrypt_failure_kind_from_code(6), std::nullopt);
  EXPECT_EQ(decrypt_failure_kind_from_code(255), std::nullopt);
}

}  // namespace
}  // namespace brenvik
