// The session Welcome as peers exchange it: group-id refusals in both forms,
// text and byte input, and random round trips.
#include <gtest/gtest.h>

#include <random>

#include "protocol/records/encrypted_message_json.h"
#include "protocol/records/welcome_message_json.h"
#include "random_message.h"

namespace brenvik {
namespace records_welcome_message_test {
namespace {

// Folds both outcomes into one string, the rewritten JSON on success or the error text on failure,
// so one table can hold accepted and refused inputs alike.
std::string reread(std::string_view text) {
  auto w = welcome_message_from_json(text);
  return w.ok() ? welcome_message_to_json(*w) : w.error().to_string();
}

TEST(WelcomeMessageJson, ReadsAndRefuses) {
  // The first row shows that key order is free on input, an unknown key is skipped and an absent
  // group_name comes back as null. Columns count from 1 up to the character where reading stopped:
  // an empty group_id ends at column 14 as an object value but at column 3 as the first array
  // element.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timestamp_ms":5,"inviter_id":"a","welcome_data":[1,2],"group_id":"session:a:b","x":{}})",
       R"({"group_id":"session:a:b","welcome_data":[1,2],"inviter_id":"a","group_name":null,"timestamp_ms":5})"},
      {R"(["g",[],"a","n",1])",
       R"({"group_id":"g","welcome_data":[],"inviter_id":"a","group_name":"n","timestamp_ms":1})"},
      {R"({"group_id":"","welcome_data":[],"inviter_id":"a","timestamp_ms":1})",
       "Group ID cannot be empty at line 1 column 14"},
      {R"(["",[],"a",null,1])", "Group ID cannot be empty at line 1 column 3"},
      {R"([])",
       "invalid length 0, expected struct WelcomeMessage with 5 elements at line 1 column 2"},
      {R"({"group_id":"g","group_id":"g"})", "duplicate field `group_id` at line 1 column 26"},
      {R"({"group_id":"g","welcome_data":[],"inviter_id":"a"})",
       "missing field `timestamp_ms` at line 1 column 51"},
      {R"({"group_id":"g","welcome_data":"AA==","inviter_id":"a","timestamp_ms":1})",
       "invalid type: string \"AA==\", expected a sequence at line 1 column 37"},
      {R"({"group_id":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reread(in), want) << in;
}

TEST(WelcomeMessageJson, ByteInputChecksUtf8) {
  // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows it, so only the encoding
  // of this text is wrong, not its JSON structure.
  const std::string bad =
      "{\"group_id\":\"g\",\"welcome_data\":[],\"inviter_id\":\"\xc3\",\"timestamp_ms\":1}";
  EXPECT_FALSE(welcome_message_from_json(as_bytes(bad)).ok());
}

TEST(WelcomeMessageJson, RandomRoundTrip) {
  // A fixed seed gives the same messages on each run, so a failure can be reproduced.
  std::mt19937_64 rng(0x3e1c);
  for (int i = 0; i < 300; ++i) {
    // welcome_data starts as 0 to 49 zero bytes and is filled below. The timestamp takes a full
    // 64-bit random value, so large integers must survive the JSON number form too.
    WelcomeMessage m{GroupId::create("session:u" + std::to_string(rng() % 1000) + ":v" +
                                     std::to_string(rng() % 1000))
                         .value(),
                     Bytes(rng() % 50), testing::random_text(rng, 10), std::nullopt, rng()};
    for (auto& b : m.welcome_data) b = uint8_t(rng());
    // About half the messages keep no group name, so both null and a string make the trip.
    if (rng() % 2) m.group_name = testing::random_text(rng, 10);
    std::string text = welcome_message_to_json(m);
    auto back = welcome_message_from_json(as_bytes(text));
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
}

TEST(EncryptedMessageJson, WritingNeverThrowsOnBadSenderText) {
  EncryptedMessage m{GroupId::create("g").value(), MlsMessageType::Commit, 1, Bytes{1}, "\xff", 2};
  std::string text;
  EXPECT_NO_THROW(text = encrypted_message_to_json(m));
  // The writer never emits invalid UTF-8: the stray byte becomes U+FFFD.
  EXPECT_EQ(text,
            "{\"group_id\":\"g\",\"message_type\":\"Commit\",\"epoch\":1,\"ciphertext\":[1],"
            "\"sender_id\":\"\xEF\xBF\xBD\",\"timestamp_ms\":2}");
  // The replacement is lossy: the reader accepts the text but hands back U+FFFD, not the byte that
  // was put in.
  auto back = encrypted_message_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->sender_id, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace records_welcome_message_test
}  // namespace brenvik
