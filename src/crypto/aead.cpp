/*
 * Seals and opens messages with AES-128-GCM or ChaCha20-Poly1305 through OpenSSL's EVP interface,
 * and offers bare ChaCha20. Two ways lead to the same do_seal and do_open: an AeadKey passes its
 * own context and an empty key, the one-shot functions pass a per-thread context and the real key,
 * and start_message tells them apart by that empty key. The steps must run in order: nonce,
 * associated data, body, then the tag, which sealing reads after the final call and opening sets
 * before it. The forms that return Bytes size a buffer and call the span forms.
 */
#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>

#include "crypto/openssl_cache.h"
#include "crypto/secret.h"

namespace brenvik::crypto {
namespace {

// EVP takes int lengths; larger inputs are refused rather than split.
constexpr size_t kMaxInput = size_t(INT_MAX) - 64;

const EVP_CIPHER* cipher_of(AeadAlgorithm a) {
  switch (a) {
    case AeadAlgorithm::Aes128Gcm:
      return detail::cipher_aes128gcm();
    case AeadAlgorithm::ChaCha20Poly1305:
      return detail::cipher_chacha20poly1305();
  }
  return nullptr;
}

// Starts a message: on a keyed context (key empty) only the nonce is set; on
// a per-thread context the key too, unless the context already holds it.
int start_message(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
                  int enc) {
  // AeadKey passes a null cipher as well, so the context keeps what create set up and only the
  // nonce and direction change.
  if (key.empty()) return detail::cipher_init(ctx, cipher, nullptr, nonce.data(), enc);
  return detail::cipher_init_keyed(ctx, cipher, key.data(), key.size(), nonce.data(), enc);
}

// The tag goes through the provider's parameter directly: the ctrl form
// builds the same parameter after a name look-up on every call.
int get_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM p[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, p);
}
int set_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM p[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, p);
}

// Runs before any length is cast to int. For sealing, out includes the tag, so the longest
// plaintext is kMaxInput - 16 bytes.
Result<void, CryptoError> check_sizes(ByteView nonce, ByteView aad, size_t in, size_t out) {
  if (nonce.size() != kAeadNonceSize) return Err(CryptoError::InvalidNonceLength);
  if (in > kMaxInput || aad.size() > kMaxInput || out > kMaxInput)
    return Err(CryptoError::InvalidLength);
  return Ok<CryptoError>();
}

// Runs one seal on a context whose key is set (or is set by `key`).
Result<void, CryptoError> do_seal(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ByteView key,
                                  ByteView nonce, ByteView aad, ByteView pt,
                                  std::span<uint8_t> out) {
  BRENVIK_TRY_VOID(check_sizes(nonce, aad, pt.size(), out.size()));
  // The sum cannot wrap, since check_sizes has bounded pt. A 5-byte plaintext needs an out of 21
  // bytes: body at 0 to 4, tag at 5 to 20.
  if (out.size() != pt.size() + kAeadTagSize) return Err(CryptoError::InvalidLength);
  int len = 0;
  if (start_message(ctx, cipher, key, nonce, 1) != 1) return Err(CryptoError::LibraryFailure);
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return Err(CryptoError::LibraryFailure);
  int n = 0;
  if (!pt.empty() && EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), int(pt.size())) != 1)
    return Err(CryptoError::LibraryFailure);
  // Both ciphers work as streams, so the final call adds no bytes; it completes the tag, which can
  // be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx, out.data() + n, &len) != 1) return Err(CryptoError::LibraryFailure);
  if (get_tag(ctx, out.data() + pt.size()) != 1) return Err(CryptoError::LibraryFailure);
  return Ok<CryptoError>();
}

Result<void, CryptoError> do_open(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ByteView key,
                                  ByteView nonce, ByteView aad, ByteView ct,
                                  std::span<uint8_t> out) {
  BRENVIK_TRY_VOID(check_sizes(nonce, aad, ct.size(), out.size()));
  // Input too short to hold a tag is reported like a forgery, not as a length error. Sixteen bytes
  // are enough: body is then 0 and the tag vouches for the associated data alone.
  if (ct.size() < kAeadTagSize) return Err(CryptoError::AuthenticationFailed);
  const size_t body = ct.size() - kAeadTagSize;
  if (out.size() != body) return Err(CryptoError::InvalidLength);
  // Copy the tag first: with in-place decryption out overlaps ct.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + body, kAeadTagSize);
  int len = 0;
  if (start_message(ctx, cipher, key, nonce, 0) != 1) return Err(CryptoError::LibraryFailure);
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return Err(CryptoError::LibraryFailure);
  int n = 0;
  if (body != 0 && EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), int(body)) != 1)
    return Err(CryptoError::LibraryFailure);
  // The expected tag must be in place before the final call, which is where the comparison
  // happens.
  if (set_tag(ctx, tag) != 1) return Err(CryptoError::LibraryFailure);
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
    // The update has already written unverified plaintext to out, so it is erased before the error
    // returns. With in-place use this also destroys the ciphertext body.
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return Err(CryptoError::AuthenticationFailed);
  }
  return Ok<CryptoError>();
}

}  // namespace

Result<AeadKey, CryptoError> AeadKey::create(AeadAlgorithm alg, ByteView key) {
  if (key.size() != aead_key_size(alg)) return Err(CryptoError::InvalidKeyLength);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Err(CryptoError::LibraryFailure);
  // Sets cipher and key but no nonce. The context can later open as well as seal, because both
  // algorithms use the same key setup in either direction and start_message passes the direction
  // each time.
  if (EVP_EncryptInit_ex2(ctx, cipher_of(alg), key.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Err(CryptoError::LibraryFailure);
  }
  return AeadKey(alg, ctx);
}

AeadKey& AeadKey::operator=(AeadKey&& o) noexcept {
  // Without this test a self-move would free the context and lose the key. Clearing o.ctx_ leaves
  // one owner, so the context is freed once.
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    alg_ = o.alg_;
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

AeadKey::~AeadKey() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

Result<void, CryptoError> AeadKey::seal(ByteView nonce, ByteView aad, ByteView plaintext,
                                        std::span<uint8_t> out) {
  // A moved-from key has a null context and fails here instead of reaching EVP. The caller must
  // use a new nonce for each message sealed under one key; none is tracked here.
  if (ctx_ == nullptr) return Err(CryptoError::LibraryFailure);
  return do_seal(static_cast<EVP_CIPHER_CTX*>(ctx_), nullptr, {}, nonce, aad, plaintext, out);
}

Result<void, CryptoError> AeadKey::open(ByteView nonce, ByteView aad, ByteView ciphertext,
                                        std::span<uint8_t> out) {
  if (ctx_ == nullptr) return Err(CryptoError::LibraryFailure);
  return do_open(static_cast<EVP_CIPHER_CTX*>(ctx_), nullptr, {}, nonce, aad, ciphertext, out);
}

Result<Bytes, CryptoError> AeadKey::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  BRENVIK_TRY_VOID(seal(nonce, aad, plaintext, out));
  return out;
}

Result<Bytes, CryptoError> AeadKey::open(ByteView nonce, ByteView aad, ByteView ciphertext) {
  // Must precede the subtraction, which would wrap to a huge size for fewer than 16 bytes.
  if (ciphertext.size() < kAeadTagSize) return Err(CryptoError::AuthenticationFailed);
  Bytes out(ciphertext.size() - kAeadTagSize);
  BRENVIK_TRY_VOID(open(nonce, aad, ciphertext, out));
  return out;
}

Result<void, CryptoError> aead_seal(AeadAlgorithm alg, ByteView key, ByteView nonce, ByteView aad,
                                    ByteView plaintext, std::span<uint8_t> out) {
  // This test also guards the empty-key convention: an empty key passed on would make
  // start_message set only the nonce and use whatever key the per-thread context last held.
  if (key.size() != aead_key_size(alg)) return Err(CryptoError::InvalidKeyLength);
  return do_seal(detail::thread_cipher_ctx(cipher_of(alg)), cipher_of(alg), key, nonce, aad,
                 plaintext, out);
}

Result<void, CryptoError> aead_open(AeadAlgorithm alg, ByteView key, ByteView nonce, ByteView aad,
                                    ByteView ciphertext, std::span<uint8_t> out) {
  if (key.size() != aead_key_size(alg)) return Err(CryptoError::InvalidKeyLength);
  return do_open(detail::thread_cipher_ctx(cipher_of(alg)), cipher_of(alg), key, nonce, aad,
                 ciphertext, out);
}

Result<Bytes, CryptoError> aead_seal(AeadAlgorithm alg, ByteView key, ByteView nonce, ByteView aad,
                                     ByteView plaintext) {
  // Refuses an oversized input before a buffer is allocated for it; check_sizes would see it only
  // afterwards.
  if (plaintext.size() > kMaxInput) return Err(CryptoError::InvalidLength);
  Bytes out(plaintext.size() + kAeadTagSize);
  BRENVIK_TRY_VOID(aead_seal(alg, key, nonce, aad, plaintext, out));
  return out;
}

Result<Bytes, CryptoError> aead_open(AeadAlgorithm alg, ByteView key, ByteView nonce, ByteView aad,
                                     ByteView ciphertext) {
  if (key.size() != aead_key_size(alg)) return Err(CryptoError::InvalidKeyLength);
  if (ciphertext.size() < kAeadTagSize) return Err(CryptoError::AuthenticationFailed);
  Bytes out(ciphertext.size() - kAeadTagSize);
  BRENVIK_TRY_VOID(aead_open(alg, key, nonce, aad, ciphertext, out));
  return out;
}

Result<void, CryptoError> chacha20_xor(ByteView key, ByteView nonce, uint32_t counter, ByteView in,
                                       std::span<uint8_t> out) {
  if (key.size() != 32) return Err(CryptoError::InvalidKeyLength);
  if (nonce.size() != 12) return Err(CryptoError::InvalidNonceLength);
  if (out.size() != in.size() || in.size() > kMaxInput) return Err(CryptoError::InvalidLength);
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) then the nonce.
  uint8_t iv[16];
  // Counter 1 gives the bytes 01 00 00 00, and 0x01020304 gives 04 03 02 01.
  iv[0] = uint8_t(counter), iv[1] = uint8_t(counter >> 8), iv[2] = uint8_t(counter >> 16),
  iv[3] = uint8_t(counter >> 24);
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = detail::thread_cipher_ctx(detail::cipher_chacha20());
  int n = 0;
  // The direction flag 1 serves decryption too: XOR with the same key stream undoes itself.
  if (detail::cipher_init_keyed(ctx, detail::cipher_chacha20(), key.data(), key.size(), iv, 1) != 1)
    return Err(CryptoError::LibraryFailure);
  // A stream cipher: the update consumes every byte, so no final call is needed.
  if (!in.empty() && (EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())) != 1 ||
                      size_t(n) != in.size()))
    return Err(CryptoError::LibraryFailure);
  return Ok<CryptoError>();
}

}  // namespace brenvik::crypto
