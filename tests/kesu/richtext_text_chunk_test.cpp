/*
 * Checks a text chunk that views part of a shared UTF-8 buffer and carries its length in code
 * points and in UTF-16 units, plus the id of its first character. The tests cover the counting,
 * the conversion of byte and UTF-16 offsets to code points, the refusal of malformed input, and
 * cutting and rejoining. Slices and splits move the id along with the text, and joining needs
 * bytes that touch in the same buffer.
 */
#include <gtest/gtest.h>

#include "kesu/slot_arena/invariant.h"
#include "richtext_test_util.h"

namespace kesu {
namespace richtext_text_chunk_test {

using testing::chunk_of;
using testing::slice_of;

// a (1 byte), é (2), U+1F600 (4), b (1).
constexpr const char* kMixed =
    "a\xC3\xA9\xF0\x9F\x98\x80"
    "b";

TEST(RichtextTextChunk, CountsCodePointsAndUtf16Units) {
  // Only the four-byte character takes two UTF-16 units, so kMixed has 4 code points and 1 + 1 + 2
  // + 1 = 5 units.
  struct Case {
    const char* text;
    uint32_t cps, u16;
  } cases[] = {{"", 0, 0},
               {"abc", 3, 3},
               {kMixed, 4, 5},
               {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 4},
               // Longer texts are read a word at a time: one character beyond ASCII
               // in a whole word, or in the bytes after the last whole word.
               {"0123456789abcdefghij", 20, 20},
               {"0123\xC3\xA9"
                "6789abcdefghij",
                19, 19},
               {"0123456789abcdefgh\xF0\x9F\x98\x80", 19, 20}};
  for (const auto& c : cases) {
    TextChunk t = chunk_of(c.text);
    EXPECT_EQ(t.unicode_len, c.cps) << c.text;
    EXPECT_EQ(t.utf16_len, c.u16) << c.text;
  }
}

TEST(RichtextTextChunk, ByteAndUtf16OffsetTable) {
  TextChunk t = chunk_of(kMixed);
  struct Case {
    bool utf16;
    size_t in;
    bool ok;
    // On failure this is still the number of whole characters before the offset: byte 4 falls
    // inside the emoji, after two characters, and gives 2. An offset past the end gives the full
    // count, 4.
    uint32_t out;
  } cases[] = {
      {false, 0, true, 0},  {false, 1, true, 1},  {false, 2, false, 1}, {false, 3, true, 2},
      {false, 4, false, 2}, {false, 6, false, 2}, {false, 7, true, 3},  {false, 8, true, 4},
      {false, 9, false, 4}, {true, 0, true, 0},   {true, 2, true, 2},   {true, 3, false, 2},
      {true, 4, true, 3},   {true, 5, true, 4},   {true, 6, false, 4},
  };
  for (const auto& c : cases) {
    auto r = c.utf16 ? t.unicode_offset_of_utf16(c.in) : t.unicode_offset_of_byte(c.in);
    EXPECT_EQ(r.first, c.ok) << (c.utf16 ? "utf16 " : "byte ") << c.in;
    EXPECT_EQ(r.second, c.out) << (c.utf16 ? "utf16 " : "byte ") << c.in;
  }
}

TEST(RichtextTextChunk, AsciiShortcutPassesOffsetsThrough) {
  TextChunk t = chunk_of("hello");
  EXPECT_EQ(t.unicode_offset_of_byte(3), std::make_pair(true, 3u));
  // In pure ASCII all three units agree, so the offset comes back without a range check. True here
  // does not mean that 9 lies within the five characters.
  EXPECT_EQ(t.unicode_offset_of_byte(9), std::make_pair(true, 9u));
  EXPECT_EQ(t.unicode_offset_of_utf16(7), std::make_pair(true, 7u));
}

TEST(RichtextTextChunk, InvalidUtf8IsAnErrorNotACrash) {
  // The second is one literal, split so that the escape ends at FF.
  const char* bad[] = {"\xC3",
                       ("a\xFF"
                        "b"),
                       "\xED\xA0\x80", "\xF0\x9F\x98",
                       // Past the first words: a stray byte in a word, and in the tail.
                       "01234\xFF"
                       "6789abcdefghij",
                       "0123456789abcdefgh\x80"};
  for (const char* b : bad) {
    // Goes through make, which reports bad bytes as a result; the chunk_of helper uses
    // make_trusted, which has no error to return.
    auto r = TextChunk::make(slice_of(b), IdFull{1, 0, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::ArgErr);
  }
  // A slice ending inside a character of a valid buffer is refused too.
  BytesSlice whole = slice_of(kMixed);
  // Bytes 0 to 2 hold "a" and only the first byte of the two-byte character.
  EXPECT_FALSE(TextChunk::make(whole.slice(0, 2), IdFull{}).ok());
}

TEST(RichtextTextChunk, SliceSplitAndPrefixLengths) {
  // The id is given as peer, lamport, counter. A cut at character 1 moves both numbers by one, to
  // lamport 101 and counter 11.
  TextChunk t = chunk_of(kMixed, IdFull{7, 100, 10});
  TextChunk mid = t.slice(1, 3);
  EXPECT_EQ(mid.as_str(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(mid.unicode_len, 2u);
  EXPECT_EQ(mid.utf16_len, 3u);
  EXPECT_EQ(mid.id.counter, 11);
  EXPECT_EQ(mid.id.lamport, 101u);
  // Three characters take 1 + 2 + 4 bytes and 1 + 1 + 2 UTF-16 units.
  EXPECT_EQ(t.bytes_of_prefix(3), 7u);
  EXPECT_EQ(t.utf16_of_prefix(3), 4u);
  // A chunk may not be empty when cut by slice, so an empty range throws.
  EXPECT_THROW(t.slice(2, 2), InvariantViolation);

  // The chunk itself keeps the left part and the right part is returned, with counter 10 + 2 = 12.
  // Both still touch in one buffer, so append can undo the split.
  TextChunk right = t.split(2);
  EXPECT_EQ(t.as_str(), "a\xC3\xA9");
  EXPECT_EQ(t.utf16_len, 2u);
  EXPECT_EQ(right.as_str(),
            "\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(right.utf16_len, 3u);
  EXPECT_EQ(right.id.counter, 12);
  EXPECT_TRUE(t.can_append(right));
  t.append(right);
  EXPECT_EQ(t.as_str(), kMixed);
}

TEST(RichtextTextChunk, PrependJoinsOnlyContiguousBytesOfOneBuffer) {
  BytesSlice buf = slice_of("abcdef");
  TextChunk left = TextChunk::make_trusted(buf.slice(0, 2), IdFull{1, 0, 0});
  TextChunk right = TextChunk::make_trusted(buf.slice(2, 6), IdFull{1, 2, 2});
  TextChunk gap = TextChunk::make_trusted(buf.slice(3, 6), IdFull{1, 3, 3});
  // Same text and id as left, but in a buffer of its own, so the buffer alone makes the prepend
  // fail.
  TextChunk other = chunk_of("ab");
  // Byte 2 is missing between the two pieces.
  EXPECT_THROW(gap.prepend(left), InvariantViolation);
  EXPECT_THROW(right.prepend(other), InvariantViolation);
  // Runs after the refused prepend on the same chunk; the exact text and length below show that
  // the refusal changed nothing.
  right.prepend(left);
  EXPECT_EQ(right.as_str(), "abcdef");
  EXPECT_EQ(right.unicode_len, 6u);
  // The joined chunk takes the id of the piece put in front.
  EXPECT_EQ(right.id.counter, 0);
}

}  // namespace richtext_text_chunk_test
}  // namespace kesu
