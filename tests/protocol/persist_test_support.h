// A protocol-state storage in memory with the faults a host's provider can
// show: a failing listing, load or store per category, and counters of what
// reached it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "protocol/mls_state/state_storage.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {

// Puts a fault check in front of an in-memory store so a test can make storage calls fail by
// category. Each override looks its category up in its own error map first and returns a copy of
// the entry found, so the fault hits every key there and repeats until the test erases it. Without
// an entry, the call goes on to the base store, with writes and deletions counted on the way.
class FaultyStateStore final : public store::MemoryStateStore {
 public:
  using Base = store::MemoryStateStore;
  Result<void, StateStorageError> store(std::string_view c, std::string_view k,
                                        ByteView v) override {
    if (auto it = store_error.find(std::string(c)); it != store_error.end()) return Err(it->second);
    // Counted after the fault check but before the base call: two writes to "a" and one refused in
    // "b" leave stores at 2 and no "b" in stores_in.
    ++stores;
    ++stores_in[std::string(c)];
    return Base::store(c, k, v);
  }
  Result<std::optional<Bytes>, StateStorageError> load(std::string_view c,
                                                       std::string_view k) override {
    if (auto it = load_error.find(std::string(c)); it != load_error.end()) return Err(it->second);
    return Base::load(c, k);
  }
  Result<void, StateStorageError> delete_(std::string_view c, std::string_view k) override {
    if (auto it = delete_error.find(std::string(c)); it != delete_error.end())
      return Err(it->second);
    // Counts calls passed on, whether or not the key exists.
    ++deletes;
    return Base::delete_(c, k);
  }
  Result<std::vector<std::string>, StateStorageError> list_keys(std::string_view c) override {
    if (auto it = list_error.find(std::string(c)); it != list_error.end()) return Err(it->second);
    return Base::list_keys(c);
  }

  // Writes past the faults and counters (what an earlier launch left).
  void poke(std::string_view c, std::string_view k, ByteView v) { (void)Base::store(c, k, v); }
  // Ignores load_error; nullopt means either a missing key or a failed base load.
  std::optional<Bytes> peek(std::string_view c, std::string_view k) {
    auto r = Base::load(c, k);
    return r.ok() ? r.value() : std::nullopt;
  }

  std::map<std::string, StateStorageError> list_error;
  std::map<std::string, StateStorageError> load_error;
  std::map<std::string, StateStorageError> store_error;
  std::map<std::string, StateStorageError> delete_error;
  std::map<std::string, int> stores_in;
  int stores = 0;
  int deletes = 0;
};

inline StateStorageError storage_error(StateStorageError::Kind k, std::string text) {
  return StateStorageError{k, std::move(text)};
}

}  // namespace brenvik::testing
