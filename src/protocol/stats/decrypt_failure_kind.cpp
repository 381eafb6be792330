/*
 * Sorts the error of a failed MLS decryption into a coarse kind. Several error kinds share one
 * answer, so the result cannot tell a missing group from a missing session, or a malformed message
 * from one that fails to decrypt: Deserialization and Decryption both give InvalidCiphertext.
 */
#include "protocol/stats/decrypt_failure_kind.h"

namespace brenvik {

DecryptFailureKind decrypt_failure_kind(const mls::MlsError& error) {
  using K = mls::MlsError::Kind;
  using D = DecryptFailureKind;
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added error kind that still needs sorting here.
  switch (error.kind()) {
    case K::GroupNotFound:
    case K::SessionNotFound:
      return D::SessionNotFound;
    case K::NotInitialized:
      return D::NotInitialized;
    case K::Decryption:
    case K::Deserialization:
    case K::InvalidMessage:
      return D::InvalidCiphertext;
    case K::VerificationFailed:
    case K::InvalidPublicKey:
      return D::IdentityMismatch;
    case K::Storage:
    case K::CryptoGeneration:
    case K::Encryption:
    case K::SessionDesync:
    case K::MlsLibrary:
    case K::Signing:
      return D::CryptoFailure;
    // Failures that are not about the ciphertext or the keys, and the
    // identity, credential, leaf, sender, session-slot and Welcome checks.
    case K::CredentialCreation:
    case K::KeyPackageCreation:
    case K::InvalidKeyPackage:
    case K::KeyPackageOutsideValidityWindow:
    case K::GroupCreation:
    case K::AddMember:
    case K::RemoveMember:
    case K::WelcomeProcessing:
    case K::Serialization:
    case K::NoKeyPackage:
    case K::CommitNotAuthorized:
    case K::UserNotInGroup:
    case K::IdentityAddressMismatch:
    case K::InvalidGroupId:
    case K::InvalidUserId:
    case K::CredentialIdentityMismatch:
    case K::KeyPackageAddressMismatch:
    case K::LeafAddressMismatch:
    case K::UnsupportedSender:
    case K::SenderIdentityMismatch:
    case K::SessionIdentityMismatch:
    case K::WelcomeIdentityMismatch:
    case K::ReservedSessionNamespace:
    case K::WelcomeGroupIdMismatch:
      return D::Unknown;
  }
  // Reached when the value matches no case above, so the function returns a kind even then.
  return D::Unknown;
}

}  // namespace brenvik
