// The X25519 public key of a private key through the Edwards fixed-base
// multiplication, which uses precomputed multiples of the base point and
// costs less than half of a Montgomery ladder.
#pragma once

#include "crypto/x25519.h"

namespace brenvik::crypto {

// X25519(k, 9) for a 32-byte private key `k` (clamped as RFC 7748 §5 says):
// the Edwards point [k]B, taken to the Montgomery curve by
// u = (1 + y) / (1 - y) (RFC 7748 §4.1). False for the all-zero key, which
// the Edwards multiplication refuses; the caller then takes another road.
bool x25519_public_from_edwards(ByteView private_key, X25519PublicKey& out);

}  // namespace brenvik::crypto
