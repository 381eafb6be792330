// AppDagNode: a run of consecutive ops of one peer in the causal graph. The
// first op depends on `deps`; every later op depends only on the op before
// it, and Lamport timestamps inside the run are consecutive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kesu/common/version.h"
#include "kesu/dag/node_version.h"

namespace kesu {

// A version vector shared by reference: copying a handle is constant time,
// a holder that wants to change it copies the map first.
using PersistentVersionVector = std::shared_ptr<const VersionVector>;

// Set-once cell for a node's version: empty until computed, then fixed; a
// second filler keeps the first value. The cell is one atomic pointer to the
// version's shared block (8 bytes): every node holds a cell, most are never
// filled, and reading or emptying an empty one is one load. A filled cell is
// emptied or replaced only in a node nobody else holds (the *_unshared
// calls; there is no assignment), so no reader sees its block go.
class VvCell {
 public:
  VvCell() = default;
  VvCell(const VvCell& o) : b_(o.b_.load(std::memory_order_acquire)) {
    NodeVersion::retain(b_.load(std::memory_order_relaxed));
  }
  VvCell& operator=(const VvCell&) = delete;
  ~VvCell() { NodeVersion::release(b_.load(std::memory_order_relaxed)); }
  NodeVersion get() const {
    NodeVersion::Block* b = b_.load(std::memory_order_acquire);
    NodeVersion::retain(b);
    return NodeVersion(b);
  }
  // Empties the cell. REQUIRES: the caller holds the only reference to the
  // cell's node, so no other thread can reach the cell.
  void reset_unshared() {
    if (b_.load(std::memory_order_relaxed)) replace(nullptr);
  }
  // Fills the cell. REQUIRES: as reset_unshared (a node being built, not
  // yet handed to anybody).
  void init_unshared(NodeVersion v) { replace(std::exchange(v.b_, nullptr)); }
  // Returns the value the cell holds afterwards.
  NodeVersion set(NodeVersion v) const {
    if (!v) return get();
    NodeVersion::Block* mine = v.b_;
    NodeVersion::Block* held = nullptr;
    if (b_.compare_exchange_strong(held, mine, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      v.b_ = nullptr;  // its reference now belongs to the cell
      return get();
    }
    NodeVersion::retain(held);
    return NodeVersion(held);
  }

 private:
  void replace(NodeVersion::Block* b) {
    NodeVersion::release(b_.exchange(b, std::memory_order_acq_rel));
  }

  mutable std::atomic<NodeVersion::Block*> b_{nullptr};
};

struct AppDagNode {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  // 32 bits hold any run: its counters are at least 0 (a peer's history
  // starts at 0) and both its start and a change's length are at most
  // INT32_MAX. With the flag beside it the node is 64 bytes on 64-bit
  // systems, where a 64-bit length made it 72.
  uint32_t len = 0;
  bool has_successor = false;
  Frontiers deps;
  VvCell vv;  // the version the first op was made on, the node excluded

  Counter ctr_end() const { return Counter(int64_t(cnt) + int64_t(len)); }
  Counter ctr_last() const { return Counter(int64_t(cnt) + int64_t(len) - 1); }
  Lamport lamport_last() const { return Lamport(lamport + uint32_t(len) - 1); }
  bool contains(ID id) const {
    return id.peer == peer && cnt <= id.counter &&
           int64_t(id.counter) < int64_t(cnt) + int64_t(len);
  }
  // Ops [from, to) as a new shared node. A piece that starts later depends on
  // the op before it and derives its version from this node's; a piece that
  // stops before the end has a successor (the rest of this node).
  std::shared_ptr<AppDagNode> make_slice(uint64_t from, uint64_t to) const;
};

// The graph holds one node per run of changes; keep it from growing unseen.
static_assert(sizeof(void*) != 8 || sizeof(AppDagNode) == 64);

using AppDagNodePtr = std::shared_ptr<AppDagNode>;

}  // namespace kesu
