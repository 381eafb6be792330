/*
 * Moves side-held op runs into their changes, then empties the list; also throws for an impossible
 * change length.
 */
#include "kesu/change/decoded_ops.h"

#include "kesu/common/internal_error.h"

namespace kesu {

void DecodedOps::throw_length_out_of_range() {
  throw InternalError("change length out of range");
}

void DecodedOps::move_all_into(std::vector<Change>& changes) {
  for (size_t i = 0; i < starts.size() && i < changes.size(); ++i) move_into(i, changes[i].ops);
  ops.clear();
  starts.clear();
}

}  // namespace kesu
