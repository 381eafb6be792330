// Name rules and their texts, record keys, and the readers of the stored
// SpaceRecord and DocMeta bodies.
#include <gtest/gtest.h>

#include "datastore/names.h"
#include "datastore/record_keys.h"
#include "datastore/space_record.h"

namespace names_records_test {

using namespace brenvik::datastore;

// Pins down which names, keys and stored record bodies are accepted, and the exact error texts for
// those refused. Each check is a table of inputs with expected results, run by one loop that
// labels a failure with its case. Name checks are flattened to text here, so that acceptance
// ("ok") and refusal compare in the same way. Record bodies go through bytes_of to the readers,
// and an empty optional in those tables means the body must be refused.
std::string text_of(const NameCheck& r) {
  return r.ok() ? "ok" : r.error().message();
}

brenvik::Bytes bytes_of(std::string_view s) {
  return brenvik::Bytes(s.begin(), s.end());
}

TEST(DataStoreNames, RulesAndTexts) {
  const std::string letters128(128, 'a'), letters129(129, 'a');
  // 200 bytes with a blank at the end, so it breaks both the length and the character rule. The
  // expected text shows that length is checked first.
  const std::string long_blank = std::string(199, 'a') + " ";
  const std::string accented = "caf\xC3\xA9";
  // 250 blanks and three two-byte characters make 256 bytes but only 253 characters. One more byte
  // is refused, so the limit counts bytes: counted in characters, 254 would still pass.
  const std::string key256 = std::string(250, ' ') + "\xC3\xA9\xC3\xA9\xC3\xA9";
  // `got` is computed while the table is built, so every check has run before the first
  // comparison. The case with control characters passes an explicit length of 5, since the string
  // would otherwise end at its NUL. Where an input breaks two rules, as with size zero and a
  // 300-byte name, the expected text fixes which one is reported.
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty doc", text_of(validate_name("")), "invalid name \"\": must not be empty"},
      {"empty space", text_of(validate_space_name("")), "invalid name \"\": must not be empty"},
      {"empty key", text_of(validate_key("")), "invalid name \"\": must not be empty"},
      {"128 letters", text_of(validate_name(letters128)), "ok"},
      {"129 letters", text_of(validate_name(letters129)),
       "invalid name \"" + letters129 + "\": longer than MAX_NAME_LEN"},
      {"129 space", text_of(validate_space_name(letters129)),
       "invalid name \"" + letters129 + "\": longer than MAX_NAME_LEN"},
      {"length before characters", text_of(validate_name(long_blank)),
       "invalid name \"" + long_blank + "\": longer than MAX_NAME_LEN"},
      {"colon in space", text_of(validate_space_name("chat:42")), "ok"},
      {"colon in doc", text_of(validate_name("chat:42")),
       "invalid name \"chat:42\": may only contain A-Z a-z 0-9 . _ -"},
      {"blank", text_of(validate_name("my doc")),
       "invalid name \"my doc\": may only contain A-Z a-z 0-9 . _ -"},
      {"space blank", text_of(validate_space_name("a b")),
       "invalid name \"a b\": may only contain A-Z a-z 0-9 . _ - :"},
      {"accent", text_of(validate_name(accented)),
       "invalid name \"" + accented + "\": may only contain A-Z a-z 0-9 . _ -"},
      {"quote escaped", text_of(validate_name("a\"b\\c")),
       "invalid name \"a\\\"b\\\\c\": may only contain A-Z a-z 0-9 . _ -"},
      {"controls escaped", text_of(validate_name(std::string("a\n\t\0\x01", 5))),
       "invalid name \"a\\n\\t\\0\\u{1}\": may only contain A-Z a-z 0-9 . _ -"},
      {"key 256 any text", text_of(validate_key(key256)), "ok"},
      {"key 257", text_of(validate_key(key256 + "x")),
       "invalid name \"" + key256 + "x\": longer than MAX_KEY_LEN"},
      {"hash upper", text_of(validate_blob_hash(std::string(63, 'a') + "A")),
       "invalid attachment: hash must be lowercase hex"},
      {"hash 63", text_of(validate_blob_hash(std::string(63, 'a'))),
       "invalid attachment: hash must be exactly 64 characters"},
      {"hash 65", text_of(validate_blob_hash(std::string(65, 'a'))),
       "invalid attachment: hash must be exactly 64 characters"},
      {"size zero before name",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 0, std::string(300, 'n'), {})),
       "invalid attachment: size must not be zero"},
      {"size top bit",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 1ull << 63, {}, {})),
       "invalid attachment: size is larger than MAX_ATTACHMENT_SIZE"},
      {"mime 255",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 1, {}, std::string(255, 'm'))),
       "ok"},
      {"mime 256",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 1, {}, std::string(256, 'm'))),
       "invalid attachment: mime is longer than MAX_ATTACHMENT_MIME_LEN"},
      {"name 256",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 1, std::string(256, 'n'), {})),
       "ok"},
      {"name 257",
       text_of(validate_attachment_descriptor(std::string(64, 'a'), 1, std::string(257, 'n'), {})),
       "invalid attachment: name is longer than MAX_ATTACHMENT_NAME_LEN"},
      {"empty name present",
       text_of(
           validate_attachment_descriptor(std::string(64, 'a'), 1, std::string(), std::string())),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(DataStoreErrorTexts, EveryVariant) {
  EXPECT_EQ(DataStoreError::corrupt("x").message(), "document data is corrupt: x");
  EXPECT_EQ(DataStoreError::value_too_large(1048577, 1048576).message(),
            "value is 1048577 bytes, over the 1048576 byte limit");
  // 4294967296 is 2^32, one more than 32 bits can hold, so a position narrowed on its way into the
  // text would show up here as 0.
  EXPECT_EQ(DataStoreError::position_out_of_range(4294967296ull, 5).message(),
            "position 4294967296 is out of range for length 5");
  EXPECT_EQ(DataStoreError::failed("boom").message(), "data operation failed: boom");
}

TEST(DataStoreKeys, DeltaKeysAndSuffixes) {
  // Sequence numbers are written as 16 hex digits with leading zeros, so sorting keys as text
  // sorts them by number. Unpadded, 16 ("10") would come before 9.
  EXPECT_EQ(delta_key("s", "d", 0), "s/d/0000000000000000");
  EXPECT_EQ(delta_key("s", "d", 16), "s/d/0000000000000010");
  EXPECT_EQ(delta_key("s", "d", UINT64_MAX), "s/d/ffffffffffffffff");
  // The trailing '/' keeps ab out of a's prefix.
  EXPECT_FALSE(delta_key("s", "ab", 0).starts_with(delta_prefix("s", "a")));
  // The reader takes more than delta_key writes: either case, a leading plus and fewer digits.
  // "FF" and "00000000000000ff" both give 255, so different suffixes can mean the same number. A
  // suffix without digits, a minus sign or a value past 64 bits gives nothing; "10000000000000000"
  // is 2^64, one too many.
  struct Case {
    std::string suffix;
    std::optional<uint64_t> want;
  } cases[] = {{"00000000000000ff", 255},
               {"FF", 255},
               {"+ff", 255},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"0g", std::nullopt},
               {"-1", std::nullopt},
               {"ffffffffffffffff", UINT64_MAX},
               {"10000000000000000", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_delta_seq(c.suffix), c.want) << c.suffix;
  // The space ends at the first '/', and a key without one is a space as a whole.
  EXPECT_EQ(space_of_key("a/x/0001"), "a");
  EXPECT_EQ(space_of_key("b"), "b");
  // The document is what stands between the prefix and the next '/'. The prefix carries its own
  // '/', so a key of space ab does not match "a/".
  EXPECT_EQ(doc_of_key("a/x/0001", "a/"), std::optional<std::string_view>("x"));
  EXPECT_EQ(doc_of_key("ab/x", "a/"), std::nullopt);
}

TEST(DataStoreRecords, SpaceRecordReader) {
  // Given as b, a but written as a, b: the output does not depend on the order in which documents
  // were added.
  EXPECT_EQ(write_space_record(SpaceRecord{{"b", "a"}}), R"({"docs":["a","b"]})");
  // Damage inside the list is tolerated: repeated names merge, and names that break the rules
  // ("bad name", "x/y") are dropped while the rest is kept. Unknown fields are skipped, and an
  // array holding the fields by position is read too. A missing or repeated `docs` field, a wrong
  // type, or text after the body refuses the whole record.
  struct Case {
    const char* body;
    std::optional<std::set<std::string>> want;
  } cases[] = {
      {R"({"docs":["a","b"]})", std::set<std::string>{"a", "b"}},
      {R"({"docs":["a","a"]})", std::set<std::string>{"a"}},
      {R"({"extra":1,"docs":["a"]})", std::set<std::string>{"a"}},
      {R"([["a"]])", std::set<std::string>{"a"}},
      {R"({"docs":["a","bad name","x/y"]})", std::set<std::string>{"a"}},
      {R"({})", std::nullopt},
      {R"({"docs":["a"],"docs":["b"]})", std::nullopt},
      {R"({"docs":"a"})", std::nullopt},
      {R"({"docs":["a"]} x)", std::nullopt},
      {R"([)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_space_record(bytes_of(c.body));
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.body;
    // The check above does not stop the test on a mismatch, so both sides must hold a value before
    // either is read.
    if (r.ok() && c.want) {
      EXPECT_EQ(r->docs, *c.want) << c.body;
    }
  }
}

TEST(DataStoreRecords, DocMetaReader) {
  EXPECT_EQ(write_doc_meta(DocMeta{"AQID", true}), R"({"gone":"AQID","alive":true})");
  // The two fields differ: without `alive` the body reads as false, without `gone` it is refused.
  // An explicit null for `alive` does not count as absent and is refused. An empty `gone` is
  // accepted as long as the field is there. In the array form `gone` comes first.
  struct Case {
    const char* body;
    std::optional<DocMeta> want;
  } cases[] = {
      {R"({"gone":"AQ==","alive":true})", DocMeta{"AQ==", true}},
      {R"({"gone":"AQ=="})", DocMeta{"AQ==", false}},
      {R"({"alive":true,"gone":"","x":[1]})", DocMeta{"", true}},
      {R"(["AQ==",true])", DocMeta{"AQ==", true}},
      {R"({"alive":true})", std::nullopt},
      {R"({"gone":"a","gone":"b"})", std::nullopt},
      {R"({"gone":"a","alive":true,"alive":false})", std::nullopt},
      {R"({"gone":1})", std::nullopt},
      {R"({"gone":"a","alive":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    // As with space records, a mismatch is reported with its body and the loop goes on to the
    // remaining cases.
    auto r = read_doc_meta(bytes_of(c.body));
    EXPECT_EQ(r.ok(), c.want.has_value()) << c.body;
    if (r.ok() && c.want) {
      EXPECT_EQ(*r, *c.want) << c.body;
    }
  }
}

}  // namespace names_records_test
