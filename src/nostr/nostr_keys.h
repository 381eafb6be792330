// Nostr key pairs and the fixed derivations behind every key the library
// uses on Nostr: the transport's signing key from a per-install secret, the
// routing tag and record-seal key of an address, and the discovery tag and
// discovery-seal key of a username. The address or username is the key
// material; the HKDF info is only the label and a counter byte.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "crypto/secp256k1.h"
#include "message_model/address.h"
#include "message_model/errors.h"
#include "nostr/nostr_env.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::nostr {

inline constexpr std::string_view kSigningKeyLabel = "brenvik-protocol/nostr/v1/signing-key/";
inline constexpr std::string_view kRecordSealKeyLabel =
    "brenvik-protocol/nostr/v1/record-seal-key/";
inline constexpr std::string_view kDiscoverySealKeyLabel =
    "brenvik-protocol/nostr/v1/discovery-seal-key/";
inline constexpr std::string_view kDiscoveryTagPrefix = "kfquzpn-kbjb-o4:";
inline constexpr size_t kMinInstallSecret = 16;

// A signer: the x-only public key as 64 lowercase hex characters and the
// secret scalar (wiped when the pair is released).
class NostrKeyPair {
 public:
  // The secret must be a valid secp256k1 scalar (crypto error otherwise).
  static Result<NostrKeyPair, TransportError> from_secret(ByteView secret);

  const std::string& public_key_hex() const { return public_hex_; }
  const crypto::XOnlyPublicKey& public_key() const { return pair_.public_key(); }
  ByteView secret() const { return pair_.secret().view(); }
  // BIP-340 over a 32-byte event id with 32 zero bytes of auxiliary
  // randomness, so a signature depends on key and id alone.
  Result<crypto::SchnorrSignature, TransportError> sign_id(ByteView id) const;

 private:
  explicit NostrKeyPair(crypto::SchnorrKeyPair pair);
  crypto::SchnorrKeyPair pair_;
  std::string public_hex_;
};

// A 32-byte key given as hex text. The reasons follow the usual hex decoder
// wording: "Odd number of digits", "Invalid string length", "Invalid
// character 'g' at position 3".
Result<std::array<uint8_t, 32>, std::string> decode_hex32(std::string_view text);

// 32 bytes from the random source; crypto error "OS RNG failure: " + reason.
Result<crypto::SecretArray<32>, TransportError> random_secret_32(const NostrEnv& env);

// Install secret (>= 16 bytes) to the transport's signing key.
Result<NostrKeyPair, TransportError> derive_nostr_signing_key(ByteView install_secret);
// random_secret_32 then derive_nostr_signing_key: ephemeral and one-off keys.
Result<NostrKeyPair, TransportError> generate_nostr_signing_key(const NostrEnv& env);

// Public tags: the x-only key of SHA-256(address text) and of
// SHA-256("kfquzpn-kbjb-o4:" || username), as 64 lowercase hex characters.
Result<std::string, TransportError> nostr_routing_tag(const Address& address);
Result<std::string, TransportError> derive_discovery_tag(std::string_view username);

// Keys anyone who knows the address or username can derive: they seal
// records so that only those who know the name can read them.
Result<NostrKeyPair, TransportError> derive_record_seal_key(const Address& address);
Result<NostrKeyPair, TransportError> derive_discovery_seal_key(std::string_view username);
// The same keys' secrets alone, for opening: no public key is computed, which
// is the costly half of a derivation.
Result<crypto::SecretArray<32>, TransportError> derive_record_seal_secret(const Address& address);
Result<crypto::SecretArray<32>, TransportError> derive_discovery_seal_secret(
    std::string_view username);

}  // namespace brenvik::nostr
