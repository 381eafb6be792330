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
//
// The mode of a calculation says how much of that is needed. When the new
// changes are all newer than the version they are applied to (`Linear`: they
// extend it along one chain; `ImportGreaterUpdates`: they are applied to
// the empty version), map keys and tree moves are taken from the fed ops
// alone, the latest per key winning or the moves in order; otherwise
// (`Checkout`, `Import`) the winners are read from the history, and a map key
// whose value is the same at both versions is left out. In `Linear` a text's
// ops compose straight into its diff (RichtextLinearDiff) and its tracker is
// left behind; the first calculation that needs that tracker again replays
// the text's missing ops into it first.
//
// A calculator kept by the document for its checkouts (`Persist`) always
// computes in `Checkout` mode; an import asks a `Once` calculator, which
// takes the mode the versions allow and refuses a second calculation.
#pragma once

#include <cstdint>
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

// Test hook: how many imports in this process diffed their sequences with
// trackers started at the import's start version (the shared trackers being
// cold) instead of replaying the history before it.
size_t TEST_imports_on_started_trackers();

// Test hooks: when a checkout with cold trackers diffs lists, texts and
// movable lists with trackers started at the common ancestor of its two
// versions: never, when
// the changes between the versions are at most half the history (the
// default), or always (the setter returns the previous setting); how many
// container diffs this process has computed so, and how many runs of
// elements those diffs brought back by the name a delete gave them.
enum class StartVersions : uint8_t { Off, Near, Always };
StartVersions TEST_set_start_versions(StartVersions when);
size_t TEST_start_version_diffs();
size_t TEST_start_version_named_runs();
// Of those, the movable lists' diffs, and their list items brought back by
// the name of the move that took them.
size_t TEST_start_version_movable_diffs();
size_t TEST_start_version_named_moves();

enum class RetainMode : uint8_t { Once, Persist };

// The text of the failure of a second calculation on a `Once` calculator.
extern const char* const kMsgOnceUsedTwice;

class DiffCalculator {
 public:
  explicit DiffCalculator(RetainMode retain = RetainMode::Persist);
  ~DiffCalculator();
  DiffCalculator(DiffCalculator&&) noexcept;
  DiffCalculator& operator=(DiffCalculator&&) noexcept;

  // A `Once` calculator for one import that replays into `kept`'s trackers
  // (which then follow the import) instead of trackers of its own.
  // REQUIRES: `kept` outlives the returned calculator and is not used while
  // it is.
  static DiffCalculator once_over(DiffCalculator& kept);

  RetainMode retain_mode() const { return retain_; }

  // Test hook: whether a `Linear` calculation composes the ops of a text
  // into its diff (on unless turned off) instead of replaying them in its
  // tracker. A calculator made by once_over follows its kept one.
  void TEST_set_linear_text_diffs(bool on);

  // Only containers the filter accepts are fed and computed.
  using ContainerFilter = std::function<bool(ContainerIdx)>;

  // Diffs from (from_vv, from) to (to_vv, to); both versions must be in the
  // log. `mode` receives the mode the diffs were computed in (`Linear` and
  // no diff for equal versions): a `Persist` calculator computes in
  // `Checkout`; a `Once` one in the mode the common-ancestor search answers
  // for the two versions (`Checkout` becoming `Import` when `to` holds
  // `from`). A `Once` calculator used before throws
  // InternalError(kMsgOnceUsedTwice).
  // `added`, when the caller knows it: the changes, in causal order and just
  // inserted into the log, by which `to` extends `from` exactly. They are
  // then the walk, and neither the graph walk nor the store read is needed.
  std::vector<ContainerDiffEntry> calc(OpLog& log, const VersionVector& from_vv,
                                       const Frontiers& from, const VersionVector& to_vv,
                                       const Frontiers& to, DiffMode* mode,
                                       const ContainerFilter& filter = {},
                                       const std::vector<Change>* added = nullptr);
  // Forgets every tracker (after the history was rolled back or replaced).
  // The base of map values and the test hook's setting stay.
  void reset();
  // For a history that starts at a shallow root: a container's state at
  // the root (none: it had none there). Trackers start at the root with its
  // elements as one placeholder run, which this state fills in where a diff
  // brings them back; map keys no retained write reaches take its entries.
  using BaseState = std::function<const ContainerState*(ContainerIdx)>;
  void set_base_state(BaseState base);
  // The containers that the ops of the last calculation name (those the
  // filter accepts), each once, in the order their first op came; valid
  // until the next calculation.
  const std::vector<ContainerIdx>& containers_met() const;
  // Containers that the calculator cannot diff (unknown kinds) met so far;
  // their states stay as they are.
  size_t skipped_containers() const;

 private:
  struct Impl;
  // A calculator on `borrowed`'s trackers, none of its own made.
  DiffCalculator(RetainMode retain, Impl* borrowed);
  // Marks a `Once` calculator used; throws when it was.
  void take_use();
  RetainMode retain_ = RetainMode::Persist;
  bool used_ = false;
  // The trackers: owned, or (once_over) borrowed from a kept calculator.
  std::unique_ptr<Impl> own_;
  Impl* impl_ = nullptr;
};

}  // namespace kesu
