// Positions of a text in its five units, attached and detached: lengths,
// translation between units, character boundaries, inserts by entity, and
// the style overrides of an insert with attributes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "kesu/doc/kesu_doc.h"

namespace kesu {
namespace doc_text_units_test {

// "a", U+1F600 (4 bytes, 2 UTF-16 units), "e", U+0301 combining acute (2
// bytes, its own code point), "b"; "😀e" is marked bold, which puts a start
// anchor before the emoji and an end anchor after the "e".
const std::string kText =
    "a\xF0\x9F\x98\x80"
    "e\xCC\x81"
    "b";

// Each place between characters in every unit. Entity: the place after
// the anchors standing there.
struct Place {
  size_t bytes, utf16, unicode, entity;
};
const Place kPlaces[] = {
    {0, 0, 0, 0}, {1, 1, 1, 2}, {5, 3, 2, 3}, {6, 4, 3, 5}, {8, 5, 4, 6}, {9, 6, 5, 7},
};

size_t in_unit(const Place& p, TextUnit u) {
  switch (u) {
    case TextUnit::Bytes:
      return p.bytes;
    case TextUnit::Utf16:
      return p.utf16;
    case TextUnit::Unicode:
    case TextUnit::Event:
      return p.unicode;
    case TextUnit::Entity:
      return p.entity;
  }
  return 0;
}

struct Fixture {
  std::optional<KesuDoc> doc;
  TextHandler text = TextHandler::new_detached();
};

// The same text, attached to a document or detached.
Fixture make(bool attached) {
  Fixture f;
  if (attached) {
    f.doc.emplace(DocOptions{PeerID(1)});
    f.text = f.doc->get_text("t");
  }
  EXPECT_TRUE(f.text.insert(0, kText).ok());
  EXPECT_TRUE(f.text.mark(1, 3, "bold", KesuValue(true)).ok());
  return f;
}

const TextUnit kUnits[] = {TextUnit::Bytes, TextUnit::Utf16, TextUnit::Unicode, TextUnit::Event};

TEST(KesuTextUnits, PlacesTranslateBetweenEveryPairOfUnits) {
  for (bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    Fixture f = make(attached);
    TextHandler& t = f.text;
    EXPECT_EQ(t.len_utf8(), 9u);
    EXPECT_EQ(t.len_utf16(), 6u);
    EXPECT_EQ(t.len(), 5u);
    EXPECT_EQ(t.len(TextUnit::Event), 5u);
    EXPECT_EQ(t.len(TextUnit::Entity), 7u);
    for (const Place& p : kPlaces) {
      SCOPED_TRACE(p.unicode);
      for (TextUnit from : kUnits) {
        for (TextUnit to : kUnits)
          EXPECT_EQ(t.translate_pos(in_unit(p, from), from, to), in_unit(p, to))
              << int(from) << " -> " << int(to);
        EXPECT_TRUE(t.check_char_boundary(in_unit(p, from), from).ok());
        // Entity places are the state's own: no translation either way.
        EXPECT_EQ(t.translate_pos(in_unit(p, from), from, TextUnit::Entity), std::nullopt);
        EXPECT_EQ(t.translate_pos(p.entity, TextUnit::Entity, from), std::nullopt);
      }
      EXPECT_EQ(t.translate_pos(p.entity, TextUnit::Entity, TextUnit::Entity), p.entity);
    }
    // Past the end: nothing, except from a unit to itself.
    EXPECT_EQ(t.translate_pos(10, TextUnit::Bytes, TextUnit::Unicode), std::nullopt);
    EXPECT_EQ(t.translate_pos(6, TextUnit::Unicode, TextUnit::Bytes), std::nullopt);
    EXPECT_EQ(t.translate_pos(99, TextUnit::Utf16, TextUnit::Utf16), 99u);
  }
}

TEST(KesuTextUnits, PlacesInsideACharacterAreRefused) {
  struct Case {
    TextUnit unit;
    size_t pos;
    size_t unicode;  // the character the place lies in
    KesuErrorKind error;
  };
  const Case cases[] = {
      {TextUnit::Bytes, 2, 1, KesuErrorKind::UTF8InUnicodeCodePoint},
      {TextUnit::Bytes, 4, 1, KesuErrorKind::UTF8InUnicodeCodePoint},
      {TextUnit::Bytes, 7, 3, KesuErrorKind::UTF8InUnicodeCodePoint},
      {TextUnit::Utf16, 2, 1, KesuErrorKind::UTF16InUnicodeCodePoint},
  };
  for (bool attached : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(attached ? "attached " : "detached ") + std::to_string(int(c.unit)) +
                   "@" + std::to_string(c.pos));
      Fixture f = make(attached);
      TextHandler& t = f.text;
      auto r = t.check_char_boundary(c.pos, c.unit);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.error);
      // Translated, a place inside a character is that character's start.
      EXPECT_EQ(t.translate_pos(c.pos, c.unit, TextUnit::Unicode), c.unicode);
      EXPECT_EQ(t.insert(c.pos, "X", c.unit).error().kind(), c.error);
      EXPECT_EQ(t.erase(c.pos, 1, c.unit).error().kind(), c.error);
      EXPECT_EQ(t.to_string(), kText);
    }
  }
}

TEST(KesuTextUnits, InsertsAtEveryPlaceLandAlikeInEveryUnit) {
  for (bool attached : {true, false}) {
    for (const Place& p : kPlaces) {
      for (TextUnit u : {TextUnit::Bytes, TextUnit::Utf16, TextUnit::Unicode, TextUnit::Event,
                         TextUnit::Entity}) {
        SCOPED_TRACE(std::string(attached ? "attached " : "detached ") + std::to_string(int(u)) +
                     " at " + std::to_string(p.unicode));
        Fixture f = make(attached);
        ASSERT_TRUE(f.text.insert(in_unit(p, u), "X", u).ok());
        std::string want = kText;
        want.insert(p.bytes, "X");
        EXPECT_EQ(f.text.to_string(), want);
        ASSERT_TRUE(f.text.erase(in_unit(p, u), 1, u).ok());
        EXPECT_EQ(f.text.to_string(), kText);
      }
    }
  }
}

TEST(KesuTextUnits, InsertWithAttributesTellsTheOverrides) {
  using Attrs = std::map<std::string, KesuValue>;
  struct Case {
    const char* name;
    size_t pos;
    Attrs attrs;
    TextStyleOverrides want;
  };
  // "0123456789": bold on [2, 6), link on [4, 8).
  const KesuValue yes(true);
  const KesuValue url = KesuValue::string("u");
  const Case cases[] = {
      {"only link there, bold asked", 7, {{"bold", yes}}, {{"link", KesuValue()}, {"bold", yes}}},
      {"both there, both asked", 5, {{"bold", yes}, {"link", url}}, {}},
      {"both there, link changed",
       5,
       {{"bold", yes}, {"link", KesuValue::string("w")}},
       {{"link", KesuValue::string("w")}}},
      {"nothing there, nothing asked", 1, {}, {}},
      {"bold there, nothing asked", 3, {}, {{"bold", KesuValue()}}},
  };
  for (bool attached : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(attached ? "attached: " : "detached: ") + c.name);
      Fixture f;
      if (attached) {
        f.doc.emplace(DocOptions{PeerID(1)});
        f.text = f.doc->get_text("t");
      }
      ASSERT_TRUE(f.text.insert(0, "0123456789").ok());
      ASSERT_TRUE(f.text.mark(2, 6, "bold", yes).ok());
      ASSERT_TRUE(f.text.mark(4, 8, "link", url).ok());
      auto r = f.text.insert_with_attr(c.pos, "X", c.attrs);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(f.text.len(), 11u);  // inserted all the same
    }
  }
  // An empty text is no insert: no check, no overrides.
  auto t = TextHandler::new_detached();
  auto r = t.insert_with_attr(99, "", {{"bold", yes}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(t.insert_with_attr(99, "X", {}).error().kind(), KesuErrorKind::OutOfBound);
}

}  // namespace doc_text_units_test
}  // namespace kesu
