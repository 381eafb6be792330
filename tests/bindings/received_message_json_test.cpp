// The JSON string receive_message returns: sorted keys at every level, the
// capitalised priority, and only the fields the host is meant to see.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bindings/received_message_json.h"
#include "util/log.h"

namespace brenvik::ffi {
namespace received_message_json_test {

// A single sample message feeds the tests, which compare the serialiser's text with literal JSON
// or parse it back. It also fills metadata, binary content and a reply id, which the exact
// comparison then proves are left out of the output. The remaining tests change a few fields of
// this sample and search for the affected fragment.
Message plain_message() {
  Message m;
  for (size_t i = 0; i < 16; ++i) m.id.bytes[i] = uint8_t(i + 1);
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "com.example.chat";
  m.ttl = 8;
  m.hop_count = 2;
  m.timestamp = -5;
  m.lamport_clock = 42;
  m.content = "hello \"bob\"";
  m.metadata["ack_for"] = "x";
  m.binary_content = Bytes{1, 2};
  m.reply_to_msg = m.id;
  return m;
}

TEST(ReceivedMessageJson, PlainMessageHasExactlyTheSortedKeys) {
  auto json = received_message_json(plain_message());
  ASSERT_TRUE(json);
  // Comparing the whole string catches any extra, missing or reordered key. Id bytes 1 to 16
  // appear as hyphenated hex, the quotes in the content are escaped, and the negative timestamp
  // keeps its sign. Priority was never set, so Medium is the default.
  EXPECT_EQ(*json,
            "{\"app_id\":\"com.example.chat\",\"content\":\"hello \\\"bob\\\"\","
            "\"content_type\":\"text\",\"hop_count\":2,"
            "\"id\":\"01020304-0506-0708-090a-0b0c0d0e0f10\",\"lamport_clock\":42,"
            "\"priority\":\"Medium\",\"recipient\":\"bob\",\"sender\":\"alice\","
            "\"timestamp\":-5,\"ttl\":8}");
}

TEST(ReceivedMessageJson, PriorityNamesAreCapitalised) {
  const std::pair<MessagePriority, const char*> cases[] = {
      {MessagePriority::Low, "\"priority\":\"Low\""},
      {MessagePriority::High, "\"priority\":\"High\""},
      {MessagePriority::Critical, "\"priority\":\"Critical\""}};
  for (auto [p, want] : cases) {
    auto m = plain_message();
    m.priority = p;
    EXPECT_NE(received_message_json(m)->find(want), std::string::npos) << want;
  }
}

TEST(ReceivedMessageJson, MediaAndForwardInfoAreSortedObjects) {
  auto m = plain_message();
  m.content_type = ContentType::Image;
  MediaMetadata mm;
  mm.mime_type = "image/png";
  mm.file_name = "a.png";
  mm.file_size = 10;
  // Only the width is set; the expected object has no height, so unset fields are omitted and not
  // written as null.
  mm.width = 640;
  m.media_metadata = mm;
  ForwardInfo f;
  f.original_sender = "carol";
  f.original_message_id = m.id;
  f.original_timestamp = 7;
  f.forward_count = 1;
  m.forwarded_from = f;
  auto json = received_message_json(m);
  ASSERT_TRUE(json);
  // The nested object is matched from brace to brace, so an added or reordered key fails the
  // search.
  EXPECT_NE(json->find("\"forwarded_from\":{\"forward_count\":1,\"original_message_id\":"
                       "\"01020304-0506-0708-090a-0b0c0d0e0f10\",\"original_sender\":\"carol\","
                       "\"original_timestamp\":7}"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find("\"media_metadata\":{\"file_name\":\"a.png\",\"file_size\":10,"
                       "\"mime_type\":\"image/png\",\"width\":640}"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find("\"content_type\":\"image\""), std::string::npos);
}

TEST(ReceivedMessageJson, InvalidUtf8ReachesTheHostAsReplacementCharacters) {
  // A peer's text that is not UTF-8 must not cost the message: each invalid
  // sequence becomes U+FFFD and the JSON stays valid.
  auto m = plain_message();
  // 0xFF can never occur in UTF-8, and E2 82 is a three-byte sequence cut short; each becomes one
  // U+FFFD.
  m.content = std::string("bad \xFF utf8 \xE2\x82");
  // C0 AF is an overlong form: neither byte is valid there, so it yields two replacements.
  m.sender = std::string("\xC0\xAF");
  auto json = received_message_json(m);
  ASSERT_TRUE(json);
  // The parser throws on malformed JSON or invalid UTF-8, so getting past this line already proves
  // the output valid.
  auto j = nlohmann::json::parse(*json);
  EXPECT_EQ(j.at("content"), "bad \uFFFD utf8 \uFFFD");
  EXPECT_EQ(j.at("sender"), "\uFFFD\uFFFD");
}

}  // namespace received_message_json_test
}  // namespace brenvik::ffi
