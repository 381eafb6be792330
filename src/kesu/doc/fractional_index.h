// Fractional indexes: byte strings compared lexicographically, from which
// a key strictly between two others can always be drawn, so that a node can
// be placed between two siblings without renumbering them.
#pragma once

#include "kesu/common/id.h"

namespace kesu {

// A key above `lo` (none: no lower bound) and below `hi` (none: no upper
// bound). Keys it makes never end in a zero byte, which keeps room below
// each of them. When lo is not below hi no such key exists: the result is
// then just above lo, and the siblings' tie is settled by their ids.
Bytes fractional_between(const Bytes* lo, const Bytes* hi);

}  // namespace kesu
