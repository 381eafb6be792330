// The blocked-user set and its records: refusals with their texts, the cap,
// sorted listing, and the restore that reads only keys.
#include <gtest/gtest.h>

#include <map>

#include "protocol/sessions/blocked_users.h"

namespace brenvik {
namespace {

// An in-memory storage keeps records by category and key, and can be told to fail its stores or
// listings, while two tests drive BlockedUsers against it. The first builds up one set step by
// step, so each check depends on the entries left by the lines before it. The second blocks
// through one object and restores into others, so the storage's map is all that links them.
class KeyStorage final : public ProtocolStateStorage {
 public:
  Result<void, StateStorageError> store(std::string_view c, std::string_view k,
                                        ByteView v) override {
    // Checked before the write, so a failed store leaves the map unchanged.
    if (fail) return Err(StateStorageError{StateStorageError::Kind::Store, "Store failed"});
    data[std::string(c)][std::string(k)] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<std::optional<Bytes>, StateStorageError> load(std::string_view,
                                                       std::string_view) override {
    ++loads;
    // Reports no value whatever the map holds; the restore test relies only on the call count.
    return std::optional<Bytes>{};
  }
  Result<void, StateStorageError> delete_(std::string_view c, std::string_view k) override {
    data[std::string(c)].erase(std::string(k));
    return {};
  }
  Result<std::vector<std::string>, StateStorageError> list_keys(std::string_view c) override {
    // The error stays set across calls until a test replaces it.
    if (list_error) return Err(*list_error);
    std::vector<std::string> out;
    for (const auto& [k, v] : data[std::string(c)]) out.push_back(k);
    return out;
  }
  std::map<std::string, std::map<std::string, Bytes>> data;
  std::optional<StateStorageError> list_error;
  bool fail = false;
  int loads = 0;
};

TEST(BlockedUsers, RefusalsListingAndTheCap) {
  BlockedUsers b;
  KeyStorage s;
  EXPECT_FALSE(b.contains("a"));
  EXPECT_TRUE(b.sorted().empty());
  // Blocked out of order, with one id a prefix of another, so insertion order cannot pass for
  // sorted order.
  for (const char* id : {"b", "a", "ab"}) ASSERT_TRUE(*b.block(id, "me", &s));
  EXPECT_EQ(b.sorted(), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_FALSE(*b.block("a", "me", &s)) << "already blocked: nothing new";
  EXPECT_EQ(s.data["blocked_users"].size(), 3u);
  EXPECT_TRUE(s.data["blocked_users"]["a"].empty()) << "the value is empty";

  auto own = b.block("me", "me", &s);
  EXPECT_EQ(own.error().message(), "Invalid configuration: Cannot block own user ID");
  auto bad = b.block("a/b", "me", &s);
  EXPECT_EQ(bad.error().message().rfind("Invalid configuration: Invalid user ID: User ID ", 0), 0u);

  // Starts at 3, since the refused ids added nothing: u3 to u9999 make 9,997 more entries. The
  // null storage keeps them in memory only.
  for (size_t i = b.size(); i < BlockedUsers::kCapacity; ++i)
    ASSERT_TRUE(b.block("u" + std::to_string(i), "me", nullptr).ok());
  auto full = b.block("one-more", "me", nullptr);
  EXPECT_EQ(full.error().message(), "Invalid configuration: Blocked users limit reached (10000)");
  EXPECT_TRUE(b.block("a", "me", nullptr).ok()) << "an id already blocked passes at any size";
  // Frees one slot (10,000 to 9,999), which is why the id refused above is accepted two lines
  // later.
  ASSERT_TRUE(*b.unblock("a", &s));
  EXPECT_FALSE(s.data["blocked_users"].contains("a"));
  EXPECT_TRUE(*b.block("one-more", "me", nullptr));
  EXPECT_FALSE(*b.unblock("never", &s));

  // A failed store keeps the block in memory.
  BlockedUsers c;
  s.fail = true;
  EXPECT_TRUE(*c.block("x", "me", &s));
  EXPECT_TRUE(c.contains("x"));
}

TEST(BlockedUsers, RestoreReadsKeysOnlySkipsBadOnesAndStopsAtTheCap) {
  KeyStorage s;
  {
    BlockedUsers before;
    ASSERT_TRUE(before.block("carol", "me", &s).ok());
    ASSERT_TRUE(before.block("dave", "me", &s).ok());
    ASSERT_TRUE(before.unblock("dave", &s).ok());
  }
  // Written straight into the map, because block refuses the user's own id.
  s.data["blocked_users"]["me"] = {};
  s.data["blocked_users"][".."] = {};
  BlockedUsers after;
  ASSERT_TRUE(after.restore(s, "me").ok());
  EXPECT_EQ(after.sorted(), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(s.loads, 0) << "values are never read";
  EXPECT_TRUE(s.data["blocked_users"].contains("me")) << "skipped records are not deleted";

  // With carol and the two skipped records this makes 10,004 keys, 10,002 of them usable, so the
  // cap is what ends the restore, and it still succeeds.
  for (int i = 0; i < 10'001; ++i) s.data["blocked_users"]["p" + std::to_string(i)] = {};
  BlockedUsers capped;
  ASSERT_TRUE(capped.restore(s, "me").ok());
  EXPECT_EQ(capped.size(), BlockedUsers::kCapacity);

  s.list_error = StateStorageError{StateStorageError::Kind::NotFound, "none"};
  EXPECT_TRUE(BlockedUsers().restore(s, "me").ok()) << "not found lists as empty";
  // Any kind other than NotFound must not pass for an empty list, or a failed read would look like
  // nobody being blocked.
  s.list_error = StateStorageError{StateStorageError::Kind::Load, "Load failed"};
  auto r = BlockedUsers().restore(s, "me");
  EXPECT_EQ(r.error().message(),
            "Failed to list blocked users: Failed to load protocol state: Load failed");
}

}  // namespace
}  // namespace brenvik
