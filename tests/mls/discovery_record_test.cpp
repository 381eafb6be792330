// Discovery records: how a received document is told apart and read, and
// the verifier's checks in their order.
#include <gtest/gtest.h>

#include "mls/discovery_record.h"
#include "mls/identity.h"
#include "mls/mls_manager.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/hex.h"

namespace brenvik::mls {
namespace discovery_record_test {

using K = DiscoveryRecordError::Kind;

// Gives each test its own manager, backed by in-memory storage, and a record signed by that
// manager's identity key. Tests alter a copy or the written text of the record, so a refusal can
// be traced to that one change.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The order matters: the address is derived from the public key, and signing comes last because
  // the signature covers the fields set before it.
  void SetUp() override {
    manager = MlsManager::start_up(std::make_shared<MemoryMlsStorage>(), false).value();
    good.username = "alice";
    good.pubkey = manager->identity_public_key().value();
    good.address = address_from_public_key(good.pubkey).value();
    // Written as hex this is a run of "a5", which the parsing tests below search for and replace.
    good.nostr_author = Bytes(32, 0xA5);
    good.issued_at_ms = 1'700'000'000'000;
    sign(good);
  }
  // Signs the payload built from the fields as they stand now. The version is not passed to the
  // payload, and a change to any field that is makes the old signature stale until this runs
  // again.
  void sign(DiscoveryRecordV1& r) const {
    r.sig = manager
                ->sign_data(discovery_signing_payload(r.username, r.address, r.pubkey,
                                                      r.nostr_author, r.issued_at_ms)
                                .value())
                .value();
  }
  // Writes, reads back and verifies against `queried` and `author`.
  Result<void, DiscoveryRecordError> check(const DiscoveryRecordV1& r, std::string_view queried,
                                           const Bytes& author) const {
    // Goes through the written form so that the verifier sees what a receiving device would. The
    // parser therefore has to let a wrong version or field length through; judging those is the
    // verifier's part.
    auto doc = parse_discovery_record(as_bytes(write_discovery_record(r)));
    EXPECT_TRUE(doc.ok()) << doc.error().message();
    return verify_discovery_record(std::get<DiscoveryRecordV1>(doc.value()), queried, author);
  }

  // Holds the identity key whose public half is in the record, so sign() must use this same
  // manager.
  std::shared_ptr<MlsManager> manager;
  DiscoveryRecordV1 good;
};

TEST_F(DiscoveryTest, PayloadLayout) {
  Bytes p =
      discovery_signing_payload("alice", good.address, good.pubkey, good.nostr_author, 1).value();
  // The label takes 15 bytes. The username takes 4 + 5 and the address text 4 + 44, while the
  // public key and the author take 4 + 32 each, so the whole payload is 161 bytes here.
  EXPECT_EQ(p.size(), 15u + 5 + (4 + 5) + (4 + 44) + 36 + 36 + 12);
  // The label is part of what gets signed, so changing it would make existing signatures fail.
  EXPECT_EQ(to_string(ByteView(p).first(15)), "kfquzpn-kbjb-o4");
}

// Some cases carry two faults to show which check comes first. A wrong version or key length is
// reported although "bob" was queried, so both precede the username check. A flipped address bit
// also spoils the signature, yet the address is what gets reported.
TEST_F(DiscoveryTest, VerificationOrder) {
  struct Case {
    std::string name;
    std::function<void(DiscoveryRecordV1&)> change;
    std::string queried = "alice";
    Bytes author = Bytes(32, 0xA5);
    // Also selects the branch in the loop: with no kind set, the case must pass and its text is
    // not compared.
    std::optional<K> kind;  // nothing: passes
    std::string text;
  };
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, "alice", Bytes(32, 0xA5), std::nullopt, ""},
      {"version", [](auto& r) { r.v = 2; }, "bob", Bytes(32, 0xA5), K::UnsupportedVersion,
       "discovery record version is 2, expected 1"},
      {"pubkey before username", [](auto& r) { r.pubkey.push_back(0); }, "bob", Bytes(32, 0xA5),
       K::FieldLength, "discovery record field 'pubkey' is 33 bytes, expected 32"},
      {"author length", [](auto& r) { r.nostr_author.pop_back(); }, "alice", Bytes(32, 0xA5),
       K::FieldLength, "discovery record field 'nostr_author' is 31 bytes, expected 32"},
      {"sig length", [](auto& r) { r.sig.pop_back(); }, "alice", Bytes(32, 0xA5), K::FieldLength,
       "discovery record field 'sig' is 63 bytes, expected 64"},
      {"username", [](auto&) {}, "bob", Bytes(32, 0xA5), K::UsernameMismatch,
       "discovery record claims 'alice' but 'bob' was queried"},
      {"address", [](auto& r) { r.address.bytes[0] ^= 1; }, "alice", Bytes(32, 0xA5),
       K::AddressMismatch, "discovery record address is not the address its public key derives to"},
      {"issued_at_ms altered", [](auto& r) { r.issued_at_ms += 1; }, "alice", Bytes(32, 0xA5),
       K::SignatureInvalid, "discovery record signature does not verify"},
      {"foreign author", [](auto&) {}, "alice", Bytes(32, 0x11), K::ForeignNostrAuthor,
       "discovery record was published under a foreign Nostr key"},
      {"short author", [](auto&) {}, "alice", Bytes(31, 0xA5), K::ForeignNostrAuthor,
       "discovery record was published under a foreign Nostr key"},
  };
  for (auto& c : cases) {
    // A fresh copy per case, so one case's damage cannot reach the next.
    DiscoveryRecordV1 r = good;
    // The changed record is not signed again. That is how moving issued_at_ms by one millisecond
    // ends in SignatureInvalid.
    c.change(r);
    auto v = check(r, c.queried, c.author);
    if (!c.kind) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().kind, *c.kind) << c.name;
    EXPECT_EQ(v.error().message(), c.text) << c.name;
  }
}

TEST_F(DiscoveryTest, DocumentsAreToldApartAndReadStrictly) {
  // The retracted flag alone makes a tombstone: the version may be 7, and in the array form it is
  // the second element.
  for (auto t : {"{\"v\":1,\"retracted\":true}", "{\"v\":7,\"retracted\":true}", "[1,true]"}) {
    auto d = parse_discovery_record(as_bytes(t));
    ASSERT_TRUE(d.ok()) << t;
    EXPECT_TRUE(std::holds_alternative<DiscoveryTombstone>(d.value())) << t;
  }
  std::string record = write_discovery_record(good);
  std::string retracted = record;
  // Position 1 is just behind the opening brace. A complete, signed record still reads as a
  // tombstone once the flag is true; with false, below, it reads as the record itself.
  retracted.insert(1, "\"retracted\":true,");
  EXPECT_TRUE(std::holds_alternative<DiscoveryTombstone>(
      parse_discovery_record(as_bytes(retracted)).value()));
  std::string kept = record;
  kept.insert(1, "\"retracted\":false,");
  EXPECT_EQ(std::get<DiscoveryRecordV1>(parse_discovery_record(as_bytes(kept)).value()), good);

  std::string upper_hex = record;
  auto pos = upper_hex.find("a5a5");
  // Hex digits are accepted in either case, although the writer emits lowercase.
  upper_hex.replace(pos, 4, "A5A5");
  EXPECT_TRUE(parse_discovery_record(as_bytes(upper_hex)).ok());

  // Edits the first match in a copy of the valid record. The text searched for must occur, because
  // replace() throws when find() returns npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = record;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Dropping one hex digit leaves an odd count, and 256 is one past what a u8 holds. The "e" with
  // a separate accent is refused because normalisation would compose it into one character; the
  // reader refuses such names instead of repairing them.
  const std::pair<std::string, std::string> malformed[] = {
      {"{\"v\":1,\"retracted\":false}", "missing field `username`"},
      {replace("\"alice\"", "\"Alice\""), "username is not in normalized form"},
      {replace("\"alice\"", "\"e\xCC\x81\""), "username is not in normalized form"},
      {replace("a5a5", "a5a"), "invalid hex"},
      {replace("\"v\":1", "\"v\":256"), "expected u8"},
      {replace("\"v\":1", "\"v\":1,\"v\":1"), "duplicate field `v`"},
      {"7", "expected struct DiscoveryRecordV1"},
  };
  for (const auto& [input, part] : malformed) {
    auto d = parse_discovery_record(as_bytes(input));
    ASSERT_FALSE(d.ok()) << input;
    EXPECT_TRUE(
        d.error().message().starts_with("Deserialization failed: Discovery record is malformed: "))
        << d.error().message();
    EXPECT_NE(d.error().message().find(part), std::string::npos) << d.error().message();
  }
  EXPECT_EQ(parse_discovery_record(as_bytes(replace("\"alice\"", "\"Alice\""))).error().message(),
            "Deserialization failed: Discovery record is malformed: username is not in normalized "
            "form");
}

// The record's exact bytes, and the whole text of each refusal: the form
// other devices read and the texts a lookup reports stay as they are.
TEST(DiscoveryRecordGolden, BytesAndRefusals) {
  // The key, author and signature are far too short for a valid record. Neither writing nor
  // parsing checks their lengths, so short values keep the expected text readable.
  DiscoveryRecordV1 r;
  r.username = "bob";
  r.pubkey = Bytes{1, 2, 3};
  r.address = address_from_public_key(Bytes(32, 7)).value();
  r.nostr_author = Bytes{0xAB, 0x01};
  // The largest 64-bit value must survive digit for digit; passing through a double would round it
  // to 18446744073709551616.
  r.issued_at_ms = 18446744073709551615ULL;
  r.sig = Bytes{0xFF};
  const std::string address = encode_address(r.address);
  const std::string text = write_discovery_record(r);
  EXPECT_EQ(
      text,
      R"({"v":1,"username":"bob","address":")" + address +
          R"(","pubkey":"AQID","nostr_author":"ab01","issued_at_ms":18446744073709551615,"sig":"/w=="})");
  auto back = parse_discovery_record(as_bytes(text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(std::get<DiscoveryRecordV1>(back.value()), r);

  // Ends with the closing quote and the comma, so a case continues with its next key.
  const std::string head = R"({"v":1,"username":"bob","address":")" + address + R"(",)";
  // The array form needs all seven elements in the order they are written. Names are checked as
  // they are read, so "Bob" is reported before the missing address, and an unknown key is skipped
  // whatever its value. The codec messages are taken from the codecs, so only the words around
  // them are fixed here.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,\"bob\",\"" + address + "\",\"AQID\",\"ab01\",5,\"/w==\"]", "read"},
      {"[1,\"bob\",\"" + address + "\",\"AQID\",\"ab01\",5]",
       "invalid length 6, expected struct DiscoveryRecordV1 with 7 elements"},
      {head + R"("pubkey":"AQID","nostr_author":"ab01","issued_at_ms":-1,"sig":"/w=="})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("pubkey":"AQ","nostr_author":"ab01","issued_at_ms":1,"sig":"/w=="})",
       "invalid base64: " + std::string(codec_error_message(base64_decode("AQ").error()))},
      {head + R"("pubkey":"AQID","nostr_author":"xy","issued_at_ms":1,"sig":"/w=="})",
       "invalid hex: " + std::string(codec_error_message(hex_decode("xy").error()))},
      {R"({"v":1,"username":"bob","address":"nope","pubkey":"AQID","nostr_author":"ab01","issued_at_ms":1,"sig":"/w=="})",
       parse_address("nope").error().message()},
      {R"({"v":1,"username":"Bob","sig":"/w=="})", "username is not in normalized form"},
      {R"({"v":1,"username":"bob","sig":"/w==","extra":[1,{}]})", "missing field `address`"},
  };
  for (const auto& [input, want] : cases) {
    auto d = parse_discovery_record(as_bytes(input));
    const std::string prefix = "Deserialization failed: Discovery record is malformed: ";
    std::string got = d.ok() ? "read" : d.error().message();
    // A message without the prefix stays whole and so fails the comparison, which means the prefix
    // is tested too.
    if (got.starts_with(prefix)) got = got.substr(prefix.size());
    EXPECT_EQ(got, want) << input;
  }
}

}  // namespace discovery_record_test
}  // namespace brenvik::mls
