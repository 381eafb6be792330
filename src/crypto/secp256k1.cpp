/*
 * Wraps libsecp256k1 for key pairs, BIP-340 signatures and ECDH, all on one shared context that is
 * created on first use. Secrets and public keys arrive as byte views, have their length checked
 * here because the library takes bare pointers, and are then parsed into library structs kept as
 * raw bytes. The overloads taking bytes parse the key and hand over to those taking an XOnlyPoint,
 * except that ECDH handles 33-byte keys itself.
 */
#include "crypto/secp256k1.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>

#include "crypto/random.h"

namespace brenvik::crypto {
namespace {

// SchnorrKeyPair and XOnlyPoint store these structs in byte arrays of 96 and 64 bytes and cast
// them back. A library with other sizes must fail to compile here, or its writes would not fit the
// storage.
static_assert(sizeof(secp256k1_keypair) == 96, "keypair storage size");
static_assert(sizeof(secp256k1_pubkey) == 64, "point storage size");

// One context for the process: after creation and randomisation it is only
// read, which libsecp256k1 allows from several threads at once.
const secp256k1_context* ctx() {
  static const secp256k1_context* c = [] {
    secp256k1_context* n = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (n == nullptr) std::abort();
    // Blinding against side channels; without randomness it still works.
    if (auto seed = random_secret_32(); seed.ok()) {
      if (secp256k1_context_randomize(n, seed->data()) != 1) std::abort();
    }
    return n;
  }();
  return c;
}

// Replaces the library's default ECDH hash, which would return a SHA-256 digest of the point. Y is
// ignored, and the return value 1 reports success to secp256k1_ecdh.
int copy_x(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

bool secp256k1_secret_is_valid(ByteView secret) {
  return secret.size() == kSecp256k1SecretSize &&
         secp256k1_ec_seckey_verify(ctx(), secret.data()) == 1;
}

Result<SchnorrKeyPair, CryptoError> SchnorrKeyPair::from_secret(ByteView secret) {
  if (secret.size() != kSecp256k1SecretSize) return Err(CryptoError::InvalidKeyLength);
  SchnorrKeyPair k;
  auto* kp = reinterpret_cast<secp256k1_keypair*>(k.keypair_.data());
  // Creating the key pair also validates the scalar, so zero and values not below the group order
  // are refused here without a separate check.
  if (secp256k1_keypair_create(ctx(), kp, secret.data()) != 1)
    return Err(CryptoError::InvalidPrivateKey);
  secp256k1_xonly_pubkey xpk;
  if (secp256k1_keypair_xonly_pub(ctx(), &xpk, nullptr, kp) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx(), k.public_.data(), &xpk) != 1)
    return Err(CryptoError::LibraryFailure);
  // The plain scalar is kept beside the library's key pair because secret() returns it. It is
  // copied last, so the error paths above never reach it.
  k.secret_ = SecretArray<32>(secret);
  return k;
}

Result<SchnorrKeyPair, CryptoError> SchnorrKeyPair::generate() {
  // A random 256-bit value is a valid scalar except with probability ~2^-128.
  for (;;) {
    BRENVIK_TRY(auto s, random_secret_32());
    if (secp256k1_secret_is_valid(s.view())) return from_secret(s.view());
  }
}

SchnorrKeyPair::~SchnorrKeyPair() = default;  // both secret members wipe themselves

Result<SchnorrSignature, CryptoError> SchnorrKeyPair::sign(ByteView message,
                                                           ByteView aux_rand) const {
  // BIP-340 nonce derivation reads 32 bytes through ndata, a pointer that carries no length, so a
  // shorter view must be refused first.
  if (aux_rand.size() != 32) return Err(CryptoError::InvalidLength);
  secp256k1_schnorrsig_extraparams extra = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  extra.ndata = const_cast<uint8_t*>(aux_rand.data());
  SchnorrSignature sig;
  const auto* kp = reinterpret_cast<const secp256k1_keypair*>(keypair_.data());
  if (secp256k1_schnorrsig_sign_custom(ctx(), sig.data(), message.data(), message.size(), kp,
                                       &extra) != 1)
    return Err(CryptoError::LibraryFailure);
  return sig;
}

Result<SchnorrSignature, CryptoError> SchnorrKeyPair::sign(ByteView message) const {
  // If no randomness can be drawn, the call returns that error and does not sign.
  BRENVIK_TRY(auto aux, random_secret_32());
  return sign(message, aux.view());
}

// Goes through a temporary key pair, so the errors are those of from_secret and the copies of the
// secret are wiped on return.
Result<XOnlyPublicKey, CryptoError> secp256k1_xonly_public_key(ByteView secret) {
  BRENVIK_TRY(auto k, SchnorrKeyPair::from_secret(secret));
  return k.public_key();
}

Result<XOnlyPoint, CryptoError> XOnlyPoint::parse(ByteView x32) {
  if (x32.size() != kXOnlyPublicKeySize) return Err(CryptoError::InvalidKeyLength);
  // 0x02 || X lifts X to the point with even Y, the lift BIP-340 uses for
  // x-only keys: the same keys are accepted as secp256k1_xonly_pubkey_parse.
  uint8_t sec1[33];
  sec1[0] = 0x02;
  std::memcpy(sec1 + 1, x32.data(), 32);
  XOnlyPoint p;
  auto* pk = reinterpret_cast<secp256k1_pubkey*>(p.point_.data());
  // The library solves the curve equation for Y here, so a value that is no point's X coordinate
  // is refused. Every XOnlyPoint handed out has therefore passed this check.
  if (secp256k1_ec_pubkey_parse(ctx(), pk, sec1, sizeof sec1) != 1)
    return Err(CryptoError::InvalidPublicKey);
  return p;
}

Result<bool, CryptoError> schnorr_verify(ByteView public_key, ByteView message,
                                         ByteView signature) {
  // A malformed key returns an error, while a bad signature under a good key returns a successful
  // result holding false. Callers must check both.
  BRENVIK_TRY(auto point, XOnlyPoint::parse(public_key));
  return schnorr_verify(point, message, signature);
}

bool schnorr_verify(const XOnlyPoint& public_key, ByteView message, ByteView signature) {
  if (signature.size() != kSchnorrSignatureSize) return false;
  // The point already has even Y, so this conversion only re-encodes it:
  // no square root is taken again.
  secp256k1_xonly_pubkey xpk;
  const auto* pk = reinterpret_cast<const secp256k1_pubkey*>(public_key.raw().data());
  if (secp256k1_xonly_pubkey_from_pubkey(ctx(), &xpk, nullptr, pk) != 1) return false;
  return secp256k1_schnorrsig_verify(ctx(), signature.data(), message.data(), message.size(),
                                     &xpk) == 1;
}

Result<SecretArray<32>, CryptoError> secp256k1_ecdh_x(ByteView secret, ByteView peer_public) {
  if (secret.size() != kSecp256k1SecretSize) return Err(CryptoError::InvalidKeyLength);
  // The length alone selects the format. For 33 bytes the prefix chooses the sign of Y, but 02 and
  // 03 before the same X give the same result, since negating a point changes only its Y.
  if (peer_public.size() == 32) {
    BRENVIK_TRY(auto point, XOnlyPoint::parse(peer_public));
    return secp256k1_ecdh_x(secret, point);
  }
  if (peer_public.size() != 33) return Err(CryptoError::InvalidKeyLength);
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(ctx(), &pk, peer_public.data(), 33) != 1)
    return Err(CryptoError::InvalidPublicKey);
  SecretArray<32> x;
  // The peer point is already parsed and copy_x always returns 1, so a failure here means the
  // scalar is zero or not below the group order.
  if (secp256k1_ecdh(ctx(), x.data(), &pk, secret.data(), copy_x, nullptr) != 1)
    return Err(CryptoError::InvalidPrivateKey);
  return x;
}

Result<SecretArray<32>, CryptoError> secp256k1_ecdh_x(ByteView secret, const XOnlyPoint& peer) {
  // Checked again because callers with a parsed point enter here directly. The scalar's range is
  // left to secp256k1_ecdh.
  if (secret.size() != kSecp256k1SecretSize) return Err(CryptoError::InvalidKeyLength);
  const auto* pk = reinterpret_cast<const secp256k1_pubkey*>(peer.raw().data());
  SecretArray<32> x;
  if (secp256k1_ecdh(ctx(), x.data(), pk, secret.data(), copy_x, nullptr) != 1)
    return Err(CryptoError::InvalidPrivateKey);
  return x;
}

}  // namespace brenvik::crypto
