// The MLS layer's error texts as hosts read them, their debug forms, and the
// envelope layer's errors carried into them.
#include <gtest/gtest.h>

#include <set>

#include "mls/mls_error.h"

namespace brenvik::mls {
namespace mls_error_test {

using K = MlsError::Kind;

// Each row pairs an error, built through its factory, with the exact text a host reads. The set of
// kinds gathered on the way is what makes the table complete: a kind that no row builds leaves the
// set smaller than `kKindCount`, even when every text matches.
TEST(MlsError, EveryVariantShowsItsFixedText) {
  struct Case {
    MlsError error;
    std::string text;
  };
  // Where a factory takes two values, the row gives it two different ones, so a swap shows in the
  // text. The order of the arguments is not always the order of the words:
  // `identity_address_mismatch("brvE", "brvD")` takes the expected address first, but its text
  // names the derived 'brvD' first. `commit_not_authorized` also takes the added and removed
  // members, and its text leaves both lists out; they show only in the debug form.
  const std::vector<Case> cases = {
      {MlsError::storage({MlsStorageError::Kind::StoreFailed, "disk"}),
       "Storage error: Failed to store data: disk"},
      {MlsError::with_text(K::CryptoGeneration, "x"), "Crypto generation failed: x"},
      {MlsError::with_text(K::CredentialCreation, "x"), "Credential creation failed: x"},
      {MlsError::with_text(K::KeyPackageCreation, "x"), "Key package creation failed: x"},
      {MlsError::with_text(K::InvalidKeyPackage, "x"), "Invalid key package: x"},
      {MlsError::key_package_outside_validity_window(true),
       "Key package is outside its validity window by this device's clock: it has already "
       "closed"},
      {MlsError::key_package_outside_validity_window(false),
       "Key package is outside its validity window by this device's clock: it has not started "
       "yet"},
      {MlsError::with_text(K::GroupCreation, "x"), "Group creation failed: x"},
      {MlsError::with_text(K::GroupNotFound, "g"), "Group not found: g"},
      {MlsError::with_text(K::AddMember, "x"), "Failed to add member: x"},
      {MlsError::with_text(K::RemoveMember, "x"), "Failed to remove member: x"},
      {MlsError::with_text(K::Encryption, "x"), "Encryption failed: x"},
      {MlsError::with_text(K::Decryption, "x"), "Decryption failed: x"},
      {MlsError::with_text(K::SessionDesync, "x"), "Session out of sync: x"},
      {MlsError::with_text(K::WelcomeProcessing, "x"), "Welcome processing failed: x"},
      {MlsError::serialization("x"), "Serialization failed: x"},
      {MlsError::deserialization("x"), "Deserialization failed: x"},
      {MlsError::not_initialized(), "MLS not initialized"},
      {MlsError::with_text(K::NoKeyPackage, "u"), "No key package available for user: u"},
      {MlsError::with_text(K::SessionNotFound, "u"), "Session not found for user: u"},
      {MlsError::commit_not_authorized("bob", {"a", "b", "c"}, {"d"}),
       "Commit not authorized: bob is not an admin of this group"},
      {MlsError::invalid_message("x"), "Invalid message format: x"},
      {MlsError::with_text(K::UserNotInGroup, "u"), "User not found in group: u"},
      {MlsError::with_text(K::MlsLibrary, "x"), std::string(MlsError::kLibraryPrefix) + "x"},
      {MlsError::with_text(K::Signing, "x"), "Signing failed: x"},
      {MlsError::verification_failed("x"), "Signature verification failed: x"},
      {MlsError::invalid_public_key("x"), "Invalid public key: x"},
      {MlsError::identity_address_mismatch("brvE", "brvD"),
       "Stored identity key derives to 'brvD', but this manager is 'brvE'"},
      {MlsError::with_text(K::InvalidGroupId, "x"), "Invalid group id: x"},
      {MlsError::with_text(K::InvalidUserId, "x"), "Invalid user id: x"},
      {MlsError::credential_identity_mismatch("e", "f"),
       "Credential identity mismatch: expected 'e', key package credential is 'f'"},
      {MlsError::key_package_address_mismatch("c", "d"),
       "Key package signature key derives to 'd', not the claimed address 'c'"},
      {MlsError::leaf_address_mismatch(LeafSource::StoredRoster, "c", "d"),
       "stored roster leaf signature key derives to 'd', not the address its credential claims "
       "('c')"},
      {MlsError::with_text(K::UnsupportedSender, "external"), "Unsupported sender: external"},
      {MlsError::sender_identity_mismatch("c", "a"),
       "Sender identity mismatch: claimed 'c', MLS-authenticated sender is 'a'"},
      {MlsError::session_identity_mismatch("e", "f"),
       "Session identity mismatch: envelope names 'f', sender's session slot is 'e'"},
      {MlsError::welcome_identity_mismatch("e", "f"),
       "Welcome session-slot mismatch: inviter maps to slot 'e', Welcome claims 'f'"},
      {MlsError::reserved_session_namespace("session:x"),
       "Group Welcome may not target the reserved 'session:' namespace: 'session:x'"},
      {MlsError::welcome_group_id_mismatch("e", "m"),
       "Welcome group-id mismatch: wire slot 'e', Welcome installs under 'm'"},
  };
  // A set, because the two validity-window rows share one kind: 39 rows can give at most 38 kinds,
  // so counting rows would not do.
  std::set<K> kinds;
  for (const auto& c : cases) {
    // The kind's name is streamed so that a failure says which row it came from.
    EXPECT_EQ(c.error.message(), c.text) << mls_error_kind_name(c.error.kind());
    kinds.insert(c.error.kind());
  }
  // A new kind needs a row above as well as its place in the count, or this comparison fails.
  EXPECT_EQ(kinds.size(), MlsError::kKindCount);
}

// Both tables hold words that become part of longer messages, so a change here changes error texts
// elsewhere too.
TEST(MlsError, LeafSourcesAndStorageTexts) {
  // These texts are written to stand directly before "leaf signature key derives to", which is why
  // some end in a possessive: "stored roster" gives "stored roster leaf signature key derives to
  // 'd'".
  const std::pair<LeafSource, std::string_view> sources[] = {
      {LeafSource::WelcomeRatchetTree, "Welcome ratchet-tree"},
      {LeafSource::CommittedAdd, "committed Add proposal's"},
      {LeafSource::CommittedUpdate, "committed Update proposal's"},
      {LeafSource::CommitUpdatePath, "commit update-path"},
      {LeafSource::MessageSender, "message sender's"},
      {LeafSource::StoredRoster, "stored roster"},
  };
  for (auto [s, text] : sources) EXPECT_EQ(leaf_source_text(s), text);

  using SK = MlsStorageError::Kind;
  // Every kind has its own prefix before the detail "t". The way back from text to error depends
  // on that, as the prefix is all that tells the kinds apart.
  const std::pair<SK, std::string_view> storage[] = {
      {SK::StoreFailed, "Failed to store data: t"},   {SK::LoadFailed, "Failed to load data: t"},
      {SK::DeleteFailed, "Failed to delete data: t"}, {SK::KeyNotFound, "Key not found: t"},
      {SK::CorruptedData, "Corrupted data: t"},       {SK::Unavailable, "Storage unavailable: t"},
  };
  for (auto [kind, text] : storage) {
    // The trip goes both ways: {KeyNotFound, "t"} becomes "Key not found: t", and reading that
    // must give back the same kind and the bare detail "t", without the prefix. Rewording a prefix
    // on one side only would break the equality.
    MlsStorageError e{kind, "t"};
    EXPECT_EQ(e.message(), text);
    // The engine carries the message; reading it back gives the same error.
    EXPECT_EQ(mls_storage_error_from_message(e.message()), e);
  }
}

// The debug form has three shapes: a bare name for a variant without data, parentheses around a
// single value, and braces with named fields for several values or a flag. Strings are quoted in
// each of them.
TEST(MlsError, DebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(MlsError::not_initialized().debug(), "NotInitialized");
  EXPECT_EQ(MlsError::invalid_public_key("k").debug(), "InvalidPublicKey(\"k\")");
  // The storage error is nested with its own kind and detail, where the message form would spell
  // it out as a sentence.
  EXPECT_EQ(MlsError::storage({MlsStorageError::Kind::KeyNotFound, "k"}).debug(),
            "Storage(KeyNotFound(\"k\"))");
  EXPECT_EQ(MlsError::identity_address_mismatch("e", "d").debug(),
            "IdentityAddressMismatch { expected: \"e\", derived: \"d\" }");
  // Both member lists are printed, and an empty one shows as [] and is not dropped.
  EXPECT_EQ(MlsError::commit_not_authorized("c", {"a"}, {}).debug(),
            "CommitNotAuthorized { committer: \"c\", added: [\"a\"], removed: [] }");
  // The leaf source appears under the field name `context` by its enumerator's name, not by the
  // wording `leaf_source_text` gives for messages.
  EXPECT_EQ(MlsError::leaf_address_mismatch(LeafSource::MessageSender, "c", "d").debug(),
            "LeafAddressMismatch { context: MessageSender, claimed: \"c\", derived: \"d\" }");
  EXPECT_EQ(MlsError::key_package_outside_validity_window(true).debug(),
            "KeyPackageOutsideValidityWindow { expired: true }");
}

// An envelope error becomes the MLS error of the matching kind with its detail unchanged, so the
// prefix is put on once, by the MLS side. The first three checks compare whole errors, the last
// two the finished text.
TEST(MlsError, SealedErrorsKeepTheirTexts) {
  EXPECT_EQ(mls_error_from(SealedError::serialization("s")), MlsError::serialization("s"));
  EXPECT_EQ(mls_error_from(SealedError::deserialization("d")), MlsError::deserialization("d"));
  EXPECT_EQ(mls_error_from(SealedError::invalid_group_id("g")),
            MlsError::with_text(K::InvalidGroupId, "g"));
  EXPECT_EQ(mls_error_from(SealedError::invalid_public_key("Ed25519 public key must be 32 "
                                                           "bytes, got 31"))
                .message(),
            "Invalid public key: Ed25519 public key must be 32 bytes, got 31");
  // 4294967296 is 2^32, one more than a 32-bit length can hold. The size error arrives as a
  // serialization failure, and the number of bytes survives only inside its text.
  EXPECT_EQ(mls_error_from(SealedError::field_too_large(4294967296)).message(),
            "Serialization failed: Field too large for canonical payload length prefix: "
            "4294967296 bytes");
}

}  // namespace mls_error_test
}  // namespace brenvik::mls
