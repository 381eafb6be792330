// DataComponent: the data layer inside the protocol core. It owns the
// DataLayer, gives it the protocol-state storage of the MLS component
// (sealed through the protocol's record store) as the fallback storage,
// raises its events through the emitter and maps its errors onto the
// core's. Replication of the spaces belongs to its DataSync, which the
// layer's hooks reach, and the attachment bytes to its AttachmentSync; both
// ask what lies outside the component through interfaces named after each
// question (data_sync_parts.h).
#pragma once

#include <memory>

#include "datastore/data_layer.h"
#include "protocol/common/protocol_error.h"
#include "protocol/data/data_sync_parts.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/persist/record_store.h"
#include "util/result.h"

namespace brenvik {

class AttachmentSync;
class DataComponentEnv;
class DataSync;
class EventEmitter;
class MlsState;

// The core error of a data-layer failure: names, positions, values and
// attachments are invalid requests, corrupt data and engine failures are
// data_corrupt with the inner message, and the layer's own kinds map onto
// data_unavailable, data_doc_too_large, protocol_state_invalid,
// serialization_failed and the general failure.
ProtocolError from_data_error(const datastore::DataOpError& e);

// Sealed records of the data categories in a protocol-state storage, written
// and read through `records` (which holds the record key).
// REQUIRES: `records` outlives the returned storage.
std::shared_ptr<datastore::DataStorage> make_sealed_data_storage(
    const persist::StateRecordStore& records, std::shared_ptr<ProtocolStateStorage> storage);

class DataComponent {
 public:
  // REQUIRES: `mls` (whose protocol-state storage is the fallback storage),
  // `records` (which seals it), `events` (through which the data layer, data
  // sync and the attachment traffic raise their events) and what `shared`
  // and `senders` refer to outlive the component.
  DataComponent(bool enabled, const MlsState& mls, persist::StateRecordStore& records,
                EventEmitter& events, const DataSyncShared& shared, DataSyncSenders senders);
  ~DataComponent();
  DataComponent(const DataComponent&) = delete;
  DataComponent& operator=(const DataComponent&) = delete;

  datastore::DataLayer& layer() { return *layer_; }
  // Offers, catch-up, remote changes and removals between devices.
  DataSync& sync() { return *sync_; }
  // Attachment fetches, answers and the inbound attachment frames.
  AttachmentSync& attachments() { return *attachments_; }
  // The core forgot what the peer supports (a session reset, an unblock, a
  // key package without the data layer): its fetches end with "peer_gone",
  // its requests, offer stamps and gates go.
  void forget_peer(const std::string& peer);
  // The same for every peer (the data capability set overflowed).
  void forget_all_peers();
  // Moves the data layer onto `storage` (DataStore::with_storage).
  Result<void, ProtocolError> with_storage(std::shared_ptr<ProtocolStateStorage> storage);

 private:
  persist::StateRecordStore& records_;
  std::unique_ptr<DataComponentEnv> env_;
  std::unique_ptr<datastore::DataLayer> layer_;
  std::unique_ptr<DataSync> sync_;
  std::unique_ptr<AttachmentSync> attachments_;
};

}  // namespace brenvik
