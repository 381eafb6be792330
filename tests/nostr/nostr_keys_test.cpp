/*
 * Checks that signing keys, routing and discovery tags and seal keys are derived reproducibly from
 * their inputs, and that bad input or a failing random source gives an exact error text. Install
 * secrets lead to signing keys, while addresses and usernames lead to public tags and to seal keys
 * that anyone with the same input can derive. One derivation is rebuilt from HKDF by hand, so a
 * change to the recipe shows up even if it stays deterministic.
 */
#include <gtest/gtest.h>

#include "crypto/hkdf.h"
#include "crypto/secp256k1.h"
#include "message_model/address.h"
#include "nostr/nostr_keys.h"
#include "util/hex.h"

namespace brenvik::nostr {
namespace {

Address address_of(uint8_t fill) {
  Address a;
  a.bytes.fill(fill);
  return a;
}

TEST(NostrKeys, InstallSecretAndDerivations) {
  // 15 bytes is one below the minimum. The 16-byte secrets that follow sit exactly on it.
  auto short15 = derive_nostr_signing_key(Bytes(15, 1));
  ASSERT_FALSE(short15.ok());
  EXPECT_EQ(short15.error().message(),
            "Crypto error: Install secret too short: 15 bytes (minimum 16)");
  auto a = derive_nostr_signing_key(Bytes(16, 1));
  auto b = derive_nostr_signing_key(Bytes(16, 1));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->public_key_hex(), b->public_key_hex());
  EXPECT_EQ(a->public_key_hex().size(), 64u);
  EXPECT_NE(a->public_key_hex(), derive_nostr_signing_key(Bytes(16, 2))->public_key_hex());

  // The recipe: HKDF-Extract without salt, HKDF-Expand(label || 0) is the
  // secret when valid (it is for this input).
  const auto prk = crypto::hkdf_extract(ByteView(), Bytes(16, 1));
  crypto::SecretArray<32> first;
  const uint8_t zero = 0;
  // The info is the label followed by one counter byte, here 0 for the first candidate. Changing
  // either would give every install a different public key.
  ASSERT_TRUE(crypto::hkdf_expand(prk.view(), {as_bytes(kSigningKeyLabel), ByteView(&zero, 1)},
                                  first.span())
                  .ok());
  EXPECT_EQ(hex_encode(a->secret()), hex_encode(first.view()));

  // Public tags and seal keys: the same on every call and device, different
  // per address; the record-seal key is not the routing tag.
  const Address addr = address_of(7);
  EXPECT_EQ(*nostr_routing_tag(addr), *nostr_routing_tag(addr));
  EXPECT_NE(*nostr_routing_tag(addr), *nostr_routing_tag(address_of(8)));
  auto seal = derive_record_seal_key(addr);
  ASSERT_TRUE(seal.ok());
  EXPECT_EQ(seal->public_key_hex(), derive_record_seal_key(addr)->public_key_hex());
  EXPECT_NE(seal->public_key_hex(), *nostr_routing_tag(addr));

  // Names are not case-folded before derivation, so "alice" and "Alice" are different contacts.
  EXPECT_NE(*derive_discovery_tag("alice"), *derive_discovery_tag("Alice"));
  EXPECT_EQ(*derive_discovery_tag("alice"), *derive_discovery_tag("alice"));
  EXPECT_NE(derive_discovery_seal_key("alice")->public_key_hex(), *derive_discovery_tag("alice"));

  // The secret-only derivations that open records give the pairs' secrets.
  EXPECT_EQ(hex_encode(derive_record_seal_secret(addr)->view()), hex_encode(seal->secret()));
  EXPECT_EQ(hex_encode(derive_discovery_seal_secret("alice")->view()),
            hex_encode(derive_discovery_seal_key("alice")->secret()));
  EXPECT_NE(hex_encode(derive_discovery_seal_secret("alice")->view()),
            hex_encode(derive_discovery_seal_secret("bob")->view()));
}

TEST(NostrKeys, HexKeyReasons) {
  // The order of the checks shows in the reasons: 63 digits are reported as odd and not as a wrong
  // length. The position of a bad character counts from zero, so three a's put the g at 3.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {std::string(66, 'a'), "Invalid string length"},
      {std::string(3, 'a') + "g" + std::string(60, 'a'), "Invalid character 'g' at position 3"}};
  for (const auto& c : cases) {
    auto r = decode_hex32(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.reason);
  }
  EXPECT_TRUE(decode_hex32(std::string(64, 'F')).ok());
}

TEST(NostrKeys, RandomSourceFailure) {
  // A failing random source must come back as an error and never as a key made from an unfilled
  // buffer.
  NostrEnv env{&system_clock(), [](std::span<uint8_t>) -> Result<void, std::string> {
                 return Err(std::string("closed"));
               }};
  auto k = generate_nostr_signing_key(env);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "Crypto error: OS RNG failure: closed");
}

}  // namespace
}  // namespace brenvik::nostr
