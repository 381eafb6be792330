// The operating system's secure random source (through OpenSSL's DRBG, which
// is seeded from it and reseeds after fork).
#pragma once

#include <span>
#include <string>

#include "crypto/crypto_error.h"
#include "crypto/secret.h"
#include "util/result.h"

namespace brenvik::crypto {

// Fills out with random bytes; out is unspecified on failure.
Result<void, CryptoError> random_fill(std::span<uint8_t> out);
Result<Bytes, CryptoError> random_bytes(size_t n);
// 32 random secret bytes (keys, seeds, nonces).
Result<SecretArray<32>, CryptoError> random_secret_32();
// Random bytes for values that are not secret once used (reuse guards,
// identifiers), taken from a per-thread buffer that random_fill refills
// kPublicRandomBuffer bytes at a time: OpenSSL's generator costs a getpid
// call and a cipher set-up per call, which is most of a 4-byte draw. Each
// byte is handed out once and wiped as it is taken; a process made by
// fork() drops the buffer it inherited, so parent and child never hand out
// the same bytes. Requests larger than the buffer go straight to
// random_fill. Never use it for keys or seeds.
inline constexpr size_t kPublicRandomBuffer = 256;
Result<void, CryptoError> random_fill_public(std::span<uint8_t> out);
// The reason the random source gave for its last failure on this thread
// (empty when it has not failed), for error texts that carry it.
std::string last_random_failure_reason();

}  // namespace brenvik::crypto
