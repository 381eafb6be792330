// Applying imported changes that extend the state's version along one chain.
//
// When every new change depends exactly on the version the previous one
// left (the first on the state's own version), the positions its ops name
// are already final: each op applies to the state as it was applied where it
// was made, with no replay of the history. This is the linear mode of the
// diff calculation, taken directly on the state.
#pragma once

#include <cstddef>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/common/error.h"
#include "kesu/common/version.h"

namespace kesu {

class DocState;
class SharedArena;

// Whether `added` (in causal order) extends `from` along one chain and holds
// only ops the linear path applies: text and list inserts and deletes, map
// writes and counter increments. Nothing else qualifies (styles, movable
// lists, trees and unknown ops take the calculator's path).
bool is_linear_extension(const Frontiers& from, const std::vector<Change>& added);

// Applies the ops of such a run in order, each at the position it names; a
// text that starts empty is built whole from its ops (the same state, the
// tree left to be built when something needs it).
// A position outside the state (broken peer data) is an error; the state is
// then partly changed and the caller must rebuild it. The state's frontiers
// are left to the caller.
KesuResult<void> apply_linear_extension(DocState& state, const SharedArena& arena,
                                        const std::vector<Change>& added);

// Tests turn the whole-text build off to compare it with the op-by-op road,
// and count the texts it built (since the process started).
void TEST_set_linear_texts_built_whole(bool on);
size_t TEST_linear_texts_built_whole();

}  // namespace kesu
