/*
 * Derives the keys and tags used for Nostr events. Secrets come from HKDF over an install secret,
 * an address or a username, with a separate label for each purpose, and become key pairs through
 * NostrKeyPair::from_secret(). Tags take a shorter path: a SHA-256 hash is treated as a secret
 * scalar and its public key is the tag. Apart from the one-off keys, which start from random
 * bytes, the same input gives the same result, so two parties can reach a key or tag
 * independently.
 */
#include "nostr/nostr_keys.h"

#include "crypto/hkdf.h"
#include "crypto/sha256.h"
#include "util/hex.h"

namespace brenvik::nostr {
namespace {

// A 32-byte output falls outside the valid scalar range with a chance of about 2^-128, so counter
// 0 practically always succeeds; the bound just guarantees that the loop ends.
constexpr int kDerivationAttempts = 8;

// HKDF-Extract (no salt) over the key material, then HKDF-Expand with info
// label || counter for counters 0..7 until the output is a valid scalar.
Result<crypto::SecretArray<32>, TransportError> derive_secret(ByteView ikm, std::string_view label,
                                                              std::string_view failure) {
  const crypto::SecretArray<32> prk = crypto::hkdf_extract(ByteView(), ikm);
  for (int c = 0; c < kDerivationAttempts; ++c) {
    // A named byte is needed because the view passed to hkdf_expand() points at it.
    const uint8_t counter = uint8_t(c);
    crypto::SecretArray<32> out;
    if (!crypto::hkdf_expand(prk.view(), {as_bytes(label), ByteView(&counter, 1)}, out.span()).ok())
      continue;
    if (!crypto::secp256k1_secret_is_valid(out.view())) continue;
    return out;
  }
  return Err(TransportError::crypto(std::string(failure)));
}

Result<NostrKeyPair, TransportError> derive_from(ByteView ikm, std::string_view label,
                                                 std::string_view failure) {
  BRENVIK_TRY(crypto::SecretArray<32> secret, derive_secret(ikm, label, failure));
  return NostrKeyPair::from_secret(secret.view());
}

constexpr std::string_view kRecordSealFailure =
    "Failed to derive a record-seal key for the address";
constexpr std::string_view kDiscoverySealFailure =
    "Failed to derive a discovery-seal key for the username";

// Turning the hash into a public key makes the tag a valid x-only key, the form that a "p" tag
// expects. Unlike derive_secret() there is no second try: a hash that is no valid scalar is an
// error.
Result<std::string, TransportError> tag_of(const crypto::Digest32& s, std::string_view prefix) {
  auto pk = crypto::secp256k1_xonly_public_key(ByteView(s.data(), s.size()));
  if (!pk.ok())
    return Err(TransportError::crypto(std::string(prefix) +
                                      std::string(crypto::crypto_error_message(pk.error()))));
  return hex_encode(*pk);
}

}  // namespace

// The hex is computed from pair_, as the parameter has been moved from by then. This relies on
// pair_ being declared before public_hex_ in the class.
NostrKeyPair::NostrKeyPair(crypto::SchnorrKeyPair pair)
    : pair_(std::move(pair)), public_hex_(hex_encode(pair_.public_key())) {}

Result<NostrKeyPair, TransportError> NostrKeyPair::from_secret(ByteView secret) {
  auto kp = crypto::SchnorrKeyPair::from_secret(secret);
  if (!kp.ok())
    return Err(TransportError::crypto(std::string(crypto::crypto_error_message(kp.error()))));
  return NostrKeyPair(std::move(kp).value());
}

Result<crypto::SchnorrSignature, TransportError> NostrKeyPair::sign_id(ByteView id) const {
  // With fixed auxiliary data BIP-340 signing is deterministic: the same key and id give the same
  // signature, and signing needs no random source.
  static constexpr uint8_t kZeroAux[32] = {};
  auto sig = pair_.sign(id, ByteView(kZeroAux, 32));
  if (!sig.ok())
    return Err(TransportError::crypto("Schnorr signing failed: " +
                                      std::string(crypto::crypto_error_message(sig.error()))));
  return *sig;
}

Result<std::array<uint8_t, 32>, std::string> decode_hex32(std::string_view text) {
  // Checked before the exact length, so 63 digits report an odd number and 62 an invalid length.
  if (text.size() % 2 != 0) return Err(std::string("Odd number of digits"));
  if (text.size() != 64) return Err(std::string("Invalid string length"));
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      std::string reason = "Invalid character ";
      // Printable characters are quoted and others shown as hex, which keeps control bytes out of
      // the message: 'g' appears as 'g', a newline as 0x0a. Positions count from 0.
      if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f) {
        reason.append("'").push_back(c);
        reason.append("'");
      } else {
        reason.append("0x").append(hex_encode(ByteView(reinterpret_cast<const uint8_t*>(&c), 1)));
      }
      return Err(reason + " at position " + std::to_string(i));
    }
  }
  // Used without checking the result, since the tests above leave exactly 64 hex digits, which
  // decode to 32 bytes.
  auto bytes = hex_decode(text);
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<crypto::SecretArray<32>, TransportError> random_secret_32(const NostrEnv& env) {
  crypto::SecretArray<32> s;
  if (auto r = env.fill_random(s.span()); !r.ok())
    return Err(TransportError::crypto("OS RNG failure: " + r.error()));
  return s;
}

Result<NostrKeyPair, TransportError> derive_nostr_signing_key(ByteView install_secret) {
  if (install_secret.size() < kMinInstallSecret)
    return Err(TransportError::crypto(
        "Install secret too short: " + std::to_string(install_secret.size()) + " bytes (minimum " +
        std::to_string(kMinInstallSecret) + ")"));
  return derive_from(install_secret, kSigningKeyLabel,
                     "Failed to derive a valid signing key from the install secret");
}

Result<NostrKeyPair, TransportError> generate_nostr_signing_key(const NostrEnv& env) {
  BRENVIK_TRY(auto secret, random_secret_32(env));
  // The random bytes go through the same derivation as an install secret, which ensures that the
  // resulting key is a valid scalar.
  return derive_nostr_signing_key(secret.view());
}

Result<std::string, TransportError> nostr_routing_tag(const Address& address) {
  // The text form of the address is hashed, so sender and recipient agree on the tag only as long
  // as encode_address() gives both the same text.
  const std::string text = encode_address(address);
  return tag_of(crypto::sha256(as_bytes(text)), "Invalid routing tag for address: ");
}

Result<std::string, TransportError> derive_discovery_tag(std::string_view username) {
  // The username is hashed byte for byte after the prefix, with no case folding here: "Ann" and
  // "ann" get different tags.
  return tag_of(crypto::sha256({as_bytes(kDiscoveryTagPrefix), as_bytes(username)}),
                "Invalid discovery tag for username: ");
}

Result<NostrKeyPair, TransportError> derive_record_seal_key(const Address& address) {
  const std::string text = encode_address(address);
  return derive_from(as_bytes(text), kRecordSealKeyLabel, kRecordSealFailure);
}

Result<NostrKeyPair, TransportError> derive_discovery_seal_key(std::string_view username) {
  return derive_from(as_bytes(username), kDiscoverySealKeyLabel, kDiscoverySealFailure);
}

Result<crypto::SecretArray<32>, TransportError> derive_record_seal_secret(const Address& address) {
  const std::string text = encode_address(address);
  // Uses the same input and label as derive_record_seal_key(), so this is the secret half of that
  // pair. Changing one without the other would make sealed records unreadable.
  return derive_secret(as_bytes(text), kRecordSealKeyLabel, kRecordSealFailure);
}

Result<crypto::SecretArray<32>, TransportError> derive_discovery_seal_secret(
    std::string_view username) {
  // Must likewise stay in step with derive_discovery_seal_key(), whose public half seals the
  // discovery records.
  return derive_secret(as_bytes(username), kDiscoverySealKeyLabel, kDiscoverySealFailure);
}

}  // namespace brenvik::nostr
