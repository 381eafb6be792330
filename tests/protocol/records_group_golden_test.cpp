// Golden bytes of the group payloads exchanged through the group mesh: every
// case reads a text and gives either the payload written back or the
// reader's refusal with its position.
#include <gtest/gtest.h>

#include "protocol/records/group_payloads.h"

namespace brenvik {
namespace records_group_golden_test {
namespace {

// Drives tables of JSON texts through five group payload readers and compares each result with one
// expected string. For each row the driver calls from_json, then takes either the rewritten
// payload or the error text, so accepted and refused inputs share the same table shape. The single
// test builds one table per payload type and hands it over with its length. The rows pin down
// member order, optional values, array input and the column at which reading stops, so changing a
// field's place or an error's wording shows up here.
struct Golden {
  const char* in;
  const char* out;
};

// Records whose from_json reads a whole text and whose to_json writes one.
template <typename T>
void run_text_cases(const Golden* cases, size_t n) {
  // The driver gets a pointer and a count, so it depends on the caller for the right length; a
  // count of zero would pass without checking a row.
  for (size_t i = 0; i < n; ++i) {
    // The view is built from a C string and ends at the first NUL byte, so a row cannot hold a raw
    // NUL inside its text.
    auto r = T::from_json(std::string_view(cases[i].in));
    // The payload is touched only when the read succeeded; otherwise the error with its line and
    // column becomes the text to compare.
    std::string got = r.ok() ? r->to_json() : r.error().to_string();
    // A non-fatal check lets the later rows run after a mismatch, and the index and input name the
    // row that failed.
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].in;
  }
}

TEST(RecordsGolden, GroupPayloads) {
  // Members may arrive in any order but are written as group_id, new_name, renamed_by. The
  // duplicate row is refused at column 26, the closing quote of the second group_id key, so
  // neither its value nor the absent new_name is reached. A missing field is noticed only at the
  // closing brace, column 31 in that row.
  const Golden renames[] = {
      {R"({"renamed_by":"c","new_name":"b\n","group_id":"a"})",
       "{\"group_id\":\"a\",\"new_name\":\"b\\n\",\"renamed_by\":\"c\"}"},
      {R"(["a","b","c"])", "{\"group_id\":\"a\",\"new_name\":\"b\",\"renamed_by\":\"c\"}"},
      {R"(["a","b"])",
       "invalid length 2, expected struct GroupRenamePayload with 3 elements at line 1 column 9"},
      {R"({"group_id":"a","new_name":"b"})", "missing field `renamed_by` at line 1 column 31"},
      {R"({"group_id":"a","group_id":"a"})", "duplicate field `group_id` at line 1 column 26"},
  };
  // The payload type must be named because it does not appear in the parameters, and std::size
  // needs the real array, before it turns into a pointer.
  run_text_cases<GroupRenamePayload>(renames, std::size(renames));
  // The last four commit fields are optional: an array may stop after the epoch or give null for
  // them, and both are written without those keys. An empty list is a present value and is written
  // as []. An unknown role name such as owner becomes member, yet an empty role map is refused
  // because it holds no variant key. An unknown commit type is refused outright.
  const Golden commits[] = {
      {R"({"affected_member_data":[1,2],"affected_member_rich":[3],"role":{"admin":null},"affected_member":"u","epoch":7,"ciphertext":"x","commit_type":"keyupdate","group_id":"g"})",
       "{\"group_id\":\"g\",\"commit_type\":\"keyupdate\",\"ciphertext\":\"x\",\"epoch\":7,"
       "\"affected_member\":\"u\",\"role\":\"admin\",\"affected_member_rich\":[3],\"affected_"
       "member_data\":[1,2]}"},
      {R"(["g","add","x",0])",
       "{\"group_id\":\"g\",\"commit_type\":\"add\",\"ciphertext\":\"x\",\"epoch\":0}"},
      {R"(["g","add","x",0,null,null,null,null])",
       "{\"group_id\":\"g\",\"commit_type\":\"add\",\"ciphertext\":\"x\",\"epoch\":0}"},
      {R"(["g","add","x",0,"u","member",[],[255]])",
       "{\"group_id\":\"g\",\"commit_type\":\"add\",\"ciphertext\":\"x\",\"epoch\":0,\"affected_"
       "member\":\"u\",\"role\":\"member\",\"affected_member_rich\":[],\"affected_member_data\":["
       "255]}"},
      {R"(["g","Add","x",0])",
       "unknown variant `Add`, expected one of `add`, `remove`, `keyupdate` at line 1 column 10"},
      {R"(["g","remove","x",-1])", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"x","epoch":1,"role":"owner"})",
       "{\"group_id\":\"g\",\"commit_type\":\"add\",\"ciphertext\":\"x\",\"epoch\":1,\"role\":"
       "\"member\"}"},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"x","epoch":1,"role":{}})",
       "invalid length 0, expected a single variant key at line 1 column 72"},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"x","epoch":1,"affected_member_rich":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 90"},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"x"})",
       "missing field `epoch` at line 1 column 53"},
  };
  run_text_cases<GroupMlsCommitPayload>(commits, std::size(commits));
  // None of the four fields is optional here, so an array of three is refused at its closing
  // bracket. Any unknown role string reads as member, but the number 5 is not a role at all and is
  // refused.
  const Golden role_changes[] = {
      {R"({"changed_by":"c","new_role":"admin","target_user_id":"t","group_id":"g"})",
       "{\"group_id\":\"g\",\"target_user_id\":\"t\",\"new_role\":\"admin\",\"changed_by\":\"c\"}"},
      {R"(["g","t",{"member":null},"c"])",
       "{\"group_id\":\"g\",\"target_user_id\":\"t\",\"new_role\":\"member\",\"changed_by\":"
       "\"c\"}"},
      {R"(["g","t","anything","c"])",
       "{\"group_id\":\"g\",\"target_user_id\":\"t\",\"new_role\":\"member\",\"changed_by\":"
       "\"c\"}"},
      {R"(["g","t",5,"c"])",
       "invalid type: integer `5`, expected enum GroupRole at line 1 column 10"},
      {R"(["g","t","admin"])",
       "invalid length 3, expected struct GroupRoleChangePayload with 4 elements at line 1 column "
       "17"},
  };
  run_text_cases<GroupRoleChangePayload>(role_changes, std::size(role_changes));
  // Arrays that are too short and too long fail differently: a short one gives an invalid length,
  // while a fourth element gives trailing characters at column 14, where that element starts.
  const Golden removals[] = {
      {R"({"removed_by":"r","user_id":"u","group_id":"g"})",
       "{\"group_id\":\"g\",\"user_id\":\"u\",\"removed_by\":\"r\"}"},
      {R"(["g","u","r"])", "{\"group_id\":\"g\",\"user_id\":\"u\",\"removed_by\":\"r\"}"},
      {R"(["g","u","r","x"])", "trailing characters at line 1 column 14"},
      {R"({"group_id":"g","user_id":"u"})", "missing field `removed_by` at line 1 column 30"},
  };
  run_text_cases<GroupMemberRemovedPayload>(removals, std::size(removals));
  // Map keys come out sorted, so b before a in the input is written a before b, and the unknown
  // member x is skipped. Empty maps and an absent created_by are left out, while group_name is
  // written as null and member_list as []. A list or map of the wrong kind is reported one column
  // before its opening bracket, as with column 49 for the member_list map; a wrong scalar is
  // reported at its last character.
  const Golden welcomes[] = {
      {R"({"x":1,"created_by":"a","member_data":{"b":[2],"a":[]},"member_rich":{"a":[1,3]},"member_roles":{"b":{"member":null},"a":"admin"},"member_list":["a","b"],"welcome_data":"AAE=","group_name":"n","group_id":"g"})",
       "{\"group_id\":\"g\",\"group_name\":\"n\",\"welcome_data\":\"AAE=\",\"member_list\":[\"a\","
       "\"b\"],\"member_roles\":{\"a\":\"admin\",\"b\":\"member\"},\"member_rich\":{\"a\":[1,3]},"
       "\"member_data\":{\"a\":[],\"b\":[2]},\"created_by\":\"a\"}"},
      {R"({"group_id":"g","welcome_data":"w","member_list":[],"member_roles":{},"member_rich":{},"member_data":{},"created_by":null})",
       "{\"group_id\":\"g\",\"group_name\":null,\"welcome_data\":\"w\",\"member_list\":[]}"},
      {R"(["g","n","w",["a"],{"a":"admin"},{"a":[1]},{"a":[2]},"a"])",
       "{\"group_id\":\"g\",\"group_name\":\"n\",\"welcome_data\":\"w\",\"member_list\":[\"a\"],"
       "\"member_roles\":{\"a\":\"admin\"},\"member_rich\":{\"a\":[1]},\"member_data\":{\"a\":[2]},"
       "\"created_by\":\"a\"}"},
      {R"(["g","n","w",["a"],{},{},{},null,1])", "trailing characters at line 1 column 34"},
      {R"(["g","n","w"])",
       "invalid length 3, expected struct GroupMlsWelcomePayload with 8 elements at line 1 column "
       "13"},
      {R"({"group_id":"g","welcome_data":"w","member_list":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"({"group_id":"g","welcome_data":"w","member_list":{}})",
       "invalid type: map, expected a sequence at line 1 column 49"},
      {R"({"group_id":"g","welcome_data":"w","member_list":[],"member_roles":[]})",
       "invalid type: sequence, expected a map at line 1 column 67"},
      {R"({"group_id":"g","welcome_data":"w","member_list":[],"created_by":5})",
       "invalid type: integer `5`, expected a string at line 1 column 66"},
      {R"({"group_id":"g","welcome_data":"w","member_list":[],"member_rich":[]})",
       "invalid type: sequence, expected a map at line 1 column 66"},
      {R"({"group_id":"g","group_name":"a","group_name":"b"})",
       "duplicate field `group_name` at line 1 column 45"},
  };
  // This record has eight fields, of which the trailing ones after member_list may be missing from
  // an object.
  run_text_cases<GroupMlsWelcomePayload>(welcomes, std::size(welcomes));
}

}  // namespace
}  // namespace records_group_golden_test
}  // namespace brenvik
