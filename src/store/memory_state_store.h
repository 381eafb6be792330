// A protocol-state storage held in memory: for hosts that persist nothing
// (every launch starts empty), and for measuring the protocol's own cost
// without a disk under it. Keys list in ascending byte order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/state_storage_provider.h"

namespace brenvik::store {

class MemoryStateStore : public StateStorageProvider {
 public:
  Result<void, StateStorageError> store(std::string_view category, std::string_view key_id,
                                        ByteView value) override;
  Result<std::optional<Bytes>, StateStorageError> load(std::string_view category,
                                                       std::string_view key_id) override;
  Result<void, StateStorageError> delete_(std::string_view category,
                                          std::string_view key_id) override;
  Result<std::vector<std::string>, StateStorageError> list_keys(std::string_view category) override;

  // Records in one category / in all.
  size_t count(std::string_view category) const;
  size_t size() const;
  // Every record as (category, key) -> value, copied under the lock.
  std::map<std::pair<std::string, std::string>, Bytes> records() const;

 private:
  // Category, then key: a lookup by views allocates nothing and compares
  // keys of one category only.
  using Category = std::map<std::string, Bytes, std::less<>>;
  // A new record's buffer: one a deleted record left, when there is one.
  Bytes take_spare();
  // Keeps a deleted record's buffer for the next new record (a few at most).
  void keep_spare(Bytes&& b);

  mutable std::mutex mu_;
  std::map<std::string, Category, std::less<>> data_;
  // Records that live for one message (an outbox entry until its
  // acknowledgement) would otherwise cost an allocation and a free each.
  std::vector<Bytes> spare_;
};

}  // namespace brenvik::store
