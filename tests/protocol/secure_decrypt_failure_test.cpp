// How every MLS error of a 1:1 decryption is handled, with the
// report_decryption_failures switch set and clear: the outcome (and so
// whether an acknowledgement leaves: never for a message that could not be
// read), the failure event's code and reason, and the extra step (parking,
// the slot warning, the re-key, which only the switch starts).
#include <gtest/gtest.h>

#include <set>

#include "protocol/secure/inbound_sessions.h"

namespace brenvik::testing {
namespace {

using MK = mls::MlsError::Kind;
using S = DecryptFailureAction::Step;
using O = DispatchOutcome::Kind;
using C = DecryptionFailureCode;

// What one error kind must lead to under one switch setting. The reason is compared only when a
// code is expected; rows without a code leave it empty and unchecked.
struct Expect {
  S step;
  O outcome;
  std::optional<C> code;
  std::string reason;
};

// The rows of the classification: what each variant does, switch clear and
// switch set.
struct Row {
  // The rows are matched to the enum by position, so this field exists to prove that the position
  // is right.
  MK kind;
  Expect clear;
  Expect set;
};

const std::string kNotInit = "Failed to decrypt MLS message (not initialized)";
// Builds the full expected text around the class name: withheld("Unknown") gives "Failed to
// decrypt MLS message (Unknown); not acknowledged, ...". The not-initialized case has its own text
// without that tail, hence the separate constant.
std::string withheld(const char* cls) {
  return std::string("Failed to decrypt MLS message (") + cls +
         "); not acknowledged, so the sender's resend can still deliver it";
}
// For kinds with a failure class of their own. The class is passed twice, as the code and as the
// word in the reason, and both must name the same one. The switch changes nothing here, so one
// expectation fills both columns.
Row crypto(MK k, C code, const char* cls) {
  Expect e{S::None, O::Deferred, code, withheld(cls)};
  return {k, e, e};
}
Row other(MK k) {
  Expect e{S::None, O::Deferred, C::Unknown, withheld("Unknown")};
  return {k, e, e};
}
// For kinds whose whole expectation is spelled out by the caller, again the same with the switch
// set and clear.
Row same(MK k, Expect e) {
  return {k, e, e};
}

// Runs each error kind through classification and then the action choice, once per switch setting.
// Rejected goes with the address and identity refusals listed below and with the slot warning; the
// remaining kinds are Deferred.
TEST(DecryptFailureTable, EveryVariantWithTheSwitchSetAndClear) {
  const Expect refuse{S::None, O::Rejected, std::nullopt, ""};
  const Expect slot{S::SlotWarning, O::Rejected, std::nullopt, ""};
  const Expect park{S::Park, O::Deferred, std::nullopt, ""};
  const Expect not_init{S::None, O::Deferred, C::NotInitialized, kNotInit};
  // SessionDesync is the one row whose two columns differ: with the switch clear it reports a
  // CryptoFailure event, with it set it starts a re-key and reports no code.
  const std::vector<Row> rows{
      crypto(MK::Storage, C::CryptoFailure, "CryptoFailure"),
      crypto(MK::CryptoGeneration, C::CryptoFailure, "CryptoFailure"),
      other(MK::CredentialCreation),
      other(MK::KeyPackageCreation),
      other(MK::InvalidKeyPackage),
      other(MK::KeyPackageOutsideValidityWindow),
      other(MK::GroupCreation),
      same(MK::GroupNotFound, park),
      other(MK::AddMember),
      other(MK::RemoveMember),
      crypto(MK::Encryption, C::CryptoFailure, "CryptoFailure"),
      crypto(MK::Decryption, C::InvalidCiphertext, "InvalidCiphertext"),
      {MK::SessionDesync,
       {S::None, O::Deferred, C::CryptoFailure, withheld("CryptoFailure")},
       {S::Rekey, O::Deferred, std::nullopt, ""}},
      other(MK::WelcomeProcessing),
      crypto(MK::Serialization, C::Unknown, "Unknown"),
      crypto(MK::Deserialization, C::InvalidCiphertext, "InvalidCiphertext"),
      same(MK::NotInitialized, not_init),
      other(MK::NoKeyPackage),
      same(MK::SessionNotFound, park),
      other(MK::CommitNotAuthorized),
      crypto(MK::InvalidMessage, C::InvalidCiphertext, "InvalidCiphertext"),
      other(MK::UserNotInGroup),
      crypto(MK::MlsLibrary, C::CryptoFailure, "CryptoFailure"),
      crypto(MK::Signing, C::CryptoFailure, "CryptoFailure"),
      crypto(MK::VerificationFailed, C::IdentityMismatch, "IdentityMismatch"),
      crypto(MK::InvalidPublicKey, C::IdentityMismatch, "IdentityMismatch"),
      other(MK::IdentityAddressMismatch),
      other(MK::InvalidGroupId),
      other(MK::InvalidUserId),
      other(MK::CredentialIdentityMismatch),
      other(MK::KeyPackageAddressMismatch),
      same(MK::LeafAddressMismatch, refuse),
      same(MK::UnsupportedSender, refuse),
      same(MK::SenderIdentityMismatch, refuse),
      same(MK::SessionIdentityMismatch, slot),
      other(MK::WelcomeIdentityMismatch),
      other(MK::ReservedSessionNamespace),
      other(MK::WelcomeGroupIdMismatch),
  };
  // A kind added to the enum without a row here stops the test at once, before the loop could pair
  // kinds with the wrong expectations.
  ASSERT_EQ(rows.size(), mls::MlsError::kKindCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(size_t(rows[i].kind), i) << "rows follow the declaration order";
    for (bool withhold : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (withhold ? " withheld" : " acknowledged"));
      const Expect& e = withhold ? rows[i].set : rows[i].clear;
      DecryptFailureAction a =
          decrypt_failure_action(classify_decrypt_error(rows[i].kind), withhold);
      EXPECT_EQ(a.step, e.step);
      EXPECT_EQ(a.outcome, e.outcome);
      EXPECT_EQ(a.code, e.code);
      // Rows that park, refuse, warn or re-key expect no code, so whatever text comes with them is
      // left open.
      if (e.code) {
        EXPECT_EQ(a.reason, e.reason);
      }
    }
  }
}

TEST(DecryptFailureTable, JoinFailureDescriptionsAreDistinct) {
  std::set<std::string_view> seen;
  // The insert reports false for a text already in the set, so two kinds sharing one description
  // fail at the second one's index.
  for (size_t i = 0; i < mls::MlsError::kKindCount; ++i)
    EXPECT_TRUE(seen.insert(mls_error_description(MK(i))).second) << i;
  EXPECT_EQ(mls_error_description(MK::WelcomeIdentityMismatch),
            "The Welcome names a session slot that is not the one shared with its inviter");
}

}  // namespace
}  // namespace brenvik::testing
