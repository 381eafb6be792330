// The protocol-state storage as the core sees it: the host's
// ProtocolStateStorageProvider or the library's sealed state file store, both
// behind the store area's one interface. A key that holds nothing loads as
// std::nullopt; an error means the storage could not answer.
#pragma once

#include "protocol/helpers/state_storage_error.h"
#include "store/state_storage_provider.h"

namespace brenvik {

using ProtocolStateStorage = store::StateStorageProvider;

}  // namespace brenvik
