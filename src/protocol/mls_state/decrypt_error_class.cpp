#include "protocol/mls_state/decrypt_error_class.h"

namespace brenvik {

namespace {
using MK = mls::MlsError::Kind;
}  // namespace

DecryptRow classify_decrypt_error(mls::MlsError::Kind k) {
  switch (k) {
    case MK::LeafAddressMismatch:
    case MK::UnsupportedSender:
    case MK::SenderIdentityMismatch:
      return {DecryptRow::Kind::IdentityRefusal, DecryptFailureKind::Unknown};
    case MK::SessionIdentityMismatch:
      return {DecryptRow::Kind::SlotRefusal, DecryptFailureKind::Unknown};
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

}  // namespace brenvik
