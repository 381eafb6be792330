// The per-launch delete budget of the restore, and the share of it that one
// category's restore may spend. A store full of bad records then costs a
// bounded number of deletions per launch and is cleaned over several
// launches instead of stalling one.
#pragma once

#include <cstdint>

namespace brenvik::persist {

struct LaunchDeleteBudget {
  static constexpr uint64_t kDeletions = 512;
  static constexpr uint64_t kShares = 5;
  // Deletions kept back for every share still to be cut from the budget.
  static constexpr uint64_t kReservePerShare = 64;

  uint64_t remaining = kDeletions;
  uint64_t shares_left = kShares;
};

struct DeleteShare {
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t deleted = 0;  // saturating: every deletion the share allowed
  uint64_t* pool = nullptr;
  bool exhausted = false;
  bool strict = false;

  // limit = the budget's remaining deletions.
  static DeleteShare whole(LaunchDeleteBudget& budget, bool strict);
  // shares_left drops by one (not below 0); limit = remaining - 64 x
  // shares_left (not below 0).
  static DeleteShare reserved(LaunchDeleteBudget& budget, bool strict);

  // Whether one more deletion is within the pool and the limit (no change).
  bool has_unit() const { return pool != nullptr && *pool > 0 && used < limit; }
};

// Takes one deletion: allowed with no share; within the pool and the limit
// it is counted against both; otherwise the share is exhausted and a strict
// share refuses (a lenient one allows without touching the pool).
bool consume_delete_budget(DeleteShare* share);

}  // namespace brenvik::persist
