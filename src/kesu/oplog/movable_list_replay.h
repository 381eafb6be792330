// Replay of a movable list's ops into a tracker, for the diff calculator.
// A move needs the element's current id (its insert or the anchor of its
// previous move) at the tracker's version, which only the history knows:
// it is read from the history cache's movable-list part.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>

#include "kesu/change/rich_op.h"
#include "kesu/oplog/oplog.h"
#include "kesu/tracker/tracker.h"

namespace kesu {

// The deleted id a move is given when its source is not looked up.
inline constexpr ID kPlaceholderDeletedId{0xFFFFFFFFFFFFFFFDull, 0};

// Replays the atoms [op.start(), op.end()) of one movable-list op: inserts
// and deletes as list edits, moves through Tracker::move_item (recording
// move id -> element in `moves`), sets not at all. With `look_up_source`
// a move's deleted id is the element's latest placement visible at the
// tracker's version (the history cache is created and filled when absent);
// when the history holds none, `placed_before` is asked (the element's
// place in the state a shallow history starts from); none from both is an
// internal error. Any other content is an internal error. Returns, for a
// move replayed now with `look_up_source`, the id it was given for the
// element's place (compare Tracker::last_move_removed()); none otherwise.
using PlacedBeforeHistory = std::function<std::optional<ID>(const IdLp& elem)>;
std::optional<ID> apply_movable_list_op(Tracker& tracker, std::unordered_map<ID, IdLp>& moves,
                                        OpLog& log, const RichOp& op, bool look_up_source,
                                        const PlacedBeforeHistory& placed_before = nullptr);

}  // namespace kesu
