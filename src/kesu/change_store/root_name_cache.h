// RootNameCache: the root containers the stored changes touch, so that an
// import can tell cheaply whether a root is already in use. The set is
// bounded: once it cannot be kept exactly (an unresolvable container, or
// names beyond the byte budget) it is given up for good and every question
// is answered "maybe".
#pragma once

#include <unordered_set>

#include "kesu/common/container_id.h"

namespace kesu {

struct RootNameCache {
  enum class State : uint8_t { NotBuilt = 0, Built = 1, Invalidated = 2 };
  // The most name bytes the set holds before it is given up.
  static constexpr size_t kMaxBytes = 262'144;

  State state = State::NotBuilt;
  size_t used_bytes = 0;
  std::unordered_set<ContainerID> roots;

  // Adds `id` when it is a plain root container not in `roots` yet, counting
  // its name's bytes into `used`. Normal containers and mergeable children
  // are passed over (true). False when the name would take `used` past the
  // budget: the caller stops collecting (nothing is added then).
  static bool add_root_within_budget(std::unordered_set<ContainerID>& roots, size_t& used,
                                     const ContainerID& id) {
    const auto* root = id.as_root();
    if (!root || id.is_mergeable_child()) return true;
    if (roots.contains(id)) return true;
    const size_t len = root->name.as_str().size();
    if (len > kMaxBytes - used) return false;
    used += len;
    roots.insert(id);
    return true;
  }
  void invalidate() {
    state = State::Invalidated;
    roots.clear();
    used_bytes = 0;
  }
};

}  // namespace kesu
