// Golden bytes of the stored and exchanged protocol records: every case reads
// a text and gives either the record written back or the reader's refusal
// with its position, so that the writer's bytes and the reader's texts are
// pinned together whatever the two are built from.
#include <gtest/gtest.h>

#include "protocol/records/encrypted_message_json.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/records/media_rich_extras.h"
#include "protocol/records/pending_message.h"
#include "protocol/records/small_records.h"
#include "protocol/records/welcome_message_json.h"

namespace brenvik {
namespace records_golden_test {
namespace {

// Nothing marks whether `out` is a record or a refusal. The comparison of whole strings settles
// it, so a row changes its meaning just by its text.
struct Golden {
  const char* in;
  const char* out;
};

// Reads one whole text with `read` and writes it back with `write`, or gives
// the refusal.
template <typename T, typename Read, typename Write>
std::string roundtrip(std::string_view text, Read read, Write write) {
  // `T` cannot be deduced from the arguments and must be named by the caller. `read` and `write`
  // are passed in because some records use free functions and others use members.
  JsonReader r(text);
  Result<T, JsonError> v = read(r);
  if (v.ok()) {
    // `read` takes one record and may leave text behind it, so `finish` is what refuses leftovers.
    // It runs only after a good read; otherwise the error of the record itself is the one
    // reported, as the earlier fault.
    if (auto st = r.finish(); !st.ok()) return st.error().to_string();
  }
  if (!v.ok()) return v.error().to_string();
  JsonWriter w;
  write(w, *v);
  return w.take();
}

template <typename T>
void run_member_cases(const Golden* cases, size_t n) {
  // The count is passed along because an array argument decays to a pointer and loses its length.
  for (size_t i = 0; i < n; ++i) {
    // The lambdas adapt a static `from_json` that takes a reader and a member `to_json` that takes
    // a writer to the shape `roundtrip` expects. Records whose functions take a whole text go
    // through `run_text_cases` instead.
    auto got = roundtrip<T>(
        cases[i].in, [](JsonReader& r) { return T::from_json(r); },
        [](JsonWriter& w, const T& v) { v.to_json(w); });
    // A mismatch does not stop the loop, so one run lists every row that a change to the reader or
    // writer affects.
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

// The smallest record here, with two required fields, so its rows show the general rules plainly:
// any key order on input, declared order on output, and no missing, repeated or surplus entries.
TEST(RecordsGolden, SeenId) {
  // The time is signed, so -3 is a valid value. A missing field is noticed at the closing brace:
  // `{"id":"x"}` is ten characters long and the refusal names column 10. In `["x",1,2]` the
  // refusal names column 8, the first character of the element that has no field.
  const Golden cases[] = {
      {R"({"seen_at_ms":-3,"id":"x"})", "{\"id\":\"x\",\"seen_at_ms\":-3}"},
      {R"(["x",9223372036854775807])", "{\"id\":\"x\",\"seen_at_ms\":9223372036854775807}"},
      {R"({"id":"x"})", "missing field `seen_at_ms` at line 1 column 10"},
      {R"({"id":"x","id":"y","seen_at_ms":1})", "duplicate field `id` at line 1 column 14"},
      {R"(["x"])", "invalid length 1, expected struct SeenId with 2 elements at line 1 column 5"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"({"id":1,"seen_at_ms":1})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"[]", "invalid length 0, expected struct SeenId with 2 elements at line 1 column 2"},
  };
  // This record is read and written by free functions, so they are handed to `roundtrip` directly.
  for (const Golden& c : cases) {
    EXPECT_EQ(roundtrip<SeenId>(c.in, read_seen_id_json, write_seen_id_json), c.out) << c.in;
  }
}

// `data` holds arbitrary JSON, which must come through with its nesting, numbers and nulls intact.
TEST(RecordsGolden, RawEvent) {
  // Keys inside `data` come out sorted: `b` precedes `a` in the first input and follows it in the
  // output. The record's own fields keep their declared order instead. A null counts as data, so
  // `["t",-1,null]` is accepted, while leaving `data` out is refused. A number in quotes is not
  // converted.
  const Golden cases[] = {
      {R"({"data":{"b":[1,2.5,null],"a":"x"},"ts_ms":5,"type":"t"})",
       "{\"type\":\"t\",\"ts_ms\":5,\"data\":{\"a\":\"x\",\"b\":[1,2.5,null]}}"},
      {R"(["t",-1,null])", "{\"type\":\"t\",\"ts_ms\":-1,\"data\":null}"},
      {R"({"type":"t","ts_ms":5})", "missing field `data` at line 1 column 22"},
      {R"({"type":"t","ts_ms":5,"data":1,"data":2})", "duplicate field `data` at line 1 column 37"},
      {R"({"type":"t","ts_ms":"5","data":1})",
       "invalid type: string \"5\", expected i64 at line 1 column 23"},
      {R"(["t",1])",
       "invalid length 2, expected struct RawEvent with 3 elements at line 1 column 7"},
  };
  run_member_cases<RawEvent>(cases, std::size(cases));
}

// All three fields are optional, so the empty object, the empty array and an array of nulls all
// mean the same and are written as `{}`.
TEST(RecordsGolden, RichSendExtras) {
  // The array form also works for nested records, and the output always spells out their keys. A
  // short array is fine here, but a fourth element is refused at column 17, where it starts.
  // Repeating `reply_context` is refused even though both values are null, so the reader has to
  // track which keys it has seen, not which fields hold a value. Optional outer fields do not
  // relax the inner record: `media_metadata` without `file_name` fails at the inner closing brace.
  const Golden cases[] = {
      {R"({"forward_info":["bob","00000000-0000-4000-8000-00000000000c",7,1],"media_metadata":["a","b",3],"reply_context":["carol","hi"]})",
       "{\"reply_context\":{\"sender\":\"carol\",\"text\":\"hi\"},\"media_metadata\":{\"mime_"
       "type\":\"a\",\"file_name\":\"b\",\"file_size\":3},\"forward_info\":{\"original_sender\":"
       "\"bob\",\"original_message_id\":\"00000000-0000-4000-8000-00000000000c\",\"original_"
       "timestamp\":7,\"forward_count\":1}}"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"([null,null,null])", "{}"},
      {R"([null,null,null,null])", "trailing characters at line 1 column 17"},
      {R"({"reply_context":null,"reply_context":null})",
       "duplicate field `reply_context` at line 1 column 37"},
      {R"({"media_metadata":{"mime_type":"a"}})", "missing field `file_name` at line 1 column 35"},
      {"null", "invalid type: null, expected struct RichSendExtras at line 1 column 4"},
  };
  run_member_cases<RichSendExtras>(cases, std::size(cases));
}

// This record mixes fields that are written even when empty with fields that are left out, and
// stored text depends on which is which.
TEST(RecordsGolden, PendingMessage) {
  // An absent `reply_to_msg` is written as null, while an absent `forwarded_from`,
  // `media_metadata`, `rich` or `app_id` is not written at all. Times are normalised to UTC:
  // 10:00:00.5 at +01:00 becomes 09:00:00.500Z, and whole seconds get no fraction. Priority is
  // read in either case, or as an object with a null payload, and written in lower case. An
  // unknown content type falls back to `file`, but a null one is refused, as is an unknown
  // priority. The array form needs all ten places, since `queued_at` comes last.
  const Golden cases[] = {
      {R"({"queued_at":"2025-03-07T10:00:00.5+01:00","app_id":"a/b","rich":{"reply_context":["carol","hi"]},"media_metadata":["a","b",3],"content_type":"image","forwarded_from":["bob","00000000-0000-4000-8000-00000000000c",7,1],"reply_to_msg":"00000000-0000-4000-8000-00000000000d","message_id":"00000000-0000-4000-8000-00000000000e","priority":{"High":null},"content":"hello"})",
       "{\"content\":\"hello\",\"priority\":\"high\",\"message_id\":\"00000000-0000-4000-8000-"
       "00000000000e\",\"reply_to_msg\":\"00000000-0000-4000-8000-00000000000d\",\"forwarded_"
       "from\":{\"original_sender\":\"bob\",\"original_message_id\":\"00000000-0000-4000-8000-"
       "00000000000c\",\"original_timestamp\":7,\"forward_count\":1},\"content_type\":\"image\","
       "\"media_metadata\":{\"mime_type\":\"a\",\"file_name\":\"b\",\"file_size\":3},\"rich\":{"
       "\"reply_context\":{\"sender\":\"carol\",\"text\":\"hi\"}},\"app_id\":\"a/"
       "b\",\"queued_at\":\"2025-03-07T09:00:00.500Z\"}"},
      {R"(["c","low","00000000-0000-4000-8000-00000000000e",null,null,"text",null,null,null,"2025-03-07T09:05:00Z"])",
       "{\"content\":\"c\",\"priority\":\"low\",\"message_id\":\"00000000-0000-4000-8000-"
       "00000000000e\",\"reply_to_msg\":null,\"content_type\":\"text\",\"queued_at\":\"2025-03-"
       "07T09:05:00Z\"}"},
      {R"(["c","low","00000000-0000-4000-8000-00000000000e",null,null,"text",null,null,null])",
       "invalid length 9, expected struct PendingMessage with 10 elements at line 1 column 82"},
      {R"({"content":"c","priority":"low","message_id":"00000000-0000-4000-8000-00000000000e","queued_at":"2025-03-07T09:05:00Z","rich":null,"content_type":"no-such-type"})",
       "{\"content\":\"c\",\"priority\":\"low\",\"message_id\":\"00000000-0000-4000-8000-"
       "00000000000e\",\"reply_to_msg\":null,\"content_type\":\"file\",\"queued_at\":\"2025-03-"
       "07T09:05:00Z\"}"},
      {R"({"content":"c","priority":"low","message_id":"00000000-0000-4000-8000-00000000000e"})",
       "missing field `queued_at` at line 1 column 84"},
      {R"({"content":"c","priority":"lowest","message_id":"00000000-0000-4000-8000-00000000000e","queued_at":"2025-03-07T09:05:00Z"})",
       "unknown variant `lowest`, expected one of `Low`, `low`, `Medium`, `medium`, "
       "`High`, `high`, `Critical`, `critical` at line 1 column 34"},
      {R"({"content":"c","priority":"low","message_id":"x","queued_at":"2025-03-07T09:05:00Z"})",
       "UUID parsing failed: invalid length at line 1 column 48"},
      {R"({"content":"c","priority":"low","message_id":"00000000-0000-4000-8000-00000000000e","queued_at":"yesterday"})",
       "invalid RFC 3339 date-time: input is not an RFC 3339 date-time at line 1 column 107"},
      {R"({"content":"c","priority":"low","message_id":"00000000-0000-4000-8000-00000000000e","queued_at":"2025-03-07T09:05:00Z","content_type":null})",
       "invalid type: null, expected a string at line 1 column 138"},
      {R"({"content":"c","content":"d"})", "duplicate field `content` at line 1 column 24"},
  };
  // `from_json` is given a reader here, so the check for leftover text is made by `roundtrip`.
  run_member_cases<PendingMessage>(cases, std::size(cases));
}

// These extras travel as bytes in both directions, so the test converts at each end and cannot use
// the shared helpers above.
TEST(RecordsGolden, MediaRichExtras) {
  // `reply_to_msg` is plain text in this record: `not a uuid` is accepted and written back
  // unchanged, whereas the ids of a pending message must parse. Making the two alike would refuse
  // input that is accepted now. Fields without a value are left out, and a short array such as
  // `["cap"]` fills the leading fields. The last row puts a stray character after a complete
  // object: the space is skipped and `x` is refused at column 4.
  const Golden cases[] = {
      {R"({"forward_info":["bob","00000000-0000-4000-8000-00000000000c",7,1],"reply_context":["carol","hi"],"reply_to_msg":"not a uuid","caption":"cap"})",
       "{\"caption\":\"cap\",\"reply_to_msg\":\"not a "
       "uuid\",\"reply_context\":{\"sender\":\"carol\",\"text\":\"hi\"},\"forward_info\":{"
       "\"original_sender\":\"bob\",\"original_message_id\":\"00000000-0000-4000-8000-"
       "00000000000c\",\"original_timestamp\":7,\"forward_count\":1}}"},
      {"{}", "{}"},
      {R"(["cap"])", "{\"caption\":\"cap\"}"},
      {R"({"caption":null,"caption":"x"})", "duplicate field `caption` at line 1 column 25"},
      {R"({"caption":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string_view in = cases[i].in;
    // The cast views the same characters as bytes without copying them. That holds up because the
    // rows are string literals, which outlive the call.
    auto r =
        read_rich_extras_json(ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    std::string got;
    if (r.ok()) {
      // The output bytes are copied into a string so that records and refusals can be compared in
      // the same way.
      Bytes b = write_rich_extras_json(*r);
      got.assign(b.begin(), b.end());
    } else {
      got = r.error().to_string();
    }
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

// Records whose from_json reads one whole text and whose to_json writes one.
template <typename T, typename In>
void run_text_cases(const Golden* cases, size_t n) {
  // No separate check for leftover text is made here: `from_json` gets the whole text, so it must
  // refuse trailing characters itself, and several tables have rows for that.
  for (size_t i = 0; i < n; ++i) {
    std::string_view in = cases[i].in;
    // Calling the lambda at once lets the result be initialised directly from either branch, with
    // no empty result needed beforehand.
    Result<T, JsonError> r = [&] {
      // `In` names the input type the record takes. The branch is chosen at compile time, so the
      // call that does not apply is never instantiated and a record needs just one of the two
      // forms.
      if constexpr (std::is_same_v<In, ByteView>)
        return T::from_json(ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
      else
        return T::from_json(in);
    }();
    std::string got;
    if (r.ok()) {
      // Copying through iterators works whether `to_json` returns a string or a byte vector, which
      // is why the type is left to `auto`.
      auto text = r->to_json();
      got.assign(text.begin(), text.end());
    } else {
      got = r.error().to_string();
    }
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

// Only the first two fields are required. The rest have defaults, so a payload that carries
// nothing but an id and its key package data can still be read.
TEST(RecordsGolden, KeyPackagePayload) {
  // `["u",[1]]` fills the other nine fields with zeros, false and empty lists, and those defaults
  // are written out; only the absent `nostr_pubkey` is omitted. A default covers a field that is
  // left out, not one that is null: `remaining_lifetime_ms` set to null is refused, while null for
  // `nostr_pubkey` in the array form means absent. `["u"]` is one short of the required two, yet
  // the refusal names the full count of 11. Versions are u8, so -1 is refused, and the timestamp
  // reaches the u64 maximum.
  const Golden cases[] = {
      {R"({"nostr_pubkey":"npub1","ctrl_versions":[2],"data_versions":[1,7],"rich_versions":[1],"env_versions":[1],"wire_versions":[1,2],"session_reset":true,"timestamp_ms":18446744073709551615,"remaining_lifetime_ms":5,"key_package_data":[0,255],"user_id":"u\"1","extra":{"x":[1]}})",
       "{\"user_id\":\"u\\\"1\",\"key_package_data\":[0,255],\"remaining_lifetime_ms\":5,"
       "\"timestamp_ms\":18446744073709551615,\"session_reset\":true,\"wire_versions\":[1,2],\"env_"
       "versions\":[1],\"rich_versions\":[1],\"data_versions\":[1,7],\"ctrl_versions\":[2],\"nostr_"
       "pubkey\":\"npub1\"}"},
      {R"(["u",[1],5,6,true,[1],[2],[3],[4],[5],"k"])",
       "{\"user_id\":\"u\",\"key_package_data\":[1],\"remaining_lifetime_ms\":5,\"timestamp_ms\":6,"
       "\"session_reset\":true,\"wire_versions\":[1],\"env_versions\":[2],\"rich_versions\":[3],"
       "\"data_versions\":[4],\"ctrl_versions\":[5],\"nostr_pubkey\":\"k\"}"},
      {R"(["u",[1]])",
       "{\"user_id\":\"u\",\"key_package_data\":[1],\"remaining_lifetime_ms\":0,\"timestamp_ms\":0,"
       "\"session_reset\":false,\"wire_versions\":[],\"env_versions\":[],\"rich_versions\":[],"
       "\"data_versions\":[],\"ctrl_versions\":[]}"},
      {R"(["u",[],0,0,false,[],[],[],[],[],null])",
       "{\"user_id\":\"u\",\"key_package_data\":[],\"remaining_lifetime_ms\":0,\"timestamp_ms\":0,"
       "\"session_reset\":false,\"wire_versions\":[],\"env_versions\":[],\"rich_versions\":[],"
       "\"data_versions\":[],\"ctrl_versions\":[]}"},
      {R"({"user_id":"u","key_package_data":[],"nostr_pubkey":5})",
       "invalid type: integer `5`, expected a string at line 1 column 53"},
      {R"({"user_id":"u","key_package_data":[],"session_reset":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 58"},
      {R"(["u",[],0,0,false,[],[],[],[],[],null,1])", "trailing characters at line 1 column 39"},
      {R"({"user_id":"u"})", "missing field `key_package_data` at line 1 column 15"},
      {R"({"user_id":"u","key_package_data":[1],"user_id":"v"})",
       "duplicate field `user_id` at line 1 column 47"},
      {R"("u")",
       "invalid type: string \"u\", expected struct KeyPackagePayload at line 1 column 3"},
      {R"(["u"])",
       "invalid length 1, expected struct KeyPackagePayload with 11 elements at line 1 column 5"},
      {R"({"user_id":"u","key_package_data":[],"wire_versions":[1,-1]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 58"},
      {R"({"user_id":"u","key_package_data":[],"remaining_lifetime_ms":null})",
       "invalid type: null, expected u64 at line 1 column 65"},
      {R"({"user_id":"u","key_package_data":[]} x)", "trailing characters at line 1 column 39"},
  };
  // This record takes its text as a string view, while the two records tested next take bytes.
  run_text_cases<KeyPackagePayload, std::string_view>(cases, std::size(cases));
}

// Here every field may be missing, and empty lists are left out on writing, unlike the key package
// payload, which writes them as `[]`.
TEST(RecordsGolden, PeerCapabilities) {
  // Since `data_versions` and `ctrl_versions` given as `[]` vanish from the output, a reader of
  // the stored text cannot tell an empty list from an absent one. Null is not a third spelling for
  // a list and is refused. The row with a different number in each list ties every array place to
  // its key, so swapping two lists of the same type would show. A second object right after the
  // first is refused at column 22.
  const Golden cases[] = {
      {"{}", "{}"},
      {R"({"nostr_pubkey":"k","ctrl_versions":[],"attested_data_versions":[9],"attested_rich_versions":[8],"data_versions":[],"rich_versions":[1,2],"env_versions":[1],"other":1})",
       "{\"env_versions\":[1],\"rich_versions\":[1,2],\"attested_rich_versions\":[8],\"attested_"
       "data_versions\":[9],\"nostr_pubkey\":\"k\"}"},
      {R"([[1],[2],[3],[4],[5],[6],"k"])",
       "{\"env_versions\":[1],\"rich_versions\":[2],\"data_versions\":[3],\"attested_rich_"
       "versions\":[4],\"attested_data_versions\":[5],\"ctrl_versions\":[6],\"nostr_pubkey\":"
       "\"k\"}"},
      {R"([[1]])", "{\"env_versions\":[1]}"},
      {"[]", "{}"},
      {R"({"env_versions":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"nostr_pubkey":1})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"([[1],[2],[3],[4],[5],[6],null,7])", "trailing characters at line 1 column 31"},
      {R"({"rich_versions":[1],"rich_versions":[2]})",
       "duplicate field `rich_versions` at line 1 column 36"},
      {"null", "invalid type: null, expected struct PeerCapabilities at line 1 column 4"},
      {R"({"ctrl_versions":[1]}{})", "trailing characters at line 1 column 22"},
  };
  run_text_cases<PeerCapabilities, ByteView>(cases, std::size(cases));
}

// Entries holding nothing but `last_seen_ms` must stay readable, so the two later fields fall back
// to false and 0.
TEST(RecordsGolden, EncryptionCapableEntry) {
  // `[3]` and `[3,false]` therefore give the same output, in which the defaults are spelled out.
  // Both times are signed 64-bit values: 9223372036854775807 and -5 pass, while
  // 18446744073709551615 is parsed as an integer but refused as out of range for i64. A fraction
  // such as 1.5 is a type error and is not rounded. Null does not stand for the default flag.
  const Golden cases[] = {
      {R"({"last_reset_ms":-5,"ctrl_freshness_proved":true,"last_seen_ms":9223372036854775807,"x":null})",
       "{\"last_seen_ms\":9223372036854775807,\"ctrl_freshness_proved\":true,\"last_reset_ms\":-"
       "5}"},
      {"[3]", "{\"last_seen_ms\":3,\"ctrl_freshness_proved\":false,\"last_reset_ms\":0}"},
      {"[3,false]", "{\"last_seen_ms\":3,\"ctrl_freshness_proved\":false,\"last_reset_ms\":0}"},
      {R"({"last_seen_ms":"3"})", "invalid type: string \"3\", expected i64 at line 1 column 19"},
      {R"({"last_seen_ms":1,"ctrl_freshness_proved":null})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {"[1,true,2,3]", "trailing characters at line 1 column 11"},
      {R"({"last_seen_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
      {R"({"last_seen_ms":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 36"},
  };
  run_text_cases<EncryptionCapableEntry, ByteView>(cases, std::size(cases));
}

// `group_name` is the one optional field, and it is written as null when absent, never dropped.
TEST(RecordsGolden, WelcomeMessage) {
  // An object may leave `group_name` out, but an array may not: `["grp-1",[],"alice"]` is refused
  // with length 3, at the missing name, because later places could not be told apart without it.
  // The group id is checked while it is read, so the empty id is refused at column 3, its closing
  // quote. Emptiness is the sole fault shown for it: `a:b` and `a b` both pass. Welcome data must
  // be a list of numbers up to 255, so a string is refused even where its text might encode bytes.
  const Golden cases[] = {
      {R"({"timestamp_ms":5,"group_name":"G","inviter_id":"alice","welcome_data":[1,2,255],"group_id":"grp-1"})",
       "{\"group_id\":\"grp-1\",\"welcome_data\":[1,2,255],\"inviter_id\":\"alice\",\"group_name\":"
       "\"G\",\"timestamp_ms\":5}"},
      {R"(["grp-1",[],"alice",null,0])",
       "{\"group_id\":\"grp-1\",\"welcome_data\":[],\"inviter_id\":\"alice\",\"group_name\":null,"
       "\"timestamp_ms\":0}"},
      {R"({"group_id":"grp-1","welcome_data":[],"inviter_id":"alice","timestamp_ms":0})",
       "{\"group_id\":\"grp-1\",\"welcome_data\":[],\"inviter_id\":\"alice\",\"group_name\":null,"
       "\"timestamp_ms\":0}"},
      {R"(["grp-1",[],"alice"])",
       "invalid length 3, expected struct WelcomeMessage with 5 elements at line 1 column 20"},
      {R"(["",[],"alice",null,0])", "Group ID cannot be empty at line 1 column 3"},
      {R"(["grp-1",[256],"alice",null,0])",
       "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"group_id":"grp-1","group_id":"grp-1"})",
       "duplicate field `group_id` at line 1 column 30"},
      {R"({"x":[1,{"y":2}],"group_id":"a:b","welcome_data":[],"inviter_id":"i","timestamp_ms":1})",
       "{\"group_id\":\"a:b\",\"welcome_data\":[],\"inviter_id\":\"i\",\"group_name\":null,"
       "\"timestamp_ms\":1}"},
      {R"({"group_id":"a b","welcome_data":[],"inviter_id":"i","timestamp_ms":1})",
       "{\"group_id\":\"a "
       "b\",\"welcome_data\":[],\"inviter_id\":\"i\",\"group_name\":null,\"timestamp_ms\":1}"},
      {R"({"group_id":"g","welcome_data":[],"inviter_id":"i","group_name":7,"timestamp_ms":1})",
       "invalid type: integer `7`, expected a string at line 1 column 65"},
      {R"({"group_id":"g","welcome_data":"AAE=","inviter_id":"i","timestamp_ms":1})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 37"},
      {R"({"group_id":"g","welcome_data":[],"timestamp_ms":1})",
       "missing field `inviter_id` at line 1 column 51"},
      {R"(["g",[],"i","n",1,2])", "trailing characters at line 1 column 19"},
      {"null", "invalid type: null, expected struct WelcomeMessage at line 1 column 4"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = welcome_message_from_json(std::string_view(cases[i].in));
    // The free functions take and return whole texts, so leftover input has to be refused inside
    // the read call, as the row with a sixth element expects.
    std::string got = r.ok() ? welcome_message_to_json(*r) : r.error().to_string();
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

// The message also has a test of its own that compares fields. This one fixes the exact output
// text, which a round trip alone would not, since a reader and writer could change together and
// still agree.
TEST(RecordsGolden, EncryptedMessage) {
  // Every field is required in both forms, so an array of five is refused at its closing bracket.
  // An empty `sender_id` is accepted although an empty `group_id` is not. Message type names are
  // matched by case, so `application` is refused, and `{"Welcome":null}` is written back as the
  // plain name. When several things are wrong the first one met wins: the row with epoch -1 also
  // lacks four fields, but reports the number at column 30.
  const Golden cases[] = {
      {R"({"timestamp_ms":5,"sender_id":"s","ciphertext":[0,9],"epoch":3,"message_type":"Commit","group_id":"grp-1"})",
       "{\"group_id\":\"grp-1\",\"message_type\":\"Commit\",\"epoch\":3,\"ciphertext\":[0,9],"
       "\"sender_id\":\"s\",\"timestamp_ms\":5}"},
      {R"(["grp-1","Application",0,[],"",0])",
       "{\"group_id\":\"grp-1\",\"message_type\":\"Application\",\"epoch\":0,\"ciphertext\":[],"
       "\"sender_id\":\"\",\"timestamp_ms\":0}"},
      {R"(["grp-1","application",0,[],"",0])",
       "unknown variant `application`, expected one of `Application`, `Welcome`, `Commit`, "
       "`Proposal` at line 1 column 22"},
      {R"(["grp-1","Application",0,[],""])",
       "invalid length 5, expected struct EncryptedMessage with 6 elements at line 1 column 31"},
      {R"({"group_id":"","message_type":"Application","epoch":0,"ciphertext":[],"sender_id":"","timestamp_ms":0})",
       "Group ID cannot be empty at line 1 column 14"},
      {R"({"group_id":"grp-1","epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"x":null,"group_id":"g","message_type":{"Welcome":null},"epoch":1,"ciphertext":[1],"sender_id":"s","timestamp_ms":2})",
       "{\"group_id\":\"g\",\"message_type\":\"Welcome\",\"epoch\":1,\"ciphertext\":[1],\"sender_"
       "id\":\"s\",\"timestamp_ms\":2}"},
      {R"({"group_id":"g","message_type":"Proposal","epoch":1,"ciphertext":[1],"timestamp_ms":2})",
       "missing field `sender_id` at line 1 column 86"},
      {R"({"group_id":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"group_id":"g","ciphertext":[1],"ciphertext":[2]})",
       "duplicate field `ciphertext` at line 1 column 45"},
      {R"(["g","Welcome",1,[1],"s",2,3])", "trailing characters at line 1 column 28"},
      {"[]",
       "invalid length 0, expected struct EncryptedMessage with 6 elements at line 1 column 2"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = encrypted_message_from_json(std::string_view(cases[i].in));
    std::string got = r.ok() ? encrypted_message_to_json(*r) : r.error().to_string();
    // The row index is printed beside the input because the long inputs look much alike in a
    // failure message.
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

}  // namespace
}  // namespace records_golden_test
}  // namespace brenvik
