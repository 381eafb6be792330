/*
 * Checks how messages are built and how their small value types behave at the edges. Most messages
 * here come from MessageBuilder, whose build() takes the time from the wall clock or from a clock
 * passed in, and the tests then read the public fields directly. The rest covers counters that
 * stop instead of wrapping, forwarding records derived from a message, and names and IDs converted
 * to text and back. Each test creates its own objects, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <set>

#include "message_model/message.h"

namespace brenvik {
namespace {

// Fills the three plain fields and leaves the optional ones unset, so a caller that needs a width
// or a key adds it afterwards.
MediaMetadata media(std::string mime, std::string name, uint64_t size) {
  MediaMetadata m;
  m.mime_type = std::move(mime);
  m.file_name = std::move(name);
  m.file_size = size;
  return m;
}

// Gives the builder its three constructor arguments and nothing else, so every other value checked
// here is a default. Changing a default changes what callers send when they skip a setter.
TEST(MessageBuilder, DefaultsWithoutSetters) {
  Message m = MessageBuilder("alice", "bob", "app").build();
  EXPECT_EQ(m.sender, "alice");
  EXPECT_EQ(m.recipient, "bob");
  EXPECT_EQ(m.app_id, "app");
  EXPECT_EQ(m.content, "");
  EXPECT_EQ(m.priority, MessagePriority::Medium);
  EXPECT_EQ(m.ttl, 8);
  EXPECT_EQ(m.content_type, ContentType::Text);
  EXPECT_EQ(m.lamport_clock, 0u);
  EXPECT_TRUE(m.requires_ack);
  EXPECT_FALSE(m.reply_to_msg);
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_FALSE(m.media_metadata);
  EXPECT_FALSE(m.forwarded_from);
  EXPECT_FALSE(m.reply_context);
  EXPECT_EQ(m.hop_count, 0);
  EXPECT_FALSE(m.binary_content);
  EXPECT_FALSE(m.compact_wire);
  EXPECT_FALSE(m.transport_peer_id);
  // Built now: within a minute of the wall clock.
  EXPECT_LT(std::llabs(m.timestamp - wall_clock_unix_ms()), 60000);
}

// Calling a setter again replaces the earlier value: the first media record is lost to png, and
// the key "k" ends as "2" with a single entry in the map.
TEST(MessageBuilder, SettersReplaceAndMetadataKeepsLastValue) {
  MediaMetadata png = media("image/png", "a.png", 3);
  Message m = MessageBuilder("a", "b", "c")
                  .with_content("hi")
                  .with_priority(MessagePriority::Critical)
                  .with_ttl(3)
                  .with_content_type(ContentType::Poll)
                  .with_lamport_clock(9)
                  .with_requires_ack(false)
                  .with_metadata("k", "1")
                  .with_metadata("k", "2")
                  .with_media_metadata(media("x", "y", 1))
                  .with_media_metadata(png)
                  .build();
  EXPECT_EQ(m.content, "hi");
  EXPECT_EQ(m.priority, MessagePriority::Critical);
  EXPECT_EQ(m.ttl, 3);
  EXPECT_EQ(m.content_type, ContentType::Poll);
  EXPECT_EQ(m.lamport_clock, 9u);
  EXPECT_FALSE(m.requires_ack);
  EXPECT_EQ(m.metadata, (MessageMetadata{{"k", "2"}}));
  EXPECT_EQ(m.media_metadata, png);
}

TEST(MessageBuilder, TimestampFromTheClock) {
  // Pairs of clock nanoseconds and expected milliseconds. Division truncates toward zero on both
  // sides of the epoch: 999'999 ns gives 0, and -1'500'000 ns gives -1 where rounding down would
  // give -2. Likewise -2'000'000'001 ns gives -2000, not -2001.
  const std::pair<int64_t, int64_t> cases[] = {
      {1'700'000'000'123'999'999, 1'700'000'000'123},
      {0, 0},
      {999'999, 0},
      {-1'500'000, -1},  // 1.5 ms before the epoch: the distance's millis, negated
      {-2'000'000'001, -2000},
  };
  for (auto [ns, want] : cases) {
    ManualClock clock(ns);
    EXPECT_EQ(MessageBuilder("a", "b", "c").build(clock).timestamp, want) << ns;
  }
}

TEST(MessageBuilder, IdsAreFreshVersion4) {
  std::set<MessageId> seen;
  for (int i = 0; i < 200; ++i) {
    Message m = MessageBuilder("a", "b", "c").build();
    // insert() reports false for an ID already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(m.id).second);
    std::string t = display_message_id(m.id);
    // The length is asserted first because fixed positions are indexed below. In the 8-4-4-4-12
    // layout, index 14 opens the third group and holds the version digit, and index 19 opens the
    // fourth group, whose variant bits 10xx allow only 8, 9, a or b.
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[14], '4') << t;
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
  }
}

TEST(Lamport, StepAndClamp) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    uint64_t clock, observed, want;
  };
  // The step is the larger of the two clocks plus one: 5 and 3 give 6, 5 and 10 give 11. An
  // observed value is first clamped to 2^63 - 1, so UINT64_MAX moves a clock at 0 only to 2^63. A
  // local clock already at UINT64_MAX stays there instead of wrapping to 0.
  const Case cases[] = {
      {5, 3, 6}, {5, 10, 11}, {0, kMax, (1ULL << 63)}, {kMax, 0, kMax}, {0, 0, 1},
  };
  for (auto c : cases) {
    // The function updates its first argument in place and also returns the new value, so a copy
    // is passed and both results are compared.
    uint64_t clock = c.clock;
    EXPECT_EQ(advance_lamport_clock(clock, c.observed), c.want);
    EXPECT_EQ(clock, c.want);
  }
  EXPECT_EQ(clamp_lamport_value(kMax), 9223372036854775807ULL);
  EXPECT_EQ(clamp_lamport_value(42), 42u);
}

// The step from 254 to 255 succeeds. The next one is refused and leaves the field at 255, so a
// failed call has no side effect on the count.
TEST(Message, HopCountStopsAt255) {
  Message m;
  m.hop_count = 254;
  ASSERT_TRUE(m.increment_hop_count().ok());
  EXPECT_EQ(m.hop_count, 255);
  auto r = m.increment_hop_count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid hop count: 255");
  EXPECT_EQ(m.hop_count, 255);
}

TEST(Message, NextForwardInfo) {
  Message m = MessageBuilder("alice", "bob", "app").build();
  m.timestamp = -7;
  // A message never forwarded before supplies its own sender, ID and timestamp, and the count
  // starts at 1.
  EXPECT_EQ(next_forward_info(m), (ForwardInfo{"alice", m.id, -7, 1}));
  m.forwarded_from = ForwardInfo{"carol", MessageId{}, 5, 2};
  // An existing record wins over the message's own fields, so the first origin survives repeated
  // forwarding; only the count moves, from 2 to 3.
  EXPECT_EQ(next_forward_info(m), (ForwardInfo{"carol", MessageId{}, 5, 3}));
  m.forwarded_from->forward_count = UINT32_MAX;
  // The count saturates, so a record at the maximum does not restart at 0.
  EXPECT_EQ(next_forward_info(m).forward_count, UINT32_MAX);
}

TEST(Message, WithoutKeyMaterialDropsOnlyKeyAndIv) {
  MediaMetadata md = media("image/png", "a.png", 10);
  md.width = 4;
  md.encryption_key = "k";
  md.iv = "iv";
  md.ciphertext_hash = "h";
  MediaMetadata stripped = md.without_key_material();
  EXPECT_FALSE(stripped.encryption_key);
  EXPECT_FALSE(stripped.iv);
  EXPECT_FALSE(stripped.has_key_material());
  // Putting the two removed values back must restore equality with the untouched original, which
  // shows that the width, the ciphertext hash and the other fields were kept.
  stripped.encryption_key = "k";
  stripped.iv = "iv";
  EXPECT_EQ(stripped, md);
}

TEST(ContentType, NamesAndFallbackToFile) {
  const std::pair<const char*, ContentType> cases[] = {
      {"text", ContentType::Text},
      {"voice_note", ContentType::VoiceNote},
      {"file_chunk", ContentType::FileChunk},
      {"poll", ContentType::Poll},
      {"Text", ContentType::File},
      {"TEXT", ContentType::File},
      {"", ContentType::File},
      {"sticker", ContentType::File},
  };
  for (auto [name, want] : cases) EXPECT_EQ(content_type_from_name(name), want) << name;
  // Walks the enumerators by number, so it relies on their values running from 0 to
  // kContentTypeCount - 1 without gaps. A type whose name is not recognised would come back as
  // File and fail.
  for (uint8_t i = 0; i < kContentTypeCount; ++i) {
    EXPECT_EQ(content_type_from_name(content_type_name(ContentType(i))), ContentType(i));
  }
  EXPECT_EQ(content_type_from_byte(200), ContentType::File);
  // Pins the number itself, since the loop above would still pass if two enumerators swapped
  // places.
  EXPECT_EQ(static_cast<int>(content_type_from_name("voice_note")), 4);
}

TEST(SmallValueTexts, TransportTypeAndStatus) {
  EXPECT_EQ(transport_type_name(TransportType::Internet), "internet");
  EXPECT_EQ(transport_type_name(TransportType::WifiDirect), "wifiDirect");
  EXPECT_EQ(transport_type_name(TransportType::Nostr), "nostr");
  EXPECT_EQ(transport_status_name(TransportStatus::Disconnected), "Disconnected");
}

TEST(MessageId, TextForms) {
  const std::string canon = "0123abcd-4567-4def-89ab-cdef01234567";
  // The parsed canonical text is the reference for every accepted spelling below.
  auto want = parse_message_id(canon);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(display_message_id(*want), canon);
  struct Case {
    std::string text;
    bool ok;
  };
  // Hex digits may be in either case, and hyphens may be left out altogether or the text wrapped
  // in braces, but the urn:uuid: prefix must be lower case. Parentheses, an underscore as
  // separator, a non-hex digit and a last group of 11 digits are refused.
  const Case cases[] = {
      {"0123ABCD-4567-4DEF-89AB-CDEF01234567", true},
      {"0123abcd45674def89abcdef01234567", true},
      {"{0123abcd-4567-4def-89ab-cdef01234567}", true},
      {"urn:uuid:0123abcd-4567-4def-89ab-cdef01234567", true},
      {"URN:UUID:0123abcd-4567-4def-89ab-cdef01234567", false},
      {"(0123abcd-4567-4def-89ab-cdef01234567)", false},
      {"0123abcd_4567-4def-89ab-cdef01234567", false},
      {"0123abcg-4567-4def-89ab-cdef01234567", false},
      {"0123abcd-4567-4def-89ab-cdef0123456", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_message_id(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, *want) << c.text;
    } else {
      // rfind with start 0 can match only at the front, making this a starts-with test that leaves
      // the parser's detail after the prefix open.
      EXPECT_EQ(r.error().message().rfind("Invalid message: Invalid message id: ", 0), 0u)
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace brenvik
