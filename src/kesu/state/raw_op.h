// The local operation a handler applies to a container state.
#pragma once

#include <vector>

#include "kesu/change/op.h"
#include "kesu/common/id.h"
#include "kesu/common/value.h"
#include "kesu/shared_arena/container_idx.h"

namespace kesu {

// ---- local operations ---------------------------------------------------------

// One operation as a handler makes it: its full id, its container and its
// content. A list or movable-list insert carries its values itself in
// `values` (the content's arena range is not read).
struct RawOp {
  IdFull id;
  ContainerIdx container;
  OpContent content;
  std::vector<KesuValue> values;
};

}  // namespace kesu
