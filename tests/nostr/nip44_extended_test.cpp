// The library's NIP-44 against the published vectors, through both entries:
// the standard one (crypto/nip44) and the extended one that admits the long
// frame. Sections the vector file does not carry are named as absent.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "crypto/nip44.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"
#include "nostr/nostr_nip44.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/hex.h"

namespace brenvik::nostr {
namespace {

namespace std44 = crypto::nip44;

// Reads a hex string field from the vectors. Bad hex is recorded as a non-fatal failure naming the
// field and yields empty bytes, so the caller keeps running and its own check then sees a key or
// nonce of length zero.
Bytes H(const nlohmann::json& v) {
  auto r = hex_decode(v.get<std::string>());
  EXPECT_TRUE(r.ok()) << v;
  return r.ok() ? *r : Bytes{};
}
std::string Hx(ByteView b) {
  return hex_encode(b);
}

class Nip44VectorFile : public ::testing::Test {
 protected:
  // Runs before each test. When the file cannot be read, GTEST_SKIP leaves SetUp at once and the
  // test body does not run. A file without a "v2" member makes at() throw, which fails the test
  // and is not taken for a missing file.
  void SetUp() override {
    std::string text;
    const auto path = brenvik::testing::vectors_dir() / "nostr" / "nip44.vectors.json";
    if (!brenvik::testing::read_file(path, text))
      GTEST_SKIP() << "NIP-44 test vectors not found at " << path;
    v2_ = nlohmann::json::parse(text).at("v2");
  }
  // The section's cases, or null after noting it as absent.
  const nlohmann::json* section(const char* group, const char* name) {
    // The group has to be looked up before the name: g may be the end iterator, which must not be
    // dereferenced, so the order of the two conditions below matters.
    auto g = v2_.find(group);
    if (g == v2_.end() || !g->contains(name)) {
      absent_.push_back(std::string(group) + "." + name);
      return nullptr;
    }
    ran_.push_back(std::string(group) + "." + name);
    // The pointer refers into v2_, so it stays good only while the fixture lives and v2_ is left
    // unchanged. Tests read through it and never write.
    return &g->at(name);
  }
  void TearDown() override {
    // googletest still calls TearDown after a skip in SetUp. No section has been asked for then,
    // so nothing is printed.
    if (ran_.empty() && absent_.empty()) return;
    std::cout << "[ SECTIONS ] ran:";
    for (const auto& s : ran_) std::cout << " " << s;
    std::cout << "\n[ SECTIONS ] absent from the vector file:";
    if (absent_.empty()) std::cout << " none";
    for (const auto& s : absent_) std::cout << " " << s;
    std::cout << "\n";
  }
  // SetUp fills v2_, section() hands out pointers into it and notes each request in one of the two
  // lists, and TearDown prints those lists.
  nlohmann::json v2_;
  std::vector<std::string> ran_, absent_;
};

TEST_F(Nip44VectorFile, ValidSections) {
  // Counts the cases of the four required sections. The optional long-message section further down
  // does not add to it.
  size_t count = 0;
  const auto* ck_cases = section("valid", "get_conversation_key");
  ASSERT_NE(ck_cases, nullptr);
  for (const auto& c : *ck_cases) {
    auto ck = nip44_conversation_key(H(c.at("sec1")), H(c.at("pub2")));
    ASSERT_TRUE(ck.ok()) << c.dump() << ck.error().message();
    EXPECT_EQ(Hx(ck->view()), c.at("conversation_key").get<std::string>());
    ++count;
  }
  const auto* mk = section("valid", "get_message_keys");
  ASSERT_NE(mk, nullptr);
  // This section has one conversation key for all its cases. Only the nonce differs, so each case
  // shows how the nonce alone changes the three derived keys.
  const Bytes ck = H(mk->at("conversation_key"));
  for (const auto& c : mk->at("keys")) {
    auto k = nip44_message_keys(ck, H(c.at("nonce")));
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(Hx(k->chacha_key.view()), c.at("chacha_key").get<std::string>());
    EXPECT_EQ(Hx(k->chacha_nonce.view()), c.at("chacha_nonce").get<std::string>());
    EXPECT_EQ(Hx(k->hmac_key.view()), c.at("hmac_key").get<std::string>());
    ++count;
  }
  const auto* pads = section("valid", "calc_padded_len");
  ASSERT_NE(pads, nullptr);
  for (const auto& c : *pads) {
    // A case here is a two-element array: the plaintext length, then the padded length expected
    // for it.
    EXPECT_EQ(std44::padded_length(c.at(0).get<size_t>()), c.at(1).get<size_t>());
    ++count;
  }
  const auto* ed = section("valid", "encrypt_decrypt");
  ASSERT_NE(ed, nullptr);
  for (const auto& c : *ed) {
    const Bytes sec1 = H(c.at("sec1")), sec2 = H(c.at("sec2"));
    auto pub1 = crypto::secp256k1_xonly_public_key(sec1);
    auto pub2 = crypto::secp256k1_xonly_public_key(sec2);
    ASSERT_TRUE(pub1.ok() && pub2.ok());
    // The shared point is the same from either side, so the key is derived once, from secret 1 and
    // public key 2. The decryption with secret 2 and public key 1 below exercises the opposite
    // derivation.
    auto ck12 = nip44_conversation_key(sec1, *pub2);
    ASSERT_TRUE(ck12.ok());
    EXPECT_EQ(Hx(ck12->view()), c.at("conversation_key").get<std::string>());
    const std::string plaintext = c.at("plaintext").get<std::string>();
    // The nonce comes from the vector because the payload is compared in full. With a random nonce
    // the ciphertext and MAC would differ on every run.
    auto payload = nip44_encrypt_raw(as_bytes(plaintext), ck12->view(), H(c.at("nonce")));
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(base64_encode(*payload), c.at("payload").get<std::string>());
    // Both directions: 2 opens what 1 sealed, with 1's public key.
    auto back = nip44_decrypt(sec2, Hx(*pub1), *payload);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(to_string(*back), plaintext);
    auto forth = nip44_decrypt(sec1, Hx(*pub2), *payload);
    ASSERT_TRUE(forth.ok());
    ++count;
  }
  // An empty section passes its loop without checking anything. This catches a file in which all
  // four required sections are empty.
  EXPECT_GT(count, 0u);

  // An optional section, hence no assertion on the pointer. Its cases give a pattern, a repeat
  // count and SHA-256 digests in place of the long texts.
  if (const auto* longs = section("valid", "encrypt_decrypt_long_msg")) {
    for (const auto& c : *longs) {
      std::string pattern = c.at("pattern").get<std::string>();
      const size_t repeat = c.at("repeat").get<size_t>();
      std::string plaintext;
      for (size_t i = 0; i < repeat; ++i) plaintext += pattern;
      auto digest = crypto::sha256(as_bytes(plaintext));
      // Checking the rebuilt plaintext first separates a mistake in the repetition from one in the
      // encryption.
      EXPECT_EQ(Hx(digest), c.at("plaintext_sha256").get<std::string>());
      auto payload =
          nip44_encrypt_raw(as_bytes(plaintext), H(c.at("conversation_key")), H(c.at("nonce")));
      ASSERT_TRUE(payload.ok());
      auto payload_text = base64_encode(*payload);
      // The published digest covers the base64 text of the payload, not its raw bytes.
      EXPECT_EQ(Hx(crypto::sha256(as_bytes(payload_text))),
                c.at("payload_sha256").get<std::string>());
    }
  }
}

TEST_F(Nip44VectorFile, InvalidSectionsWhenPresent) {
  if (const auto* cases = section("invalid", "get_conversation_key")) {
    for (const auto& c : *cases)
      EXPECT_FALSE(nip44_conversation_key(H(c.at("sec1")), H(c.at("pub2"))).ok()) << c.dump();
  }
  if (const auto* cases = section("invalid", "decrypt")) {
    for (const auto& c : *cases) {
      auto raw = base64_decode(c.at("payload").get<std::string>());
      if (!raw.ok()) continue;  // undecodable base64 fails at that step already
      const Bytes ck = H(c.at("conversation_key"));
      // Both entries must refuse the same payload: admitting long frames may not loosen the checks
      // the standard decrypt makes.
      EXPECT_FALSE(std44::decrypt(ck, *raw).ok()) << c.dump();
      EXPECT_FALSE(nip44_decrypt_with_key(ck, *raw).ok()) << c.dump();
    }
  }
  if (const auto* cases = section("invalid", "encrypt_msg_lengths")) {
    // Fixed filler values. Only the plaintext length decides the outcome in this section.
    const Bytes ck(32, 7), nonce(32, 9);
    for (const auto& c : *cases) {
      const size_t len = c.get<size_t>();
      EXPECT_FALSE(std44::encrypt_with_nonce(ck, Bytes(len, 'a'), nonce).ok()) << len;
      auto ext = nip44_encrypt_raw(Bytes(len, 'a'), ck, nonce);
      // Lengths the standard refuses fall into two groups. Zero and anything above
      // kMaxLongPlaintext are refused by the extension too, while a length such as 65536 goes to
      // the other branch and must succeed.
      if (len == 0 || len > kMaxLongPlaintext) {
        EXPECT_FALSE(ext.ok()) << len;
      } else {
        // The deliberate divergence: the extension admits this length with
        // the 6-byte prefix, and the standard decrypt refuses the result.
        ASSERT_TRUE(ext.ok()) << len;
        // Opened one layer down, without unpadding, so that the prefix itself can be inspected.
        // Two zero bytes would be a standard length of 0, which no standard message has, and that
        // is what marks the long form.
        auto frame = std44::open_payload(ck, *ext, ext->size());
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ((*frame)[0], 0);
        EXPECT_EQ((*frame)[1], 0);
        EXPECT_FALSE(std44::decrypt(ck, *ext).ok());
        EXPECT_EQ(*nip44_decrypt_with_key(ck, *ext), Bytes(len, 'a'));
      }
    }
  }
}

// The extension and the standard frame around their boundaries.
TEST(Nip44Extended, FrameSizesAndErrors) {
  // a is the sender and b the recipient. The key made here from a's secret seals everything below,
  // and where nip44_decrypt is used it is b's secret that opens it.
  auto a = crypto::SchnorrKeyPair::generate();
  auto b = crypto::SchnorrKeyPair::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto ck = nip44_conversation_key(a->secret().view(), b->public_key());
  ASSERT_TRUE(ck.ok());
  const Bytes nonce(32, 1);
  // Padding works in chunks of an eighth of the next power of two, with 32 as the smallest chunk.
  // For 257 the next power is 512 and the chunk 64, giving 320. For 65537 they are 131072 and
  // 16384, giving 81920. The prefix grows from 2 to 6 bytes at 65536, where the length no longer
  // fits 16 bits.
  const struct {
    size_t length, prefix, padded;
  } sizes[] = {{1, 2, 32},        {32, 2, 32},       {33, 2, 64},       {257, 2, 320},
               {65535, 2, 65536}, {65536, 6, 65536}, {65537, 6, 81920}, {1048576, 6, 1048576}};
  for (const auto& s : sizes) {
    const Bytes plain(s.length, 0x5a);
    auto p = nip44_encrypt_raw(plain, ck->view(), nonce);
    ASSERT_TRUE(p.ok()) << s.length;
    // The sum is version byte, nonce, prefix, padded text and MAC. One byte of plaintext gives 1 +
    // 32 + 2 + 32 + 32 = 99, the smallest payload there is.
    EXPECT_EQ(p->size(), 1 + 32 + s.prefix + s.padded + 32) << s.length;
    auto back = nip44_decrypt(b->secret().view(), hex_encode(a->public_key()), *p);
    ASSERT_TRUE(back.ok()) << s.length << back.error().message();
    EXPECT_EQ(*back, plain);
    // Up to 65,535 bytes the payload is exactly the standard one.
    if (s.length <= 65535) {
      EXPECT_EQ(*p, *std44::encrypt_with_nonce(ck->view(), plain, nonce));
    }
  }
  auto too_big = nip44_encrypt_raw(Bytes(1048577, 1), ck->view(), nonce);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(),
            "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
  EXPECT_EQ(nip44_encrypt_raw({}, ck->view(), nonce).error().message(),
            "Crypto error: NIP-44: plaintext must be at least 1 byte");

  // Authentic frames whose long prefix lies.
  const struct {
    const char* name;
    uint32_t length;
    // Size of the frame before sealing: the 6-byte prefix plus the padded text. 1024 is the right
    // padding for 1000 bytes, so only the rule that a long prefix must state at least 65536
    // refuses that row. 70000 would need 81920, so 65536 is too short. The oversized length is
    // reported as such although its padding is wrong as well.
    size_t frame;
    const char* error;
  } lies[] = {
      {"long prefix under 65536", 1000, 6 + 1024, "Crypto error: NIP-44: invalid padding"},
      {"long prefix over the limit", 1048577, 6 + 32,
       "Message too large: 1048577 bytes exceeds limit of 1048576 bytes"},
      {"long prefix with short padding", 70000, 6 + 65536, "Crypto error: NIP-44: invalid padding"},
  };
  for (const auto& l : lies) {
    // The buffer starts as zeros, so the first two frame bytes already mark the long form and the
    // padding is already zero.
    Bytes payload(std44::payload_size(l.frame), 0);
    uint8_t* f = payload.data() + std44::kHeaderSize;
    // The length is written big-endian after the two zero bytes: 70000 becomes 00 01 11 70.
    f[2] = uint8_t(l.length >> 24);
    f[3] = uint8_t(l.length >> 16);
    f[4] = uint8_t(l.length >> 8);
    f[5] = uint8_t(l.length);
    // Sealing comes after the prefix is written, so the MAC covers the false length. Decryption
    // therefore gets past the MAC and must fail on the prefix or padding itself.
    ASSERT_TRUE(std44::seal_payload(ck->view(), nonce, payload).ok());
    auto r = nip44_decrypt_with_key(ck->view(), payload);
    ASSERT_FALSE(r.ok()) << l.name;
    EXPECT_EQ(r.error().message(), l.error) << l.name;
  }

  // "hello" pads to 32 bytes, so this payload has the minimum size of 99 and cutting one byte off
  // already makes it too short.
  auto good = nip44_encrypt_raw(as_bytes("hello"), ck->view(), nonce);
  const std::string sender = hex_encode(a->public_key());
  const struct {
    const char* name;
    std::string sender;
    Bytes payload;
    const char* error;
  } bad[] = {
      {"98 bytes", sender, Bytes(good->begin(), good->begin() + 98),
       "Crypto error: NIP-44: payload too short: 98 bytes"},
      {"version 1", sender,
       [&] {
         Bytes p = *good;
         p[0] = 1;
         return p;
       }(),
       "Crypto error: NIP-44: unsupported version 1"},
      {"flipped ciphertext", sender,
       [&] {
         Bytes p = *good;
         // The first 33 bytes are version and nonce and the last 32 are the MAC, so index 40 lies
         // in the ciphertext. The change must be caught by the MAC before anything is unpadded.
         p[40] ^= 4;
         return p;
       }(),
       "Crypto error: NIP-44: MAC mismatch"},
      {"odd sender", sender.substr(1), *good,
       "Crypto error: Invalid sender pubkey: Odd number of digits"},
      {"sender not on curve", std::string(64, 'f'), *good,
       "Crypto error: NIP-44: peer public key is not a valid curve point"},
  };
  for (const auto& c : bad) {
    // The two sender rows carry an intact payload. 63 digits fail in hex decoding, while 64 times
    // f decodes well but exceeds the field prime and so is no x coordinate.
    auto r = nip44_decrypt(b->secret().view(), c.sender, c.payload);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brenvik::nostr
