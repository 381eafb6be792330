// Stores that die at their k-th write, as a process killed there would
// leave them: from that write on nothing lands, and the dead process never
// learns it (its calls still answer success).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mls/mls_storage.h"
#include "store/memory_state_store.h"

namespace brenvik::testing::dying_stores {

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

// Runs `run` once with no death, which counts the kill points, then once
// killed at each of them in turn. `run(die_at)` returns the writes it made,
// or a negative count when the death was never reached. The sweep stops at
// the first kill point that fails (its failures tell the fault), and one
// that reached no kill point proved nothing.
inline void sweep_every_kill_point(const std::string& what,
                                   const std::function<int64_t(int64_t die_at)>& run) {
  const int64_t points = run(-1);
  ASSERT_GT(points, 0) << what << ": no kill point";
  int64_t reached = 0;
  for (int64_t k = 0; k < points; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(points));
    if (run(k) >= 0) ++reached;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(reached, 0) << what;
  std::printf("%s: %lld kill points, %lld reached\n", what.c_str(),
              static_cast<long long>(points), static_cast<long long>(reached));
}

}  // namespace brenvik::testing::dying_stores
