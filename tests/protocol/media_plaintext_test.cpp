// Reading the decrypted plaintext of a sealed media chunk: every fault of
// the sections gives its own text and nothing is read past the end.
#include <gtest/gtest.h>

#include "protocol/media/media_plaintext.h"

namespace brenvik::testing {
namespace {

// Starts a plaintext with flag 0x01, for metadata, and a four-byte length, lowest byte first. The
// length claimed and the bytes present are set apart so that they can disagree. The '{' filler is
// never valid JSON, so input that passes the length checks must end in the parser's error.
Bytes with_metadata_len(uint32_t len, size_t present) {
  Bytes b{0x01, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  b.resize(b.size() + present, '{');
  return b;
}

TEST(MediaPlaintextTest, FaultsHaveTheirTexts) {
  struct Row {
    const char* name;
    Bytes input;
    std::string error_prefix;
  };
  // The last row's length bytes 01 00 04 00 read as 0x00040001, 262145. Nothing follows them, yet
  // the limit is what gets reported, so it is checked before the bytes are looked for.
  const std::vector<Row> rows{
      {"empty", {}, "empty media chunk plaintext"},
      {"flags 0x10", {0x10}, "unknown media chunk flags 0x10"},
      {"flags 0x1f", {0x1f}, "unknown media chunk flags 0x1f"},
      {"metadata length cut", {0x01, 0, 0}, "unexpected end of data reading metadata length"},
      {"metadata at the limit is read", with_metadata_len(262'144, 262'144),
       "invalid media metadata JSON: "},
      {"metadata over the limit", with_metadata_len(262'145, 262'145),
       "metadata length 262145 exceeds maximum 262144"},
      {"metadata runs past the end", with_metadata_len(10, 9),
       "unexpected end of data reading metadata"},
      {"content type length missing", {0x02}, "unexpected end of data reading content type length"},
      {"content type cut", {0x02, 5, 'f', 'i'}, "unexpected end of data reading content type"},
      {"content type not utf-8", {0x02, 1, 0xff}, "invalid content type UTF-8: "},
      {"rich extras length cut", {0x04, 1}, "unexpected end of data reading rich extras length"},
      {"data purpose over the limit",
       {0x08, 0x01, 0x00, 0x04, 0x00},
       "data purpose length 262145 exceeds maximum 262144"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = parse_media_chunk_plaintext(r.input);
    ASSERT_FALSE(p.ok());
    // Only the start is compared, since some texts go on with the parser's own detail.
    EXPECT_TRUE(p.error().starts_with(r.error_prefix)) << p.error();
  }
}

TEST(MediaPlaintextTest, SectionsThenTheChunk) {
  // Flag 0x02 announces a content type: length 5, then "image". What remains is the chunk, which
  // carries no length of its own.
  Bytes b{0x02, 5, 'i', 'm', 'a', 'g', 'e', 9, 8, 7};
  auto p = parse_media_chunk_plaintext(b);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->content_type, ContentType::Image);
  EXPECT_FALSE(p->media_metadata);
  EXPECT_EQ(p->chunk, (Bytes{9, 8, 7}));
}

}  // namespace
}  // namespace brenvik::testing
