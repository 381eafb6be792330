/*
 * Splits a launch's delete allowance into shares that draw on one common pool, and charges deletes
 * to them; a share points into its budget, which must outlive it.
 */
#include "protocol/persist/delete_budget.h"
#include "util/saturate.h"

namespace brenvik::persist {
namespace {}  // namespace

DeleteShare DeleteShare::whole(LaunchDeleteBudget& budget, bool strict) {
  DeleteShare s;
  s.limit = budget.remaining;
  s.pool = &budget.remaining;
  s.strict = strict;
  return s;
}

DeleteShare DeleteShare::reserved(LaunchDeleteBudget& budget, bool strict) {
  // Leaves this share itself out of the reserve computed next, which covers only the shares still
  // to come.
  if (budget.shares_left > 0) --budget.shares_left;
  DeleteShare s;
  const uint64_t keep = budget.shares_left > UINT64_MAX / LaunchDeleteBudget::kReservePerShare
                            ? UINT64_MAX
                            : budget.shares_left * LaunchDeleteBudget::kReservePerShare;
  s.limit = budget.remaining > keep ? budget.remaining - keep : 0;
  s.pool = &budget.remaining;
  s.strict = strict;
  return s;
}

bool consume_delete_budget(DeleteShare* share) {
  if (share == nullptr) return true;
  if (share->has_unit()) {
    --*share->pool;
    ++share->used;
    share->deleted = saturating_increment(share->deleted);
    return true;
  }
  // Without a unit, a strict share refuses the delete; any other allows and counts it, leaving
  // `used` and the pool unchanged.
  share->exhausted = true;
  if (share->strict) return false;
  share->deleted = saturating_increment(share->deleted);
  return true;
}

}  // namespace brenvik::persist
