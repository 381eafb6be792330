/*
 * Pins down the JSON text form of a message: the exact text written, the variants the reader
 * accepts, and the error wording when it refuses. The reader tests splice changes into one valid
 * object and compare either the decoded fields or the start of the error. Two further tests cover
 * text kept from an earlier encode while a MessageJsonReuse object is alive, checking that it is
 * reused only for matching input. A last test sends random messages through writer and reader and
 * expects them back unchanged, apart from values the form does not carry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "random_message.h"
#include "transport/message_json.h"

namespace brenvik {

namespace message_json_test {
namespace {

const std::string kId = "0123abcd-4567-4def-89ab-cdef01234567";

// Only these fields are set. The rest keep their defaults, which the writer test then sees as
// medium priority, ttl 8 and requires_ack true.
Message sample() {
  Message m;
  m.id = parse_message_id(kId).value();
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "app";
  m.timestamp = -5;
  m.content = "hi";
  return m;
}

// The extra text goes directly after the last member, so it has to begin with a comma. Priority is
// High here, not the default medium, so a reader that ignored the member would be noticed. The
// members left out, such as lamport_clock and content_type, are the ones the reader fills in
// itself.
std::string required_members(std::string_view extra = "") {
  return R"({"id":")" + kId +
         R"(","sender":"alice","recipient":"bob","app_id":"app","priority":"High","ttl":8,)"
         R"("hop_count":0,"timestamp":-5,"content":"hi")" +
         std::string(extra) + "}";
}

// Folds success and failure into one string, so a case can compare against "ok" or an error text
// alike.
std::string read_error(std::string_view text) {
  auto r = decode_message_json(as_bytes(text));
  return r.ok() ? "ok" : r.error().message();
}

TEST(MessageJson, WriterMembersInOrder) {
  Message m = sample();
  m.metadata = {{"k", "v"}};
  EXPECT_EQ(message_json_text(m),
            R"({"id":")" + kId +
                R"(","sender":"alice","recipient":"bob","app_id":"app","priority":"medium",)"
                R"("ttl":8,"hop_count":0,"timestamp":-5,"lamport_clock":0,"content_type":"text",)"
                R"("content":"hi","metadata":{"k":"v"},"requires_ack":true,"reply_to_msg":null})");

  // Fills the optional parts, including key material that must not reach the text, to show where
  // each one is placed among the fixed members.
  Message full = m;
  full.binary_content = Bytes{0, 255};
  full.media_metadata = MediaMetadata{};
  full.media_metadata->mime_type = "a";
  full.media_metadata->encryption_key = "secret";
  full.media_metadata->iv = "nonce";
  full.reply_to_msg = m.id;
  full.forwarded_from = ForwardInfo{"carol", m.id, 1, 1};
  full.reply_context = ReplyContext{"dave", "q", std::nullopt, std::nullopt, std::nullopt};
  std::string text = message_json_text(full);
  EXPECT_NE(
      text.find(
          R"("binary_content":[0,255],"media_metadata":{"mime_type":"a","file_name":"","file_size":0},"metadata")"),
      std::string::npos)
      << text;
  // The key and the nonce are searched for over the whole text, so a leak under another member
  // name would fail as well.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("nonce"), std::string::npos);
  EXPECT_TRUE(full.media_metadata->encryption_key);  // the message keeps its key
  EXPECT_NE(
      text.find(R"("reply_to_msg":")" + kId + R"(","forwarded_from":{"original_sender":"carol")"),
      std::string::npos);
  // The three empty optionals of the reply context leave no trace: they are omitted, not written
  // as null, unlike reply_to_msg of the plain message above.
  EXPECT_TRUE(text.ends_with(R"(,"reply_context":{"sender":"dave","text":"q"}})")) << text;
}

TEST(MessageJson, ReaderDefaultsAndAcceptedForms) {
  auto m = decode_message_json(as_bytes(required_members()));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->lamport_clock, 0u);
  EXPECT_EQ(m->content_type, ContentType::Text);
  EXPECT_TRUE(m->requires_ack);
  EXPECT_FALSE(m->reply_to_msg);
  EXPECT_TRUE(m->metadata.empty());
  EXPECT_EQ(m->priority, MessagePriority::High);
  EXPECT_EQ(m->timestamp, -5);
  EXPECT_FALSE(m->compact_wire);

  struct Case {
    std::string extra;
    std::function<bool(const Message&)> check;
  };
  // Each entry bends one rule without being refused. An unknown content type falls back to File, a
  // clock of 2^64-1 is capped at 2^63-1, the later of two equal metadata keys wins, unknown
  // members are skipped whatever they nest, and null stands for an absent optional.
  const Case cases[] = {
      {R"(,"content_type":"sticker")",
       [](const Message& x) { return x.content_type == ContentType::File; }},
      {R"(,"lamport_clock":18446744073709551615)",
       [](const Message& x) { return x.lamport_clock == 9223372036854775807ULL; }},
      {R"(,"reply_to_msg":"{0123ABCD-4567-4DEF-89AB-CDEF01234567}")",
       [](const Message& x) {
         // Braces and upper case are both accepted in the input; the comparison is with the plain
         // lower-case form.
         return x.reply_to_msg && display_message_id(*x.reply_to_msg) == kId;
       }},
      {R"(,"metadata":{"a":"1","a":"2"})",
       [](const Message& x) { return x.metadata.at("a") == "2"; }},
      {R"(,"x":[1,{"y":null}])", [](const Message& x) { return x.content == "hi"; }},
      {R"(,"binary_content":null,"media_metadata":null,"forwarded_from":null,"reply_context":null)",
       [](const Message& x) {
         return !x.binary_content && !x.media_metadata && !x.forwarded_from;
       }},
      {R"(,"priority2":{"Low":null})",
       [](const Message& x) { return x.priority == MessagePriority::High; }},
  };
  for (const auto& c : cases) {
    auto r = decode_message_json(as_bytes(required_members(c.extra)));
    ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().message();
    EXPECT_TRUE(c.check(*r)) << c.extra;
  }
  // An id read from another text form is written back in the canonical form.
  auto braced = decode_message_json(
      as_bytes(required_members(R"(,"reply_to_msg":"{0123ABCD-4567-4DEF-89AB-CDEF01234567}")")));
  ASSERT_TRUE(braced.ok());
  EXPECT_NE(message_json_text(*braced).find(R"("reply_to_msg":")" + kId + "\""), std::string::npos);
  // Priority as a single-member object with a null value.
  std::string obj = required_members();
  // The 6 covers the four letters and both quotes, so the whole string value is swapped for an
  // object.
  obj.replace(obj.find(R"("High")"), 6, R"({"critical":null})");
  EXPECT_EQ(decode_message_json(as_bytes(obj))->priority, MessagePriority::Critical);
  // Whitespace around the value is fine.
  EXPECT_EQ(read_error(" \n" + required_members() + " \t\r\n"), "ok");
}

TEST(MessageJson, ReaderRefusals) {
  const std::string p = "Serialization error: Failed to deserialize message: ";
  // Replaces the first occurrence only. The searched text must be present, since otherwise find
  // returns npos and replace throws std::out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = required_members();
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Only the start of the message is compared, so a case can leave out the line and column at the
  // end.
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  // The wording separates a wrong type from a wrong range: ttl 256 and -1 are integers outside the
  // field's range and give "invalid value", while 8.0 is refused as a floating point number
  // although it is whole. Variant names are not case-blind either: High passes above, HIGH does
  // not.
  const Case cases[] = {
      {"{}", p + "missing field `id`"},
      {"", p + "EOF while parsing a value"},
      {"5", p + "invalid type: integer `5`, expected struct Message"},
      {with(R"("sender":"alice",)", "").replace(0, 0, ""), p + "missing field `sender`"},
      {required_members(R"(,"content_type":5)"), p + "invalid type: integer `5`"},
      {with(R"("ttl":8)", R"("ttl":256)"), p + "invalid value: integer `256`"},
      {with(R"("ttl":8)", R"("ttl":-1)"), p + "invalid value: integer `-1`"},
      {with(R"("ttl":8)", R"("ttl":8.0)"), p + "invalid type: floating point `8.0`"},
      {with(R"("id":)", R"("id":")" + kId + R"(","id":)"), p + "duplicate field `id`"},
      {with(R"("High")", R"("HIGH")"), p + "unknown variant `HIGH`"},
      {with(R"("High")", "2"), p + "invalid type: integer `2`"},
      {with(R"("alice")", R"("")"), p + "Invalid user ID: User ID cannot be empty at line 1"},
      {with(R"("app")", R"("a:b")"),
       p + "Invalid app ID: App ID contains invalid characters ('/', '\\', or ':') at line 1"},
      {with(kId, "nope"), p + "UUID parsing failed: invalid length at line 1"},
      {required_members(R"(,"metadata":{"a":1})"), p + "invalid type: integer `1`"},
      {required_members(R"(,"requires_ack":1)"), p + "invalid type: integer `1`"},
      {required_members(R"(,"binary_content":[256])"), p + "invalid value: integer `256`"},
      {required_members(R"(,"forwarded_from":{"original_sender":"x"})"),
       p + "missing field `original_message_id`"},
      {required_members() + "x", p + "trailing characters"},
      {required_members() + "{}", p + "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.text << "\n  got: " << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
  // Both "sender" and "content" missing: sender is named.
  std::string s = required_members();
  // The counts are the lengths of the searched pieces: 17 characters with the trailing comma, 15
  // with the leading one. Removing exactly those leaves valid JSON behind.
  s.erase(s.find(R"("sender":"alice",)"), 17);
  s.erase(s.find(R"(,"content":"hi")"), 15);
  EXPECT_EQ(read_error(s).rfind(p + "missing field `sender`", 0), 0u) << read_error(s);
}

TEST(MessageJson, ArrayForm) {
  const std::string p = "Serialization error: Failed to deserialize message: ";
  // The first eight elements, id through timestamp, in the order the writer uses for members. The
  // cases below append the rest.
  const std::string head = R"([")" + kId + R"(","alice","bob","app","low",8,0,-5)";
  auto m = decode_message_json(as_bytes(head + R"(,7,"poll","hi"])"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->lamport_clock, 7u);
  EXPECT_EQ(m->content_type, ContentType::Poll);
  EXPECT_TRUE(m->requires_ack);

  // The reported length is the index of the first required element that is absent. An array of 2
  // lacks the recipient at index 2. Both the 8-element and the 10-element array report 10, because
  // lamport_clock and content_type have defaults and content at index 10 does not. The last case
  // has 19 elements, so the extra one counts as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {R"([")" + kId + R"(","alice"])",
       p + "invalid length 2, expected struct Message with 18 elements"},
      {head + "]", p + "invalid length 10, expected struct Message with 18 elements"},
      {head + ",1,\"text\"]", p + "invalid length 10, expected struct Message with 18 elements"},
      {head + R"(,0,"text","c",null,null,{},true,null,null,null,1])", p + "trailing characters"},
  };
  for (const auto& [text, want] : cases) {
    std::string got = read_error(text);
    EXPECT_EQ(got.rfind(want, 0), 0u) << text << "\n  got: " << got;
  }
}

// The stored form written after the wire form of a message on the same
// thread: whatever was encoded before, it is the text a fresh write of the
// stored message gives, key material included.
TEST(MessageJson, StoredFormReusesOnlyTheSameMessage) {
  // The reference result: written from scratch with no use of kept text.
  auto stored_fresh = [](const Message& m) {
    JsonWriter w;
    write_message_json(w, m, /*keep_key_material=*/true);
    return w.take();
  };
  auto stored_reusing = [](const Message& m) {
    JsonWriter w;
    write_message_json_reusing(w, m);
    return w.take();
  };
  Message base = sample();
  base.content = std::string(300, 'x') + "\"quoted\"";
  base.metadata = {{"k", "v"}};
  auto media = [](bool key) {
    MediaMetadata md;
    md.mime_type = "a";
    if (key) md.encryption_key = "secret";
    return md;
  };
  struct Case {
    const char* name;
    std::function<void(Message&)> change;  // from the encoded to the stored message
  };
  // Each change touches only the message to be stored, never the one encoded before it. Apart from
  // the first entry, a stale text would differ from the fresh one in a single field. Starting from
  // a message with a key, "media with key" changes nothing and "media without key" takes the key
  // away.
  const Case cases[] = {
      {"same message", [](Message&) {}},
      {"content", [](Message& m) { m.content.back() = 'y'; }},
      {"hop count", [](Message& m) { ++m.hop_count; }},
      {"id", [](Message& m) { m.id.bytes[15] ^= 1; }},
      {"metadata", [](Message& m) { m.metadata["k"] = "w"; }},
      {"media without key", [&](Message& m) { m.media_metadata = media(false); }},
      {"media with key", [&](Message& m) { m.media_metadata = media(true); }},
  };
  for (bool encoded_has_key : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encoded_has_key ? ", encoded with key" : ""));
      Message encoded = base;
      if (encoded_has_key) encoded.media_metadata = media(true);
      Message stored = encoded;
      c.change(stored);
      // Stays alive across the inner scope and the stored write, so reuse is possible after the
      // nested object is gone.
      MessageJsonReuse outer;
      {
        MessageJsonReuse inner;  // encoded inside a nested scope
        ASSERT_TRUE(encode_message_json(encoded).ok());
      }
      // The wire text leaves the media key out while the stored text includes it, so copying the
      // former for a keyed message would fail here.
      EXPECT_EQ(stored_reusing(stored), stored_fresh(stored));
    }
  }
}

// The sent event copies the content's JSON string from the kept wire text:
// what it gets must be that string exactly (its quotes, escapes and
// replacements, cut at the right bytes), and only for the kept content.
TEST(MessageJson, KeptContentIsTheEncodedStringOfThatContentOnly) {
  const std::string sealed = "__MLS_ENC__{\"group_id\":\"g\",\"ciphertext\":[" +
                             std::string(400, '7') + "],\"n\":\"\\\"\"}";
  const std::string contents[] = {
      sealed,
      std::string("ctl\x01\x1f\n\t") + std::string(200, 'c') + "\xff\xc3",  // ends cut short
      "\"" + std::string(150, 'q') + "\"",  // an escape at both ends
      "",
  };
  // Builds the expected string with the JSON string writer, independently of any kept text.
  auto quoted = [](const std::string& text) {
    std::string q;
    json_append_string(q, text);
    return q;
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    Message m = sample();
    m.content = content;
    // An empty result means nothing is kept. It cannot be confused with kept empty content, whose
    // JSON string still has its two quotes.
    EXPECT_EQ(kept_quoted_content(content), "");  // no scope
    MessageJsonReuse scope;
    EXPECT_EQ(kept_quoted_content(content), "");  // nothing encoded yet
    ASSERT_TRUE(encode_message_json(m).ok());
    EXPECT_EQ(kept_quoted_content(content), quoted(content));
    // The changes below need at least one character: back() on an empty string is undefined, and
    // size() - 1 would wrap.
    if (!content.empty()) {
      std::string other = content;
      // Flipping one bit keeps the length equal, so a check that compared lengths alone would be
      // caught; the shortened copy on the next lines covers a match on a prefix.
      other.back() ^= 1;
      EXPECT_EQ(kept_quoted_content(other), "");
      EXPECT_EQ(kept_quoted_content(content.substr(0, content.size() - 1)), "");
    }
    // A message holding media key material is not kept.
    Message keyed = m;
    keyed.media_metadata = MediaMetadata{};
    keyed.media_metadata->encryption_key = "secret";
    // The content must be new. With the old one, the lookup could be answered from the message
    // encoded before.
    keyed.content = content + "!";
    ASSERT_TRUE(encode_message_json(keyed).ok());
    EXPECT_EQ(kept_quoted_content(keyed.content), "");
  }
}

TEST(MessageJson, RandomMessagesRoundTrip) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    Message m = testing::random_message(rng);
    // The writer omits the key and the iv, so they are cleared first; otherwise the decoded
    // message could never equal the original.
    if (m.media_metadata) {
      m.media_metadata->encryption_key.reset();
      m.media_metadata->iv.reset();
    }
    // The reader caps large clock values, so the original is brought into the same range before
    // comparing.
    m.lamport_clock = clamp_lamport_value(m.lamport_clock);
    auto back = decode_message_json(encode_message_json(m).value());
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << message_json_text(m);
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace message_json_test
}  // namespace brenvik
