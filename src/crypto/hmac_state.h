// HMAC-SHA-256 (RFC 2104) split in two: the key's padded inner and outer
// blocks are hashed once, and every MAC under that key starts from copies
// of the two hash states. Used by hmac_sha256 (once) and by HkdfPrk (for
// several expansions from one PRK).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sha256.h"

namespace brenvik::crypto::detail {

// The two SHA-256 states after their padded key block. They are derived
// from the key: wipe_hmac_state before the memory is given back.
struct HmacState {
  static constexpr size_t kStateSize = 112;  // holds an OpenSSL SHA256_CTX
  alignas(8) uint8_t inner[kStateSize];
  alignas(8) uint8_t outer[kStateSize];
};

// Any key length (keys longer than a block are hashed first).
void init_hmac_state(HmacState& state, ByteView key);
// HMAC(key, parts concatenated).
Digest32 hmac_from_state(const HmacState& state, const ByteView* parts, size_t n);
void wipe_hmac_state(HmacState& state);

}  // namespace brenvik::crypto::detail
