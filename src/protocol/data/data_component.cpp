/*
 * Joins the data layer, data sync and the attachment traffic into one component. A single
 * environment object serves as the data layer's hooks and as the event sink of the other two:
 * storage requests are answered with a wrapper over the MLS component's storage, local changes are
 * passed on to data sync, and events go to the emitter. Record values are written and read through
 * the record store, while key listing and deletion go straight to the storage. Failures of the
 * data layer are translated into protocol errors before they leave the component.
 */
#include "protocol/data/data_component.h"

#include "protocol/data/attachments.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_sync.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/events/protocol_event.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"

namespace brenvik {

namespace {

using datastore::DataLoad;
using datastore::DataOpError;
using datastore::DataStoreError;

// Adapts a protocol-state storage to the interface of the data layer. Errors are reduced to their
// message text, so callers can't tell kinds of storage failure apart.
class SealedDataStorage final : public datastore::DataStorage {
 public:
  // The record store is held by reference and must outlive this object; the storage is shared and
  // stays alive as long as the wrapper does.
  SealedDataStorage(const persist::StateRecordStore& records,
                    std::shared_ptr<ProtocolStateStorage> storage)
      : records_(records), storage_(std::move(storage)) {}

  Result<void, std::string> store(std::string_view category, std::string_view key,
                                  ByteView value) override {
    auto r = records_.store(*storage_, category, key, value);
    if (!r.ok()) return Err(r.error().message());
    return {};
  }
  Result<DataLoad, std::string> load(std::string_view category, std::string_view key) override {
    // No delete budget: an unreadable record is always deleted.
    auto r = records_.load(*storage_, category, key, nullptr);
    if (!r.ok()) return Err(r.error().message());
    DataLoad out;
    // Keeps a lost record apart from one that is merely out of reach: Dropped becomes Unreadable,
    // LeftInPlace becomes Unavailable. Bytes are filled in for Found alone.
    switch (r->kind) {
      case persist::StateRecordLoad::Kind::Found:
        out.kind = DataLoad::Kind::Found;
        out.bytes = std::move(r->value);
        break;
      case persist::StateRecordLoad::Kind::Absent:
        out.kind = DataLoad::Kind::Absent;
        break;
      case persist::StateRecordLoad::Kind::Dropped:
        out.kind = DataLoad::Kind::Unreadable;
        break;
      case persist::StateRecordLoad::Kind::LeftInPlace:
        out.kind = DataLoad::Kind::Unavailable;
        break;
    }
    return out;
  }
  Result<std::vector<std::string>, std::string> list_keys(std::string_view category) override {
    auto r = storage_->list_keys(category);
    if (!r.ok()) return Err(r.error().message());
    return std::move(r).value();
  }
  Result<void, std::string> remove(std::string_view category, std::string_view key) override {
    auto r = storage_->delete_(category, key);
    if (!r.ok()) return Err(r.error().message());
    return {};
  }
  // The number comes from the record store's keys, not from the storage, so wrappers over the same
  // record store report the same generation.
  uint64_t generation() const override { return records_.key_generation(); }

 private:
  const persist::StateRecordStore& records_;
  std::shared_ptr<ProtocolStateStorage> storage_;
};

}  // namespace

// The data layer's hooks and the events of data sync and the attachment
// traffic, over the emitter and the MLS component's storage.
class DataComponentEnv final : public datastore::DataEnv, public DataEvents {
 public:
  // Only stores the references: the DataComponent is still being constructed at this point and its
  // data sync does not exist yet, so nothing may be called on it here.
  DataComponentEnv(const MlsState& mls, persist::StateRecordStore& records, EventEmitter& events,
                   DataComponent& data)
      : mls_(mls), records_(records), events_(events), data_(data) {}

  // One wrapper per installed storage, so that the data layer sees the same
  // storage from call to call and may skip writing what it holds already.
  std::shared_ptr<datastore::DataStorage> protocol_storage() override {
    const auto& state = mls_.state_storage();
    if (!state) {
      sealed_.reset();
      wrapped_ = nullptr;
      return nullptr;
    }
    // Compares the identity of the storage object. With storage A installed, repeated calls return
    // one wrapper; once B replaces A, the next call builds a new one, and with none installed the
    // wrapper is released and null returned.
    if (state.get() != wrapped_ || !sealed_) {
      sealed_ = make_sealed_data_storage(records_, state);
      wrapped_ = state.get();
    }
    return sealed_;
  }
  void data_changed(const std::string& space, const std::string& doc,
                    uint64_t delta_bytes) override {
    events_.emit_or_defer(event::DataChanged{space, doc, delta_bytes});
  }
  void doc_size_warning(const std::string& space, const std::string& doc, uint64_t compacted,
                        uint64_t cap) override {
    events_.emit_or_defer(event::DataDocSizeWarning{space, doc, compacted, cap});
  }
  void doc_removed_locally(const std::string& space, const std::string& doc) override {
    events_.emit_or_defer(event::DataDocRemoved{space, doc, DocRemovalOrigin::Local});
  }
  void push_local_delta(const std::string& space, const std::string& doc, ByteView delta,
                        const std::optional<std::string>& origin) override {
    // Data sync is looked up at the time of the call, since it is built after this object and
    // itself works on the layer that calls here.
    data_.sync().push_local_delta(space, doc, delta, origin);
  }
  void announce_space_change(const std::string& space, const std::optional<std::string>& origin,
                             std::string_view cause) override {
    data_.sync().announce_space_change(space, origin, cause);
  }
  void raise(ProtocolEvent event) override { events_.emit_or_defer(std::move(event)); }
  bool protocol_running() override {
    // The lifecycle is read while the guard is held; if the shared state can't be locked, the
    // protocol counts as not running.
    auto g = lock_shared_state(events_.state());
    return g.ok() && (*g)->lifecycle == LifecycleState::Running;
  }
  Result<void, std::string> erase_custody() override {
    // Custody holds live in their category of the protocol-state storage.
    const auto& state = mls_.state_storage();
    // Without a storage there is nothing to erase, which counts as success.
    if (!state) return {};
    auto keys = state->list_keys(persist::category::kCustodyEntries);
    if (!keys.ok()) return Err("failed to delete every custody record: " + keys.error().message());
    std::optional<std::string> first;
    // A failed deletion doesn't stop the loop. If the second of three keys fails, the third is
    // still tried and the second's error is the one reported.
    for (const auto& k : *keys)
      if (auto r = state->delete_(persist::category::kCustodyEntries, k); !r.ok() && !first)
        first = r.error().message();
    if (first) return Err("failed to delete every custody record: " + *first);
    return {};
  }

 private:
  const MlsState& mls_;
  persist::StateRecordStore& records_;
  EventEmitter& events_;
  DataComponent& data_;
  // The wrapper holds its storage, so `wrapped_` names no other object while
  // `sealed_` stands.
  std::shared_ptr<datastore::DataStorage> sealed_;
  // Used for comparison only, never dereferenced.
  const ProtocolStateStorage* wrapped_ = nullptr;
};

ProtocolError from_data_error(const DataOpError& e) {
  switch (e.kind) {
    case DataOpError::Kind::Data: {
      // An error of kind Data must carry its store error, which is dereferenced unchecked.
      const DataStoreError& d = *e.data;
      switch (d.kind()) {
        case DataStoreError::Kind::Corrupt:
        case DataStoreError::Kind::Failed:
          return ProtocolError::data_corrupt(d.text());
        // These four kinds concern what the caller passed in, so they surface as invalid input,
        // not as damage to the store.
        case DataStoreError::Kind::ValueTooLarge:
        case DataStoreError::Kind::InvalidName:
        case DataStoreError::Kind::InvalidAttachment:
        case DataStoreError::Kind::PositionOutOfRange:
          return ProtocolError::invalid_input(d.message());
      }
      return ProtocolError::internal(d.message());
    }
    case DataOpError::Kind::Disabled:
      return ProtocolError::data_layer_disabled();
    case DataOpError::Kind::NoStorage:
      return ProtocolError::data_layer_no_storage();
    case DataOpError::Kind::DocTooLarge:
      return ProtocolError::data_doc_too_large(e.size, e.cap);
    case DataOpError::Kind::Removed:
      return ProtocolError::invalid_state(e.text);
    case DataOpError::Kind::General:
      return ProtocolError::internal(e.text);
    case DataOpError::Kind::InvalidRequest:
      return ProtocolError::invalid_input(e.text);
    case DataOpError::Kind::Serialization:
      return ProtocolError::serialization(e.text);
  }
  // Reached only by a kind that the switch does not list.
  return ProtocolError::internal(e.message());
}

std::shared_ptr<datastore::DataStorage> make_sealed_data_storage(
    const persist::StateRecordStore& records, std::shared_ptr<ProtocolStateStorage> storage) {
  return std::make_shared<SealedDataStorage>(records, std::move(storage));
}

// The order of construction matters: the layer takes the environment, data sync takes both, and
// the attachment component takes data sync twice, as judge of snapshots and as frame sender.
// Members are initialised in declaration order, so `env_` must be declared before `layer_`.
DataComponent::DataComponent(bool enabled, const MlsState& mls, persist::StateRecordStore& records,
                             EventEmitter& events, const DataSyncShared& shared,
                             DataSyncSenders senders)
    : records_(records),
      env_(std::make_unique<DataComponentEnv>(mls, records, events, *this)),
      layer_(std::make_unique<datastore::DataLayer>(enabled, *env_)) {
  sync_ = std::make_unique<DataSync>(*layer_, shared, *env_, senders);
  // A snapshot carried over the media path is judged by data sync.
  attachments_ = std::make_unique<AttachmentSync>(shared, *env_, *sync_, *sync_);
  // The dispatcher hands the attachment kinds to the attachment handlers,
  // which answer through the dispatcher's own frame sender.
  sync_->set_attachment_frames(attachments_.get());
}

// Defaulted here because DataComponentEnv is a complete type only in this file, and deleting it
// requires that.
DataComponent::~DataComponent() = default;

void DataComponent::forget_peer(const std::string& peer) {
  attachments_->end_fetches_for_peer(peer);
  attachments_->forget_requests_of(peer);
  sync_->forget_peer(peer);
}

// Needs no separate call for the requests, unlike forget_peer: ending all fetches forgets them
// too.
void DataComponent::forget_all_peers() {
  attachments_->end_all_fetches();
  sync_->forget_all_peers();
}

// Hands the layer the storage given here, not the one installed in the MLS component, in a fresh
// wrapper apart from the cached one.
Result<void, ProtocolError> DataComponent::with_storage(
    std::shared_ptr<ProtocolStateStorage> storage) {
  auto r = layer_->with_storage(make_sealed_data_storage(records_, std::move(storage)));
  if (!r.ok()) return Err(from_data_error(r.error()));
  return {};
}

}  // namespace brenvik
