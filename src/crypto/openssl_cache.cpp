/*
 * Keeps OpenSSL algorithm handles for the life of the process and working contexts for the life of
 * each thread. The contexts stay owned here, so callers must not free them. A cipher call takes
 * its context from thread_cipher_ctx and starts it with cipher_init or cipher_init_keyed; the
 * latter finds the context among the thread's slots to learn whether its key is already set.
 */
#include "crypto/openssl_cache.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace brenvik::crypto::detail {
namespace {

template <typename T>
T* fetched_or_die(T* p) {
  // A missing default provider algorithm means a broken installation; no
  // input can cause it, so it is a bug-class failure.
  if (p == nullptr) std::abort();
  return p;
}

// The allocation can fail and leave ctx null; the thread_ accessors check for that on each call.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};
// A per-thread context and the key its schedule was last set from. The copy
// lets a call under the same key set only the IV, which skips OpenSSL's key
// set-up; it lives exactly as long as the schedule inside the context and is
// wiped with it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* keyed_cipher = nullptr;
  size_t key_len = 0;
  unsigned char key[32] = {};
  ~CipherCtx() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }
  void forget_key() {
    OPENSSL_cleanse(key, sizeof key);
    keyed_cipher = nullptr;
    key_len = 0;
  }
};

enum Slot { kGcm, kChaChaPoly, kChaCha, kOther, kSlots };

CipherCtx* thread_slots() {
  thread_local CipherCtx slots[kSlots];
  return slots;
}

}  // namespace

const EVP_MD* md_sha256() {
  static const EVP_MD* md = fetched_or_die(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md;
}
const EVP_CIPHER* cipher_aes128gcm() {
  static const EVP_CIPHER* c = fetched_or_die(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  return c;
}
const EVP_CIPHER* cipher_chacha20poly1305() {
  static const EVP_CIPHER* c =
      fetched_or_die(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return c;
}
const EVP_CIPHER* cipher_chacha20() {
  static const EVP_CIPHER* c = fetched_or_die(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr));
  return c;
}

EVP_MD_CTX* thread_md_ctx() {
  thread_local MdCtx c;
  return fetched_or_die(c.ctx);
}
EVP_MD_CTX* thread_sign_ctx() {
  thread_local MdCtx c;
  return fetched_or_die(c.ctx);
}
EVP_PKEY_CTX* thread_x25519_import_ctx() {
  struct ImportCtx {
    EVP_PKEY_CTX* ctx = nullptr;
    ImportCtx() {
      ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
      // A context whose import set-up fails is freed and nulled, so the check on return aborts
      // instead of handing out a half-prepared context.
      if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) != 1) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~ImportCtx() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local ImportCtx c;
  return fetched_or_die(c.ctx);
}

EVP_CIPHER_CTX* thread_cipher_ctx(const EVP_CIPHER* cipher) {
  CipherCtx* slots = thread_slots();
  // The match is by handle pointer, and ciphers that are none of these three share the kOther
  // slot.
  if (cipher == cipher_aes128gcm()) return fetched_or_die(slots[kGcm].ctx);
  if (cipher == cipher_chacha20poly1305()) return fetched_or_die(slots[kChaChaPoly].ctx);
  if (cipher == cipher_chacha20()) return fetched_or_die(slots[kChaCha].ctx);
  return fetched_or_die(slots[kOther].ctx);
}

int cipher_init(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                const unsigned char* iv, int enc) {
  const EVP_CIPHER* current = EVP_CIPHER_CTX_get0_cipher(ctx);
  // A null cipher keeps the one in place. A fresh context has none, so its first call names it.
  return EVP_CipherInit_ex2(ctx, current == cipher ? nullptr : cipher, key, iv, enc, nullptr);
}

int cipher_init_keyed(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                      size_t key_len, const unsigned char* iv, int enc) {
  CipherCtx* slot = nullptr;
  CipherCtx* slots = thread_slots();
  for (int i = 0; i < kSlots; ++i)
    if (slots[i].ctx == ctx) slot = &slots[i];
  // A context from outside this thread's slots has nowhere to remember a key, so it gets the full
  // set-up.
  if (slot == nullptr || key_len > sizeof slot->key) return cipher_init(ctx, cipher, key, iv, enc);
  // The cipher is part of the match because kOther can change ciphers between calls; the length is
  // tested before the bytes, so only key_len stored bytes are compared.
  const bool same_key = slot->keyed_cipher == cipher && EVP_CIPHER_CTX_get0_cipher(ctx) == cipher &&
                        slot->key_len == key_len && CRYPTO_memcmp(slot->key, key, key_len) == 0;
  if (same_key) {
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc, nullptr) == 1) return 1;
    slot->forget_key();
    return 0;
  }
  // Forgetting comes before the set-up and recording after it, so a failed set-up leaves no copy
  // for a later call to match.
  slot->forget_key();
  if (cipher_init(ctx, cipher, key, iv, enc) != 1) return 0;
  std::memcpy(slot->key, key, key_len);
  slot->key_len = key_len;
  slot->keyed_cipher = cipher;
  return 1;
}

}  // namespace brenvik::crypto::detail
