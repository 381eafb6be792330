// Tracker: replays the sequence edits of one list or text container so that
// the state at any replayed version, and the change between two versions,
// can be computed.
//
// Operations arrive in causal order, each while the tracker stands at the
// version the operation was made on (checkout_to its dependencies first).
// Every element ever inserted stays in the rope; moving between versions only
// flips statuses, so concurrent inserts meet each other as "future" spans and
// are ordered by the same rule on every replica.
//
// Not thread-safe; one tracker belongs to one diff computation of one container.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kesu/common/id.h"
#include "kesu/common/version.h"
#include "kesu/tracker/crdt_rope.h"
#include "kesu/tracker/id_to_cursor.h"
#include "kesu/tracker/peer_slots.h"

namespace kesu {

class Tracker {
 public:
  // A rope holding only the placeholder run (the elements that existed before
  // the replayed operations), and empty versions.
  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  Tracker(Tracker&&) noexcept = default;
  Tracker& operator=(Tracker&&) noexcept = default;

  // Replays an insert of `content` at visible position `pos` of the current
  // version. A part replayed before is skipped.
  void insert(IdFull op, size_t pos, RichtextChunk content);

  // Replays a delete of `len` visible elements from `pos`. `target_start` is
  // the id the operation gives to the element at pos; `reverse` says its first
  // atom removed the last element of the range. A part replayed before is
  // skipped.
  void remove(ID op, ID target_start, size_t pos, size_t len, bool reverse);

  // Replays a list delete written as (position, signed length): a negative
  // length deletes backwards, ending at the position.
  void remove_signed(ID op, ID target_start, size_t pos, int64_t signed_len);

  // With keep_removed(true), the elements the last remove() took out, by
  // their ids in this tracker, in sequence order (left to right whatever
  // the op's direction); empty after a remove that found its whole range
  // replayed before, and always empty without keep_removed(true).
  void keep_removed(bool on) { keep_removed_ = on; }
  std::span<const IdSpan> last_removed() const { return last_removed_; }

  // Replays a move: the element at visible position `from_pos` (whose
  // current id is `deleted_id`: its insert, or the anchor of its previous
  // move) leaves its place, and an anchor with the move's id is inserted at
  // `to_pos` (counted after the removal). A move replayed before only
  // brings the current version forward.
  void move_item(IdFull op, ID deleted_id, size_t from_pos, size_t to_pos);
  // The id, in this tracker, of the element the last move_item() took from
  // its place; none after a move replayed before.
  std::optional<ID> last_move_removed() const { return last_move_removed_; }

  // The common insertion step: places the run, records it, re-points split
  // leaves and (when update_versions) raises both versions.
  void integrate_insert(size_t pos, RichtextChunk content, IdFull op, bool update_versions);

  // Moves `status` (or, with on_diff_status, `diff_status`) to `version`.
  void checkout_to(const VersionVector& version, bool on_diff_status);
  // The same for a version given as (peer, end) pairs, each peer at most once.
  void checkout_to(std::span<const std::pair<PeerID, Counter>> version, bool on_diff_status);

  // The change from version `from` to version `to`, in positions of `from`.
  // Leaves the tracker at `to` when `to` includes `from`, else at `from`.
  std::vector<CrdtRopeDelta> diff(const VersionVector& from, const VersionVector& to);

  // Appends the updates that make the operations of `span` present.
  void collect_forward_updates(const IdSpan& span, std::vector<SpanStatusUpdate>& updates) const;

  // Re-points the id-to-cursor map at leaves a rope edit created.
  void register_split_leaves(std::span<const LeafIndex> leaves);

  // Joins back the runs that edits cut apart since the last call and that
  // are whole again (same status, continuing ids and content, the same
  // right origin: see FugueSpan::can_merge), and drops the marks of the
  // last diff. Call it once a batch of operations and its diffs is done:
  // the tracker stays for the next batch, and replaying concurrent edits
  // cuts runs at every version they are diffed against, which left them
  // cut for good. Nothing a later replay, checkout or diff gives changes.
  void compact();

  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  // Every operation ever replayed, and the version `status` describes.
  VersionVector applied_version() const { return to_version(applied_); }
  VersionVector current_version() const { return to_version(current_); }
  // The current version's end for one peer (0 for a peer never met).
  Counter current_end(PeerID peer) const {
    size_t s = peers_.find(peer);
    return s != PeerSlots::kNone && s < current_.size() ? current_[s] : 0;
  }

 private:
  void apply_updates(std::vector<SpanStatusUpdate> updates, bool on_diff_status);
  void bring_forward(PeerID peer, Counter end);
  // Hands push() the status updates that redo (forward) or undo the
  // operations of `span`, record by record.
  template <typename Push>
  void visit_updates(const IdSpan& span, bool forward, Push&& push) const;
  // Retreats (or brings forward) the records of the peer's ids [start, end):
  // updates that flip whole spans are applied at once, the others appended
  // to `rest` for one batch.
  void move_records(PeerID peer, Counter start, Counter end, bool forward, bool on_diff_status,
                    std::vector<SpanStatusUpdate>& rest);
  static void raise(Counter& v, Counter end) {
    if (v < end) v = end;
  }
  // The peer's slot in the version arrays, added when new. Every replayed
  // operation asks several times: the lookup of a known peer is kept inline.
  size_t slot_of(PeerID peer) {
    size_t s = peers_.find(peer);
    if (s != PeerSlots::kNone && s < current_.size()) return s;
    return add_slot(peer);
  }
  [[gnu::noinline]] size_t add_slot(PeerID peer) {
    size_t s = peers_.find_or_add(peer);
    if (s >= current_.size()) {
      current_.resize(s + 1, 0);
      applied_.resize(s + 1, 0);
      target_.resize(s + 1, 0);
    }
    return s;
  }
  VersionVector to_version(const std::vector<Counter>& v) const;
  // Sets target_ to `version` (pairs of peer and counter end), per slot.
  template <typename PeerEnds>
  void fill_target(const PeerEnds& version) {
    std::fill(target_.begin(), target_.end(), 0);
    for (const auto& [peer, to] : version) target_[slot_of(peer)] = std::max<Counter>(to, 0);
  }
  // Moves to the version in target_ (the rest of checkout_to).
  void checkout_to_target(bool on_diff_status);

  CrdtRope rope_;
  IdToCursor id_to_cursor_;
  // Both versions as one end counter per peer slot (0: nothing of the peer).
  // Every replayed operation reads and raises them, so they are kept as
  // plain arrays rather than hashed per lookup.
  PeerSlots peers_;
  std::vector<Counter> applied_;
  std::vector<Counter> current_;
  // Reused by checkout_to: the requested version, per slot (as many slots
  // as the two versions above).
  std::vector<Counter> target_;
  // Reused by every checkout so that moving between versions does not allocate
  // for its list of changes.
  std::vector<SpanStatusUpdate> scratch_updates_;
  // Reused by every replayed delete for the pieces it removed.
  std::vector<IdSpan> scratch_targets_;
  std::vector<IdSpan> last_removed_;
  std::optional<ID> last_move_removed_;
  bool keep_removed_ = false;
  // Reused by every replayed delete or move for the leaves its rope edits
  // created.
  std::vector<SplitLeaves> scratch_splits_;
  // Reused by register_split_leaves: the new leaves' spans, sorted.
  std::vector<std::pair<IdSpan, LeafIndex>> scratch_split_;
  // The leaves that status changes cut off since the last compact() (some
  // may be gone since): where runs that are whole again can lie. Inserts
  // and deletes join what they can when they cut, and what they cut off
  // differs in status from its neighbours at the version that made it.
  // Past kMaxRecent leaves (a long run of checkouts with no compaction) the
  // rest are not noted.
  static constexpr size_t kMaxRecent = size_t{1} << 16;
  std::vector<LeafIndex> recent_;
  void note_recent(std::span<const LeafIndex> leaves) {
    if (recent_.size() + leaves.size() <= kMaxRecent)
      recent_.insert(recent_.end(), leaves.begin(), leaves.end());
  }
  // Joins the leaf's span with the mergeable spans around it.
  void merge_around(LeafIndex leaf);
};

}  // namespace kesu
