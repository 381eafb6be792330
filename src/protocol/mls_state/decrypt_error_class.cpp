/*
 * Turns a failed MLS decryption into what the receiving side does next, in functions that keep no
 * state between calls. The error kind is first sorted into a row, which pairs a handling class
 * with a failure kind; the row and the withhold switch then give the extra step, the dispatch
 * outcome and, when an event is raised, its code and reason. For example, Decryption becomes
 * Crypto with InvalidCiphertext, and ends as no step, Deferred and the InvalidCiphertext code.
 */
#include "protocol/mls_state/decrypt_error_class.h"

#include <string>

namespace brenvik {

namespace {
using MK = mls::MlsError::Kind;
}  // namespace

DecryptRow classify_decrypt_error(mls::MlsError::Kind k) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind that has no row here; the return after the switch covers a value outside the listed ones.
  switch (k) {
    case MK::LeafAddressMismatch:
    case MK::UnsupportedSender:
    case MK::SenderIdentityMismatch:
      return {DecryptRow::Kind::IdentityRefusal, DecryptFailureKind::Unknown};
    case MK::SessionIdentityMismatch:
      return {DecryptRow::Kind::SlotRefusal, DecryptFailureKind::Unknown};
    // A NotReady row parks the message and raises no event, so this Unknown never becomes a host
    // event code in decrypt_failure_action.
    case MK::GroupNotFound:
    case MK::SessionNotFound:
      return {DecryptRow::Kind::NotReady, DecryptFailureKind::Unknown};
    case MK::NotInitialized:
      return {DecryptRow::Kind::NotInitialized, DecryptFailureKind::NotInitialized};
    case MK::SessionDesync:
      return {DecryptRow::Kind::Desync, DecryptFailureKind::CryptoFailure};
    case MK::Storage:
    case MK::CryptoGeneration:
    case MK::Encryption:
    case MK::Signing:
    case MK::MlsLibrary:
      return {DecryptRow::Kind::Crypto, DecryptFailureKind::CryptoFailure};
    case MK::Decryption:
    case MK::Deserialization:
    case MK::InvalidMessage:
      return {DecryptRow::Kind::Crypto, DecryptFailureKind::InvalidCiphertext};
    case MK::VerificationFailed:
    case MK::InvalidPublicKey:
      return {DecryptRow::Kind::Crypto, DecryptFailureKind::IdentityMismatch};
    // Stays in the Crypto class but reports Unknown. Crypto and Other rows end the same way in
    // decrypt_failure_action, so there only the failure kind shapes the result.
    case MK::Serialization:
      return {DecryptRow::Kind::Crypto, DecryptFailureKind::Unknown};
    case MK::CredentialCreation:
    case MK::KeyPackageCreation:
    case MK::InvalidKeyPackage:
    case MK::KeyPackageOutsideValidityWindow:
    case MK::GroupCreation:
    case MK::AddMember:
    case MK::RemoveMember:
    case MK::WelcomeProcessing:
    case MK::NoKeyPackage:
    case MK::CommitNotAuthorized:
    case MK::UserNotInGroup:
    case MK::IdentityAddressMismatch:
    case MK::InvalidGroupId:
    case MK::InvalidUserId:
    case MK::CredentialIdentityMismatch:
    case MK::KeyPackageAddressMismatch:
    case MK::WelcomeIdentityMismatch:
    case MK::ReservedSessionNamespace:
    case MK::WelcomeGroupIdMismatch:
      return {DecryptRow::Kind::Other, DecryptFailureKind::Unknown};
  }
  return {DecryptRow::Kind::Other, DecryptFailureKind::Unknown};
}

DecryptionFailureCode decrypt_failure_code(DecryptFailureKind kind) {
  switch (kind) {
    // classify_decrypt_error already gives a missing session the kind Unknown; a SessionNotFound
    // kind passed in directly ends in the same code.
    case DecryptFailureKind::SessionNotFound:
    case DecryptFailureKind::Unknown:
      return DecryptionFailureCode::Unknown;
    case DecryptFailureKind::NotInitialized:
      return DecryptionFailureCode::NotInitialized;
    case DecryptFailureKind::InvalidCiphertext:
      return DecryptionFailureCode::InvalidCiphertext;
    case DecryptFailureKind::IdentityMismatch:
      return DecryptionFailureCode::IdentityMismatch;
    case DecryptFailureKind::CryptoFailure:
      return DecryptionFailureCode::CryptoFailure;
  }
  return DecryptionFailureCode::Unknown;
}

DecryptFailureAction decrypt_failure_action(DecryptRow row, bool withhold) {
  using S = DecryptFailureAction::Step;
  using O = DispatchOutcome::Kind;
  const std::string class_name(log_name(row.failure_kind));
  switch (row.kind) {
    // Both refusal rows are Rejected without a code, so neither raises a failure event; they
    // differ only in the slot warning.
    case DecryptRow::Kind::IdentityRefusal:
      return {S::None, O::Rejected, std::nullopt, {}};
    case DecryptRow::Kind::SlotRefusal:
      return {S::SlotWarning, O::Rejected, std::nullopt, {}};
    case DecryptRow::Kind::NotReady:
      return {S::Park, O::Deferred, std::nullopt, {}};
    case DecryptRow::Kind::NotInitialized:
      // Not acknowledged: the sender's retry delivers it once MLS is up.
      return {S::None, O::Deferred, DecryptionFailureCode::NotInitialized,
              "Failed to decrypt MLS message (not initialized)"};
    case DecryptRow::Kind::Desync:
      // With withhold set, a desync asks for a rekey and raises no event. Without it, the row
      // leaves the switch for the common ending: no extra step, and an event with the
      // CryptoFailure code.
      if (withhold) return {S::Rekey, O::Deferred, std::nullopt, {}};
      break;
    case DecryptRow::Kind::Crypto:
    case DecryptRow::Kind::Other:
      break;
  }
  // A message this device could not read was not received: acknowledging
  // it would have its sender report a delivery that did not happen (a copy
  // damaged on the air, or junk under the message's id). It is left
  // unacknowledged whatever the switch says, so the sender's resend brings
  // the intact copy, or the sender reports the failure at its retry limit.
  return {S::None, O::Deferred, decrypt_failure_code(row.failure_kind),
          "Failed to decrypt MLS message (" + class_name +
              "); not acknowledged, so the sender's resend can still deliver it"};
}

}  // namespace brenvik
