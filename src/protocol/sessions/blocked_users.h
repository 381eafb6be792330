// BlockedUsers: the set of users this device exchanges nothing with, and its
// records in the "blocked_users" category (key = user id, empty value; only
// the keys are ever read back). At most 10,000 ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/common/protocol_error.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/persist/state_category.h"
#include "util/result.h"

namespace brenvik {

class BlockedUsers : public Savepoint {
 public:
  static constexpr size_t kCapacity = 10'000;
  static constexpr size_t kListingCap = 16'384;
  static constexpr std::string_view kCategory = persist::category::kBlockedUsers;
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::blocking";
  static constexpr std::string_view kStorageLogTarget = "brenvik_protocol::protocol::storage";

  BlockedUsers() = default;
  BlockedUsers(const BlockedUsers&) = delete;
  BlockedUsers& operator=(const BlockedUsers&) = delete;

  // Validates and inserts; true when the id was newly added (then stored
  // through `storage` when there is one; a failed store is logged and the
  // block holds in memory). `local_user_id` may not be blocked.
  Result<bool, ProtocolError> block(const std::string& user_id, const std::string& local_user_id,
                                    ProtocolStateStorage* storage);
  // Validates and removes; true when the id was blocked (then its record is
  // deleted through `storage`; a failed delete is logged).
  Result<bool, ProtocolError> unblock(const std::string& user_id, ProtocolStateStorage* storage);

  bool contains(const std::string& user_id) const {
    return !set_.empty() && set_.contains(user_id);
  }
  size_t size() const { return set_.size(); }
  // The set as it is.
  const std::unordered_set<std::string>& ids() const { return set_; }
  // The set before the restore, put back when it fails.
  void snapshot() override { saved_ = set_; }
  void rollback() override {
    set_ = std::move(saved_);
    saved_.clear();
  }
  void discard_snapshot() override { saved_.clear(); }
  // Every id, sorted bytewise ascending.
  std::vector<std::string> sorted() const;

  // The start-up restore: lists the category's keys (at most 16,384 are
  // examined), skips invalid ids and the local id, stops at the capacity;
  // values are never read. A not-found listing is empty; any other listing
  // error is "Failed to list blocked users: " + its text.
  Result<void, ProtocolError> restore(ProtocolStateStorage& storage,
                                      const std::string& local_user_id);

 private:
  std::unordered_set<std::string> set_;
  std::unordered_set<std::string> saved_;
};

}  // namespace brenvik
