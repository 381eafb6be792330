// Value codec: exact byte forms and exact failure texts.
#include <gtest/gtest.h>

#include "bindings/codec.h"
#include "bindings/ffi_types.h"
#include "ffi_test_util.h"

namespace brenvik::ffi {
namespace codec_test {
using testing::be32;
using testing::cat;
using testing::str_field;

// Reads `bytes` as a T and hands back the error text. An unexpected success records a test failure
// and returns a placeholder, because `error()` has no meaning on a good result; the caller's text
// comparison then fails as well.
template <typename T>
std::string read_failure(const Bytes& bytes) {
  auto r = read_exact<T>(bytes);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("<no failure>") : r.error();
}

// `read` is a plain pointer to one instantiation of `read_failure`, which lets targets of
// different types share one table.
struct FailureCase {
  const char* name;
  std::string (*read)(const Bytes&);
  Bytes bytes;
  std::string expected;
};

TEST(ValueCodec, ReadFailuresCarryExactTexts) {
  // The "remaining" number counts what is left after the bytes already consumed. A string body is
  // taken in one piece, so length 5 with two bytes gives (2 < 5). A `Bytes` body goes element by
  // element, so length 5 with three bytes fails at the fourth, giving (0 < 1). In the UTF-8 rows,
  // 0xC3 followed by 0x28 is wrong at index 0, while 0xE2 at index 1 merely ends too early. The
  // junk row holds a valid 2 plus one byte, which an exact read refuses.
  const std::vector<FailureCase> cases = {
      {"optional tag only",
       &read_failure<std::optional<std::string>>,
       {1},
       "not enough bytes remaining in buffer (0 < 4)"},
      {"optional tag 2",
       &read_failure<std::optional<std::string>>,
       {2},
       "unexpected tag byte for Option"},
      {"negative string length",
       &read_failure<std::string>,
       {0xFF, 0xFF, 0xFF, 0xFF},
       "number too small to fit in target type"},
      {"negative sequence count", &read_failure<std::vector<std::string>>, be32(-2),
       "number too small to fit in target type"},
      {"second string missing", &read_failure<std::vector<std::string>>,
       cat({be32(2), str_field("a")}), "not enough bytes remaining in buffer (0 < 4)"},
      {"string body short", &read_failure<std::string>, cat({be32(5), {'a', 'b'}}),
       "not enough bytes remaining in buffer (2 < 5)"},
      {"bytes body short", &read_failure<Bytes>, cat({be32(5), {1, 2, 3}}),
       "not enough bytes remaining in buffer (0 < 1)"},
      {"invalid utf-8", &read_failure<std::string>, cat({be32(2), {0xC3, 0x28}}),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete utf-8", &read_failure<std::string>, cat({be32(2), {'a', 0xE2}}),
       "incomplete utf-8 byte sequence from index 1"},
      {"bool 2", &read_failure<bool>, {2}, "unexpected byte for Boolean"},
      {"enum 0", &read_failure<MessagePriority>, be32(0), "Invalid MessagePriority enum value: 0"},
      {"priority 5", &read_failure<MessagePriority>, be32(5),
       "Invalid MessagePriority enum value: 5"},
      {"content type 10", &read_failure<ContentType>, be32(10),
       "Invalid ContentType enum value: 10"},
      {"transport 6", &read_failure<TransportType>, be32(6), "Invalid TransportType enum value: 6"},
      {"presence 4", &read_failure<PresenceStatus>, be32(4),
       "Invalid PresenceStatus enum value: 4"},
      {"overflow 3", &read_failure<OverflowPolicy>, be32(3),
       "Invalid OverflowPolicy enum value: 3"},
      {"verbosity 4", &read_failure<MlsVerbosity>, be32(4), "Invalid MlsVerbosity enum value: 4"},
      {"os 7", &read_failure<TelemetryOs>, be32(7), "Invalid TelemetryOs enum value: 7"},
      {"app state -1", &read_failure<AppState>, be32(-1), "Invalid AppState enum value: -1"},
      {"relay priority 4", &read_failure<RelayPriority>, be32(4),
       "Invalid RelayPriority enum value: 4"},
      {"priority 3 bytes",
       &read_failure<MessagePriority>,
       {0, 0, 2},
       "not enough bytes remaining in buffer (3 < 4)"},
      {"priority junk",
       &read_failure<MessagePriority>,
       {0, 0, 0, 2, 9},
       "junk data left in buffer after lifting (count: 1)"},
      {"u64 short",
       &read_failure<uint64_t>,
       {1, 2, 3},
       "not enough bytes remaining in buffer (3 < 8)"},
  };
  // EXPECT keeps the loop going after a mismatch, and the row name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.bytes), c.expected) << c.name;
}

TEST(ValueCodec, WritesTheDocumentedBytes) {
  ForwardInfo fi{"a", "b", 1, 2};
  // Integers are big-endian, strings carry a four-byte length, and the fields follow one another
  // with no padding or record header. The 1 takes eight bytes here and the 2 takes four.
  EXPECT_EQ(write_value(fi),
            (Bytes{0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  // The four-byte element count comes first, then each string with its own length: 4 + 5 + 6 = 15
  // bytes.
  EXPECT_EQ(write_value(std::vector<std::string>{"a", "bc"}),
            (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c'}));
  // Absent and present-but-empty must stay distinct: absent is the single tag 0, while an empty
  // string is tag 1 plus a zero length.
  EXPECT_EQ(write_value(std::optional<std::string>{}), Bytes{0});
  EXPECT_EQ(write_value(std::optional<std::string>{""}), (Bytes{1, 0, 0, 0, 0}));
  // An enum takes four bytes, unlike the one-byte tags of optionals and booleans.
  EXPECT_EQ(write_value(MessagePriority::Medium), (Bytes{0, 0, 0, 2}));
  // IEEE 754 single: -2.5 is -1.25 x 2^1, so sign 1, exponent 128 and fraction 0.25 give C0 20 00
  // 00.
  EXPECT_EQ(write_value(-2.5f), (Bytes{0xC0, 0x20, 0, 0}));
  // Two's complement: 65536 - 85 = 65451 = 0xFFAB.
  EXPECT_EQ(write_value(int16_t(-85)), (Bytes{0xFF, 0xAB}));
  // The fallback relay configuration: 30, enabled, Normal.
  EXPECT_EQ(write_value(RelayConfig{30, true, RelayPriority::Normal}),
            (Bytes{0x1E, 0x01, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(write_value(LockDiagnostics{}).size(), 17u);
}

TEST(ValueCodec, RecordsRoundTripInDeclaredOrder) {
  RichMessageOptions o;
  o.priority = MessagePriority::High;
  // The absent optional sits between two present fields, so a reader that mishandled its tag would
  // put "text" in the wrong place. The negative number checks that the sign survives.
  o.reply_context = ReplyContext{"alice", "hi", int64_t(-5), std::nullopt, "text"};
  o.media_metadata = MediaMetadata{};
  o.media_metadata->mime_type = "image/png";
  o.media_metadata->width = 640u;
  o.forward_info = ForwardInfo{"bob", "id", 7, 3};
  o.app_id = "app";
  Bytes b = write_value(o);
  auto back = read_exact<RichMessageOptions>(b);
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, o);
  // Every prefix of a record is refused, never read past its end.
  for (size_t n = 0; n < b.size(); ++n) {
    // `n` runs from 0 to one byte short of the full record. Cutting at each position hits tags,
    // lengths and bodies alike, and the printed `n` shows which cut was wrongly accepted.
    EXPECT_FALSE(read_exact<RichMessageOptions>(ByteView(b.data(), n)).ok()) << n;
  }
  // All seven tags absent is the smallest record.
  EXPECT_TRUE(read_exact<RichMessageOptions>(Bytes(7, 0)).ok());
}

// The count on the wire is of entries, not of distinct keys: two pairs are read, the second "a"
// overwrites the first, and one entry remains.
TEST(ValueCodec, MapKeepsTheLaterValueOfARepeatedKey) {
  Bytes b = cat({be32(2), str_field("a"), str_field("1"), str_field("a"), str_field("2")});
  auto m = read_exact<std::map<std::string, std::string>>(b);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a"), "2");
}

TEST(ValueCodec, HugeCountsDoNotAllocateBeyondTheBuffer) {
  // A count of 2^31-1 strings in a 4-byte buffer fails on the first element.
  EXPECT_EQ(read_failure<std::vector<std::string>>(be32(0x7FFFFFFF)),
            "not enough bytes remaining in buffer (0 < 4)");
  // The count is the largest positive 32-bit value, so it passes the negative-length check and
  // uses up all four bytes. Reserving space from it up front would ask for over two billion
  // elements before the missing data was noticed.
  EXPECT_EQ(read_failure<Bytes>(be32(0x7FFFFFFF)), "not enough bytes remaining in buffer (0 < 1)");
}

// Names must match the enumerators letter for letter, inner capitals included, so renaming an
// enumerator changes what `variant_name` is expected to return.
TEST(ValueCodec, EnumVariantNamesAreTheSystemNames) {
  EXPECT_EQ(variant_name(MessagePriority::Critical), "Critical");
  EXPECT_EQ(variant_name(TransportType::WiFiDirect), "WiFiDirect");
  EXPECT_EQ(variant_name(SessionEstablishmentState::SessionPending), "SessionPending");
  EXPECT_EQ(variant_name(LifecycleState::Paused), "Paused");
}

}  // namespace codec_test
}  // namespace brenvik::ffi
