/*
 * Turns one movable-list op into edits on a tracker. Inserts and deletes go straight in, while a
 * move may first need the id that currently holds its element. That lookup reads the tracker's
 * version as it stands on entry, so the caller must bring the tracker to the right version first.
 */
#include "kesu/oplog/movable_list_replay.h"

#include "kesu/common/internal_error.h"

namespace kesu {

std::optional<ID> apply_movable_list_op(Tracker& tracker, std::unordered_map<ID, IdLp>& moves,
                                        OpLog& log, const RichOp& rich, bool look_up_source,
                                        const PlacedBeforeHistory& placed_before) {
  const Op& op = rich.op();  // the atoms asked for; its counter is the first of them
  const PeerID peer = rich.peer();
  // Unlike the counter, the lamport still needs the slice offset: lamport 10 with start 2 gives
  // 12.
  const Lamport lamport = Lamport(rich.lamport() + rich.start());
  const IdFull id{peer, lamport, op.counter};
  if (const auto* ins = std::get_if<ListInsertOp>(&op.content)) {
    tracker.insert(id, ins->pos, RichtextChunk::text(ins->start, ins->end));
    return std::nullopt;
  }
  if (const auto* del = std::get_if<DeleteOp>(&op.content)) {
    tracker.remove_signed(id.id(), del->id_start, size_t(del->pos), del->signed_len);
    return std::nullopt;
  }
  if (std::holds_alternative<ListSetOp>(op.content)) return std::nullopt;
  const auto* mv = std::get_if<ListMoveOp>(&op.content);
  if (!mv) throw InternalError("a movable-list replay met an op of another kind");
  // Recorded before the version check, so a move the tracker already holds still gets its entry.
  moves[id.id()] = mv->elem_id;
  // Version entries are exclusive ends: for counter 5, an entry of 6 means already applied, 5
  // means not yet.
  if (tracker.current_version().get(peer) > op.counter) return std::nullopt;
  ID deleted = kPlaceholderDeletedId;
  if (look_up_source) {
    const VersionVector at = tracker.current_version();
    auto src = log.with_history_cache([&](HistoryCache& h) {
      h.ensure(true, true);
      return h.movable_list().last_move(mv->elem_id, at, UINT32_MAX, h.store());
    });
    if (src) {
      deleted = src->id();
    } else {
      std::optional<ID> root_place = placed_before ? placed_before(mv->elem_id) : std::nullopt;
      if (!root_place) throw InternalError("moved element should have a visible source position");
      deleted = *root_place;
    }
  }
  // Runs after the lookup, which must see the version without this move.
  tracker.move_item(id, deleted, mv->from, mv->to);
  if (!look_up_source) return std::nullopt;
  return deleted;
}

}  // namespace kesu
