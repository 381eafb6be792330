// DocState: the current value of one document, the state of every container
// at one version of the history. It changes through local operations of an
// open transaction and through batches of diffs computed on import and
// checkout; while event recording is on it keeps the applied batches and
// turns runs of them into document events.
//
// Not thread-safe: every call runs under the document's state lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kesu/state/container_store.h"

namespace kesu {

enum class TriggerKind : uint8_t { Local, Import, Checkout };

// One container's part of a batch: an internal diff on the way in, its
// event form once applied while recording.
struct ContainerDiffEntry {
  ContainerIdx idx;
  bool bring_back = false;
  DiffMode diff_mode = DiffMode::Import;
  std::optional<InternalDiff> internal;
  std::optional<StateEventDiff> event;
};

struct DocStateDiff {
  InternalString origin;
  TriggerKind trigger = TriggerKind::Import;
  std::vector<ContainerDiffEntry> entries;
  Frontiers new_version;
};

struct ChildIndex {
  enum class Kind : uint8_t { Key, Seq, Node };
  Kind kind = Kind::Key;
  InternalString key;
  size_t seq = 0;
  TreeID node;
  bool operator==(const ChildIndex&) const = default;
};

struct PathItem {
  ContainerID id;
  ChildIndex index;
};

struct ContainerEvent {
  ContainerID id;
  ContainerIdx idx;
  StateEventDiff diff;
  bool is_unknown = false;
  std::vector<PathItem> path;
};

struct DocEvent {
  Frontiers from, to;
  InternalString origin;
  TriggerKind trigger = TriggerKind::Import;
  std::vector<ContainerEvent> events;
};

// The refusal of a diff while a transaction holds edits in the state.
inline constexpr const char* kMsgDiffInTxn = "apply_diff should not be called in a transaction";

class DocState {
 public:
  explicit DocState(SharedArena arena);

  // The document's hidden-root set and hide-empty-roots flag, shared with
  // the container store.
  void set_root_config(std::shared_ptr<HiddenRoots> hidden,
                       std::shared_ptr<std::atomic<bool>> hide_empty);

  ContainerStore& store() { return store_; }
  const SharedArena& arena() const { return arena_; }
  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  // set_frontiers(Frontiers(id)) without building one: each local op moves
  // the state to its own last id (inlined: every keystroke passes here).
  [[gnu::always_inline]] void set_frontiers_single(ID id) { frontiers_.set_single(id); }
  bool in_txn() const { return in_txn_; }
  void set_in_txn(bool v) { in_txn_ = v; }
  // Nothing is in the state: no transaction is open, the arena holds no
  // value and no text (a container that was only named, as by handing out
  // its handler, leaves nothing there), the store holds no stored entry,
  // and every loaded entry is empty (an encoded one whose value was read
  // counts as holding something; a counter is never empty). A shallow
  // root's state is its owner's to check.
  bool is_empty();

  // Applies one operation of the open transaction to its container.
  KesuResult<void> apply_local_op(const RawOp& op);
  // The same from its parts: `content` is left as it came (the caller moves
  // it on into the transaction); a text insert or delete on a loaded text
  // (the keystroke path) is applied without building a RawOp.
  KesuResult<void> apply_local_op(IdFull id, ContainerIdx container, OpContent& content,
                                  std::vector<KesuValue>&& values);
  // Applies a batch in depth order (parents first). List diffs are checked
  // against their lists before anything changes.
  KesuResult<void> apply_diff(DocStateDiff batch, DiffMode mode);
  // Back to empty, keeping the recording switch.
  void reset();

  // ---- event recording ---------------------------------------------------------
  void set_recording(bool on);
  bool is_recording() const { return recording_; }
  void pre_txn(const InternalString& origin, TriggerKind trigger);
  void record_diff(DocStateDiff batch);
  void convert_recorded_diffs();
  std::vector<DocEvent> take_events();

  // ---- queries -------------------------------------------------------------------
  std::optional<ChildIndex> get_child_index(ContainerIdx parent, const ContainerID& child);
  // Root first; none when the container has no live path from a root.
  std::optional<std::vector<PathItem>> get_path(ContainerIdx idx);
  // A container's value with its child containers' values nested in place.
  KesuResult<KesuValue> get_container_deep_value(ContainerIdx idx);
  // Root name -> deep value.
  KesuResult<KesuValue> get_deep_value();
  // Lengths answered from the container's entry: an entry still encoded
  // decodes its value section only, never its state. 0 when the container
  // has no entry (or is not of a matching kind).
  KesuResult<uint64_t> list_len(ContainerIdx idx);
  KesuResult<uint64_t> text_len(ContainerIdx idx, TextLenUnit unit);
  KesuResult<uint64_t> text_len_unicode(ContainerIdx idx) {
    return text_len(idx, TextLenUnit::Unicode);
  }
  // Every root-id container the store holds, mergeable children included.
  KesuResult<std::vector<ContainerIdx>> stored_root_containers();
  // Every container reachable from a stored root through container values,
  // each checked against the parent its entry and the arena record; cached
  // per version while no transaction is open.
  KesuResult<std::shared_ptr<const std::unordered_set<ContainerIdx>>> alive_containers();
  // DecodeError when `child` is recorded (by its entry or the arena) under
  // another parent than `expected`; an unrecorded child takes `expected`.
  KesuResult<void> check_parent(ContainerIdx child, std::optional<ContainerIdx> expected,
                                const std::optional<std::optional<ContainerID>>& encoded);
  // True when the container has no live path to a root.
  bool is_deleted(ContainerIdx idx) {
    // Edits come in runs on one container, most often a root.
    if (last_root_ == idx) return false;
    return is_deleted_walk(idx);
  }
  // Whether the container was ever created: any root that is not a
  // mergeable child exists; a normal id exists once the history placed it
  // under a parent (deleted or not) or the state holds it.
  bool does_container_exist(const ContainerID& id);
  // Whether the container is in the current state: every parent on its way
  // up to a root still holds it as a child. Registers an id that exists.
  bool is_reachable(const ContainerID& id);

 private:
  // Children that an event diff makes visible.
  void discover_children(const StateEventDiff& d, std::unordered_set<ContainerIdx>& into);
  KesuResult<std::optional<StateEventDiff>> revive(ContainerIdx idx);

  KesuResult<std::unordered_set<ContainerIdx>> compute_alive(
      const std::vector<ContainerIdx>& start);

  struct AliveCache {
    Frontiers version;
    std::vector<ContainerIdx> containers;
    std::shared_ptr<const std::unordered_set<ContainerIdx>> set;
  };

  SharedArena arena_;
  ContainerStore store_;
  std::shared_ptr<HiddenRoots> hidden_roots_ = std::make_shared<HiddenRoots>();
  std::shared_ptr<std::atomic<bool>> hide_empty_roots_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<AliveCache> alive_cache_;
  Frontiers frontiers_;
  bool in_txn_ = false;
  std::unordered_map<ContainerIdx, bool> deleted_cache_;
  // Root containers seen by is_deleted: a root is never deleted.
  std::unordered_set<ContainerIdx> roots_;
  // The root is_deleted answered last (one of roots_).
  std::optional<ContainerIdx> last_root_;
  bool is_deleted_walk(ContainerIdx idx);

  bool recording_ = false;
  std::optional<Frontiers> start_version_;
  std::vector<DocStateDiff> pending_;
  std::vector<DocEvent> ready_;
};

}  // namespace kesu
