// What the handlers kept outside the document's own translation unit (the
// movable-list, tree and style handlers) reach of the document's record.
// Every function but lock_of requires the lock it returns to be held, which
// the thread-safety analysis checks at each call.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "kesu/change/op.h"
#include "kesu/common/error.h"
#include "kesu/state/container_state.h"
#include "util/thread_annotations.h"

namespace kesu {

struct DocInner;

namespace doc_access {

brenvik::AnnotatedMutex& lock_of(DocInner& d);

// Opens the transaction when none is open and gives the id (peer, Lamport,
// counter) the next operation will take.
KesuResult<IdFull> next_op_id(DocInner& d) REQUIRES(lock_of(d));

// Records one local operation and applies it to the state. `values` are a
// list insert's values; `make_event` builds what subscribers are told (only
// called while events are recorded).
KesuResult<void> apply_local(DocInner& d, ContainerIdx idx, OpContent content,
                             std::vector<KesuValue> values,
                             const std::function<StateEventDiff()>& make_event)
    REQUIRES(lock_of(d));

// The container's state; null when it has none yet.
const ContainerState* state(DocInner& d, ContainerIdx idx) REQUIRES(lock_of(d));

SharedArena& arena(DocInner& d) REQUIRES(lock_of(d));

}  // namespace doc_access
}  // namespace kesu
