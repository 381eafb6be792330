#include "store/memory_state_store.h"

namespace brenvik::store {
namespace {
std::pair<std::string, std::string> addr(std::string_view c, std::string_view k) {
  return {std::string(c), std::string(k)};
}
}  // namespace

Result<void, StateStorageError> MemoryStateStore::store(std::string_view category,
                                                        std::string_view key_id, ByteView value) {
  std::lock_guard g(mu_);
  data_[addr(category, key_id)] = Bytes(value.begin(), value.end());
  return {};
}

Result<std::optional<Bytes>, StateStorageError> MemoryStateStore::load(std::string_view category,
                                                                       std::string_view key_id) {
  std::lock_guard g(mu_);
  auto it = data_.find(addr(category, key_id));
  if (it == data_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<void, StateStorageError> MemoryStateStore::delete_(std::string_view category,
                                                          std::string_view key_id) {
  std::lock_guard g(mu_);
  data_.erase(addr(category, key_id));
  return {};
}

Result<std::vector<std::string>, StateStorageError> MemoryStateStore::list_keys(
    std::string_view category) {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (auto it = data_.lower_bound(addr(category, ""));
       it != data_.end() && it->first.first == category; ++it)
    out.push_back(it->first.second);
  return out;
}

size_t MemoryStateStore::count(std::string_view category) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto it = data_.lower_bound(addr(category, ""));
       it != data_.end() && it->first.first == category; ++it)
    ++n;
  return n;
}

std::map<std::pair<std::string, std::string>, Bytes> MemoryStateStore::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {data_.begin(), data_.end()};
}

size_t MemoryStateStore::size() const {
  std::lock_guard g(mu_);
  return data_.size();
}

}  // namespace brenvik::store
