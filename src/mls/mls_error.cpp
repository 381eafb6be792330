/*
 * Builds the MLS layer's error values and renders them as text in two forms. The factories choose
 * a kind and fill the generic slots that kind uses, and message() and debug() later read the same
 * slots back, so the meaning of a slot depends on the kind. Fixed wording sits in tables indexed
 * by the numeric value of an enum, which ties row order to the enum declarations. Storage and
 * sealed-data errors are converted into this type as well, and storage texts can be parsed back
 * into their kind.
 */
#include "mls/mls_error.h"

#include <array>

#include "util/debug_string.h"
#include "util/error.h"

namespace brenvik::mls {
namespace {

// Indexed by MlsStorageError::Kind and used in both directions: message() puts the prefix in
// front, and mls_storage_error_from_message() recognises the kind by it. A changed wording also
// changes which stored or passed-on texts are recognised.
constexpr std::array<std::string_view, 6> kStoragePrefixes = {
    "Failed to store data: ", "Failed to load data: ", "Failed to delete data: ",
    "Key not found: ",        "Corrupted data: ",      "Storage unavailable: ",
};

// Same order as the prefixes above; debug() prints these names.
constexpr std::array<std::string_view, 6> kStorageKindNames = {
    "StoreFailed", "LoadFailed", "DeleteFailed", "KeyNotFound", "CorruptedData", "Unavailable",
};

// Each kind's name and, for the single-text kinds, the fixed prefix of its
// text (empty for the others), in the order of MlsError::Kind.
struct KindText {
  // Printed by debug() and returned by mls_error_kind_name().
  std::string_view name;
  // Read by message() for the kinds that share its last group of cases.
  std::string_view prefix;
};
// A surplus row fails to compile, but a missing one does not: the array would end in blank names,
// and the rows after the gap would describe the wrong kinds.
constexpr std::array<KindText, MlsError::kKindCount> kKinds = {{
    {"Storage", {}},
    {"CryptoGeneration", "Crypto generation failed: "},
    {"CredentialCreation", "Credential creation failed: "},
    {"KeyPackageCreation", "Key package creation failed: "},
    {"InvalidKeyPackage", "Invalid key package: "},
    {"KeyPackageOutsideValidityWindow", {}},
    {"GroupCreation", "Group creation failed: "},
    {"GroupNotFound", kGroupNotFoundPrefix.prefix},
    {"AddMember", "Failed to add member: "},
    {"RemoveMember", "Failed to remove member: "},
    {"Encryption", "Encryption failed: "},
    {"Decryption", "Decryption failed: "},
    {"SessionDesync", "Session out of sync: "},
    {"WelcomeProcessing", "Welcome processing failed: "},
    {"Serialization", "Serialization failed: "},
    {"Deserialization", "Deserialization failed: "},
    {"NotInitialized", {}},
    {"NoKeyPackage", "No key package available for user: "},
    {"SessionNotFound", "Session not found for user: "},
    {"CommitNotAuthorized", {}},
    {"InvalidMessage", "Invalid message format: "},
    {"UserNotInGroup", "User not found in group: "},
    {"MlsLibrary", MlsError::kLibraryPrefix},
    {"Signing", "Signing failed: "},
    {"VerificationFailed", "Signature verification failed: "},
    {"InvalidPublicKey", "Invalid public key: "},
    {"IdentityAddressMismatch", {}},
    {"InvalidGroupId", "Invalid group id: "},
    {"InvalidUserId", "Invalid user id: "},
    {"CredentialIdentityMismatch", {}},
    {"KeyPackageAddressMismatch", {}},
    {"LeafAddressMismatch", {}},
    {"UnsupportedSender", "Unsupported sender: "},
    {"SenderIdentityMismatch", {}},
    {"SessionIdentityMismatch", {}},
    {"WelcomeIdentityMismatch", {}},
    {"ReservedSessionNamespace", {}},
    {"WelcomeGroupIdMismatch", {}},
}};

// Field names of the variants with named fields (first, second).
std::pair<std::string_view, std::string_view> field_names(MlsError::Kind k) {
  using K = MlsError::Kind;
  // The pair mirrors the slots first_ and second_. An empty second name means one field, and two
  // empty names make debug() print the text in parentheses.
  switch (k) {
    case K::IdentityAddressMismatch:
      return {"expected", "derived"};
    case K::CredentialIdentityMismatch:
    case K::SessionIdentityMismatch:
    case K::WelcomeIdentityMismatch:
      return {"expected", "found"};
    case K::KeyPackageAddressMismatch:
    case K::LeafAddressMismatch:
      return {"claimed", "derived"};
    case K::SenderIdentityMismatch:
      return {"claimed", "authenticated"};
    case K::WelcomeGroupIdMismatch:
      return {"expected", "embedded"};
    case K::ReservedSessionNamespace:
      return {"group_id", {}};
    case K::UnsupportedSender:
      return {"detail", {}};
    case K::CommitNotAuthorized:
      return {"committer", {}};
    default:
      return {};
  }
}

// Adds up the lengths first so the result is allocated once. The parts are views, so a temporary
// string passed in must last until the call returns, as it does when written inside the call
// itself.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// Two entries a and b give ["a", "b"], and an empty list gives [].
void append_list(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(", ");
    append_debug_quoted(out, v[i]);
  }
  out.push_back(']');
}

// Identifiers for debug(), in the order of LeafSource; leaf_source_text() has the wording meant
// for message().
constexpr std::array<std::string_view, 6> kLeafSourceNames = {
    "WelcomeRatchetTree", "CommittedAdd",  "CommittedUpdate",
    "CommitUpdatePath",   "MessageSender", "StoredRoster",
};

}  // namespace

// The kind is used as an index unchecked, so it must be one of the six declared values.
std::string MlsStorageError::message() const {
  return concat({kStoragePrefixes[size_t(kind)], text});
}

// Reverses message(): "Key not found: abc" matches row 3 and gives KeyNotFound with the text
// "abc". No prefix is the start of another, so the order of the tests does not affect the result.
// A text without a known prefix becomes Unavailable and is kept whole.
MlsStorageError mls_storage_error_from_message(std::string_view message) {
  for (size_t i = 0; i < kStoragePrefixes.size(); ++i) {
    if (message.starts_with(kStoragePrefixes[i]))
      return {MlsStorageError::Kind(i), std::string(message.substr(kStoragePrefixes[i].size()))};
  }
  return {MlsStorageError::Kind::Unavailable, std::string(message)};
}

// Each phrase is the start of a sentence that goes on with " leaf signature key derives to", which
// is why some end in a possessive.
std::string_view leaf_source_text(LeafSource s) {
  switch (s) {
    case LeafSource::WelcomeRatchetTree:
      return "Welcome ratchet-tree";
    case LeafSource::CommittedAdd:
      return "committed Add proposal's";
    case LeafSource::CommittedUpdate:
      return "committed Update proposal's";
    case LeafSource::CommitUpdatePath:
      return "commit update-path";
    case LeafSource::MessageSender:
      return "message sender's";
    case LeafSource::StoredRoster:
      return "stored roster";
  }
  // Reached only by a value outside the enum.
  return {};
}

std::string_view mls_error_kind_name(MlsError::Kind kind) {
  return kKinds[size_t(kind)].name;
}

// The kind is not checked. It suits those whose message is a prefix and one text; for a kind with
// named slots the others would stay at their defaults.
MlsError MlsError::with_text(Kind kind, std::string text) {
  MlsError e(kind);
  e.first_ = std::move(text);
  return e;
}

// Has the kind and text of an ordinary SessionDesync. The flag alone sets it apart, and neither
// message() nor debug() shows it, so code that cares must test the flag.
MlsError MlsError::sender_out_of_reach(std::string t) {
  MlsError e(Kind::SessionDesync);
  e.first_ = std::move(t);
  e.out_of_reach_ = true;
  return e;
}

// Keeps the storage error whole, so its kind survives and debug() can name it.
MlsError MlsError::storage(MlsStorageError s) {
  MlsError e(Kind::Storage);
  e.storage_ = std::move(s);
  return e;
}

// The flag picks the wording: true for a window that has closed, false for one that has not opened
// yet.
MlsError MlsError::key_package_outside_validity_window(bool expired) {
  MlsError e(Kind::KeyPackageOutsideValidityWindow);
  e.expired_ = expired;
  return e;
}

// The two lists appear in debug() alone; message() names just the committer.
MlsError MlsError::commit_not_authorized(std::string committer, std::vector<std::string> added,
                                         std::vector<std::string> removed) {
  MlsError e(Kind::CommitNotAuthorized);
  e.first_ = std::move(committer);
  e.added_ = std::move(added);
  e.removed_ = std::move(removed);
  return e;
}

// Defines a factory for a kind with two texts. The last two macro arguments become the parameter
// names, and their order decides the slot: the first goes to first_, the second to second_. Both
// are plain strings, so a swapped call compiles and yields a message with the roles reversed.
#define BRENVIK_MLS_PAIR(fn, kind, a, b)                \
  MlsError MlsError::fn(std::string a, std::string b) { \
    MlsError e(Kind::kind);                             \
    e.first_ = std::move(a);                            \
    e.second_ = std::move(b);                           \
    return e;                                           \
  }
// The parameter names follow field_names(), so debug() labels each value as its factory does.
BRENVIK_MLS_PAIR(identity_address_mismatch, IdentityAddressMismatch, expected, derived)
BRENVIK_MLS_PAIR(credential_identity_mismatch, CredentialIdentityMismatch, expected, found)
BRENVIK_MLS_PAIR(key_package_address_mismatch, KeyPackageAddressMismatch, claimed, derived)
BRENVIK_MLS_PAIR(sender_identity_mismatch, SenderIdentityMismatch, claimed, authenticated)
BRENVIK_MLS_PAIR(session_identity_mismatch, SessionIdentityMismatch, expected, found)
BRENVIK_MLS_PAIR(welcome_identity_mismatch, WelcomeIdentityMismatch, expected, found)
BRENVIK_MLS_PAIR(welcome_group_id_mismatch, WelcomeGroupIdMismatch, expected, embedded)
#undef BRENVIK_MLS_PAIR

MlsError MlsError::leaf_address_mismatch(LeafSource context, std::string claimed,
                                         std::string derived) {
  // Written out because it has to store the source too, which message() turns into the opening
  // words.
  MlsError e(Kind::LeafAddressMismatch);
  e.context_ = context;
  e.first_ = std::move(claimed);
  e.second_ = std::move(derived);
  return e;
}

MlsError MlsError::reserved_session_namespace(std::string group_id) {
  MlsError e(Kind::ReservedSessionNamespace);
  e.first_ = std::move(group_id);
  return e;
}

// Has no default case, so a compiler that checks enum switches can point out a new kind that lacks
// a text. Kinds with more than one slot or a fixed sentence have their own case, and the rest
// share the prefix table.
std::string MlsError::message() const {
  switch (kind_) {
    case Kind::Storage:
      return concat({"Storage error: ", storage_.message()});
    case Kind::KeyPackageOutsideValidityWindow:
      return concat({"Key package is outside its validity window by this device's clock: ",
                     expired_ ? "it has already closed" : "it has not started yet"});
    case Kind::NotInitialized:
      return "MLS not initialized";
    case Kind::CommitNotAuthorized:
      return concat({"Commit not authorized: ", first_, " is not an admin of this group"});
    // The derived address, second_, comes first in the sentence and the expected one last; the
    // slots are not in reading order here or in some cases below.
    case Kind::IdentityAddressMismatch:
      return concat(
          {"Stored identity key derives to '", second_, "', but this manager is '", first_, "'"});
    case Kind::CredentialIdentityMismatch:
      return concat({"Credential identity mismatch: expected '", first_,
                     "', key package credential is '", second_, "'"});
    case Kind::KeyPackageAddressMismatch:
      return concat({"Key package signature key derives to '", second_,
                     "', not the claimed address '", first_, "'"});
    case Kind::LeafAddressMismatch:
      // For a stored roster leaf this reads: stored roster leaf signature key derives to 'X', not
      // the address its credential claims ('Y'), with X from second_ and Y from first_.
      return concat({leaf_source_text(context_), " leaf signature key derives to '", second_,
                     "', not the address its credential claims ('", first_, "')"});
    case Kind::SenderIdentityMismatch:
      return concat({"Sender identity mismatch: claimed '", first_,
                     "', MLS-authenticated sender is '", second_, "'"});
    case Kind::SessionIdentityMismatch:
      return concat({"Session identity mismatch: envelope names '", second_,
                     "', sender's session slot is '", first_, "'"});
    case Kind::WelcomeIdentityMismatch:
      return concat({"Welcome session-slot mismatch: inviter maps to slot '", first_,
                     "', Welcome claims '", second_, "'"});
    case Kind::ReservedSessionNamespace:
      return concat(
          {"Group Welcome may not target the reserved 'session:' namespace: '", first_, "'"});
    case Kind::WelcomeGroupIdMismatch:
      return concat({"Welcome group-id mismatch: wire slot '", first_,
                     "', Welcome installs under '", second_, "'"});
    case Kind::CryptoGeneration:
    case Kind::CredentialCreation:
    case Kind::KeyPackageCreation:
    case Kind::InvalidKeyPackage:
    case Kind::GroupCreation:
    case Kind::GroupNotFound:
    case Kind::AddMember:
    case Kind::RemoveMember:
    case Kind::Encryption:
    case Kind::Decryption:
    case Kind::SessionDesync:
    case Kind::WelcomeProcessing:
    case Kind::Serialization:
    case Kind::Deserialization:
    case Kind::NoKeyPackage:
    case Kind::SessionNotFound:
    case Kind::InvalidMessage:
    case Kind::UserNotInGroup:
    case Kind::MlsLibrary:
    case Kind::Signing:
    case Kind::VerificationFailed:
    case Kind::InvalidPublicKey:
    case Kind::InvalidGroupId:
    case Kind::InvalidUserId:
    case Kind::UnsupportedSender:
      // KeyPackageCreation with the text "no signer" gives "Key package creation failed: no
      // signer".
      return concat({kKinds[size_t(kind_)].prefix, first_});
  }
  return {};
}

// Prints the kind's name followed by its data as nested parentheses or as named fields. Kinds
// holding more than the two text slots, or none, are finished inside the switch; the others leave
// it and are laid out by field_names().
std::string MlsError::debug() const {
  std::string out(mls_error_kind_name(kind_));
  switch (kind_) {
    case Kind::NotInitialized:
      return out;
    case Kind::Storage:
      out.append("(");
      // Two levels, the outer for this type and the inner for the storage kind, as in
      // Storage(LoadFailed("x")).
      out.append(kStorageKindNames[size_t(storage_.kind)]);
      out.append("(");
      append_debug_quoted(out, storage_.text);
      out.append("))");
      return out;
    case Kind::KeyPackageOutsideValidityWindow:
      out.append(expired_ ? " { expired: true }" : " { expired: false }");
      return out;
    case Kind::CommitNotAuthorized:
      out.append(" { committer: ");
      append_debug_quoted(out, first_);
      out.append(", added: ");
      append_list(out, added_);
      out.append(", removed: ");
      append_list(out, removed_);
      out.append(" }");
      return out;
    case Kind::LeafAddressMismatch:
      out.append(" { context: ");
      out.append(kLeafSourceNames[size_t(context_)]);
      out.append(", claimed: ");
      append_debug_quoted(out, first_);
      out.append(", derived: ");
      append_debug_quoted(out, second_);
      out.append(" }");
      return out;
    default:
      break;
  }
  auto [a, b] = field_names(kind_);
  // No field names means one bare text, as in Signing("x").
  if (a.empty()) {
    out.append("(");
    append_debug_quoted(out, first_);
    out.append(")");
    return out;
  }
  out.append(" { ");
  out.append(a);
  out.append(": ");
  append_debug_quoted(out, first_);
  // SenderIdentityMismatch gives both fields, { claimed: "a", authenticated: "b" }, while
  // UnsupportedSender stops after { detail: "x" }.
  if (!b.empty()) {
    out.append(", ");
    out.append(b);
    out.append(": ");
    append_debug_quoted(out, second_);
  }
  out.append(" }");
  return out;
}

// Maps by kind and passes the bare text where a matching MLS kind exists, since that kind's own
// prefix is added by message().
MlsError mls_error_from(const SealedError& e) {
  switch (e.kind) {
    case SealedError::Kind::Serialization:
      return MlsError::serialization(e.text);
    case SealedError::Kind::Deserialization:
      return MlsError::deserialization(e.text);
    case SealedError::Kind::InvalidGroupId:
      return MlsError::with_text(MlsError::Kind::InvalidGroupId, e.text);
    case SealedError::Kind::InvalidPublicKey:
      return MlsError::invalid_public_key(e.text);
    case SealedError::Kind::FieldTooLarge:
      // There is no matching kind for this one, so it becomes a serialization error with the full
      // message, which keeps the cause in the text.
      return MlsError::serialization(e.message());
  }
  return MlsError::serialization(e.message());
}

}  // namespace brenvik::mls
