// The operations a decoded state names, checked against the history it came
// with. A state stored next to its history (a snapshot) is taken as it is,
// without replaying the history; a state that names an operation the
// history does not hold was not made by that history, and the document would
// read one way from the stored state and another once a checkout rebuilds it
// from the history.
#pragma once

#include <optional>
#include <string>

#include "kesu/common/version.h"
#include "kesu/state/container_state.h"

namespace kesu {

// The first id `s` names that lies beyond a history whose version vector is
// `vv` and whose Lamport timestamps all lie below `lamport_end`, in text form
// for an error; none when every id lies within. Checked: the ids (peer,
// counter) of list elements, text runs, style anchors, movable-list items
// and the last moves of tree nodes, each with its Lamport; the ids known by
// (peer, Lamport) only (map entries, movable-list elements and their last
// sets), whose peer must have changes in `vv`; and the normal containers the
// state holds as values, which the operation of their id created. A tree
// node's own id is not an op of the history: a move may name any node.
std::optional<std::string> id_beyond_history(const ContainerState& s, const VersionVector& vv,
                                             Lamport lamport_end);

}  // namespace kesu
