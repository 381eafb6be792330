/*
 * Creates, serializes and parses signature key pairs, and turns a stored pair back into a usable
 * signing key. Writing and reading share one table of scheme names, so a written name maps back to
 * the same enum value. Generation and signing handle Ed25519 alone; pairs of the other schemes can
 * be written and read, but yield no signer.
 */
#include "mls/signature_key_pair.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/json_writer.h"

namespace brenvik::mls {
namespace {

// Runs parallel to kSchemes: the same index must mean the same scheme in both, so add or reorder
// entries in the two together.
constexpr std::array<std::string_view, 5> kSchemeNames = {
    "ECDSA_SECP256R1_SHA256",
    "ECDSA_SECP384R1_SHA384",
    "ECDSA_SECP521R1_SHA512",
    "ED25519",
    "ED448",
};
constexpr std::array<SignatureScheme, 5> kSchemes = {
    SignatureScheme::EcdsaSecp256r1Sha256,
    SignatureScheme::EcdsaSecp384r1Sha384,
    SignatureScheme::EcdsaSecp521r1Sha512,
    SignatureScheme::Ed25519,
    SignatureScheme::Ed448,
};

// Positions here are the indices the switch in read_signature_key_pair receives; reordering them
// would store values in the wrong members.
constexpr JsonField kSignatureKeyPairFields[] = {
    {"private", FieldRule::Required},
    {"public", FieldRule::Required},
    {"signature_scheme", FieldRule::Required},
};

}  // namespace

// A value outside the table gives an empty view.
std::string_view signature_scheme_name(SignatureScheme s) {
  for (size_t i = 0; i < kSchemes.size(); ++i)
    if (kSchemes[i] == s) return kSchemeNames[i];
  return {};
}

Result<SignatureKeyPair, crypto::CryptoError> generate_ed25519_key_pair() {
  BRENVIK_TRY(auto key, crypto::Ed25519PrivateKey::generate());
  SignatureKeyPair pair;
  pair.private_key = crypto::SecretBytes(key.seed().view());
  pair.public_key.assign(key.public_key().begin(), key.public_key().end());
  pair.scheme = SignatureScheme::Ed25519;
  return pair;
}

crypto::SecretBytes write_signature_key_pair(const SignatureKeyPair& pair) {
  // A byte takes at most four characters, three digits and a comma; 32-byte halves give 64 + 4 *
  // 64 = 320.
  JsonWriter w(64 + 4 * (pair.private_key.size() + pair.public_key.size()));
  w.begin_object();
  w.key("private").byte_array(pair.private_key.view());
  w.key("public").byte_array(pair.public_key);
  w.field_str("signature_scheme", signature_scheme_name(pair.scheme));
  w.end_object();
  std::string text = w.take();
  crypto::SecretBytes out(as_bytes(text));
  // A plain std::string does not clear its memory, so the private key's digits are wiped once
  // copied.
  crypto::secure_wipe(text.data(), text.size());
  return out;
}

Result<SignatureKeyPair, std::string> read_signature_key_pair(ByteView bytes) {
  JsonReader r(bytes);
  SignatureKeyPair pair;
  auto st = read_record(
      r, "struct SignatureKeyPair", kSignatureKeyPairFields, [&](size_t i) -> JsonStatus {
        switch (i) {
          case 0: {
            BRENVIK_TRY(Bytes b, r.read_byte_array());
            pair.private_key = crypto::SecretBytes(b);
            // The parsed array is a second plain copy of the private key.
            crypto::secure_wipe(b.data(), b.size());
            return {};
          }
          case 1: {
            BRENVIK_TRY(pair.public_key, r.read_byte_array());
            return {};
          }
          case 2: {
            BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum SignatureScheme", kSchemeNames));
            // "ED25519" is index 3, giving kSchemes[3], Ed25519.
            pair.scheme = kSchemes[idx];
            return {};
          }
        }
        return {};
      });
  // Runs only after a successful record, so an earlier error is kept.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  // Pairs of other schemes are returned without a check that their halves match.
  if (pair.scheme == SignatureScheme::Ed25519) {
    auto derived = crypto::ed25519_public_key(pair.private_key.view());
    if (!derived.ok())
      return Err(std::string("ED25519 private key must be a 32-byte seed, got ") +
                 std::to_string(pair.private_key.size()) + " bytes");
    if (!std::ranges::equal(derived.value(), pair.public_key))
      return Err(std::string("ED25519 private key does not belong to the public key"));
  }
  return pair;
}

std::optional<crypto::Ed25519PrivateKey> ed25519_signer(const SignatureKeyPair& pair) {
  if (pair.scheme != SignatureScheme::Ed25519) return std::nullopt;
  auto k = crypto::Ed25519PrivateKey::from_seed(pair.private_key.view());
  // A rejected seed looks the same to the caller as another scheme.
  if (!k.ok()) return std::nullopt;
  return std::move(k).value();
}

}  // namespace brenvik::mls
