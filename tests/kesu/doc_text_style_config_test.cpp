// How marks grow when text is typed at their edges: the document's style
// configuration decides per key, the flags travel in the style operations,
// and a key the configuration lacks is refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kesu/doc/kesu_doc.h"
#include "kesu/richtext/style.h"

namespace kesu {
namespace doc_text_style_config_test {

// The value of style `key` on the character at code point `at` (ASCII text),
// or none when it is unstyled there.
std::optional<KesuValue> style_at(const TextHandler& t, size_t at, const std::string& key) {
  size_t start = 0;
  for (const TextSpan& span : t.get_richtext()) {
    if (at < start + span.text.size()) {
      auto it = span.attributes.find(key);
      if (it == span.attributes.end()) return std::nullopt;
      return it->second;
    }
    start += span.text.size();
  }
  return std::nullopt;
}

enum class Where { After, Before, Inside };

TEST(KesuTextStyleConfig, EachBuiltInKeyGrowsAsConfigured) {
  // "01234" with [1, 4) marked; "X" typed right after the span (4), right
  // before it (1) or inside it (2). Bold, italic and underline grow after
  // their end; link, highlight, comment and code never grow.
  struct Case {
    const char* key;
    Where where;
    bool styled;
  };
  const Case cases[] = {
      {"bold", Where::After, true},       {"bold", Where::Before, false},
      {"bold", Where::Inside, true},      {"italic", Where::After, true},
      {"italic", Where::Before, false},   {"italic", Where::Inside, true},
      {"underline", Where::After, true},  {"underline", Where::Before, false},
      {"underline", Where::Inside, true}, {"link", Where::After, false},
      {"link", Where::Before, false},     {"link", Where::Inside, true},
      {"highlight", Where::After, false}, {"highlight", Where::Before, false},
      {"highlight", Where::Inside, true}, {"comment", Where::After, false},
      {"comment", Where::Before, false},  {"comment", Where::Inside, true},
      {"code", Where::After, false},      {"code", Where::Before, false},
      {"code", Where::Inside, true},
  };
  const KesuValue value = KesuValue::string("v");
  for (const Case& c : cases) {
    const size_t at = c.where == Where::After ? 4 : c.where == Where::Before ? 1 : 2;
    SCOPED_TRACE(std::string(c.key) + " typed at " + std::to_string(at));
    KesuDoc doc(DocOptions{PeerID(1)});
    auto t = doc.get_text("t");
    ASSERT_TRUE(t.insert(0, "01234").ok());
    ASSERT_TRUE(t.mark(1, 4, c.key, value).ok());
    doc.commit();
    // A replica configured to grow every key both ways: what it does with
    // the imported mark comes from the flags the mark carries.
    StyleConfigMap both;
    both.insert(InternalString(c.key), ExpandType::Both);
    KesuDoc remote(DocOptions{.peer = PeerID(2),
                              .text_style_config = std::make_shared<TextStyleConfig>(both)});
    ASSERT_TRUE(remote.import(*doc.export_updates()).ok());

    for (KesuDoc* d : {&doc, &remote}) {
      auto text = d->get_text("t");
      ASSERT_TRUE(text.insert(at, "X").ok());
      d->commit();
      EXPECT_EQ(style_at(text, at, c.key).has_value(), c.styled) << text.to_string();
      // The original span keeps its style.
      EXPECT_EQ(style_at(text, at == 1 ? 2 : 1, c.key), value);
    }
    EXPECT_EQ(doc.get_text("t").get_richtext(), remote.get_text("t").get_richtext());
  }
}

TEST(KesuTextStyleConfig, TextTypedAtTheEndOfAnUnmarkedStretchStaysUnmarked) {
  // "0123456" all marked, the mark removed on [2, 5). Right after the
  // stretch the style stands on the right; neither bold nor a link grows
  // before its start, so the typed text stays unmarked. Typed right before
  // the stretch, it goes before the removal and takes the style there.
  struct Case {
    const char* key;
    size_t at;
    bool styled;
  };
  const Case cases[] = {{"bold", 2, true},  {"bold", 3, false}, {"bold", 5, false},
                        {"link", 3, false}, {"link", 5, false}, {"code", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " typed at " + std::to_string(c.at));
    KesuDoc doc(DocOptions{PeerID(1)});
    auto t = doc.get_text("t");
    ASSERT_TRUE(t.insert(0, "0123456").ok());
    ASSERT_TRUE(t.mark(0, 7, c.key, KesuValue(true)).ok());
    ASSERT_TRUE(t.unmark(2, 5, c.key).ok());
    ASSERT_TRUE(t.insert(c.at, "X").ok());
    EXPECT_EQ(style_at(t, c.at, c.key).has_value(), c.styled) << t.to_string();
  }
}

TEST(KesuTextStyleConfig, UnconfiguredKeysAreRefusedAndTheTableIsShared) {
  auto config = std::make_shared<TextStyleConfig>(StyleConfigMap{});
  KesuDoc doc(DocOptions{.peer = PeerID(1), .text_style_config = config});
  auto t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "abc").ok());
  for (const char* key : {"bold", "strike"}) {
    auto r = t.mark(0, 2, key, KesuValue(true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::StyleConfigMissing);
    EXPECT_EQ(t.unmark(0, 2, key).error().kind(), KesuErrorKind::StyleConfigMissing);
  }
  EXPECT_EQ(t.mark(0, 2, "strike", KesuValue(true)).error().message(),
            "Style configuration missing for \"(InternalString(\"strike\"))\". Please provide the "
            "style configuration using `configTextStyle` on your Kesu doc.");
  // The document holds the handle: a key configured afterwards is accepted.
  StyleConfigMap m;
  m.insert(InternalString("strike"), ExpandType::Before);
  config->set(m);
  ASSERT_TRUE(t.mark(1, 2, "strike", KesuValue(true)).ok());
  ASSERT_TRUE(t.insert(1, "X").ok());  // right before: joins
  ASSERT_TRUE(t.insert(3, "Y").ok());  // right after "XbY"'s b: does not
  EXPECT_EQ(t.to_string(), "aXbYc");
  EXPECT_FALSE(style_at(t, 0, "strike").has_value());
  EXPECT_TRUE(style_at(t, 1, "strike").has_value());
  EXPECT_TRUE(style_at(t, 2, "strike").has_value());
  EXPECT_FALSE(style_at(t, 3, "strike").has_value());
  // Nothing was recorded by the refused marks.
  doc.commit();
  KesuDoc other(DocOptions{PeerID(2)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  EXPECT_EQ(other.get_text("t").get_richtext(), t.get_richtext());
}

TEST(KesuTextStyleConfig, ExpandCodesGiveTheirFlags) {
  struct Case {
    uint8_t code;
    bool before, after;
  };
  const Case cases[] = {
      {0, true, false}, {1, false, true}, {2, true, true}, {3, false, false}, {200, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    StyleConfigMap m;
    m.insert(InternalString("k"), c.code);
    auto set = m.info_for(InternalString("k"), false);
    auto removal = m.info_for(InternalString("k"), true);
    ASSERT_TRUE(set && removal);
    EXPECT_EQ(set->expand_before(), c.before);
    EXPECT_EQ(set->expand_after(), c.after);
    EXPECT_EQ(removal->expand_before(), !c.after);
    EXPECT_EQ(removal->expand_after(), !c.before);
    EXPECT_FALSE(m.info_for(InternalString("other"), false).has_value());
  }
}

}  // namespace doc_text_style_config_test
}  // namespace kesu
