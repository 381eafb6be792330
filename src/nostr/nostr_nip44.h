// NIP-44 version 2 as the library speaks it on Nostr. Plaintexts of 1 to
// 65,535 bytes are framed exactly as NIP-44 v2 (2-byte length prefix), so
// those payloads open in any NIP-44 implementation. Plaintexts of 65,536 to
// 1,048,576 bytes take a 6-byte prefix (two zero bytes, then the length as 4
// big-endian bytes) under the same keys, cipher and MAC; a standard
// implementation refuses those. Keys, cipher and MAC come from
// crypto/nip44; this file adds the long frame and the transport's error texts.
#pragma once

#include <string>

#include "crypto/nip44.h"
#include "message_model/errors.h"
#include "nostr/nostr_env.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::nostr {

inline constexpr size_t kMaxShortPlaintext = 65535;
inline constexpr size_t kMaxLongPlaintext = 1048576;

// Conversation key between an own secret and a peer's 32-byte x-only key.
Result<crypto::nip44::ConversationKey, TransportError> nip44_conversation_key(ByteView own_secret,
                                                                              ByteView peer_public);
// The peer's 32-byte x-only key lifted to its curve point, failing as
// nip44_conversation_key does for a key of the wrong size or off the curve.
Result<crypto::XOnlyPoint, TransportError> nip44_peer_point(ByteView peer_public);
// The conversation key with a peer key already lifted.
Result<crypto::nip44::ConversationKey, TransportError> nip44_conversation_key(
    ByteView own_secret, const crypto::XOnlyPoint& peer);
Result<crypto::nip44::MessageKeys, TransportError> nip44_message_keys(ByteView conversation_key,
                                                                      ByteView nonce);

// Bytes of the raw payload nip44_encrypt_raw makes of a plaintext of
// `plaintext_size` bytes (1 to kMaxLongPlaintext): version, nonce, the
// framed plaintext padded to its step, MAC.
size_t nip44_payload_size(size_t plaintext_size);
// Raw payload with a caller-chosen nonce (never reuse one under a key).
Result<Bytes, TransportError> nip44_encrypt_raw(ByteView plaintext, ByteView conversation_key,
                                                ByteView nonce);
// Fresh random nonce; the payload as standard base64 with padding.
Result<std::string, TransportError> nip44_encrypt(ByteView plaintext, ByteView conversation_key,
                                                  const NostrEnv& env = {});
// Opens a raw payload under a conversation key: size, version, MAC (constant
// time), then the 2- or 6-byte prefix and the padded length. Padding bytes
// are not checked.
Result<Bytes, TransportError> nip44_decrypt_with_key(ByteView conversation_key, ByteView payload);
// The same from an own secret and the sender's key as hex text.
Result<Bytes, TransportError> nip44_decrypt(ByteView own_secret, std::string_view sender_hex,
                                            ByteView payload);

// The transport error of a crypto/nip44 error: the two size limits are
// message-too-large, everything else the crypto variant with its text.
TransportError nip44_transport_error(const crypto::nip44::Error& e);

}  // namespace brenvik::nostr
