/*
 * Keeps the set of blocked ids in memory and mirrors its changes into one storage record per id.
 * block and unblock validate the id, change the set and only then touch storage, so the set
 * decides the result and a storage failure does not undo the change. restore fills the set from
 * the listed keys and fails only when the listing itself fails with something other than
 * not-found.
 */
#include "protocol/sessions/blocked_users.h"

#include <algorithm>

#include "message_model/identifier.h"
#include "util/log.h"

namespace brenvik {

namespace {

Result<void, ProtocolError> check_id(const std::string& user_id) {
  auto r = validate_identifier(user_id, "User ID");
  if (!r.ok()) return Err(ProtocolError::invalid_config("Invalid user ID: " + r.error().message()));
  return {};
}

}  // namespace

Result<bool, ProtocolError> BlockedUsers::block(const std::string& user_id,
                                                const std::string& local_user_id,
                                                ProtocolStateStorage* storage) {
  BRENVIK_TRY_VOID(check_id(user_id));
  if (user_id == local_user_id)
    return Err(ProtocolError::invalid_config("Cannot block own user ID"));
  // The contains test lets an id that is already blocked pass at the limit: with 10,000 ids held,
  // blocking one of them again returns false, while a new id gets the error.
  if (set_.size() >= kCapacity && !set_.contains(user_id))
    return Err(ProtocolError::invalid_config("Blocked users limit reached (" +
                                             std::to_string(kCapacity) + ")"));
  if (!set_.insert(user_id).second) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "User already blocked"},
                {"user_id", user_id});
    return false;
  }
  // A null storage means that the block is held in memory only.
  if (storage != nullptr) {
    if (auto r = storage->store(kCategory, user_id, ByteView{}); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kStorageLogTarget, {"message", "Failed to persist blocked user"},
                  {"user_id", user_id}, {"error", r.error().message()});
  }
  return true;
}

Result<bool, ProtocolError> BlockedUsers::unblock(const std::string& user_id,
                                                  ProtocolStateStorage* storage) {
  BRENVIK_TRY_VOID(check_id(user_id));
  if (set_.erase(user_id) == 0) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "User was not blocked"},
                {"user_id", user_id});
    return false;
  }
  if (storage != nullptr) {
    if (auto r = storage->delete_(kCategory, user_id); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kStorageLogTarget,
                  {"message", "Failed to delete blocked user from storage"}, {"user_id", user_id},
                  {"error", r.error().message()});
  }
  return true;
}

std::vector<std::string> BlockedUsers::sorted() const {
  // The set has no defined iteration order, so a copy is sorted to give the same result for the
  // same ids.
  std::vector<std::string> out(set_.begin(), set_.end());
  std::sort(out.begin(), out.end());  // std::string compares bytewise (char_traits<char>)
  return out;
}

Result<void, ProtocolError> BlockedUsers::restore(ProtocolStateStorage& storage,
                                                  const std::string& local_user_id) {
  auto listed = storage.list_keys(kCategory);
  std::vector<std::string> keys;
  // A not-found listing leaves keys empty, and the restore then runs through and succeeds without
  // adding an id.
  if (listed.ok()) {
    keys = std::move(listed).value();
  } else if (listed.error().kind != StateStorageError::Kind::NotFound) {
    return Err(
        ProtocolError::internal("Failed to list blocked users: " + listed.error().message()));
  }
  // Bounds the work on a huge listing. The cap lies 6,384 above the capacity, so that many entries
  // can be skipped and 10,000 ids still be restored.
  const size_t examined = std::min(keys.size(), kListingCap);
  for (size_t i = 0; i < examined; ++i) {
    const std::string& key = keys[i];
    if (!validate_identifier(key, "User ID").ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Skipping blocked user entry with invalid user ID"},
                  {"user_id", key});
      continue;
    }
    if (key == local_user_id) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Skipping blocked user entry naming the local user"},
                  {"user_id", key});
      continue;
    }
    // Tested after the two skips, so only a further usable key triggers the warning: exactly
    // 10,000 usable keys restore silently, and the next one ends the loop.
    if (set_.size() >= kCapacity) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Blocked-user store holds more entries than the live cap admits; restoring the "
                   "first 10000 and ignoring the rest"},
                  {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kCapacity)});
      break;
    }
    // Goes straight into the set and not through block, which would write back a record that was
    // just listed.
    set_.insert(key);
  }
  // Looks at the whole listing, so this is logged even when the loop stopped early at the
  // capacity.
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Blocked-user store listed more entries than any legitimate run can produce; "
                 "ignoring the tail"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
  if (!set_.empty())
    BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Restored blocked users from storage"},
                {"count", uint64_t(set_.size())});
  return {};
}

}  // namespace brenvik
