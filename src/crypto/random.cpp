/*
 * Draws random bytes from OpenSSL, either directly or through a small per-thread buffer for values
 * that need no secrecy. The direct path records a failure reason per thread, and the other
 * functions pass its errors on. The buffered path compares a fork counter with the value stored at
 * its last refill before it spends any bytes.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace brenvik::crypto {
namespace {
thread_local std::string t_last_reason;

// Bumped in a child process right after fork(): a buffer filled under an
// older value was inherited from the parent and is dropped unused.
std::atomic<uint64_t> g_fork_generation{0};

// Runs in the child, where only the forking thread exists, so relaxed ordering is enough.
void note_fork() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct PublicRandomBuffer {
  uint8_t bytes[kPublicRandomBuffer];
  size_t next = kPublicRandomBuffer;  // first unspent byte
  uint64_t generation = 0;
  ~PublicRandomBuffer() { secure_wipe(bytes, sizeof bytes); }
};
thread_local PublicRandomBuffer t_public;
}  // namespace

Result<void, CryptoError> random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so larger requests are split. An empty span skips the loop
    // and succeeds.
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      ERR_clear_error();
      t_last_reason = code ? buf : "random source unavailable";
      return Err(CryptoError::RandomFailure);
    }
    done += chunk;
  }
  return Ok<CryptoError>();
}

Result<void, CryptoError> random_fill_public(std::span<uint8_t> out) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, note_fork); });
  if (out.size() > kPublicRandomBuffer) return random_fill(out);
  PublicRandomBuffer& b = t_public;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  // A remainder too small for the request is overwritten, not joined with new bytes: with next at
  // 250, a request for 8 finds 6 left, refills and ends with next at 8.
  if (b.generation != generation || kPublicRandomBuffer - b.next < out.size()) {
    BRENVIK_TRY_VOID(random_fill(b.bytes));
    b.next = 0;
    // Stored only after a successful refill, so if the refill after a fork fails, the next
    // buffered call tries again.
    b.generation = generation;
  }
  std::memcpy(out.data(), b.bytes + b.next, out.size());
  secure_wipe(b.bytes + b.next, out.size());
  b.next += out.size();
  return Ok<CryptoError>();
}

Result<Bytes, CryptoError> random_bytes(size_t n) {
  Bytes out(n);
  BRENVIK_TRY_VOID(random_fill(out));
  return out;
}

Result<SecretArray<32>, CryptoError> random_secret_32() {
  SecretArray<32> s;
  BRENVIK_TRY_VOID(random_fill(s.span()));
  return s;
}

std::string last_random_failure_reason() {
  return t_last_reason;
}

}  // namespace brenvik::crypto
