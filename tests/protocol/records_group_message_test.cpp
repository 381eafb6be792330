// The group message copy, its relay form and the relay registration: exact
// written forms (keys in order, absent values left out, never null) and the
// reader's requirements.
#include <gtest/gtest.h>

#include "message_model/message_id.h"
#include "protocol/records/group_message_payloads.h"

namespace brenvik {
namespace {

// Checks the two written forms of a group message, its reader, and the registration record sent
// along with relaying. The first test fills one payload step by step and compares the text after
// each change, then reads the final text back and expects an equal value. The second test runs a
// table that records only whether a text is accepted.
TEST(GroupMessagePayloadJson, WrittenForms) {
  GroupMlsMessagePayload p{"g1", "AAEC", 7, {}, {}, {}};
  EXPECT_EQ(p.to_json(), R"({"group_id":"g1","ciphertext":"AAEC","epoch":7})");
  // The relay form differs from to_json in one point here: message_id is written as null when
  // unset instead of being left out.
  EXPECT_EQ(p.to_relay_json(),
            R"({"group_id":"g1","ciphertext":"AAEC","epoch":7,"message_id":null})");
  p.message_id = "0b0c";
  EXPECT_EQ(p.to_relay_json(),
            R"({"group_id":"g1","ciphertext":"AAEC","epoch":7,"message_id":"0b0c"})");
  p.reply_to = "r1";
  // The id must be a well-formed UUID, because value() is called on the parse result without a
  // check.
  p.forward_info =
      ForwardInfo{"alice", parse_uuid_text("00000000-0000-4000-8000-000000000001").value(), 5, 2};
  EXPECT_EQ(
      p.to_json(),
      R"({"group_id":"g1","ciphertext":"AAEC","epoch":7,"reply_to":"r1","forward_info":{"original_sender":"alice","original_message_id":"00000000-0000-4000-8000-000000000001","original_timestamp":5,"forward_count":2},"message_id":"0b0c"})");
  EXPECT_EQ(GroupMlsMessagePayload::from_json(p.to_json()).value(), p);

  // An empty member list is still written as [], while the unset name and admin flag disappear.
  GroupRelayRegistrationPayload reg{"g1", std::nullopt, {}, std::nullopt};
  EXPECT_EQ(reg.to_json(), R"({"group_id":"g1","members":[]})");
  // An admin flag set to false is written, since presence decides and not truth.
  reg = {"g1", "Team", {"a", "b"}, false};
  EXPECT_EQ(reg.to_json(),
            R"({"group_id":"g1","group_name":"Team","members":["a","b"],"is_admin":false})");
  EXPECT_EQ(GroupRelayRegistrationPayload::from_json(reg.to_json()).value(), reg);
}

TEST(GroupMessagePayloadJson, Reading) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The optional members accept null, and unknown members such as x are skipped. Spaces after the
  // object are allowed, but other characters there are not.
  const Case cases[] = {
      {R"({"group_id":"g","ciphertext":"AA==","epoch":1})", true},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":1,"reply_to":null,"forward_info":null,"message_id":null,"x":[1]})",
       true},
      {R"(["g","AA==",1])", true},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":1}  )", true},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":1}x)", false},  // trailing garbage
      {R"({"group_id":"g","ciphertext":"AA=="})", false},             // epoch required
      {R"({"group_id":"g","ciphertext":"AA==","epoch":-1})", false},
      {R"({"group_id":"g","group_id":"h","ciphertext":"AA==","epoch":1})", false},
      {R"({"group_id":"g","ciphertext":"AA==","epoch":1,"forward_info":"x"})", false},
  };
  // The input is printed on failure because a bare true or false would not tell which row broke.
  for (const Case& c : cases)
    EXPECT_EQ(GroupMlsMessagePayload::from_json(c.text).ok(), c.ok) << c.text;
  // This picks the second row by position, the one with null for all three optional members, so
  // inserting rows before it would change what is tested.
  auto p = GroupMlsMessagePayload::from_json(cases[1].text).value();
  EXPECT_FALSE(p.reply_to || p.forward_info || p.message_id);
}

}  // namespace
}  // namespace brenvik
