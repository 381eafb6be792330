// DataLayer: the operations on one document's root containers (maps, lists,
// texts, counters) and the whole-document reads and exports. None of them
// commits or writes: edits wait in the open transaction for the next flush.
#include <cmath>

#include "datastore/data_layer_impl.h"
#include "datastore/names.h"
#include "datastore/value_convert.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace brenvik::datastore {

namespace {

DataOpError engine_failure(const kesu::KesuError& e) {
  return DataOpError::of(DataStoreError::failed(e.message()));
}

DataLayer::R<void> check_container(const std::string& name) {
  if (auto r = validate_name(name); !r.ok()) return Err(DataOpError::of(r.error()));
  return {};
}

// Growing operations refuse while the document is over its cap.
DataLayer::R<void> check_cap(const OpenDoc& od) {
  if (od.over_cap) return Err(DataOpError::too_large(od.compacted_size, kDocSizeCap));
  return {};
}

uint64_t saturating_end(uint64_t position, uint64_t count) {
  return saturating_add(position, count);
}

// Root containers always exist; naming one, a read included, gives it a
// state entry, so the document's JSON lists it from then on.
template <kesu::ContainerType::Kind K>
void register_root(OpenDoc& od, const std::string& name) {
  (void)od.handle->doc().ensure_root_container(kesu::ContainerID::root(name, K));
}
kesu::MapHandler root_map(OpenDoc& od, const std::string& name) {
  register_root<kesu::ContainerType::Kind::Map>(od, name);
  return od.handle->doc().get_map(name);
}
kesu::ListHandler root_list(OpenDoc& od, const std::string& name) {
  register_root<kesu::ContainerType::Kind::List>(od, name);
  return od.handle->doc().get_list(name);
}
kesu::TextHandler root_text(OpenDoc& od, const std::string& name) {
  register_root<kesu::ContainerType::Kind::Text>(od, name);
  return od.handle->doc().get_text(name);
}
kesu::CounterHandler root_counter(OpenDoc& od, const std::string& name) {
  register_root<kesu::ContainerType::Kind::Counter>(od, name);
  return od.handle->doc().get_counter(name);
}

}  // namespace

DataLayer::R<std::optional<DataValue>> DataLayer::map_get(const std::string& space,
                                                          const std::string& doc,
                                                          const std::string& map,
                                                          const std::string& key) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(map));
  auto v = root_map(*opened.second, map).get(key);
  if (!v) return std::optional<DataValue>{};
  return from_kesu_value(*v);
}

DataLayer::R<void> DataLayer::map_set(const std::string& space, const std::string& doc,
                                      const std::string& map, const std::string& key,
                                      DataValue value) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_cap(*opened.second));
  BRENVIK_TRY_VOID(check_container(map));
  if (auto r = validate_key(key); !r.ok()) return Err(DataOpError::of(r.error()));
  if (auto r = check_value_limits(value); !r.ok()) return Err(DataOpError::of(r.error()));
  auto r = root_map(*opened.second, map).insert(key, to_kesu_value(std::move(value)));
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<void> DataLayer::map_delete(const std::string& space, const std::string& doc,
                                         const std::string& map, const std::string& key) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(map));
  // A deletion is recorded and replicated whether or not the key holds a
  // value, so the key obeys the same rule as map_set's.
  if (auto r = validate_key(key); !r.ok()) return Err(DataOpError::of(r.error()));
  auto r = root_map(*opened.second, map).erase(key);
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<void> DataLayer::list_push(const std::string& space, const std::string& doc,
                                        const std::string& list, DataValue value) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_cap(*opened.second));
  BRENVIK_TRY_VOID(check_container(list));
  if (auto r = check_value_limits(value); !r.ok()) return Err(DataOpError::of(r.error()));
  auto handler = root_list(*opened.second, list);
  auto r = handler.insert(handler.len(), to_kesu_value(std::move(value)));
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<uint64_t> DataLayer::list_len(const std::string& space, const std::string& doc,
                                           const std::string& list) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(list));
  return static_cast<uint64_t>(root_list(*opened.second, list).len());
}

DataLayer::R<void> DataLayer::list_delete(const std::string& space, const std::string& doc,
                                          const std::string& list, uint64_t position,
                                          uint64_t count) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(list));
  auto handler = root_list(*opened.second, list);
  const uint64_t n = handler.len();
  const uint64_t end = saturating_end(position, count);
  if (end > n) return Err(DataOpError::of(DataStoreError::position_out_of_range(end, n)));
  if (count == 0) return {};
  auto r = handler.erase(position, count);
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<void> DataLayer::text_insert(const std::string& space, const std::string& doc,
                                          const std::string& text, uint64_t position,
                                          std::string_view insert) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_cap(*opened.second));
  BRENVIK_TRY_VOID(check_container(text));
  if (insert.size() > kMaxValueBytes)
    return Err(DataOpError::of(DataStoreError::value_too_large(insert.size(), kMaxValueBytes)));
  auto handler = root_text(*opened.second, text);
  const uint64_t n = handler.len();
  if (position > n) return Err(DataOpError::of(DataStoreError::position_out_of_range(position, n)));
  if (insert.empty()) return {};
  auto r = handler.insert(position, insert);
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<void> DataLayer::text_delete(const std::string& space, const std::string& doc,
                                          const std::string& text, uint64_t position,
                                          uint64_t length) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(text));
  auto handler = root_text(*opened.second, text);
  const uint64_t n = handler.len();
  const uint64_t end = saturating_end(position, length);
  if (end > n) return Err(DataOpError::of(DataStoreError::position_out_of_range(end, n)));
  if (length == 0) return {};
  auto r = handler.erase(position, length);
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<std::string> DataLayer::text_value(const std::string& space, const std::string& doc,
                                                const std::string& text) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(text));
  return root_text(*opened.second, text).to_string();
}

DataLayer::R<void> DataLayer::counter_increment(const std::string& space, const std::string& doc,
                                                const std::string& counter, double amount) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_cap(*opened.second));
  BRENVIK_TRY_VOID(check_container(counter));
  // A counter is the sum of every increment on every replica: one NaN or an
  // infinity would poison it everywhere for good.
  if (!std::isfinite(amount))
    return Err(DataOpError::with_text(DataOpError::Kind::InvalidRequest,
                                      "counter amount must be a finite number"));
  // Adding nothing leaves the document alone. Recorded, the increment would
  // register the counter here while a peer importing it gains no state for
  // a zero sum, so the two documents would list different containers.
  if (amount == 0) return {};
  auto r = root_counter(*opened.second, counter).increment(amount);
  if (!r.ok()) return Err(engine_failure(r.error()));
  return {};
}

DataLayer::R<double> DataLayer::counter_value(const std::string& space, const std::string& doc,
                                              const std::string& counter) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  BRENVIK_TRY_VOID(check_container(counter));
  return root_counter(*opened.second, counter).value();
}

DataLayer::R<std::string> DataLayer::doc_json(const std::string& space, const std::string& doc) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  return render_doc_json(opened.second->handle->doc().get_deep_value());
}

DataLayer::R<uint64_t> DataLayer::doc_size(const std::string& space, const std::string& doc) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  auto size = opened.second->handle->measure();
  if (!size.ok()) return Err(DataOpError::of(size.error()));
  return *size;
}

DataLayer::R<Bytes> DataLayer::export_raw(const std::string& space, const std::string& doc) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  auto blob = opened.second->handle->export_raw();
  if (!blob.ok()) return Err(DataOpError::of(blob.error()));
  return std::move(blob).value();
}

DataLayer::R<std::string> DataLayer::doc_version(const std::string& space, const std::string& doc) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  return base64_encode(opened.second->handle->version_bytes());
}

}  // namespace brenvik::datastore
