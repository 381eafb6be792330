// Stores that die at their k-th write, for tests that kill a process at a
// durable step: from the write numbered `die_at` on, nothing lands, and the
// process never learns it. Then the test starts the device again over what
// had landed.
#pragma once

#include <memory>

#include "../../bench/e2e/relay_burst.h"
#include "mls/mls_storage.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {

// The writes of one process, and where it dies: the write numbered
// `die_at` (from 0, counted from arming) does not land, nor any after it.
// The kill points are the writes of the protocol-state store and of the
// MLS store (a ratchet step that did not land, a session half set up) and
// the moments before and after its host takes a final report
// (die_at_events).
struct Death {
  int64_t die_at = -1;  // never
  int64_t writes = 0;
  bool dead = false;
  bool* muted = nullptr;
  // Whether this write lands: the one numbered `die_at` does not, nor any
  // after it.
  bool lands() {
    if (dead) return false;
    if (writes == die_at) {
      dead = true;
      if (muted) *muted = true;
      return false;
    }
    ++writes;
    return true;
  }
};

// The moments right before and right after its host takes a final report
// or a text are kill points too: the process dies there, inside the
// host's callbacks of that call, before the frames of that call left.
inline void die_at_events(relay_burst::Device& d, const std::shared_ptr<Death>& death) {
  d.at_event = [death](bool after) {
    (void)after;
    return death->lands();
  };
}

// The dead process never learns that its writes went nowhere: what it
// does after its death reaches no one.
class DyingStateStore final : public store::MemoryStateStore {
 public:
  explicit DyingStateStore(std::shared_ptr<Death> death) : death_(std::move(death)) {}
  Result<void, StateStorageError> store(std::string_view c, std::string_view k,
                                        ByteView v) override {
    if (!death_->lands()) return {};
    return MemoryStateStore::store(c, k, v);
  }
  Result<void, StateStorageError> delete_(std::string_view c, std::string_view k) override {
    if (!death_->lands()) return {};
    return MemoryStateStore::delete_(c, k);
  }

 private:
  std::shared_ptr<Death> death_;
};

class DyingMlsStorage final : public mls::MlsStorage {
 public:
  DyingMlsStorage(std::shared_ptr<mls::MlsStorage> inner, std::shared_ptr<Death> death)
      : inner_(std::move(inner)), death_(std::move(death)) {}
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    if (!death_->lands()) return {};
    return inner_->store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    return inner_->load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    if (!death_->lands()) return {};
    return inner_->delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    return inner_->list_keys(t);
  }

 private:
  std::shared_ptr<mls::MlsStorage> inner_;
  std::shared_ptr<Death> death_;
};

}  // namespace brenvik::testing
