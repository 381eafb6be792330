/*
 * Turns a failed host storage call into the error type of the layer that made it, and builds two
 * MLS operations out of simpler ones. classify() reduces the failure to a class and a text, then
 * to_storage_error() combines the class with the attempted operation to pick a kind. A table per
 * layer supplies the enumerators, so both layers share one mapping.
 */
#include "bindings/storage_adapters.h"

namespace brenvik::ffi {
namespace {

const char* variant_text(StorageError e) {
  switch (e) {
    case StorageError::StoreFailed:
      return "Store failed";
    case StorageError::LoadFailed:
      return "Load failed";
    case StorageError::DeleteFailed:
      return "Delete failed";
    case StorageError::NotFound:
      return "";
    case StorageError::DataCorrupted:
      return "Data corrupted";
  }
  return "";
}

// Fallback text for an unexpected failure that came without a message.
const char* op_text(StorageOp op) {
  switch (op) {
    case StorageOp::Store:
      return "Store failed";
    case StorageOp::Load:
      return "Load failed";
    case StorageOp::Delete:
      return "Delete failed";
  }
  return "";
}

// Classifies a host failure: 0 operation failure, 1 not found, 2 corrupted.
struct Mapped {
  int cls;
  std::string text;
};

Mapped classify(const HostStorageFailure& f, StorageOp op, std::string_view key) {
  if (const auto* declared = std::get_if<StorageError>(&f.what)) {
    switch (*declared) {
      case StorageError::StoreFailed:
      case StorageError::LoadFailed:
      case StorageError::DeleteFailed:
        // A host that declares LoadFailed during a store gives class 0 with "Load failed";
        // to_storage_error() then makes it a store failure carrying that text.
        return {0, variant_text(*declared)};
      case StorageError::NotFound:
        return {1, std::string(key)};
      case StorageError::DataCorrupted:
        return {2, "Data corrupted"};
    }
  }
  // Reached when the failure holds a message. A StorageError value without a case above would also
  // arrive here, and std::get would throw std::bad_variant_access.
  const std::string& message = std::get<std::string>(f.what);
  return {0, message.empty() ? std::string(op_text(op)) : message};
}

}  // namespace

namespace {

// Where each outcome of classify() lands in one storage error enum.
template <typename Kind>
struct KindTable {
  // The tables below fill these by position, and all five share one type, so a changed order would
  // compile and report wrong kinds.
  Kind not_found, corrupted, store_failed, load_failed, delete_failed;
};

template <typename E>
E to_storage_error(const HostStorageFailure& f, StorageOp op, std::string_view key,
                   const KindTable<typename E::Kind>& kinds) {
  Mapped m = classify(f, op, key);
  if (m.cls == 1) return {kinds.not_found, std::move(m.text)};
  if (m.cls == 2) return {kinds.corrupted, std::move(m.text)};
  switch (op) {
    case StorageOp::Store:
      return {kinds.store_failed, std::move(m.text)};
    case StorageOp::Delete:
      return {kinds.delete_failed, std::move(m.text)};
    // Leaves the switch for the final return, which gives every path a result.
    case StorageOp::Load:
      break;
  }
  return {kinds.load_failed, std::move(m.text)};
}

}  // namespace

MlsStorageError to_mls_storage_error(const HostStorageFailure& f, StorageOp op,
                                     std::string_view key) {
  using K = MlsStorageError::Kind;
  static constexpr KindTable<K> kKinds{K::KeyNotFound, K::CorruptedData, K::StoreFailed,
                                       K::LoadFailed, K::DeleteFailed};
  return to_storage_error<MlsStorageError>(f, op, key, kKinds);
}

StateStorageError to_state_storage_error(const HostStorageFailure& f, StorageOp op,
                                         std::string_view key) {
  using K = StateStorageError::Kind;
  static constexpr KindTable<K> kKinds{K::NotFound, K::Corrupted, K::Store, K::Load, K::Delete};
  return to_storage_error<StateStorageError>(f, op, key, kKinds);
}

// ---- MLS adapter

Result<bool, MlsStorageError> MlsStorageAdapter::exists(std::string_view key_type,
                                                        std::string_view key) {
  // False needs a load that succeeds without a value; a host that reports not-found as an error
  // makes this call fail instead.
  auto r = load(key_type, key);
  if (!r.ok()) return Err(std::move(r).error());
  return r->has_value();
}

Result<void, MlsStorageError> MlsStorageAdapter::clear(std::string_view key_type) {
  // An empty list means no deletes and success. The keys are listed afresh on each call, so a
  // repeat after a failure takes up whatever is still there.
  auto keys = list_keys(key_type);
  if (!keys.ok()) return Err(std::move(keys).error());
  for (const auto& key : *keys) {
    auto r = delete_(key_type, key);
    if (!r.ok()) return r;
  }
  return {};
}

}  // namespace brenvik::ffi
