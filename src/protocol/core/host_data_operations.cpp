// The DataStore operations of the core: each is one call on the data
// component's layer or attachment table, so the bindings hold no component.
#include "protocol/core/core_impl.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"

namespace brenvik {

Result<void, ProtocolError> CoreImpl::datastore_with_storage(
    std::shared_ptr<ProtocolStateStorage> storage) {
  return data_->with_storage(std::move(storage));
}

CoreImpl::DataResult<void> CoreImpl::datastore_create_doc(DocName space, DocName doc) {
  return data_->layer().create_doc(space, doc);
}

CoreImpl::DataResult<void> CoreImpl::datastore_delete_doc(DocName space, DocName doc) {
  return data_->layer().delete_doc(space, doc);
}

CoreImpl::DataResult<void> CoreImpl::datastore_remove_doc(DocName space, DocName doc) {
  return data_->layer().remove_doc(space, doc);
}

CoreImpl::DataResult<void> CoreImpl::datastore_remove_space(DocName space) {
  return data_->layer().remove_space(space);
}

CoreImpl::DataResult<std::vector<std::string>> CoreImpl::datastore_list_spaces() {
  return data_->layer().list_spaces();
}

CoreImpl::DataResult<std::vector<std::string>> CoreImpl::datastore_list_docs(DocName space) {
  return data_->layer().list_docs(space);
}

CoreImpl::DataResult<void> CoreImpl::datastore_set_interest(DocName space,
                                                            std::vector<std::string> patterns) {
  return data_->layer().set_interest(space, std::move(patterns));
}

CoreImpl::DataResult<void> CoreImpl::datastore_flush(DocName space, DocName doc) {
  return data_->layer().flush(space, doc);
}

void CoreImpl::datastore_flush_all() {
  data_->layer().flush_all();
}

void CoreImpl::persist_before_storage_closes() {
  data_->layer().flush_all();
  persist_final_state();
}

CoreImpl::DataResult<void> CoreImpl::datastore_wipe_all() {
  // The data-sync and attachment tables go with the data (custody too: see
  // DataLayer::wipe_all).
  data_->sync().clear();
  data_->attachments().clear();
  return data_->layer().wipe_all();
}

CoreImpl::DataResult<Bytes> CoreImpl::datastore_export_raw(DocName space, DocName doc) {
  return data_->layer().export_raw(space, doc);
}

CoreImpl::DataResult<std::string> CoreImpl::datastore_doc_json(DocName space, DocName doc) {
  return data_->layer().doc_json(space, doc);
}

CoreImpl::DataResult<uint64_t> CoreImpl::datastore_doc_size(DocName space, DocName doc) {
  return data_->layer().doc_size(space, doc);
}

CoreImpl::DataResult<void> CoreImpl::datastore_map_set(DocName space, DocName doc, DocName map,
                                                       DocName key, DataValue value) {
  return data_->layer().map_set(space, doc, map, key, std::move(value));
}

CoreImpl::DataResult<void> CoreImpl::datastore_map_delete(DocName space, DocName doc, DocName map,
                                                          DocName key) {
  return data_->layer().map_delete(space, doc, map, key);
}

CoreImpl::DataResult<std::optional<DataValue>> CoreImpl::datastore_map_get(DocName space,
                                                                           DocName doc, DocName map,
                                                                           DocName key) {
  return data_->layer().map_get(space, doc, map, key);
}

CoreImpl::DataResult<void> CoreImpl::datastore_list_push(DocName space, DocName doc, DocName list,
                                                         DataValue value) {
  return data_->layer().list_push(space, doc, list, std::move(value));
}

CoreImpl::DataResult<void> CoreImpl::datastore_list_delete(DocName space, DocName doc, DocName list,
                                                           uint32_t index, uint32_t len) {
  return data_->layer().list_delete(space, doc, list, index, len);
}

CoreImpl::DataResult<uint64_t> CoreImpl::datastore_list_len(DocName space, DocName doc,
                                                            DocName list) {
  return data_->layer().list_len(space, doc, list);
}

CoreImpl::DataResult<void> CoreImpl::datastore_text_insert(DocName space, DocName doc, DocName text,
                                                           uint32_t pos, DocName value) {
  return data_->layer().text_insert(space, doc, text, pos, value);
}

CoreImpl::DataResult<void> CoreImpl::datastore_text_delete(DocName space, DocName doc, DocName text,
                                                           uint32_t pos, uint32_t len) {
  return data_->layer().text_delete(space, doc, text, pos, len);
}

CoreImpl::DataResult<std::string> CoreImpl::datastore_text_value(DocName space, DocName doc,
                                                                 DocName text) {
  return data_->layer().text_value(space, doc, text);
}

CoreImpl::DataResult<void> CoreImpl::datastore_counter_increment(DocName space, DocName doc,
                                                                 DocName counter, double delta) {
  return data_->layer().counter_increment(space, doc, counter, delta);
}

CoreImpl::DataResult<double> CoreImpl::datastore_counter_value(DocName space, DocName doc,
                                                               DocName counter) {
  return data_->layer().counter_value(space, doc, counter);
}

Result<void, ProtocolError> CoreImpl::fetch_attachment(DocName space, DocName hash) {
  return data_->attachments().fetch(space, hash);
}

Result<void, ProtocolError> CoreImpl::fetch_attachment_from(DocName space, DocName member,
                                                            DocName hash) {
  return data_->attachments().fetch_from(space, member, hash);
}

Result<void, ProtocolError> CoreImpl::provide_attachment(DocName space, DocName peer, DocName hash,
                                                         Bytes data) {
  return data_->attachments().provide(space, peer, hash, std::move(data));
}

Result<void, ProtocolError> CoreImpl::decline_attachment(DocName space, DocName peer,
                                                         DocName hash) {
  return data_->attachments().decline(space, peer, hash);
}

}  // namespace brenvik
