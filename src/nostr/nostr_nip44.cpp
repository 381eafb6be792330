/*
 * Frames, seals and opens NIP-44 payloads, and turns errors of the underlying crypto calls into
 * transport errors. Sealing writes a length prefix and the plaintext into a zeroed buffer, which
 * is then encrypted in place and returned. Opening goes the other way: the MAC is checked first,
 * then the decrypted prefix decides how much of the body is plaintext. Both directions must agree
 * on the prefix sizes and on the switch at kMaxShortPlaintext. No state is kept between calls.
 */
#include "nostr/nostr_nip44.h"

#include <cstring>
#include <limits>

#include "nostr/nostr_keys.h"
#include "util/base64.h"

namespace brenvik::nostr {
namespace nip44 = crypto::nip44;
namespace {

constexpr size_t kShortPrefix = 2;
// Two zero bytes, then a 4-byte length. Empty plaintexts are refused, so a short frame never
// starts with two zeros and they can mark the long form.
constexpr size_t kLongPrefix = 6;

TransportError invalid_padding() {
  return nip44_transport_error(nip44::Error{nip44::Error::Kind::InvalidPadding, 0, 0, {}});
}

// Each byte is widened before its shift, since a plain byte of 0x80 or more shifted by 24 would
// reach the sign bit of an int.
uint32_t load_u32_be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

TransportError nip44_transport_error(const nip44::Error& e) {
  switch (e.kind) {
    case nip44::Error::Kind::PlaintextTooLarge:
    case nip44::Error::Kind::PayloadTooLarge:
      return TransportError::message_too_large(e.size, e.limit);
    case nip44::Error::Kind::PeerKeyLength:
    case nip44::Error::Kind::PeerKeyNotOnCurve:
    case nip44::Error::Kind::InvalidSecret:
    case nip44::Error::Kind::InvalidConversationKey:
    case nip44::Error::Kind::InvalidNonce:
    case nip44::Error::Kind::RandomFailure:
    case nip44::Error::Kind::PlaintextEmpty:
    case nip44::Error::Kind::PayloadTooShort:
    case nip44::Error::Kind::UnsupportedVersion:
    case nip44::Error::Kind::MacMismatch:
    case nip44::Error::Kind::InvalidPadding:
      break;
  }
  return TransportError::crypto(e.message());
}

Result<nip44::ConversationKey, TransportError> nip44_conversation_key(ByteView own_secret,
                                                                      ByteView peer_public) {
  auto ck = nip44::conversation_key(own_secret, peer_public);
  if (!ck.ok()) return Err(nip44_transport_error(ck.error()));
  return std::move(ck).value();
}

Result<crypto::XOnlyPoint, TransportError> nip44_peer_point(ByteView peer_public) {
  // Checked before parsing so that the error carries the actual size.
  if (peer_public.size() != 32)
    return Err(nip44_transport_error(
        nip44::Error{nip44::Error::Kind::PeerKeyLength, peer_public.size(), 0, {}}));
  auto point = crypto::XOnlyPoint::parse(peer_public);
  if (!point.ok())
    return Err(
        nip44_transport_error(nip44::Error{nip44::Error::Kind::PeerKeyNotOnCurve, 0, 0, {}}));
  return *point;
}

Result<nip44::ConversationKey, TransportError> nip44_conversation_key(
    ByteView own_secret, const crypto::XOnlyPoint& peer) {
  auto ck = nip44::conversation_key(own_secret, peer);
  if (!ck.ok()) return Err(nip44_transport_error(ck.error()));
  return std::move(ck).value();
}

Result<nip44::MessageKeys, TransportError> nip44_message_keys(ByteView ck, ByteView nonce) {
  auto k = nip44::message_keys(ck, nonce);
  if (!k.ok()) return Err(nip44_transport_error(k.error()));
  return std::move(k).value();
}

size_t nip44_payload_size(size_t plaintext_size) {
  // The prefix is added outside the padded length. A 1-byte plaintext pads to 32, making a 34-byte
  // frame; with 1 version byte, a 32-byte nonce and a 32-byte MAC the payload is 99 bytes.
  const size_t prefix = plaintext_size <= kMaxShortPlaintext ? kShortPrefix : kLongPrefix;
  return nip44::payload_size(prefix + nip44::padded_length(plaintext_size));
}

Result<Bytes, TransportError> nip44_encrypt_raw(ByteView plaintext, ByteView ck, ByteView nonce) {
  // Keys first, so that a bad conversation key is reported before the size.
  if (auto k = nip44_message_keys(ck, nonce); !k.ok()) return Err(std::move(k).error());
  if (plaintext.empty())
    return Err(nip44_transport_error(nip44::Error{nip44::Error::Kind::PlaintextEmpty, 0, 0, {}}));
  if (plaintext.size() > kMaxLongPlaintext)
    return Err(TransportError::message_too_large(plaintext.size(), kMaxLongPlaintext));
  const size_t length = plaintext.size();
  const size_t prefix = length <= kMaxShortPlaintext ? kShortPrefix : kLongPrefix;
  // One allocation at the final size; the frame is encrypted in place.
  Bytes payload(nip44_payload_size(length), 0);
  uint8_t* frame = payload.data() + nip44::kHeaderSize;
  if (prefix == kShortPrefix) {
    frame[0] = uint8_t(length >> 8);
    frame[1] = uint8_t(length);
  } else {
    // Bytes 0 and 1 keep the zeros of the allocation, so 65,536 is written as 00 00 00 01 00 00.
    frame[2] = uint8_t(length >> 24);
    frame[3] = uint8_t(length >> 16);
    frame[4] = uint8_t(length >> 8);
    frame[5] = uint8_t(length);
  }
  // What follows the plaintext in the frame stays zero from the allocation and serves as padding.
  std::memcpy(frame + prefix, plaintext.data(), length);
  if (auto r = nip44::seal_payload(ck, nonce, payload); !r.ok())
    return Err(nip44_transport_error(r.error()));
  return payload;
}

Result<std::string, TransportError> nip44_encrypt(ByteView plaintext, ByteView ck,
                                                  const NostrEnv& env) {
  uint8_t nonce[nip44::kNonceSize];
  if (auto r = env.fill_random(nonce); !r.ok())
    return Err(
        nip44_transport_error(nip44::Error{nip44::Error::Kind::RandomFailure, 0, 0, r.error()}));
  BRENVIK_TRY(Bytes payload, nip44_encrypt_raw(plaintext, ck, ByteView(nonce, sizeof nonce)));
  return base64_encode(payload);
}

Result<Bytes, TransportError> nip44_decrypt_with_key(ByteView ck, ByteView payload) {
  // No upper bound of its own: callers bound what they accept, and a payload
  // too long for any frame fails the padding check after the MAC.
  auto opened = nip44::open_payload(ck, payload, std::numeric_limits<size_t>::max());
  if (!opened.ok()) return Err(nip44_transport_error(opened.error()));
  Bytes body = std::move(opened).value();
  if (body.size() < kShortPrefix) return Err(invalid_padding());
  uint64_t length = uint64_t(body[0]) << 8 | body[1];
  size_t prefix = kShortPrefix;
  if (length == 0) {
    if (body.size() < kLongPrefix) return Err(invalid_padding());
    length = load_u32_be(body.data() + 2);
    // A length that fits the short form is refused here, so each length has one encoding and a
    // zero length cannot open as an empty plaintext.
    if (length <= kMaxShortPlaintext) return Err(invalid_padding());
    if (length > kMaxLongPlaintext)
      return Err(TransportError::message_too_large(length, kMaxLongPlaintext));
    prefix = kLongPrefix;
  }
  // The exact match also proves that the claimed length lies within the body, which the wipe and
  // resize below rely on.
  if (body.size() != prefix + nip44::padded_length(length)) return Err(invalid_padding());
  body.erase(body.begin(), body.begin() + prefix);
  // Must come before the resize, while the padding is still inside the vector. For a 5-byte
  // plaintext, 32 bytes remain after the erase: 27 are wiped and 5 returned.
  crypto::secure_wipe(body.data() + length, body.size() - length);
  body.resize(length);
  return body;
}

// Takes raw payload bytes, so the base64 text from nip44_encrypt has to be decoded first.
Result<Bytes, TransportError> nip44_decrypt(ByteView own_secret, std::string_view sender_hex,
                                            ByteView payload) {
  auto sender = decode_hex32(sender_hex);
  if (!sender.ok()) return Err(TransportError::crypto("Invalid sender pubkey: " + sender.error()));
  BRENVIK_TRY(auto ck, nip44_conversation_key(own_secret, *sender));
  return nip44_decrypt_with_key(ck.view(), payload);
}

}  // namespace brenvik::nostr
