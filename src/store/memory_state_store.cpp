/*
 * Holds records as byte buffers in a two-level map, category then key, with one mutex over both
 * the map and the list of spare buffers. A deleted record's buffer moves to the spare list and the
 * next new key picks it up, so records that come and go reuse memory. Reads hand out copies, so
 * callers hold nothing that points into the map.
 */
#include "store/memory_state_store.h"

namespace brenvik::store {

Result<void, StateStorageError> MemoryStateStore::store(std::string_view category,
                                                        std::string_view key_id, ByteView value) {
  std::lock_guard g(mu_);
  auto cat = data_.find(category);
  // The find takes views, so strings are built just for a category or key that is not there yet.
  if (cat == data_.end()) cat = data_.emplace(std::string(category), Category{}).first;
  if (auto it = cat->second.find(key_id); it != cat->second.end()) {
    it->second.assign(value.begin(), value.end());  // in the record's own buffer
  } else {
    Bytes bytes = take_spare();
    bytes.assign(value.begin(), value.end());
    cat->second.emplace(std::string(key_id), std::move(bytes));
  }
  return {};
}

Result<std::optional<Bytes>, StateStorageError> MemoryStateStore::load(std::string_view category,
                                                                       std::string_view key_id) {
  std::lock_guard g(mu_);
  auto cat = data_.find(category);
  if (cat == data_.end()) return std::optional<Bytes>();
  auto it = cat->second.find(key_id);
  if (it == cat->second.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<void, StateStorageError> MemoryStateStore::delete_(std::string_view category,
                                                          std::string_view key_id) {
  std::lock_guard g(mu_);
  auto cat = data_.find(category);
  if (cat == data_.end()) return {};
  if (auto it = cat->second.find(key_id); it != cat->second.end()) {
    // The buffer has to be moved out first, since the erase destroys the record.
    keep_spare(std::move(it->second));
    cat->second.erase(it);
  }
  // Dropping an emptied category keeps short-lived category names from piling up in the map.
  if (cat->second.empty()) data_.erase(cat);
  return {};
}

Result<std::vector<std::string>, StateStorageError> MemoryStateStore::list_keys(
    std::string_view category) {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  auto cat = data_.find(category);
  if (cat == data_.end()) return out;
  out.reserve(cat->second.size());
  for (const auto& [key, value] : cat->second) out.push_back(key);
  return out;
}

// The caller must already hold mu_: spare_ is shared, and one thread cannot lock a std::mutex
// twice.
Bytes MemoryStateStore::take_spare() {
  if (spare_.empty()) return {};
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void MemoryStateStore::keep_spare(Bytes&& b) {
  constexpr size_t kMaxSpare = 8;
  // A large buffer is let go: a spare should not pin memory.
  constexpr size_t kMaxSpareBytes = 64 * 1024;
  // The test is on capacity, not size, because clear() leaves the allocation as it was: a 10-byte
  // value in a 100 KiB buffer is let go here.
  if (spare_.size() < kMaxSpare && b.capacity() <= kMaxSpareBytes) {
    b.clear();
    spare_.push_back(std::move(b));
  }
}

size_t MemoryStateStore::count(std::string_view category) const {
  std::lock_guard g(mu_);
  auto cat = data_.find(category);
  return cat == data_.end() ? 0 : cat->second.size();
}

std::map<std::pair<std::string, std::string>, Bytes> MemoryStateStore::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::pair<std::string, std::string>, Bytes> out;
  for (const auto& [category, records] : data_)
    for (const auto& [key, value] : records) out.emplace(std::make_pair(category, key), value);
  return out;
}

size_t MemoryStateStore::size() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [category, records] : data_) n += records.size();
  return n;
}

}  // namespace brenvik::store
