#include "store/sealed_record.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace brenvik::store {
namespace {

constexpr std::string_view kStateMagic = "BPS1";
constexpr std::string_view kMlsMagic = "BMS1";
// The shortest text that is looked at as a state record: magic, nonce and
// one byte.
constexpr size_t kStateMinSize = 17;
constexpr std::string_view kStoreKeySalt = "quartz-jumbo kayak dwell nymph gazebo w9x";
static_assert(kStoreKeySalt.size() == 41);

// Nonces come from a per-thread pool that one call to the secure random
// source refills for many records. Each call to that source checks for a
// fork with a system call, which cost more than sealing a small record; a
// nonce only has to be unique, so drawing it from a pool filled earlier
// takes nothing from it. A forked child must never reuse its parent's pool:
// the fork bumps a generation that every pool compares before drawing.
constexpr size_t kNonceBytes = 12;
constexpr size_t kPooledNonces = 128;

std::atomic<uint64_t> g_fork_generation{0};

void on_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct NoncePool {
  std::array<uint8_t, kNonceBytes * kPooledNonces> bytes{};
  size_t used = bytes.size();
  uint64_t generation = 0;
};

Result<void, crypto::CryptoError> draw_nonce(std::span<uint8_t> nonce) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
  thread_local NoncePool pool;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    pool.used = pool.bytes.size();
    if (auto r = crypto::random_fill(pool.bytes); !r.ok()) return r;
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(nonce.data(), pool.bytes.data() + pool.used, kNonceBytes);
  // A drawn nonce leaves the pool so that no later record can get it again.
  std::memset(pool.bytes.data() + pool.used, 0, kNonceBytes);
  pool.used += kNonceBytes;
  return Ok<crypto::CryptoError>();
}

Result<Bytes, crypto::CryptoError> seal(std::string_view magic, ByteView key, ByteView aad,
                                        ByteView plaintext) {
  Bytes out(kSealOverhead + plaintext.size());
  std::copy(magic.begin(), magic.end(), out.begin());
  std::span<uint8_t> nonce(out.data() + 4, kNonceBytes);
  if (auto r = draw_nonce(nonce); !r.ok()) return Err(r.error());
  auto r = crypto::aead_seal(crypto::AeadAlgorithm::ChaCha20Poly1305, key, nonce, aad, plaintext,
                             std::span<uint8_t>(out.data() + 16, plaintext.size() + 16));
  if (!r.ok()) return Err(r.error());
  return out;
}

// Whether `sealed` is framed as a record of `magic`: at least `min_size`
// bytes under the magic, and room for the nonce and tag. 17 to 31 bytes of a
// state record pass the size test and are refused here as the tag check
// would refuse them: too short to hold a tag after the nonce and still frame
// a plaintext.
bool framed(std::string_view magic, size_t min_size, ByteView sealed) {
  return sealed.size() >= min_size && as_chars(sealed.first(4)) == magic &&
         sealed.size() >= kSealOverhead;
}

std::optional<crypto::SecretBytes> open(std::string_view magic, size_t min_size, ByteView key,
                                        ByteView aad, ByteView sealed) {
  if (!framed(magic, min_size, sealed)) return std::nullopt;
  crypto::SecretBytes plain(sealed.size() - kSealOverhead);
  auto r = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, key, sealed.subspan(4, 12),
                             aad, sealed.subspan(16), plain.span());
  if (!r.ok()) return std::nullopt;
  return plain;
}

size_t state_record_aad_size(std::string_view category, std::string_view key_id) {
  return 4 + category.size() + 1 + key_id.size();
}

// Writes the associated data of a state record into `out`, which holds
// exactly state_record_aad_size bytes.
void write_state_record_aad(uint8_t* out, std::string_view category, std::string_view key_id) {
  std::memcpy(out, kStateMagic.data(), 4);
  if (!category.empty()) std::memcpy(out + 4, category.data(), category.size());
  out[4 + category.size()] = 0x1F;
  if (!key_id.empty()) std::memcpy(out + 5 + category.size(), key_id.data(), key_id.size());
}

}  // namespace

Bytes state_record_aad(std::string_view category, std::string_view key_id) {
  Bytes aad(state_record_aad_size(category, key_id));
  write_state_record_aad(aad.data(), category, key_id);
  return aad;
}

Bytes mls_record_aad(std::string_view file_name) {
  Bytes aad(kMlsMagic.size() + file_name.size());
  std::memcpy(aad.data(), kMlsMagic.data(), kMlsMagic.size());
  if (!file_name.empty())
    std::memcpy(aad.data() + kMlsMagic.size(), file_name.data(), file_name.size());
  return aad;
}

Result<Bytes, crypto::CryptoError> seal_state_record(ByteView record_key, std::string_view category,
                                                     std::string_view key_id, ByteView plaintext) {
  // Category and key id are short names: their associated data is built on
  // the stack, sparing every record a heap buffer.
  const size_t aad_size = state_record_aad_size(category, key_id);
  std::array<uint8_t, 256> inline_aad;
  if (aad_size > inline_aad.size())
    return seal(kStateMagic, record_key, state_record_aad(category, key_id), plaintext);
  write_state_record_aad(inline_aad.data(), category, key_id);
  return seal(kStateMagic, record_key, ByteView(inline_aad.data(), aad_size), plaintext);
}

std::optional<crypto::SecretBytes> open_state_record(ByteView record_key, std::string_view category,
                                                     std::string_view key_id, ByteView sealed) {
  return open(kStateMagic, kStateMinSize, record_key, state_record_aad(category, key_id), sealed);
}

bool open_state_record_in_place(ByteView record_key, std::string_view category,
                                std::string_view key_id, Bytes& record) {
  if (!framed(kStateMagic, kStateMinSize, record)) return false;
  const size_t n = record.size() - kSealOverhead;
  // Decrypted where the ciphertext stands (the cipher allows exactly that
  // overlap), then moved down over the magic and nonce.
  uint8_t* body = record.data() + 16;
  auto r = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, record_key,
                             ByteView(record.data() + 4, 12), state_record_aad(category, key_id),
                             ByteView(body, n + 16), std::span<uint8_t>(body, n));
  if (!r.ok()) return false;
  std::memmove(record.data(), body, n);
  record.resize(n);
  return true;
}

Result<Bytes, crypto::CryptoError> seal_mls_record(ByteView seal_key, std::string_view file_name,
                                                   ByteView plaintext) {
  return seal(kMlsMagic, seal_key, mls_record_aad(file_name), plaintext);
}

std::optional<crypto::SecretBytes> open_mls_record(ByteView seal_key, std::string_view file_name,
                                                   ByteView sealed) {
  return open(kMlsMagic, kSealOverhead, seal_key, mls_record_aad(file_name), sealed);
}

FileStoreKeys derive_file_store_keys(const crypto::SecretArray<32>& store_key,
                                     std::string_view ns) {
  crypto::SecretArray<32> root = crypto::hkdf_extract(as_bytes(kStoreKeySalt), store_key.view());
  const uint8_t zero = 0x00, one = 0x01;
  FileStoreKeys keys;
  // One HKDF-Expand block each: HMAC(root, info || 0x01).
  auto seal = crypto::hmac_sha256(
      root.view(), {as_bytes("seal"), ByteView(&zero, 1), as_bytes(ns), ByteView(&one, 1)});
  auto names = crypto::hmac_sha256(
      root.view(), {as_bytes("names"), ByteView(&zero, 1), as_bytes(ns), ByteView(&one, 1)});
  keys.seal_key = crypto::SecretArray<32>(ByteView(seal));
  keys.names_key = crypto::SecretArray<32>(ByteView(names));
  crypto::secure_wipe(seal.data(), seal.size());
  crypto::secure_wipe(names.data(), names.size());
  return keys;
}

Result<void, std::string> reject_zero_store_key(ByteView key) {
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; }))
    return Err(std::string(kZeroStoreKeyText));
  return {};
}

Result<crypto::SecretArray<32>, std::string> validate_store_key(ByteView key) {
  if (key.size() != 32) return Err("a store key is 32 bytes, got " + std::to_string(key.size()));
  if (auto r = reject_zero_store_key(key); !r.ok()) return Err(r.error());
  return crypto::SecretArray<32>(key);
}

Result<crypto::SecretArray<32>, StoreKeyError> parse_store_key(ByteView key) {
  auto r = validate_store_key(key);
  if (!r.ok()) return Err(StoreKeyError{r.error()});
  return std::move(r).value();
}

}  // namespace brenvik::store
