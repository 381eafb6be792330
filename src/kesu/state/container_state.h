// ContainerState: the state of one container, by kind, and the operations
// every kind offers (local operation, diff, whole-state diff, value,
// emptiness), dispatched on the kind.
#pragma once

#include <variant>
#include <vector>

#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/list_state.h"
#include "kesu/state/map_state.h"
#include "kesu/state/movable_list_state.h"
#include "kesu/state/state_diff.h"
#include "kesu/state/text_state.h"
#include "kesu/state/tree_state.h"

namespace kesu {

struct CounterState {
  ContainerIdx idx;
  double value = 0;
};

// A container of a kind this engine does not know: it holds nothing.
struct UnknownState {
  ContainerIdx idx;
  // The kind's own code. The index keeps only its low four bits, which for
  // a code of 16 or more can name a known kind: the state is written back
  // under this code, never the index's (0 when it is not known).
  uint8_t code = 0;
};

using ContainerState = std::variant<ListState, MovableListState, MapState, TextState, TreeState,
                                    CounterState, UnknownState>;

// An empty state of the index's kind.
ContainerState create_state(ContainerIdx idx);
ContainerIdx state_idx(const ContainerState& s);
KesuValue state_value(const ContainerState& s);
// Counters and unknown containers are never empty.
bool state_is_empty(const ContainerState& s);
StateEventDiff state_to_diff(const ContainerState& s);
// Returns the child containers the operation deleted. An operation of
// another kind than the state's is a broken invariant.
KesuResult<std::vector<ContainerID>> state_apply_local_op(ContainerState& s, const RawOp& op);
// Applies a diff of the state's kind. With `convert` the event form comes
// back; otherwise a text diff gives an empty diff of no kind, a list diff an
// empty list delta and the other kinds their event form. List, text and
// tree diffs can fail; the others cannot.
KesuResult<StateEventDiff> state_apply_diff(ContainerState& s, InternalDiff d, DiffMode mode,
                                            const SharedArena& arena, bool convert);
// The child containers a state holds as values (map values, list elements,
// tree node metadata maps).
std::vector<ContainerID> state_children(const ContainerState& s);

TextDelta text_events_to_delta(const std::vector<TextEventItem>& items);
// Which containers an internal diff creates (to register before applying).
std::vector<ContainerID> diff_new_children(const InternalDiff& d, const SharedArena& arena);

}  // namespace kesu
