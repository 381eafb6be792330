// Per-operation cost of the crypto layer, for comparison with `openssl speed`
// on the same machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/hpke.h"
#include "crypto/nip44.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"

namespace brenvik::crypto {
namespace {

// Times hashing, AEAD, signatures, key agreement, HPKE and NIP-44 on fixed inputs, beside
// reference runs that call OpenSSL or libsodium directly. Inputs such as keys, signatures and
// ciphertexts are made before the loop unless making them is what is measured, and must() unwraps
// those results or aborts the run. The open, decrypt and valid-signature loops check each outcome
// and abort on failure, so a quick refusal can't pass for a good time. Many other loops hand the
// result to DoNotOptimize unchecked. Rates count plaintext or hashed bytes, or whole operations
// where size matters less.
template <typename T>
T must(Result<T, CryptoError> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

void BM_Sha256(benchmark::State& st) {
  const Bytes data(size_t(st.range(0)), 0x61);
  // DoNotOptimize keeps the compiler from dropping a digest that nothing reads.
  for (auto _ : st) benchmark::DoNotOptimize(sha256(data));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(65536);

void BM_HmacSha256_64B(benchmark::State& st) {
  const Bytes key(32, 1), data(64, 2);
  for (auto _ : st) benchmark::DoNotOptimize(hmac_sha256(key, data));
}
BENCHMARK(BM_HmacSha256_64B);

void BM_HkdfExpand_32B(benchmark::State& st) {
  const Bytes prk(32, 1), info(40, 2);
  uint8_t out[32];
  for (auto _ : st) {
    (void)hkdf_expand(prk, info, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HkdfExpand_32B);

// A keyed AEAD: the key schedule is set once, each message sets the nonce,
// authenticates 13 bytes of AAD (a TLS-like record header) and makes a tag.
void BM_AeadKeyedSeal(benchmark::State& st, AeadAlgorithm alg) {
  const size_t n = size_t(st.range(0));
  auto key = must(AeadKey::create(alg, Bytes(aead_key_size(alg), 7)));
  const Bytes nonce(12, 1), aad(13, 2);
  // Sealing is in place: the plaintext is the first n bytes and the output is the whole buffer, so
  // with n = 1024 and a 16-byte tag it holds 1040 bytes. After the first iteration the plaintext
  // is the ciphertext left by the one before, which changes the data but not the amount of work.
  Bytes buf(n + kAeadTagSize, 3);
  for (auto _ : st) {
    (void)key.seal(nonce, aad, ByteView(buf).first(n), buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK_CAPTURE(BM_AeadKeyedSeal, aes128gcm, AeadAlgorithm::Aes128Gcm)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_AeadKeyedSeal, chacha20poly1305, AeadAlgorithm::ChaCha20Poly1305)
    ->Arg(1024)
    ->Arg(65536);

void BM_AeadKeyedOpen(benchmark::State& st, AeadAlgorithm alg) {
  const size_t n = size_t(st.range(0));
  auto key = must(AeadKey::create(alg, Bytes(aead_key_size(alg), 7)));
  const Bytes nonce(12, 1), aad(13, 2);
  // Sealed once with the same nonce and AAD that the loop passes; a difference in either would
  // make the tag check fail.
  const Bytes ct = must(key.seal(nonce, aad, Bytes(n, 3)));
  // A separate output keeps ct intact. Decrypting over it would leave plaintext there, and the
  // second iteration would fail its tag check.
  Bytes out(n);
  for (auto _ : st) {
    if (!key.open(nonce, aad, ct, out).ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK_CAPTURE(BM_AeadKeyedOpen, aes128gcm, AeadAlgorithm::Aes128Gcm)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_AeadKeyedOpen, chacha20poly1305, AeadAlgorithm::ChaCha20Poly1305)
    ->Arg(1024)
    ->Arg(65536);

// One-shot: a new key for every message (MLS message keys), into a
// caller-provided buffer.
void BM_AeadOneShotSeal(benchmark::State& st, AeadAlgorithm alg) {
  const size_t n = size_t(st.range(0));
  // The key stays raw bytes here, not an AeadKey, so each call in the loop has to set it up again.
  // The gap to BM_AeadKeyedSeal at the same size is the price of that setup.
  const Bytes key(aead_key_size(alg), 7), nonce(12, 1), aad(13, 2);
  Bytes buf(n + kAeadTagSize, 3);
  for (auto _ : st) {
    (void)aead_seal(alg, key, nonce, aad, ByteView(buf).first(n), buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK_CAPTURE(BM_AeadOneShotSeal, aes128gcm, AeadAlgorithm::Aes128Gcm)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_AeadOneShotSeal, chacha20poly1305, AeadAlgorithm::ChaCha20Poly1305)
    ->Arg(1024)
    ->Arg(65536);

// The per-message sequence on a context keyed once, straight through EVP
// (new nonce, 13 bytes of AAD, the text, final, tag): the floor of
// BM_AeadKeyedSeal/chacha20poly1305.
void BM_Reference_OpenSslChaChaPolySeal(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  const Bytes key(32, 7), nonce(12, 1), aad(13, 2);
  Bytes buf(n + kAeadTagSize, 3);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher and the key, which the context then keeps; the loop relies on this having
  // succeeded.
  if (EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1)
    std::abort();
  for (auto _ : st) {
    int len = 0;
    // A null cipher and key keep those already set and change only the nonce, which starts a new
    // message. The order is fixed: AAD goes in first, through a null output pointer, then the
    // text, then final, and the tag can be read only after final. It lands at offset n, so for n =
    // 1024 it fills bytes 1024 to 1039.
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, buf.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), buf.data() + n) != 1)
      std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Reference_OpenSslChaChaPolySeal)->Arg(1024)->Arg(65536);

// What `openssl speed -evp chacha20-poly1305` times: updates that continue
// one message, with no nonce, no Poly1305 key and no tag per block. No
// sealed message can be this cheap; it is the bulk rate.
void BM_Reference_OpenSslChaChaPolyStream(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  const Bytes key(32, 7), nonce(12, 1);
  Bytes buf(n, 3);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The only nonce setup in this benchmark. Calling it inside the loop would start a new message
  // each time and turn this into the sealing case above.
  if (EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1)
    std::abort();
  for (auto _ : st) {
    int len = 0;
    // Continues the same keystream: ChaCha20 makes 64-byte blocks, so 1024 bytes move the block
    // counter on by 16 in each iteration.
    if (EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(n)) != 1) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Reference_OpenSslChaChaPolyStream)->Arg(1024);

// libsodium's one-call seal, the other candidate.
void BM_Reference_SodiumChaChaPolySeal(benchmark::State& st) {
  // Must come before other libsodium calls. It returns 1 when the library is already initialised,
  // as when both sodium benchmarks run in one process, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  const size_t n = size_t(st.range(0));
  const Bytes key(32, 7), nonce(12, 1), aad(13, 2);
  Bytes buf(n + kAeadTagSize, 3);
  for (auto _ : st) {
    unsigned long long tag_len = 0;
    // The detached form writes the tag through its own pointer, here just behind the text, which
    // gives the same layout as the other sealing benchmarks. The null argument is the secret
    // nonce, which this construction does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + n, &tag_len,
                                                       buf.data(), n, aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_Reference_SodiumChaChaPolySeal)->Arg(1024);

// The cipher without a tag: set against the ChaCha20-Poly1305 figures for 1024 bytes, it shows how
// much of their time goes to authentication and setup. Key, nonce and counter stay the same, so
// each call XORs the same keystream into the buffer and every second call restores the starting
// bytes.
void BM_ChaCha20(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  const Bytes key(32, 7), nonce(12, 1);
  Bytes buf(n, 3);
  for (auto _ : st) {
    (void)chacha20_xor(key, nonce, 0, buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_ChaCha20)->Arg(1024);

void BM_Ed25519Sign(benchmark::State& st) {
  auto key = must(Ed25519PrivateKey::from_seed(Bytes(32, 9)));
  const Bytes msg(64, 1);
  for (auto _ : st) benchmark::DoNotOptimize(key.sign(msg));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Ed25519Sign);

// Verifies one valid signature under the given rule set, so that the two registrations differ only
// in mode.
void BM_Ed25519Verify(benchmark::State& st, Ed25519Verification mode) {
  auto key = must(Ed25519PrivateKey::from_seed(Bytes(32, 9)));
  const Bytes msg(64, 1);
  const auto sig = must(key.sign(msg));
  for (auto _ : st) {
    auto ok = ed25519_verify(key.public_key(), msg, sig, mode);
    // Two separate conditions: ok() says the check could be carried out, and the value says
    // whether the signature holds.
    if (!ok.ok() || !*ok) std::abort();
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK_CAPTURE(BM_Ed25519Verify, rfc8032, Ed25519Verification::Rfc8032);
BENCHMARK_CAPTURE(BM_Ed25519Verify, strict, Ed25519Verification::Strict);

void BM_Ed25519VerifyBadSignature(benchmark::State& st) {
  auto key = must(Ed25519PrivateKey::from_seed(Bytes(32, 9)));
  const Bytes msg(64, 1);
  auto sig = must(key.sign(msg));
  // An Ed25519 signature is R followed by S, 32 bytes each, so this flips a bit of R and leaves S
  // as the signer made it. A check on the range of S alone would still pass.
  sig[0] ^= 1;
  for (auto _ : st) benchmark::DoNotOptimize(ed25519_verify(key.public_key(), msg, sig));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Ed25519VerifyBadSignature);

void BM_X25519Agree(benchmark::State& st) {
  auto a = must(X25519PrivateKey::from_bytes(Bytes(32, 5)));
  auto b = must(X25519PrivateKey::from_bytes(Bytes(32, 6)));
  // Both private keys exist before the loop, so what is timed is the agreement on a key that can
  // be used again; BM_X25519FreshKeyAgree adds the making of the key.
  for (auto _ : st) benchmark::DoNotOptimize(a.agree(b.public_key()));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_X25519Agree);

// One agreement per HPKE encryption: a fresh private key (the ephemeral)
// with the same peer.
void BM_X25519FreshKeyAgree(benchmark::State& st) {
  auto b = must(X25519PrivateKey::from_bytes(Bytes(32, 6)));
  Bytes k(32, 5);
  for (auto _ : st) {
    // Raised before use, so the first key starts with 6, and the byte wraps to 0 after 255. X25519
    // clears the low three bits of this byte, so 8 to 15 all give the same scalar, though the
    // input bytes differ each time.
    k[0]++;
    benchmark::DoNotOptimize(must(X25519PrivateKey::from_bytes(k)).agree(b.public_key()));
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_X25519FreshKeyAgree);

// What `openssl speed ecdhx25519` times: derivations on one context whose
// key and peer are set once. The floor of BM_X25519Agree.
void BM_Reference_OpenSslX25519PreparedDerive(benchmark::State& st) {
  auto a = must(X25519PrivateKey::from_bytes(Bytes(32, 5)));
  auto b = must(X25519PrivateKey::from_bytes(Bytes(32, 6)));
  // OpenSSL gets the same raw key bytes as the project's own types, so both sides do the same
  // agreement.
  EVP_PKEY* ka = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.private_bytes().data(),
                                              kX25519KeySize);
  EVP_PKEY* kb =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b.public_key().data(), kX25519KeySize);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ka, nullptr);
  // The peer can be set only after derive_init has put the context into derive mode.
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, kb) != 1) std::abort();
  uint8_t out[32];
  for (auto _ : st) {
    // In and out parameter: it must hold the buffer size on entry, and the call overwrites it with
    // the length written.
    size_t len = sizeof out;
    if (EVP_PKEY_derive(ctx, out, &len) != 1) std::abort();
    benchmark::DoNotOptimize(out);
  }
  // The three objects were created here and are released here; the context goes first, then the
  // keys it worked on.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(kb);
  EVP_PKEY_free(ka);
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Reference_OpenSslX25519PreparedDerive);

// libsodium's scalar multiplication, the other candidate for agree().
void BM_Reference_SodiumX25519(benchmark::State& st) {
  if (sodium_init() < 0) std::abort();
  auto a = must(X25519PrivateKey::from_bytes(Bytes(32, 5)));
  auto b = must(X25519PrivateKey::from_bytes(Bytes(32, 6)));
  uint8_t out[32];
  for (auto _ : st) {
    // libsodium returns nonzero when the shared result is all zeros, as a low-order peer point
    // gives. A public key derived from a private key does not.
    if (crypto_scalarmult(out, a.private_bytes().data(), b.public_key().data()) != 0) std::abort();
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Reference_SodiumX25519);

// A private key and its public key (every HPKE encryption makes one).
void BM_X25519KeyFromBytes(benchmark::State& st) {
  Bytes k(32, 5);
  for (auto _ : st) {
    k[0]++;
    benchmark::DoNotOptimize(must(X25519PrivateKey::from_bytes(k)));
  }
}
BENCHMARK(BM_X25519KeyFromBytes);

// The same through OpenSSL's own derivation of the public key.
void BM_Reference_OpenSslX25519KeyFromBytes(benchmark::State& st) {
  Bytes k(32, 5);
  for (auto _ : st) {
    k[0]++;
    // Allocated and freed within each iteration, so the time includes that handling as well as the
    // curve arithmetic.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
    uint8_t pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey, pub, &len);
    benchmark::DoNotOptimize(pub);
    EVP_PKEY_free(pkey);
  }
}
BENCHMARK(BM_Reference_OpenSslX25519KeyFromBytes);

void BM_SchnorrSign(benchmark::State& st) {
  auto key = must(SchnorrKeyPair::from_secret(Bytes(32, 9)));
  const Bytes msg(32, 1), aux(32, 2);
  // aux is passed in and fixed, so no random bytes are drawn in the loop and each iteration signs
  // the same input.
  for (auto _ : st) benchmark::DoNotOptimize(key.sign(msg, aux));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_SchnorrSign);

void BM_SchnorrVerify(benchmark::State& st) {
  auto key = must(SchnorrKeyPair::from_secret(Bytes(32, 9)));
  const Bytes msg(32, 1), aux(32, 2);
  const auto sig = must(key.sign(msg, aux));
  for (auto _ : st) {
    auto ok = schnorr_verify(key.public_key(), msg, sig);
    if (!ok.ok() || !*ok) std::abort();
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_SchnorrVerify);

void BM_Secp256k1Ecdh(benchmark::State& st) {
  auto a = must(SchnorrKeyPair::from_secret(Bytes(32, 9)));
  auto b = must(SchnorrKeyPair::from_secret(Bytes(32, 8)));
  // Both key pairs are ready, so this is the curve step by itself; compare it with
  // BM_Nip44ConversationKey.
  for (auto _ : st) benchmark::DoNotOptimize(secp256k1_ecdh_x(a.secret().view(), b.public_key()));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Secp256k1Ecdh);

void BM_HpkeSealBase(benchmark::State& st) {
  auto r = must(hpke::derive_key_pair(Bytes(32, 4)));
  const Bytes info(16, 1), aad(16, 2), pt(size_t(st.range(0)), 3);
  // Only the recipient's key pair is made in advance. The ephemeral key and its agreement belong
  // to every seal and are timed here, so BM_X25519FreshKeyAgree shows a large part of this figure.
  for (auto _ : st) benchmark::DoNotOptimize(hpke::seal_base(r.public_key(), info, aad, pt));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_HpkeSealBase)->Arg(1024);

void BM_HpkeOpenBase(benchmark::State& st) {
  auto r = must(hpke::derive_key_pair(Bytes(32, 4)));
  const Bytes info(16, 1), aad(16, 2), pt(size_t(st.range(0)), 3);
  auto sealed = must(hpke::seal_base(r.public_key(), info, aad, pt));
  for (auto _ : st) {
    // enc carries the sender's ephemeral public key, from which the recipient's private key
    // recovers the shared secret. info and aad must equal those given to seal_base, or the open
    // fails.
    auto out = hpke::open_base(sealed.enc, r, info, aad, sealed.ciphertext);
    if (!out.ok()) std::abort();
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_HpkeOpenBase)->Arg(1024);

void BM_HpkeDeriveKeyPair(benchmark::State& st) {
  const Bytes ikm(32, 4);
  for (auto _ : st) benchmark::DoNotOptimize(hpke::derive_key_pair(ikm));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_HpkeDeriveKeyPair);

void BM_Nip44Encrypt(benchmark::State& st) {
  // Derived once outside the loop, since one key serves a whole conversation;
  // BM_Nip44ConversationKey times this step alone.
  auto ck = nip44::conversation_key(Bytes(32, 9), *secp256k1_xonly_public_key(Bytes(32, 8)));
  if (!ck.ok()) std::abort();
  // 1024 is already a padded length under NIP-44, so apart from the length prefix no filler is
  // encrypted and the byte rate is close to the real work.
  const Bytes pt(size_t(st.range(0)), 'x');
  for (auto _ : st) benchmark::DoNotOptimize(nip44::encrypt(ck->view(), pt));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Nip44Encrypt)->Arg(1024);

void BM_Nip44Decrypt(benchmark::State& st) {
  auto ck = nip44::conversation_key(Bytes(32, 9), *secp256k1_xonly_public_key(Bytes(32, 8)));
  if (!ck.ok()) std::abort();
  const auto payload = nip44::encrypt(ck->view(), Bytes(size_t(st.range(0)), 'x'));
  if (!payload.ok()) std::abort();
  for (auto _ : st) {
    auto out = nip44::decrypt(ck->view(), *payload);
    if (!out.ok()) std::abort();
  }
  // Counts the recovered text, not the longer payload that was read.
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Nip44Decrypt)->Arg(1024);

void BM_Nip44ConversationKey(benchmark::State& st) {
  const Bytes sk(32, 9);
  const auto pk = *secp256k1_xonly_public_key(Bytes(32, 8));
  for (auto _ : st) benchmark::DoNotOptimize(nip44::conversation_key(sk, pk));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Nip44ConversationKey);

}  // namespace
}  // namespace brenvik::crypto
