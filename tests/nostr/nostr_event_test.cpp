// Events: canonical text and id, signatures, relay frames, the received-event
// check and the five builders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/sha256.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_nip44.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/hex.h"

namespace brenvik::nostr {
namespace {

// Secret 3, the first BIP-340 vector's key.
NostrKeyPair key3() {
  // Secrets are 32 bytes big-endian, so the value 3 sits in the last byte. It is non-zero and
  // below the curve order, which is why the result is dereferenced unchecked.
  Bytes s(32, 0);
  s[31] = 3;
  return *NostrKeyPair::from_secret(s);
}

// nostr_event_id takes the tags as finished JSON text, not as a list. This produces that text with
// the library's own writer, so the id tests cover the tag escaping as well.
std::string tags_text(const NostrTags& t) {
  std::string s;
  append_tags_json(s, t);
  return s;
}

// Ids computed independently with Python's
// json.dumps([0,pk,1700000000,1059,tags,content], separators=(',',':'),
// ensure_ascii=False) and SHA-256. Only contents whose control bytes are
// among \b \t \n \f \r: for the others NIP-01's prose and our rule differ.
TEST(NostrEventId, MatchesAnIndependentSerialiser) {
  // Only the id is computed here, so the public key is just text placed in the hashed array and no
  // secret for it is needed.
  const std::string pk = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  const struct {
    // Between them the rows cover an empty tag, which is written as [], escapes inside tag values
    // as well as content, a slash left unescaped, and DEL and UTF-8 bytes copied as they are.
    std::string content;
    NostrTags tags;
    const char* id;
  } cases[] = {
      {"hello", {}, "cd8f9aae8ca560ffb9d5ff8dfb00900714819c7406372188e1e2e120beda537f"},
      {"quote\" and \\ backslash",
       {{"p", "abc"}, {}},
       "7f1d08cc2f9dbe2e82aac801fdb6367e3bed9358ba4f3dc0915176cbfcd2b194"},
      {"tab\tnl\nbs\bff\fcr\r",
       {{"e", "x\ty"}, {"t", "a/b"}},
       "be8f8b8cea43dae9d35050157b5ad10973b15aa0a2ee8c28973053fa64e165c1"},
      {"unicode \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac /slash DEL\x7f",
       {{"t", "\xc3\xa9"}},
       "96bb18a83a35316448bfb91ebcb7784c8bd20b04876549554ae78e5fde204551"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_encode(nostr_event_id(pk, 1700000000, 1059, tags_text(c.tags), c.content)), c.id)
        << c.content;
}

// Control bytes other than the five named ones are written as \u00xx with
// lowercase digits (where NIP-01's prose would copy them).
TEST(NostrEventId, OtherControlBytesAreEscapedLowercase) {
  const std::string content = std::string("q\"n\na\x01z\x1f") + "\x7f";
  const std::string expected_text =
      "[0,\"ab\",-5,4,[[\"x\\u001b\"]],\"q\\\"n\\na\\u0001z\\u001f\x7f\"]";
  EXPECT_EQ(nostr_event_id("ab", -5, 4, tags_text({{"x\x1b"}}), content),
            crypto::sha256(as_bytes(expected_text)));
}

TEST(NostrEvent, SigningFrameAndCheck) {
  const NostrKeyPair k = key3();
  auto e = build_signed_nostr_event(k, 1, {}, "a \"q\"\nand \x01", 1700000000);
  ASSERT_TRUE(e.ok());
  auto again = build_signed_nostr_event(k, 1, {}, "a \"q\"\nand \x01", 1700000000);
  EXPECT_EQ(e->sig, again->sig) << "zero aux randomness: a signature depends on key and id";
  EXPECT_EQ(e->pubkey, k.public_key_hex());
  auto frame = nostr_event_relay_frame(*e);
  ASSERT_TRUE(frame.ok());
  // The whole frame is compared as text, so the alphabetical order of the members and the absence
  // of spaces are part of what is fixed here.
  EXPECT_EQ(*frame,
            "[\"EVENT\",{\"content\":\"a \\\"q\\\"\\nand \\u0001\",\"created_at\":1700000000,"
            "\"id\":\"" +
                e->id + "\",\"kind\":1,\"pubkey\":\"" + e->pubkey + "\",\"sig\":\"" + e->sig +
                "\",\"tags\":[]}]");
  // A relay frame is an array with the event as its second element. The check takes the event
  // object alone.
  const nlohmann::json good = nlohmann::json::parse(*frame).at(1);
  EXPECT_TRUE(verify_nostr_event(good));

  // The received-event check, one mutation per row.
  auto with = [&](auto mutate) {
    // Each mutation works on a fresh copy of the good event, so the rows do not affect one
    // another.
    nlohmann::json j = good;
    mutate(j);
    return j;
  };
  // The row built from this event has its tags respaced in the received text. The signature covers
  // the compact form, so the check passes only if the tags are written out anew before hashing.
  auto spaced = build_signed_nostr_event(k, 1, {{"p", "x"}, {"t"}}, "c", 10);
  std::string spaced_frame = *nostr_event_relay_frame(*spaced);
  const std::string compact_tags = "[[\"p\",\"x\"],[\"t\"]]";
  // The compact text must occur in the frame. If the writer's spacing changed, find would return
  // npos and replace would throw, so the row cannot pass without having been altered.
  spaced_frame.replace(spaced_frame.find(compact_tags), compact_tags.size(),
                       "[ [ \"p\" , \"x\" ] ,\n [\"t\"] ]");
  // The id is compared by value and not by letter case, which the "uppercase id" row relies on.
  std::string upper = e->id;
  for (char& ch : upper) ch = char(std::toupper(ch));
  const struct {
    const char* name;
    nlohmann::json event;
    // The expected verdict. The refused rows fail for different reasons: wrong JSON types, a time
    // of 2^63 that does not fit a signed 64-bit integer, an id that no longer matches the content,
    // wrong lengths (63 digits of id, 62 of pubkey), or a signature that does not hold.
    bool valid;
  } rows[] = {
      {"as built", good, true},
      {"uppercase id", with([&](auto& j) { j["id"] = upper; }), true},
      {"tags written with spaces", nlohmann::json::parse(spaced_frame).at(1), true},
      {"created_at 1.5", with([](auto& j) { j["created_at"] = 1.5; }), false},
      {"kind -1", with([](auto& j) { j["kind"] = -1; }), false},
      {"kind as text", with([](auto& j) { j["kind"] = "1"; }), false},
      {"created_at above 2^63-1", with([](auto& j) { j["created_at"] = uint64_t(1) << 63; }),
       false},
      {"no tags", with([](auto& j) { j.erase("tags"); }), false},
      {"content changed", with([](auto& j) { j["content"] = "other"; }), false},
      {"id one digit short", with([&](auto& j) { j["id"] = e->id.substr(1); }), false},
      {"pubkey 31 bytes", with([&](auto& j) { j["pubkey"] = e->pubkey.substr(2); }), false},
      {"sig flipped", with([&](auto& j) {
         std::string s = e->sig;
         // Picks a digit that is sure to differ while staying valid hex of the same length, so
         // that only the signature verification can refuse this row.
         s[10] = s[10] == '0' ? '1' : '0';
         j["sig"] = s;
       }),
       false},
      {"sig not hex", with([](auto& j) { j["sig"] = std::string(128, 'z'); }), false},
      {"not an object", nlohmann::json::array({1, 2}), false},
      {"tags nested too deep", with([](auto& j) {
         nlohmann::json deep = nlohmann::json::array();
         // Each pass wraps the previous value in one more array, so the empty array ends up inside
         // 100 others. The check has to return false on such input and not fail in some other way.
         for (int i = 0; i < 100; ++i) deep = nlohmann::json::array({deep});
         j["tags"] = deep;
       }),
       false},
  };
  for (const auto& r : rows) EXPECT_EQ(verify_nostr_event(r.event), r.valid) << r.name;

  // A negative created_at is an integer and is accepted by the check.
  auto early = build_signed_nostr_event(k, 1, {}, "", -7);
  EXPECT_TRUE(verify_nostr_event(nlohmann::json::parse(*nostr_event_relay_frame(*early)).at(1)));
}

TEST(NostrEvent, BuildersTagsAndTimes) {
  const NostrKeyPair k = key3();
  // The clock counts nanoseconds while events carry whole seconds, so this value appears below as
  // 1700000000.
  ManualClock clock(1'700'000'000'000'000'000);
  // The random function is left unset here. The calls below that need random bytes still succeed
  // with such an env.
  NostrEnv env{&clock, {}};

  auto del = build_discovery_deletion_event(k, "T", env);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->kind, 5u);
  // The "a" tag names the record to delete as kind, author and d tag joined by colons, so the
  // deletion concerns the signer's own record. The "k" tag repeats the kind.
  EXPECT_EQ(del->tags, (NostrTags{{"a", "30777:" + k.public_key_hex() + ":T"}, {"k", "30777"}}));
  EXPECT_EQ(del->content, "");
  EXPECT_EQ(del->created_at, 1700000000);

  // This builder gets its time as an argument, here 42, and has no env parameter.
  auto routed = build_routed_event(k, 4, "tag", "Y29udGVudA==", 42);
  EXPECT_EQ(routed->tags, (NostrTags{{"p", "tag"}}));

  // Key-package and discovery records open with the seal key's secret.
  auto seal = derive_discovery_seal_key("alice");
  ASSERT_TRUE(seal.ok());
  auto rec = build_discovery_record_event(k, "dt", seal->public_key_hex(), "{\"claim\":1}", env);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->kind, 30777u);
  // The "p" tag is what the resolution queries filter on. In a discovery record the "d" tag has
  // the same value, while a key-package record puts its slot there, so one author can hold several
  // records under one routing tag.
  EXPECT_EQ(rec->tags, (NostrTags{{"d", "dt"}, {"p", "dt"}}));
  // The seal key is derived from the name alone, so whoever knows the name can open the record.
  // The author's public key supplies the other half of the key agreement.
  auto opened = nip44_decrypt(seal->secret(), k.public_key_hex(), *base64_decode(rec->content));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(to_string(*opened), "{\"claim\":1}");
  auto kp = build_key_package_record_event(k, "rt", seal->public_key_hex(), "slot-1", "kp", env);
  EXPECT_EQ(kp->kind, 30443u);
  EXPECT_EQ(kp->tags, (NostrTags{{"d", "slot-1"}, {"p", "rt"}}));
  // The two builders name the bad key differently in their messages. "abc" fails on its odd digit
  // count, while 62 digits are even but make only 31 bytes.
  EXPECT_EQ(build_key_package_record_event(k, "rt", "abc", "s", "kp", env).error().message(),
            "Crypto error: Invalid record-seal pubkey: Odd number of digits");
  EXPECT_EQ(build_discovery_record_event(k, "t", std::string(62, 'a'), "p", env).error().message(),
            "Crypto error: Invalid discovery-seal pubkey: Invalid string length");

  // Sealed events: one-off signer, jittered time never below zero.
  auto recipient = generate_nostr_signing_key({});
  ASSERT_TRUE(recipient.ok());
  // The jitter is random, so the bounds are tried repeatedly. The lower one is 1700000000 - 3600 =
  // 1699996400.
  for (int i = 0; i < 20; ++i) {
    auto s = seal_message_event("rtag", recipient->public_key_hex(), as_bytes("frame"), env);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->kind, 1059u);
    EXPECT_NE(s->pubkey, k.public_key_hex());
    EXPECT_GE(s->created_at, 1699996400);
    EXPECT_LE(s->created_at, 1700000000);
    // The recipient opens the message using the pubkey found in the event. The one-off signing key
    // is therefore also the sender's side of the encryption.
    auto back = nip44_decrypt(recipient->secret(), s->pubkey, *base64_decode(s->content));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(to_string(*back), "frame");
  }
  // 100 seconds after the epoch, a jitter of up to 3600 seconds would usually lead to a negative
  // time. The result has to stay between 0 and 100.
  ManualClock early(100'000'000'000);
  NostrEnv early_env{&early, {}};
  for (int i = 0; i < 20; ++i) {
    auto s = seal_message_event("rtag", recipient->public_key_hex(), as_bytes("f"), early_env);
    EXPECT_GE(s->created_at, 0);
    EXPECT_LE(s->created_at, 100);
  }
  // A random value r gives now - (r mod 3601); 3601 + 5 is 5 seconds back.
  NostrEnv fixed{&clock, [](std::span<uint8_t> out) {
                   std::fill(out.begin(), out.end(), 0);
                   // The jitter is recognised by its size, as the one draw of 8 bytes. It is read
                   // big-endian, so 3606, or 0x0E16, goes into the last two bytes, and 3606 mod
                   // 3601 leaves 5.
                   if (out.size() == 8) {
                     out[6] = (3606 >> 8) & 0xff;
                     out[7] = 3606 & 0xff;
                   } else {
                     out[0] = 1;  // a valid secret for the one-off key
                   }
                   return Ok<std::string>();
                 }};
  EXPECT_EQ(seal_message_event("r", recipient->public_key_hex(), as_bytes("f"), fixed)->created_at,
            1700000000 - 5);

  auto bad = seal_message_event("r", std::string(63, 'a'), as_bytes("f"), env);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, TransportError::Kind::Crypto);
  EXPECT_EQ(bad.error().message(),
            "Crypto error: Invalid recipient encryption pubkey: Odd number of digits");

  // Here every draw fails, including the one for the one-off key. No event can be made without
  // that key, so the error is returned, unlike a failure of the jitter draw alone.
  NostrEnv no_random{&clock, [](std::span<uint8_t>) -> Result<void, std::string> {
                       return Err(std::string("no entropy"));
                     }};
  EXPECT_EQ(seal_message_event("r", recipient->public_key_hex(), as_bytes("f"), no_random)
                .error()
                .message(),
            "Crypto error: OS RNG failure: no entropy");
}

// The jitter alone may lack randomness: the event then carries now.
TEST(NostrEvent, JitterWithoutRandomnessUsesNow) {
  ManualClock clock(1'700'000'000'000'000'000);
  // The draws are told apart by their order alone. If sealing drew in another order or more often,
  // the third call would no longer be the jitter and this test would have to follow.
  int calls = 0;
  NostrEnv env{&clock, [&calls](std::span<uint8_t> out) -> Result<void, std::string> {
                 // one-off secret, NIP-44 nonce, then the jitter draw fails
                 if (++calls >= 3) return Err(std::string("gone"));
                 // Filling with the call number gives the one-off secret 32 bytes of 1, which is a
                 // valid key, and the nonce bytes of 2.
                 std::fill(out.begin(), out.end(), uint8_t(calls));
                 return Ok<std::string>();
               }};
  // Made with an env of its own, so that it does not use up one of the counted calls.
  auto recipient = generate_nostr_signing_key({});
  auto s = seal_message_event("r", recipient->public_key_hex(), as_bytes("f"), env);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->created_at, 1700000000);
}

// Splits one CSV line. The output starts with one empty field and each comma outside quotes opens
// another, so a,"b,c",d gives the three fields a, then b,c and then d. Quote marks are dropped,
// and so is a carriage return, which lets files with CRLF endings work.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      out.emplace_back();
    else if (c != '\r')
      out.back() += c;
  }
  return out;
}

// Row 0 of the final revision of BIP-340 (secret 3, zero message, zero aux).
constexpr const char* kFinalRow0Signature =
    "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
    "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0";

// Every BIP-340 row through the event signer's primitives; rows with zero
// auxiliary randomness and a 32-byte message (an event id) are reproduced
// by NostrKeyPair::sign_id.
TEST(NostrEvent, Bip340RowsThroughTheEventSigner) {
  std::string text;
  const auto path = brenvik::testing::vectors_dir() / "bip340" / "test-vectors.csv";
  if (!brenvik::testing::read_file(path, text))
    GTEST_SKIP() << "BIP-340 test vectors not found at " << path;
  std::istringstream in(text);
  std::string line;
  // The first line holds the column names and is read and dropped.
  std::getline(in, line);
  int rows = 0, signed_rows = 0;
  bool row0 = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto f = split_csv(line);
    ASSERT_GE(f.size(), 7u);
    // Columns 1, 3, 4 and 5 are secret key, auxiliary randomness, message and signature. Rows
    // without a secret, with other randomness or with a message that is not 32 bytes cannot be
    // reproduced by sign_id, which takes no randomness. They are counted but not signed.
    if (f[1].empty() || f[3] != std::string(64, '0') || f[4].size() != 64) {
      ++rows;
      continue;
    }
    auto kp = NostrKeyPair::from_secret(*hex_decode(f[1]));
    ASSERT_TRUE(kp.ok()) << line;
    auto sig = kp->sign_id(*hex_decode(f[4]));
    ASSERT_TRUE(sig.ok());
    std::string expected = f[5];
    // hex_encode writes lowercase, so the expected text is brought to the same case before the
    // comparison.
    for (char& c : expected) c = char(std::tolower(c));
    // The file's own signature is verified first to find out which revision the file follows. That
    // decides whether our signature is compared with the file or with the constant.
    auto file_sig_verifies =
        crypto::schnorr_verify(kp->public_key(), *hex_decode(f[4]), *hex_decode(expected));
    if (file_sig_verifies.ok() && *file_sig_verifies) {
      EXPECT_EQ(hex_encode(*sig), expected) << "row " << f[0];
    } else {
      // The file carries the draft revision's signatures (other tags); its
      // row 0 under the final revision is the published value below.
      ASSERT_EQ(f[0], "0") << "a zero-aux row that verifies under no revision";
      EXPECT_EQ(hex_encode(*sig), kFinalRow0Signature);
    }
    if (f[0] == "0") row0 = true;
    ++signed_rows;
    ++rows;
  }
  EXPECT_TRUE(row0) << "row 0 (zero aux randomness) was not reproduced";
  // Guards against a truncated file, which would otherwise pass with only its first rows.
  EXPECT_GE(rows, 15);
  std::cout << "[ BIP-340  ] " << rows << " rows, " << signed_rows
            << " signed with zero aux randomness\n";
}

}  // namespace
}  // namespace brenvik::nostr
