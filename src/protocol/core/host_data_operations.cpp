// The DataStore operations that reach past the data layer: the write before
// the stores close (documents, then the core's own final state) and the wipe
// (the sync and attachment tables with the documents). The others are one
// call on the layer or the attachment table, straight from ProtocolCore.
#include "protocol/core/core_impl.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"

namespace brenvik {

void CoreImpl::persist_before_storage_closes() {
  data_->layer().flush_all();
  persist_final_state();
}

ProtocolCore::DataResult<void> CoreImpl::datastore_wipe_all() {
  // The data-sync and attachment tables go with the data (custody too: see
  // DataLayer::wipe_all).
  data_->sync().clear();
  data_->attachments().clear();
  return data_->layer().wipe_all();
}

}  // namespace brenvik
