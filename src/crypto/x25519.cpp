#include "crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_cache.h"
#include "crypto/random.h"
#include "crypto/x25519_base.h"

namespace brenvik::crypto {
namespace {

EVP_PKEY* as_pkey(void* p) {
  return static_cast<EVP_PKEY*>(p);
}

// A key object from raw halves through the thread's prepared import context:
// EVP_PKEY_new_raw_*_key would look the key type up and build a context for
// every key, which costs as much as the rest of an agreement's set-up.
EVP_PKEY* pkey_from_params(int selection, OSSL_PARAM* params) {
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(detail::thread_x25519_import_ctx(), &pkey, selection, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return pkey;
}

// The key object from both halves: OpenSSL takes the public half as given
// instead of deriving it again.
EVP_PKEY* pkey_from_pair(ByteView private_key, const X25519PublicKey& public_key) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<uint8_t*>(private_key.data()), kX25519KeySize),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(public_key.data()), kX25519KeySize),
      OSSL_PARAM_construct_end()};
  return pkey_from_params(EVP_PKEY_KEYPAIR, params);
}

EVP_PKEY* pkey_from_public(ByteView public_key) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(public_key.data()), kX25519KeySize),
      OSSL_PARAM_construct_end()};
  return pkey_from_params(EVP_PKEY_PUBLIC_KEY, params);
}

}  // namespace

Result<X25519PrivateKey, CryptoError> X25519PrivateKey::from_bytes(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return Err(CryptoError::InvalidKeyLength);
  X25519PrivateKey k;
  // The public key costs one fixed-base multiplication; OpenSSL's own
  // derivation of it is as slow as an agreement.
  if (x25519_public_from_edwards(private_key, k.public_)) {
    k.pkey_ = pkey_from_pair(private_key, k.public_);
    if (k.pkey_ != nullptr) {
      k.private_ = SecretArray<32>(private_key);
      return k;
    }
    ERR_clear_error();
  }
  k.pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size());
  if (k.pkey_ == nullptr) {
    ERR_clear_error();
    return Err(CryptoError::LibraryFailure);
  }
  size_t len = kX25519KeySize;
  if (EVP_PKEY_get_raw_public_key(as_pkey(k.pkey_), k.public_.data(), &len) != 1 ||
      len != kX25519KeySize)
    return Err(CryptoError::LibraryFailure);
  k.private_ = SecretArray<32>(private_key);
  return k;
}

Result<X25519PrivateKey, CryptoError> X25519PrivateKey::generate() {
  BRENVIK_TRY(auto seed, random_secret_32());
  return from_bytes(seed.view());
}

X25519PrivateKey::X25519PrivateKey(const X25519PrivateKey& o)
    : pkey_(o.pkey_), private_(o.private_), public_(o.public_) {
  if (pkey_) EVP_PKEY_up_ref(as_pkey(pkey_));
}

X25519PrivateKey& X25519PrivateKey::operator=(const X25519PrivateKey& o) {
  if (this != &o) {
    X25519PrivateKey copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// A move needs the source to itself, as any write does; its prepared
// context goes with the key object it was made from.
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& o) noexcept
    : pkey_(o.pkey_), derive_ctx_(o.derive_ctx_), private_(o.private_), public_(o.public_) {
  o.pkey_ = nullptr;
  o.derive_ctx_ = nullptr;
  o.private_ = SecretArray<32>();
}

X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& o) noexcept {
  if (this != &o) {
    free_derive_ctx();
    EVP_PKEY_free(as_pkey(pkey_));
    pkey_ = o.pkey_;
    derive_ctx_ = o.derive_ctx_;
    private_ = o.private_;
    public_ = o.public_;
    o.pkey_ = nullptr;
    o.derive_ctx_ = nullptr;
    o.private_ = SecretArray<32>();
  }
  return *this;
}

X25519PrivateKey::~X25519PrivateKey() {
  free_derive_ctx();
  EVP_PKEY_free(as_pkey(pkey_));
}

void X25519PrivateKey::free_derive_ctx() {
  EVP_PKEY_CTX_free(static_cast<EVP_PKEY_CTX*>(derive_ctx_));
  derive_ctx_ = nullptr;
}

Result<SecretArray<32>, CryptoError> X25519PrivateKey::agree(ByteView peer_public) const {
  if (peer_public.size() != kX25519KeySize) return Err(CryptoError::InvalidKeyLength);
  if (pkey_ == nullptr) return Err(CryptoError::InvalidPrivateKey);
  EVP_PKEY* peer = pkey_from_public(peer_public);
  if (peer == nullptr) return Err(CryptoError::LibraryFailure);
  SecretArray<32> out;
  size_t len = kX25519KeySize;
  bool ok = false;
  {
    MutexLock g(derive_mu_);
    auto* ctx = static_cast<EVP_PKEY_CTX*>(derive_ctx_);
    if (ctx == nullptr) {
      ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, as_pkey(pkey_), nullptr);
      if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1) {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        ERR_clear_error();
        return Err(CryptoError::LibraryFailure);
      }
      derive_ctx_ = ctx;
    }
    // The context takes its own reference to the peer; setting the next
    // peer replaces it, so a refused peer leaves nothing behind.
    ok = EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kX25519KeySize;
  }
  EVP_PKEY_free(peer);
  // OpenSSL refuses an all-zero result itself; the explicit check below keeps
  // the guarantee independent of that.
  if (!ok) {
    // With valid sizes the only input-dependent refusal is the all-zero result.
    ERR_clear_error();
    return Err(CryptoError::ZeroSharedSecret);
  }
  if (ct_equal(out.view(), SecretArray<32>().view())) return Err(CryptoError::ZeroSharedSecret);
  return out;
}

Result<X25519PublicKey, CryptoError> x25519_public_key(ByteView private_key) {
  BRENVIK_TRY(auto k, X25519PrivateKey::from_bytes(private_key));
  return k.public_key();
}

Result<SecretArray<32>, CryptoError> x25519(ByteView private_key, ByteView peer_public) {
  BRENVIK_TRY(auto k, X25519PrivateKey::from_bytes(private_key));
  return k.agree(peer_public);
}

}  // namespace brenvik::crypto
