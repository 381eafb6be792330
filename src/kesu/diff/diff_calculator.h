// DiffCalculator: the per-container diffs that move a document state from
// one version of the history to another, forwards (import), backwards or
// across branches (checkout).
//
// Sequence containers (lists, texts with their style anchors, and the
// positions of movable lists) are settled by a tracker per container that
// has replayed every operation of the history, so that concurrent inserts
// order the same way on every replica; the calculator keeps its trackers
// between calls and replays only what is new. Maps take, per touched key,
// the newest write visible at the target; movable-list elements their
// newest visible move and set; trees replay their moves in (Lamport, peer)
// order (TreeMoveCache); counters the sum of the increments gained minus
// those lost.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/common/version.h"
#include "kesu/state/doc_state.h"

namespace kesu {

class OpLog;

// Test hooks: whether an import may replay its new changes before the
// replica's own changes that the trackers still lack (on unless turned
// off; the setter returns the previous setting), and how many imports have
// done so in this process.
bool TEST_set_new_changes_first(bool on);
size_t TEST_imports_with_new_changes_first();
// Test hooks: whether the diff of an import that brings one insert into a
// sequence is read straight from the inserted run (on unless turned off);
// whether each such diff is also computed by the tracker and compared (a
// mismatch fails the import); how many this process has read so while they
// were compared. The setters return the previous setting.
bool TEST_set_lone_insert_diffs(bool on);
bool TEST_set_check_lone_insert_diffs(bool on);
size_t TEST_lone_insert_diffs_taken();

class DiffCalculator {
 public:
  DiffCalculator();
  ~DiffCalculator();
  DiffCalculator(DiffCalculator&&) noexcept;
  DiffCalculator& operator=(DiffCalculator&&) noexcept;

  // Diffs from (from_vv, from) to (to_vv, to); both versions must be in the
  // log. `mode` receives how the two versions stand to each other.
  std::vector<ContainerDiffEntry> calc(OpLog& log, const VersionVector& from_vv,
                                       const Frontiers& from, const VersionVector& to_vv,
                                       const Frontiers& to, DiffMode* mode);
  // As calc, for a version `to` that extends `from` by exactly `added`
  // (changes in causal order, just inserted into the log): neither the
  // graph walk nor the store read is needed.
  std::vector<ContainerDiffEntry> calc_added(OpLog& log, const VersionVector& from_vv,
                                             const VersionVector& to_vv,
                                             const std::vector<Change>& added);
  // Forgets every tracker (after the history was rolled back or replaced).
  // The base of map values stays.
  void reset();
  // For a history that starts at a shallow root: a container's state at
  // the root (none: it had none there). Trackers start at the root with its
  // elements as one placeholder run, which this state fills in where a diff
  // brings them back; map keys no retained write reaches take its entries.
  using BaseState = std::function<const ContainerState*(ContainerIdx)>;
  void set_base_state(BaseState base);
  // Containers that the calculator cannot diff (unknown kinds) met so far;
  // their states stay as they are.
  size_t skipped_containers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesu
