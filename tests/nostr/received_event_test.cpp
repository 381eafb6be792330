// Reading received events: the in-place reader of the plain shape against
// the general JSON road, the split signature check, and the bounded cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/bounded_cache.h"
#include "nostr/nostr_event.h"
#include "nostr/received_event.h"
#include "util/hex.h"

namespace brenvik::nostr {
namespace received_event_test {

// A signed event as the library writes it: compact, keys in byte order.
std::string own_event_text(NostrTags tags = {{"d", "tag"}, {"p", "tag"}},
                           std::string content = "c2VhbGVk") {
  // The key bytes, kind and time are all constants, so the tests can look up literals such as
  // 30777 and 1700000000 in the text and swap them with edit().
  auto signer = *derive_nostr_signing_key(Bytes(32, 0x21));
  auto e =
      *build_signed_nostr_event(signer, 30777, std::move(tags), std::move(content), 1'700'000'000);
  // The relay frame is an array whose element 1 is the event. Parsing and dumping it again yields
  // that object alone, and the JSON library's default object type sorts the keys.
  return nlohmann::json::parse(*nostr_event_relay_frame(e)).at(1).dump();
}

// Replaces the first occurrence of `from` (which must be there).
std::string edit(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // ASSERT_ macros need a void function, so a missing pattern is reported with EXPECT_ and the
  // text goes back unchanged. The guard below keeps replace() from throwing on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// tags_json is compared too, so for the indented case both roads must give equal tags although
// only one of them went through the JSON tree.
bool same_fields(const ReceivedEvent& a, const ReceivedEvent& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.content == b.content && a.sig == b.sig &&
         a.kind == b.kind && a.created_at == b.created_at && a.tags_json == b.tags_json;
}

// Whatever the plain reader takes, the general road reads to the same
// members and verdict; what it leaves, it leaves whole to that road.
TEST(ReadPlainEvent, AgreesWithTheGeneralParserOrStepsAside) {
  const std::string own = own_event_text();
  const std::string pretty = nlohmann::json::parse(own).dump(2);
  const std::string upper_id = [&] {
    nlohmann::json j = nlohmann::json::parse(own);
    std::string id = j["id"];
    // The cast matters because toupper() is undefined for negative char values. Digits pass
    // through unchanged.
    for (char& c : id) c = char(std::toupper(uint8_t(c)));
    j["id"] = id;
    return j.dump();
  }();
  const std::string reordered = [&] {
    const nlohmann::json j = nlohmann::json::parse(own);
    // Joined by hand, since dump() on a JSON object would sort the members back into byte order.
    std::string s = "{\"sig\":" + j["sig"].dump() + ",\"tags\":" + j["tags"].dump() +
                    ",\"kind\":30777,\"id\":" + j["id"].dump() +
                    ",\"pubkey\":" + j["pubkey"].dump() +
                    ",\"created_at\":1700000000,\"content\":" + j["content"].dump() + "}";
    return s;
  }();
  // The two flags separate three groups. false/true is a genuine event the plain reader leaves to
  // the general road, true/false is a well-formed event whose signed fields were changed, and
  // false/false has a member of the wrong shape, which neither road accepts.
  const struct {
    const char* name;
    std::string text;
    bool plain;     // taken by the plain reader
    bool verifies;  // the check's verdict, on either road
  } cases[] = {
      {"the library's own frame", own, true, true},
      {"indented with line breaks", pretty, true, true},
      {"members in another order", reordered, true, true},
      {"id in upper case", upper_id, true, true},
      {"trailing white space", own + " \r\n\t", true, true},
      {"no tags", own_event_text({}), true, true},
      {"an empty tag", own_event_text({{}, {"p", "x"}}), true, true},
      {"tag text with '/' and DEL", own_event_text({{"t", "a/b\x7f"}}), true, true},
      {"content with an escape", own_event_text({}, "line\nbreak"), false, true},
      {"content beyond ASCII", own_event_text({}, "caf\xc3\xa9"), false, true},
      {"escaped member name", edit(own, "\"kind\"", "\"\\u006bind\""), false, true},
      {"an extra member", edit(own, "{", "{\"relay\":\"wss://r\","), false, true},
      {"content changed", edit(own, "c2VhbGVk", "c2VhbGVl"), true, false},
      {"kind changed", edit(own, "30777", "30778"), true, false},
      {"created_at negative", edit(own, "1700000000", "-1700000000"), false, false},
      {"created_at fractional", edit(own, "1700000000", "1700000000.0"), false, false},
      {"created_at with exponent", edit(own, "1700000000", "17e8"), false, false},
      {"created_at of 19 digits", edit(own, "1700000000", "1000000000000000000"), false, false},
      {"a number inside tags", edit(own, "[\"d\",\"tag\"]", "[\"d\",1]"), false, false},
      {"tags three deep", edit(own, "[\"d\",\"tag\"]", "[[\"d\"]]"), false, false},
      {"tags an object", edit(own, "[[\"d\",\"tag\"],[\"p\",\"tag\"]]", "{}"), false, false},
      {"sig missing", edit(own, "\"sig\":", "\"gis\":"), false, false},
      {"sig not a string", edit(own, "\"sig\":\"", "\"sig\":7,\"x\":\""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument turns exceptions off, so a bad text would give a discarded value for the
    // next line to catch.
    const nlohmann::json tree = nlohmann::json::parse(c.text, nullptr, false);
    ASSERT_FALSE(tree.is_discarded()) << "every case is valid JSON";
    EXPECT_EQ(verify_nostr_event(tree), c.verifies);
    const std::optional<ReceivedEvent> plain = read_plain_event(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    const std::optional<ReceivedEvent> general = received_event_fields(tree);
    ASSERT_TRUE(general.has_value());
    EXPECT_TRUE(same_fields(*plain, *general));
    // A false verdict may come from either stage: no check is prepared, or the signature fails.
    // has_value() is tested first because an empty optional must not be dereferenced.
    const auto check = prepare_signature_check(*plain);
    EXPECT_EQ(check.has_value() && check_event_signature(*check), c.verifies);
  }
}

// Texts that are not JSON at all are never read as events.
TEST(ReadPlainEvent, RefusesWhatIsNotJson) {
  const std::string own = own_event_text();
  // The repeated member is refused even though both copies say 30777. In the control byte case the
  // escape \x01 ends before G, which is not a hex digit, so exactly one byte is inserted.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", own.substr(0, own.size() - 1)},
      {"garbage after the object", own + "x"},
      {"two objects", own + own},
      {"leading zero", edit(own, "1700000000", "01700000000")},
      {"a repeated member", edit(own, "{", "{\"kind\":30777,")},
      {"an unclosed tag", edit(own, "[\"d\",\"tag\"]", "[\"d\",\"tag\"")},
      {"a trailing comma in tags", edit(own, "[\"d\",\"tag\"]", "[\"d\",\"tag\",]")},
      {"a byte order mark", "\xef\xbb\xbf" + own},
      {"a raw control byte", edit(own, "c2VhbGVk", "c2Vh\x01GVk")},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_plain_event(c.text).has_value()) << c.name;
}

TEST(PrepareSignatureCheck, CarriesIdKeyAndSignatureAndKeepsThePoint) {
  const std::string own = own_event_text();
  const nlohmann::json tree = nlohmann::json::parse(own);
  auto check = prepare_signature_check(*read_plain_event(own));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(hex_encode(check->id()), tree["id"].get<std::string>());
  EXPECT_EQ(hex_encode(check->public_key()), tree["pubkey"].get<std::string>());
  EXPECT_EQ(hex_encode(check->signature()), tree["sig"].get<std::string>());
  std::optional<crypto::XOnlyPoint> author;
  // The optional second argument receives the parsed author key, so a caller can keep it and need
  // not parse the key again.
  EXPECT_TRUE(check_event_signature(*check, &author));
  ASSERT_TRUE(author.has_value());
  EXPECT_EQ(author->raw(), crypto::XOnlyPoint::parse(check->public_key())->raw());

  // A key off the curve (x = 5 has no point) fails without leaving a point.
  check->bytes.fill(0);
  // The public key takes bytes 32 to 63 of the buffer, most significant first, so setting byte 63
  // in a zeroed buffer makes x = 5.
  check->bytes[63] = 5;
  // Emptied first, or the point left by the successful check would hide whether the failing one
  // wrote anything.
  author.reset();
  EXPECT_FALSE(check_event_signature(*check, &author));
  EXPECT_FALSE(author.has_value());
}

TEST(BoundedCache, ForgetsTheOldestAndKeepsAgeOnReplace) {
  BoundedCache<int, std::string> c(2);
  c.insert(1, "a");
  c.insert(2, "b");
  c.insert(1, "a2");  // replaced in place: still the oldest
  // The third key exceeds the limit of 2 and pushes out 1. Had the replacement renewed its age, 2
  // would have gone instead.
  c.insert(3, "c");
  EXPECT_EQ(c.find(1), nullptr);
  ASSERT_NE(c.find(2), nullptr);
  EXPECT_EQ(*c.find(2), "b");
  EXPECT_EQ(*c.find(3), "c");
  EXPECT_EQ(c.size(), 2u);
  // Ninety more inserts each push out one entry, which leaves 98 and 99.
  for (int i = 10; i < 100; ++i) c.insert(i, "x");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_NE(c.find(99), nullptr);
  c.clear();
  EXPECT_EQ(c.size(), 0u);

  // With a limit of 0 an insert keeps nothing, not even the newest entry.
  BoundedCache<int, int> none(0);
  none.insert(1, 1);
  EXPECT_EQ(none.find(1), nullptr);
}

}  // namespace received_event_test
}  // namespace brenvik::nostr
