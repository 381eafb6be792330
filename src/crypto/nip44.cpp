/*
 * Encrypts and authenticates messages in the NIP-44 version 2 format. A conversation key is
 * derived once per pair of parties from an ECDH result; each message then expands it with a
 * 32-byte nonce into ChaCha20 and HMAC keys. On the way out, encrypt draws the nonce,
 * encrypt_with_nonce frames and pads the plaintext, and seal_payload encrypts and adds the MAC. On
 * the way in, open_payload verifies the MAC and decrypts, and decrypt checks the framing and
 * strips it.
 */
#include "crypto/nip44.h"

#include <bit>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"

namespace brenvik::crypto::nip44 {
namespace {

constexpr uint8_t kSalt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};

// The meaning of size and limit depends on the kind: usually a byte count and its bound, but for
// UnsupportedVersion size carries the version byte that was received.
Error err(Error::Kind k, uint64_t size = 0, uint64_t limit = 0, std::string detail = {}) {
  return Error{k, size, limit, std::move(detail)};
}

Result<void, Error> check_conversation_key(ByteView ck) {
  if (ck.size() != 32)
    return Err(err(Error::Kind::InvalidConversationKey, ck.size(), 32,
                   "expected 32 bytes, got " + std::to_string(ck.size())));
  return Ok<Error>();
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::PeerKeyLength:
      return "NIP-44: peer public key must be 32 bytes";
    case Kind::PeerKeyNotOnCurve:
      return "NIP-44: peer public key is not a valid curve point";
    case Kind::InvalidSecret:
      return "NIP-44: own secret key is not a valid scalar";
    case Kind::InvalidConversationKey:
      return "NIP-44: invalid conversation key: " + detail;
    case Kind::InvalidNonce:
      return "NIP-44: nonce must be 32 bytes";
    case Kind::RandomFailure:
      return "NIP-44: OS RNG failure: " + detail;
    case Kind::PlaintextEmpty:
      return "NIP-44: plaintext must be at least 1 byte";
    case Kind::PlaintextTooLarge:
      return "NIP-44: plaintext too large: " + std::to_string(size) + " bytes exceeds limit of " +
             std::to_string(limit) + " bytes";
    case Kind::PayloadTooShort:
      return "NIP-44: payload too short: " + std::to_string(size) + " bytes";
    case Kind::PayloadTooLarge:
      return "NIP-44: payload too large: " + std::to_string(size) + " bytes exceeds limit of " +
             std::to_string(limit) + " bytes";
    case Kind::UnsupportedVersion:
      return "NIP-44: unsupported version " + std::to_string(size);
    case Kind::MacMismatch:
      return "NIP-44: MAC mismatch";
    case Kind::InvalidPadding:
      return "NIP-44: invalid padding";
  }
  // Reached only when kind holds a value outside the cases above.
  return "NIP-44: unknown error";
}

Result<ConversationKey, Error> conversation_key(ByteView own_secret, ByteView peer_public) {
  if (peer_public.size() != 32) return Err(err(Error::Kind::PeerKeyLength, peer_public.size()));
  // A secret of the wrong size is reported before a bad peer key.
  if (own_secret.size() != kSecp256k1SecretSize) return Err(err(Error::Kind::InvalidSecret));
  // Parsing comes before the secret's value is examined, so a bad peer point is reported ahead of
  // a 32-byte secret that is not a valid scalar.
  auto peer = XOnlyPoint::parse(peer_public);
  if (!peer.ok()) return Err(err(Error::Kind::PeerKeyNotOnCurve));
  return conversation_key(own_secret, *peer);
}

// The ECDH x coordinate is the keying material for HKDF-Extract under the fixed salt. The
// resulting 32-byte PRK is the conversation key, which is why message_keys can pass it straight to
// hkdf_expand.
Result<ConversationKey, Error> conversation_key(ByteView own_secret, const XOnlyPoint& peer) {
  auto x = secp256k1_ecdh_x(own_secret, peer);
  if (!x.ok()) return Err(err(Error::Kind::InvalidSecret));
  return hkdf_extract(ByteView(kSalt), x->view());
}

Result<MessageKeys, Error> message_keys(ByteView ck, ByteView nonce) {
  BRENVIK_TRY_VOID(check_conversation_key(ck));
  if (nonce.size() != kNonceSize)
    return Err(err(Error::Kind::InvalidNonce, nonce.size(), kNonceSize));
  // The nonce serves as the HKDF info. The 76 bytes split into the ChaCha20 key at 0..31, its
  // 12-byte nonce at 32..43 and the HMAC key at 44..75; both sides must cut at the same offsets.
  SecretArray<76> okm;
  if (!hkdf_expand(ck, nonce, okm.span()).ok())
    return Err(err(Error::Kind::InvalidConversationKey, ck.size(), 32, "expansion failed"));
  MessageKeys k;
  std::memcpy(k.chacha_key.data(), okm.data(), 32);
  std::memcpy(k.chacha_nonce.data(), okm.data() + 32, 12);
  std::memcpy(k.hmac_key.data(), okm.data() + 44, 32);
  return k;
}

size_t padded_length(size_t length) {
  // Also covers length 0, for which length - 1 below would wrap around.
  if (length <= 32) return 32;
  const size_t next_power = std::bit_ceil(length);
  // Above 256 bytes the step is an eighth of the next power of two, so padding grows with the
  // message. For 300 bytes the power is 512 and the chunk 64, giving 64 * (299 / 64 + 1) = 320.
  const size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  // Subtracting one before dividing keeps exact multiples unchanged: 320 stays 320 and 321 becomes
  // 384.
  return chunk * ((length - 1) / chunk + 1);
}

// The caller must already have placed the framed plaintext between the header and the MAC area.
// This function fills in the version and nonce, encrypts the frame in place and writes the MAC
// last.
Result<void, Error> seal_payload(ByteView ck, ByteView nonce, std::span<uint8_t> payload) {
  if (nonce.size() != kNonceSize) return Err(err(Error::Kind::InvalidNonce, nonce.size()));
  if (payload.size() < payload_size(0)) return Err(err(Error::Kind::InvalidPadding));
  BRENVIK_TRY(auto keys, message_keys(ck, nonce));
  payload[0] = kVersion;
  std::memcpy(payload.data() + 1, nonce.data(), kNonceSize);
  auto body = payload.subspan(kHeaderSize, payload.size() - kHeaderSize - kMacSize);
  if (!chacha20_xor(keys.chacha_key.view(), keys.chacha_nonce.view(), 0, body, body).ok())
    return Err(err(Error::Kind::InvalidConversationKey, 0, 0, "cipher failure"));
  // The MAC covers the nonce and the ciphertext, but neither the version byte nor itself. It has
  // to be computed after the cipher has run, because the receiver checks it over the encrypted
  // bytes.
  const Digest32 mac =
      hmac_sha256(keys.hmac_key.view(), payload.subspan(1, payload.size() - 1 - kMacSize));
  std::memcpy(payload.data() + payload.size() - kMacSize, mac.data(), kMacSize);
  return Ok<Error>();
}

// Returns the decrypted frame with its length prefix and padding still in place; decrypt
// interprets them. The size checks come first because the indexing and subspans below depend on
// them, and max_payload bounds the work and the copy.
Result<Bytes, Error> open_payload(ByteView ck, ByteView payload, size_t max_payload) {
  BRENVIK_TRY_VOID(check_conversation_key(ck));
  if (payload.size() < kMinPayloadSize)
    return Err(err(Error::Kind::PayloadTooShort, payload.size(), kMinPayloadSize));
  if (payload.size() > max_payload)
    return Err(err(Error::Kind::PayloadTooLarge, payload.size(), max_payload));
  if (payload[0] != kVersion) return Err(err(Error::Kind::UnsupportedVersion, payload[0]));
  const ByteView nonce = payload.subspan(1, kNonceSize);
  BRENVIK_TRY(auto keys, message_keys(ck, nonce));
  const ByteView authenticated = payload.subspan(1, payload.size() - 1 - kMacSize);
  const Digest32 mac = hmac_sha256(keys.hmac_key.view(), authenticated);
  // Comparing before the cipher runs means a forged or damaged payload never produces plaintext.
  if (!ct_equal(mac, payload.last(kMacSize))) return Err(err(Error::Kind::MacMismatch));
  const ByteView ct = payload.subspan(kHeaderSize, payload.size() - kHeaderSize - kMacSize);
  // The payload is a read-only view, so the ciphertext is copied and then decrypted in place.
  Bytes body(ct.begin(), ct.end());
  if (!chacha20_xor(keys.chacha_key.view(), keys.chacha_nonce.view(), 0, body, body).ok())
    return Err(err(Error::Kind::InvalidConversationKey, 0, 0, "cipher failure"));
  return body;
}

Result<Bytes, Error> encrypt_with_nonce(ByteView ck, ByteView plaintext, ByteView nonce) {
  BRENVIK_TRY_VOID(check_conversation_key(ck));
  if (plaintext.size() < kMinPlaintextSize) return Err(err(Error::Kind::PlaintextEmpty));
  if (plaintext.size() > kMaxPlaintextSize)
    return Err(err(Error::Kind::PlaintextTooLarge, plaintext.size(), kMaxPlaintextSize));
  // One allocation at the final size; the frame is encrypted in place.
  const size_t body = 2 + padded_length(plaintext.size());
  // The zero fill doubles as the padding. A 5-byte plaintext gives a 34-byte body: the prefix 00
  // 05, the text, then 27 zero bytes.
  Bytes payload(payload_size(body), 0);
  payload[kHeaderSize] = uint8_t(plaintext.size() >> 8);
  payload[kHeaderSize + 1] = uint8_t(plaintext.size());
  std::memcpy(payload.data() + kHeaderSize + 2, plaintext.data(), plaintext.size());
  BRENVIK_TRY_VOID(seal_payload(ck, nonce, payload));
  return payload;
}

// Draws a fresh nonce for each message. Reusing one under the same conversation key would repeat
// the ChaCha20 keystream, so a random source failure ends the call.
Result<Bytes, Error> encrypt(ByteView ck, ByteView plaintext) {
  uint8_t nonce[kNonceSize];
  if (!random_fill(nonce).ok())
    return Err(err(Error::Kind::RandomFailure, 0, 0, last_random_failure_reason()));
  return encrypt_with_nonce(ck, plaintext, nonce);
}

Result<Bytes, Error> decrypt(ByteView ck, ByteView payload) {
  BRENVIK_TRY(Bytes body, open_payload(ck, payload, kMaxPayloadSize));
  const size_t length = load_u16_be(body.data());
  // The frame must have exactly the size the sender's padding rule gives: a prefix of 300 requires
  // 2 + 320 = 322 bytes. This also ensures that length does not exceed what remains after the
  // prefix is erased.
  if (length == 0 || body.size() != 2 + padded_length(length))
    return Err(err(Error::Kind::InvalidPadding));
  // Drop the prefix and padding without another allocation; the padding
  // bytes are not checked, as NIP-44 prescribes.
  body.erase(body.begin(), body.begin() + 2);
  // Wiped before the resize, because shrinking the vector leaves the old bytes in its spare
  // capacity.
  secure_wipe(body.data() + length, body.size() - length);
  body.resize(length);
  return body;
}

}  // namespace brenvik::crypto::nip44
