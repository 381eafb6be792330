// The custody and blocking methods through the exported bodies: the 22
// counters, the erase (also on a poisoned `inner`), the erase's failure as
// the host reads it, and the blocking cases a host relies on.
#include <string>
#include <vector>

#include "bindings/error_mapping.h"
#include "facade_fixture.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi {
namespace custody_bodies_test {

using testing::Device;

// Flattens the counters into a vector so that one comparison covers them all. Position matters:
// the test below picks counters by index, so a counter inserted in the middle shifts those indexes
// and changes the expected length of 22.
std::vector<uint64_t> fields(const CustodyStats& s) {
  return {s.held_entries,          s.held_bytes,
          s.deposits_accepted,     s.redelivered,
          s.hand_off_failed,       s.expired,
          s.refused_duplicate,     s.evicted,
          s.receipts_sent,         s.receipts_not_sent,
          s.receipts_recorded,     s.receipts_refused,
          s.refused_disabled,      s.refused_no_request,
          s.refused_unknown_class, s.refused_not_sealed,
          s.refused_unproven_peer, s.refused_not_depositor,
          s.refused_stranger,      s.refused_depositor_full,
          s.refused_store_full,    s.refused_battery};
}

TEST(FacadeCustody, StatsAnswerTwentyTwoFieldsInOrderAndEraseZeroesThem) {
  ManualClock clock;
  Device a("alice", clock);
  EXPECT_EQ(fields(body::brenvikprotocol_get_custody_stats(*a)), std::vector<uint64_t>(22, 0));
  {
    // Two refusals at the drop point: one with no request, one with custody
    // off on this device.
    auto g = (*a).lock_inner();
    // The same frame is offered twice. Without a request it counts as `refused_no_request`,
    // although custody is off too, so the request is checked first. With "data" set it counts as
    // `refused_disabled`. The braces release the guard on `inner` before the exported bodies run
    // again.
    QueuedFrame f;
    f.message.id = new_message_id();
    ProtocolCoreTestAccess::impl(*(**g)).deposit_custody_frame(f);
    f.custody_request = "data";
    ProtocolCoreTestAccess::impl(*(**g)).deposit_custody_frame(f);
  }
  // Everything but the two named counters must stay zero, so each refusal is counted once and the
  // repeated message id does not show up as a duplicate.
  std::vector<uint64_t> want(22, 0);
  want[12] = 1;  // refused_disabled
  want[13] = 1;  // refused_no_request
  EXPECT_EQ(fields(body::brenvikprotocol_get_custody_stats(*a)), want);

  ASSERT_TRUE(body::brenvikprotocol_erase_custody(*a).ok());
  EXPECT_EQ(fields(body::brenvikprotocol_get_custody_stats(*a)), std::vector<uint64_t>(22, 0));

  // Both go on with a poisoned `inner`.
  (*a).poison_inner_for_test();
  // Reading the stats has no error to return, so a poisoned `inner` must still yield an answer.
  // Blocking a user, by contrast, reports failure in that state.
  EXPECT_EQ(fields(body::brenvikprotocol_get_custody_stats(*a)), std::vector<uint64_t>(22, 0));
  EXPECT_TRUE(body::brenvikprotocol_erase_custody(*a).ok());
  EXPECT_FALSE(body::brenvikprotocol_block_user(*a, "bob").ok());
}

TEST(FacadeCustody, AFailedEraseReachesTheHostWithItsPlainText) {
  // The interface has no variant of its own for it: the host reads the
  // core's text unprefixed.
  const std::string text =
      "failed to delete every custody record: Failed to delete protocol "
      "state: disk";
  // The error is built directly rather than by making a store fail, so this covers the mapping
  // alone: an internal error becomes `Other` with its text unchanged.
  InterfaceError e = to_interface_error(ProtocolError::internal(text));
  EXPECT_EQ(e.kind(), InterfaceError::Kind::Other);
  EXPECT_EQ(e.display(), text);
}

TEST(FacadeBlocking, TheHostsCases) {
  ManualClock clock;
  Device a("alice", clock);
  struct Row {
    const char* name;
    bool unblock;
    std::string id;
    std::string error;  // empty: success
  };
  // The rows run in order against one device and build on each other: "again" is a repeat only
  // because "b" was blocked earlier. Blocking twice and unblocking someone who was never blocked
  // both succeed, while a malformed id is refused by unblock as well as by block.
  const Row rows[] = {
      {"own id", false, "alice", "Invalid configuration: Cannot block own user ID"},
      {"empty id", false, "", "Invalid configuration: Invalid user ID: "},
      {"dot dot", false, "..", "Invalid configuration: Invalid user ID: "},
      {"slash", true, "a/b", "Invalid configuration: Invalid user ID: "},
      {"b", false, "b", ""},
      {"a", false, "a", ""},
      {"c", false, "c", ""},
      {"again", false, "b", ""},
      {"lower-case alice's friend", false, "bob", ""},
      {"not blocked", true, "zed", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = r.unblock ? body::brenvikprotocol_unblock_user(*a, r.id)
                         : body::brenvikprotocol_block_user(*a, r.id);
    if (r.error.empty()) {
      // The streamed `error()` is evaluated only when the expectation fails, so it is not touched
      // on success.
      EXPECT_TRUE(got.ok()) << got.error().display();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), InterfaceError::Kind::InvalidConfig);
      // Compares only the start of the text, because the invalid-id messages may go on with a
      // reason after the prefix.
      EXPECT_EQ(got.error().display().substr(0, r.error.size()), r.error);
    }
  }
  // The list comes back sorted and without repeats, although the blocking order was b, a, c, b,
  // bob.
  EXPECT_EQ(*body::brenvikprotocol_get_blocked_users(*a),
            (std::vector<std::string>{"a", "b", "bob", "c"}));
  EXPECT_TRUE(*body::brenvikprotocol_is_user_blocked(*a, "bob"));
  // Ids are compared case-sensitively. A malformed id such as ".." is answered with false here,
  // not with an error as in block and unblock.
  EXPECT_FALSE(*body::brenvikprotocol_is_user_blocked(*a, "Bob"));
  EXPECT_FALSE(*body::brenvikprotocol_is_user_blocked(*a, ".."));
  auto types = a.drain_types();
  // Five block calls succeeded but only four changed the list: the repeated "b" raises no event,
  // and neither does unblocking "zed".
  EXPECT_EQ(std::count(types.begin(), types.end(), "user_blocked"), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "user_unblocked"), 0);
}

TEST(FacadeBlocking, TheCapOfTenThousand) {
  ManualClock clock;
  Device a("alice", clock);
  for (int i = 0; i < 10'000; ++i)
    ASSERT_TRUE(body::brenvikprotocol_block_user(*a, "u" + std::to_string(i)).ok());
  // A user already on the full list can be blocked again, since that adds no entry; only a new id
  // meets the limit.
  EXPECT_TRUE(body::brenvikprotocol_block_user(*a, "u17").ok());
  auto full = body::brenvikprotocol_block_user(*a, "newcomer");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), InterfaceError::Kind::InvalidConfig);
  EXPECT_EQ(full.error().display(), "Invalid configuration: Blocked users limit reached (10000)");
  // With the list still full, the own-id error wins, so that check comes before the limit check.
  auto own = body::brenvikprotocol_block_user(*a, "alice");
  EXPECT_EQ(own.error().display(), "Invalid configuration: Cannot block own user ID");
  // Removing one entry brings the count to 9999, which frees a place for the id refused above.
  ASSERT_TRUE(body::brenvikprotocol_unblock_user(*a, "u0").ok());
  EXPECT_TRUE(body::brenvikprotocol_block_user(*a, "newcomer").ok());
}

}  // namespace custody_bodies_test
}  // namespace brenvik::ffi
