/*
 * Checks the per-leaf message key ratchets and the sender-data key derivation. The ratchet tests
 * take a key in two moves: prepare derives it for a leaf, a kind and a generation and hands back a
 * step, and commit consumes that step and moves the ratchet on. The vectors fix the expected
 * bytes, one table walks the window of accepted generations, and the other tests compare two
 * routes to the same result: a prepared secret against a one-off call, and shuffled delivery
 * against delivery in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rfc9420/secret_tree.h"
#include "test_support.h"
#include "util/hex.h"

namespace brenvik::rfc9420 {
namespace secret_tree_test {
namespace {

using nlohmann::json;

Bytes hex(const json& j) {
  return *hex_decode(j.get<std::string>());
}
std::string hexs(ByteView b) {
  return hex_encode(b);
}

TEST(SecretTree, PublicVectors) {
  std::string text;
  if (!brenvik::testing::read_file(brenvik::testing::vectors_dir() / "mls" / "secret-tree.json",
                                   text))
    GTEST_SKIP() << "secret-tree.json not found";
  size_t checked = 0;
  for (const auto& c : json::parse(text)) {
    // Only cipher suite 1 is compared; entries of the other suites are passed over.
    if (c["cipher_suite"].get<int>() != 1) continue;
    const auto& sd = c["sender_data"];
    auto kn = sender_data_key_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    ASSERT_TRUE(kn.ok());
    EXPECT_EQ(hexs(kn->key.view()), sd["key"].get<std::string>());
    EXPECT_EQ(hexs(kn->nonce.view()), sd["nonce"].get<std::string>());

    uint32_t n = uint32_t(c["leaves"].size());
    SecretTree tree(hex(c["encryption_secret"]), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        uint32_t gen = g["generation"].get<uint32_t>();
        for (auto [kind, k, nn] :
             {std::tuple{RatchetKind::handshake, "handshake_key", "handshake_nonce"},
              std::tuple{RatchetKind::application, "application_key", "application_nonce"}}) {
          auto step = tree.prepare(leaf, kind, gen);
          ASSERT_TRUE(step.ok()) << step.error().message();
          EXPECT_EQ(hexs(step->key().key.view()), g[k].get<std::string>()) << leaf << "/" << gen;
          EXPECT_EQ(hexs(step->key().nonce.view()), g[nn].get<std::string>());
          // The key and nonce are read before this line because the step is moved into commit.
          tree.commit(std::move(*step));
          ++checked;
        }
      }
    }
  }
  // A file without any suite 1 generation would otherwise pass with nothing compared.
  EXPECT_GT(checked, 0u);
}

// The sender-data secret prepared once gives the bytes of the one-off
// derivation (checked against the public vectors above), and a prepared
// form is never reused for another secret: asked in turn for the secrets of
// several epochs, through one object and through copies of it.
TEST(SecretTree, PreparedSenderDataFollowsTheSecret) {
  // The first and third secrets repeat the same byte and differ only in length, so a comparison
  // that looked at a common prefix would mix them up.
  const crypto::SecretBytes secrets[] = {crypto::SecretBytes(Bytes(32, 0x11)),
                                         crypto::SecretBytes(Bytes(32, 0x22)),
                                         crypto::SecretBytes(Bytes(48, 0x11))};
  const Bytes ciphertexts[] = {Bytes(40, 0xc3), Bytes(5, 0x01), Bytes{}};
  auto check = [&](PreparedSenderData& prepared, size_t s) {
    auto p = prepared.get(secrets[s]);
    ASSERT_TRUE(p.ok());
    for (const Bytes& ct : ciphertexts) {
      auto got = (*p)->key_nonce(ct);
      auto want = sender_data_key_nonce(secrets[s].view(), ct);
      ASSERT_TRUE(got.ok() && want.ok());
      EXPECT_EQ(got->key, want->key) << "secret " << s << ", sample of " << ct.size();
      EXPECT_EQ(got->nonce, want->nonce) << "secret " << s << ", sample of " << ct.size();
    }
  };
  PreparedSenderData prepared;
  // Repeats (0, 0 and 2, 2) ask for the secret already held, and the way 0, 1, 0 returns to one
  // that has since been replaced.
  for (size_t s : {0, 0, 1, 0, 2, 2, 1}) {
    SCOPED_TRACE("secret " + std::to_string(s));
    check(prepared, s);
    PreparedSenderData copy = prepared;
    check(copy, s);
    check(copy, (s + 1) % 3);  // the copy moves on alone
    check(prepared, s);
  }
  PreparedSenderData fresh;
  // One byte short of the 32 accepted above.
  auto short_secret = fresh.get(crypto::SecretBytes(Bytes(31, 1)));
  ASSERT_FALSE(short_secret.ok());
  EXPECT_EQ(short_secret.error().code(), ErrorCode::Crypto);
}

// Delivery orders against one receiving ratchet (tolerance 32, forward 1000).
TEST(SecretTree, GenerationWindow) {
  struct Case {
    const char* what;
    std::vector<uint32_t> delivered;  // all succeed
    uint32_t then;
    std::optional<ErrorCode> error;
  };
  // After generation 40, the skipped ones are 0 to 39 and the newest 32 of them, 8 to 39, are
  // kept: 8 still opens and 7 is too old. After 50 the kept range starts at 18, so 15 is refused
  // and 25 is not. The forward limit counts from the next expected generation: after 5 that is 6,
  // and 1007 - 6 = 1001 is one too far.
  const Case cases[] = {
      {"in order", {0, 1, 2}, 3, std::nullopt},
      {"replay of the newest", {0, 1, 2}, 2, ErrorCode::SecretReused},
      {"replay of an old one", {0, 1, 2}, 0, ErrorCode::SecretReused},
      {"late within the window", {40}, 8, std::nullopt},
      {"late at the window's edge", {40}, 9, std::nullopt},
      {"late beyond the window", {40}, 7, ErrorCode::GenerationTooOld},
      {"late, then its replay", {40, 20}, 20, ErrorCode::SecretReused},
      {"jump of exactly 1000", {}, 1000, std::nullopt},
      {"jump of 1001", {}, 1001, ErrorCode::GenerationTooFar},
      {"jump of 1001 after progress", {5}, 1007, ErrorCode::GenerationTooFar},
      {"window slides with later messages", {10, 50}, 15, ErrorCode::GenerationTooOld},
      {"window keeps the newest skipped", {10, 50}, 25, std::nullopt},
  };
  Bytes secret(32, 0x42);
  for (const auto& c : cases) {
    SecretTree tree(secret, 4);
    for (uint32_t g : c.delivered) {
      auto s = tree.prepare(2, RatchetKind::application, g);
      ASSERT_TRUE(s.ok()) << c.what << " at " << g << ": " << s.error().message();
      tree.commit(std::move(*s));
    }
    auto s = tree.prepare(2, RatchetKind::application, c.then);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().code(), *c.error) << c.what << ": " << s.error().message();
    } else {
      ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
      EXPECT_EQ(s->key().generation, c.then);
    }
  }
}

// Keys out of order equal the keys in order; an uncommitted prepare changes
// nothing; each ratchet and each leaf has its own keys.
TEST(SecretTree, OrderIndependenceAndIsolation) {
  Bytes secret(32, 7);
  SecretTree in_order(secret, 8), shuffled(secret, 8);
  std::vector<std::string> keys;
  for (uint32_t g = 0; g < 10; ++g) {
    auto s = in_order.prepare_next(5, RatchetKind::handshake);
    ASSERT_TRUE(s.ok());
    keys.push_back(hexs(s->key().key.view()));
    in_order.commit(std::move(*s));
  }
  // Taking 9 first turns 0 to 8 into skipped keys, all within the tolerance, so the rest are
  // served from that store in mixed order.
  for (uint32_t g : {9u, 3u, 0u, 8u, 1u, 2u, 7u, 4u, 6u, 5u}) {
    auto s = shuffled.prepare(5, RatchetKind::handshake, g);
    ASSERT_TRUE(s.ok()) << g;
    EXPECT_EQ(hexs(s->key().key.view()), keys[g]) << g;
    auto again = shuffled.prepare(5, RatchetKind::handshake, g);  // not yet consumed
    ASSERT_TRUE(again.ok());
    shuffled.commit(std::move(*s));
  }
  auto other_kind = shuffled.prepare(5, RatchetKind::application, 0);
  auto other_leaf = shuffled.prepare(4, RatchetKind::handshake, 0);
  ASSERT_TRUE(other_kind.ok() && other_leaf.ok());
  EXPECT_NE(hexs(other_kind->key().key.view()), keys[0]);
  EXPECT_NE(hexs(other_leaf->key().key.view()), keys[0]);
  // Eight leaves have the indexes 0 to 7, so 8 is the first one outside.
  EXPECT_EQ(shuffled.prepare(8, RatchetKind::handshake, 0).error().code(),
            ErrorCode::InvalidSender);
}

}  // namespace
}  // namespace secret_tree_test
}  // namespace brenvik::rfc9420
