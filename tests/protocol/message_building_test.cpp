// The builder every message this device originates goes through:
// identifier checks before the Lamport clock moves, the default priority or
// the caller's, the given app id taken unchecked; the clock's checkpoint
// every 64 builds; and group ids made from their text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core_test_support.h"
#include "message_model/message_id.h"
#include "mls/mls_storage.h"
#include "protocol/groups/group_mls.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace message_building_test {

// The tests call the builder directly through ProtocolCoreTestAccess, so this set-up makes a core
// and does not start it.
class MessageBuilding : public CoreFixture {
 protected:
  void SetUp() override { make_core(); }
};

TEST_F(MessageBuilding, ChecksComeBeforeTheClockAndAGivenPriorityIsKept) {
  // Rows for refused builds leave out the last two fields: the loop moves on to the next row
  // before it reads them, so their defaults are not compared with anything.
  struct Case {
    const char* name;
    std::string recipient;
    std::optional<MessagePriority> priority;
    std::optional<std::string> app_id;
    std::string error;  // empty: the build succeeds
    MessagePriority expect_priority = MessagePriority::Medium;
    std::string expect_app = "";
  };
  // Rows that pass no app id expect this value, read from the core itself so that the table does
  // not depend on what the fixture configures.
  const std::string configured_app = core->config().app_id;
  const std::string slash =
      "Core error: Invalid user ID: User ID contains invalid characters "
      "('/', '\\', or ':')";
  // The length limit is pinned from both sides: 256 bytes pass and 257 are refused, with the
  // actual length quoted in the error. Refusals appear both with and without a given priority, so
  // a check made on just one of those routes would show up here.
  const std::vector<Case> cases = {
      {"no priority means medium", "bob", std::nullopt, std::nullopt, "", MessagePriority::Medium,
       configured_app},
      {"a given priority is kept", "bob", MessagePriority::High, std::nullopt, "",
       MessagePriority::High, configured_app},
      {"low stays low", "bob", MessagePriority::Low, std::nullopt, "", MessagePriority::Low,
       configured_app},
      {"given priority: critical stays critical", "bob", MessagePriority::Critical, std::nullopt,
       "", MessagePriority::Critical, configured_app},
      {"a given app id is taken unchecked, even empty", "bob", std::nullopt, std::string(), "",
       MessagePriority::Medium, ""},
      {"given priority: a given app id is taken unchecked", "bob", MessagePriority::Medium,
       std::string("a/b"), "", MessagePriority::Medium, "a/b"},
      {"recipient of 256 bytes", std::string(256, 'r'), std::nullopt, std::nullopt, "",
       MessagePriority::Medium, configured_app},
      {"recipient with a slash", "bo/b", std::nullopt, std::nullopt, slash},
      {"given priority: recipient with a slash", "bo/b", MessagePriority::High, std::nullopt,
       slash},
      {"empty recipient", "", std::nullopt, std::nullopt,
       "Core error: Invalid user ID: User ID cannot be empty"},
      {"given priority: recipient '..'", "..", MessagePriority::Low, std::nullopt,
       "Core error: Invalid user ID: User ID cannot be '.' or '..' (path traversal)"},
      {"recipient of 257 bytes", std::string(257, 'r'), std::nullopt, std::nullopt,
       "Core error: Invalid user ID: User ID exceeds the maximum length of 256 bytes (257 "
       "bytes)"},
      {"recipient with a control character", "bo\nb", std::nullopt, std::nullopt,
       "Core error: Invalid user ID: User ID contains ASCII control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one core and each successful build moves its clock, so the expected value is
    // taken afresh per row. The seven accepted rows leave the clock 7 higher than it began.
    const uint64_t before = ProtocolCoreTestAccess::lamport_clock(*core);
    auto built = ProtocolCoreTestAccess::messages(*core).build(c.recipient, "hello", c.priority,
                                                               std::nullopt, c.app_id);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.error);
      // This is what proves the order of the steps: a build that advanced the clock and then
      // checked the recipient would return the same error but leave the clock at before + 1.
      EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), before)
          << "a refused build leaves the clock alone";
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), before + 1);
    // The message carries the value after the advance, not the one before it: with the clock at 4,
    // the build moves it to 5 and stamps 5.
    EXPECT_EQ(built->lamport_clock, before + 1);
    EXPECT_EQ(built->priority, c.expect_priority);
    EXPECT_EQ(built->app_id, c.expect_app);
    EXPECT_EQ(built->recipient, c.recipient);
    EXPECT_EQ(built->sender, core->local_user_id());
    EXPECT_EQ(built->ttl, core->config().initial_ttl);
    EXPECT_EQ(built->content, "hello");
  }
}

TEST_F(MessageBuilding, TwoBuildsCarryConsecutiveClocksAndDifferentIds) {
  auto reply_to = new_message_id();
  auto a = ProtocolCoreTestAccess::messages(*core).build("bob", "1", std::nullopt, reply_to,
                                                         std::nullopt);
  auto b = ProtocolCoreTestAccess::messages(*core).build("bob", "2", MessagePriority::Low,
                                                         std::nullopt, std::nullopt);
  // Both results are checked before either is dereferenced below, so a refused build ends the test
  // here.
  ASSERT_TRUE(a.ok() && b.ok());
  // The two builds differ in priority and in having a reply target, yet draw from the same clock:
  // if a gets 1, b gets 2.
  EXPECT_EQ(b->lamport_clock, a->lamport_clock + 1);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->reply_to_msg, reply_to);
  EXPECT_FALSE(b->reply_to_msg.has_value());
}

TEST_F(MessageBuilding, TheClockIsStoredOnTheSixtyFourthBuild) {
  // The test keeps its own pointer to the store given to the core, so it can read the raw
  // checkpoint bytes without going through the core.
  auto state = std::make_shared<store::MemoryStateStore>();
  ASSERT_TRUE(core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), state).ok());
  // A failed load and a missing entry both come back as nullopt, so the comparison below works
  // whether or not a checkpoint exists at the start.
  auto stored = [&]() -> std::optional<Bytes> {
    auto r = state->load("lamport_clock", "current");
    return r.ok() ? *r : std::nullopt;
  };
  const auto at_start = stored();
  const uint64_t start = ProtocolCoreTestAccess::lamport_clock(*core);
  // Counting from 1 to 63 makes 63 builds, one short of the checkpoint; the 64th is made
  // separately below so that the store can be looked at in between.
  for (int i = 1; i < 64; ++i)
    ASSERT_TRUE(ProtocolCoreTestAccess::messages(*core)
                    .build("bob", "x", MessagePriority::Low, std::nullopt, std::nullopt)
                    .ok());
  EXPECT_EQ(stored(), at_start) << "63 builds write nothing";
  ASSERT_TRUE(ProtocolCoreTestAccess::messages(*core)
                  .build("bob", "x", std::nullopt, std::nullopt, std::nullopt)
                  .ok());
  // The checkpoint is the clock after the 64th build, as eight bytes with the lowest first. From a
  // start of 0, v is 64 and the bytes are 64, 0, 0 and so on; from 200, v is 264 and they begin 8,
  // 1. Only the two low bytes are worked out here, so the expectation holds while v stays below
  // 65536.
  const uint64_t v = start + 64;
  EXPECT_EQ(stored(), (Bytes{uint8_t(v), uint8_t(v >> 8), 0, 0, 0, 0, 0, 0}));
}

TEST(GroupIdFromText, BothFormsCheckTheTextAsTheMlsLayerDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // 4096 and 4097 letters sit on either side of the length limit. The text is judged segment by
  // segment between colons: "group::x" has an empty middle segment, and "group:a/b" fails on its
  // second one.
  const std::vector<Case> cases = {
      {"a group", "group:3f2a", ""},
      {"a session", "session:alice:bob", ""},
      {"4096 letters", std::string(4096, 'g'), ""},
      {"empty", "", "Group ID cannot be empty"},
      {"4097 letters", std::string(4097, 'g'), "Group ID length 4097 exceeds maximum 4096"},
      {"two colons in a row", "group::x", "Group ID segment cannot be empty"},
      {"a slash", "group:a/b", "Group ID segment contains invalid characters ('/', '\\', or ':')"},
      {"a dot-dot segment", "group:..", "Group ID segment cannot be '.' or '..' (path traversal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_view = group_id_from_str(c.text);
    auto from_string = group_id_from_string(c.text);
    // Stops the test if acceptance differs from the table, because the lines below dereference the
    // value or read the error depending on the row.
    ASSERT_EQ(from_view.ok(), c.error.empty());
    ASSERT_EQ(from_string.ok(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(from_view->str(), c.text);
      EXPECT_EQ(from_string->str(), c.text);
      continue;
    }
    EXPECT_EQ(from_view.error(), SealedError::invalid_group_id(c.error));
    // The view form is compared with the expected error and the string form with the view form, so
    // the two entry points must fail identically.
    EXPECT_EQ(from_string.error(), from_view.error());
  }
}

}  // namespace message_building_test
}  // namespace brenvik::testing
