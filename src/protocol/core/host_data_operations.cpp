// The DataStore operation that reaches past the data layer: the wipe (the
// sync and attachment tables with the documents). The others are one call on
// the layer or the attachment table, straight from ProtocolCore.
#include "protocol/core/core_impl.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"

namespace brenvik {

ProtocolCore::DataResult<void> CoreImpl::datastore_wipe_all() {
  // The data-sync and attachment tables go with the data (custody too: see
  // DataLayer::wipe_all).
  data_->sync().clear();
  data_->attachments().clear();
  return data_->layer().wipe_all();
}

}  // namespace brenvik
