// Random and mutated input for every decoder that reads peer bytes: no
// crash (the sanitizers watch), and under AddressSanitizer no single
// allocation larger than a small multiple of the input.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "message_model/address.h"
#include "message_model/wire_v1.h"
#include "random_message.h"
#include "sealed/encrypted_message.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"

#include "util/sanitizers.h"

#if defined(BRENVIK_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace brenvik {
namespace {

// Atomic because the malloc hook runs on whichever thread allocates. It holds the largest single
// request since the last reset, not a running total.
std::atomic<size_t> g_largest_alloc{0};

#if defined(BRENVIK_ASAN)
void on_malloc(const volatile void*, size_t size) {
  size_t cur = g_largest_alloc.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends either once size is stored or once another
  // thread has stored something at least as large.
  while (size > cur && !g_largest_alloc.compare_exchange_weak(cur, size)) {
  }
}
void on_free(const volatile void*) {}
bool install_hooks() {
  // The function-local static registers the hooks once per process, however many tests call this;
  // later calls return the first result.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#else
bool install_hooks() {
  return false;
}
#endif

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  for (int n = 1 + int(rng() % 4); n > 0; --n) {
    // For a non-empty buffer at is a valid index, and for an empty one it is 0, which still equals
    // end(). That makes the insert below legal on an empty buffer, while the indexing and erasing
    // cases need their own empty checks.
    size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:
        if (!b.empty()) b[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = uint8_t(rng());
        break;
      case 2:
        b.insert(b.begin() + at, uint8_t(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + at);
        break;
      case 4:
        // Since at is below the size, this cuts the tail off; an empty buffer stays empty.
        b.resize(at);
        break;
      case 5:
        if (!b.empty()) b[at] = (rng() % 2) ? 0xFF : 0x80;
        break;
      case 6: {
        // The chunk stops at the end of the buffer: with 10 bytes and at = 7 it is at most 3 long.
        // It is copied out first because inserting a vector's own range into itself is not
        // allowed.
        size_t len = std::min<size_t>(b.size() - std::min(at, b.size()), rng() % 16);
        Bytes chunk(b.begin() + at, b.begin() + at + len);
        b.insert(b.begin() + (rng() % (b.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
    }
  }
  return b;
}

Bytes random_bytes(std::mt19937_64& rng) {
  Bytes b(rng() % 96);
  for (auto& x : b) x = uint8_t(rng());
  // Half of the non-empty inputs start with the wire v1 leading byte, so decode_message takes them
  // to the binary decoder instead of refusing them as JSON.
  if (!b.empty() && rng() % 2) b[0] = 0xF5;
  return b;
}

template <typename Decode>
void hammer(const std::vector<Bytes>& seeds, Decode&& decode, int rounds) {
  // The fixed seed makes a failing input come up again on the next run.
  std::mt19937_64 rng(1234);
  bool measuring = install_hooks();
  size_t largest_seen = 0;
  for (int i = 0; i < rounds; ++i) {
    // Every fifth input is built from nothing and the others start from a valid encoding. The seed
    // list must not be empty, or the modulo divides by zero.
    Bytes in = (i % 5 == 0) ? random_bytes(rng) : mutate(seeds[rng() % seeds.size()], rng);
    // Reset after the input is built, so that its own allocations are not charged to the decoder.
    g_largest_alloc = 0;
    decode(in);
    if (measuring) {
      // Room for the decoded copy, a base64 expansion of it and error texts.
      EXPECT_LE(g_largest_alloc.load(), 4 * in.size() + 4096) << "input of " << in.size();
      largest_seen = std::max(largest_seen, g_largest_alloc.load());
    }
  }
  // The hooks really observed the decoders' allocations.
  if (measuring) {
    EXPECT_GT(largest_seen, 0u);
  }
}

TEST(HostileInput, DecodeMessage) {
  std::mt19937_64 rng(5);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 20; ++i) {
    Message m = testing::random_message(rng);
    seeds.push_back(encode_wire_v1(m).value());
    seeds.push_back(encode_message_json(m).value());
  }
  hammer(
      seeds, [](const Bytes& in) { (void)decode_message(in); }, 30000);
}

TEST(HostileInput, SealedEnvelope) {
  std::vector<Bytes> seeds;
  for (int i = 0; i < 4; ++i) {
    EncryptedMessage m{GroupId::create("session:a:b" + std::to_string(i)).value(),
                       MlsMessageType(i),
                       uint64_t(i) * 77,
                       Bytes(size_t(i) * 13, 0xAB),
                       "sender",
                       1700000000000};
    seeds.push_back(encode_sealed_envelope(m).value());
  }
  hammer(
      seeds, [](const Bytes& in) { (void)decode_sealed_envelope(in); }, 20000);
}

TEST(HostileInput, ParseAddress) {
  std::vector<Bytes> seeds;
  for (uint8_t i = 0; i < 8; ++i) {
    Address a;
    a.bytes.fill(i * 31);
    seeds.push_back(to_bytes(encode_address(a)));
  }
  hammer(
      seeds, [](const Bytes& in) { (void)parse_address(as_chars(in)); }, 20000);
}

}  // namespace
}  // namespace brenvik
