/*
 * Adapts the sealed file store to the storage interface of the MLS layer. Each operation forwards
 * to the store and passes the result through lift, which hands on a success value unchanged and
 * has to_mls_storage_error rebuild a failure as the layer's own error type.
 */
#include "protocol/mls_state/file_mls_storage.h"

namespace brenvik {
namespace {

template <typename T>
Result<T, mls::MlsStorageError> lift(Result<T, store::MlsStorageError> r) {
  if (!r.ok()) return Err(to_mls_storage_error(r.error()));
  // A void result has no value to take out, so success becomes an empty result; the other branch
  // moves the value out instead of copying it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace

mls::MlsStorageError to_mls_storage_error(const store::MlsStorageError& e) {
  using S = store::MlsStorageError::Kind;
  using M = mls::MlsStorageError::Kind;
  // Stands when the kind matches none of the cases below, so an unexpected value still comes out
  // as a defined error, Unavailable.
  M kind = M::Unavailable;
  switch (e.kind) {
    case S::Store:
      kind = M::StoreFailed;
      break;
    case S::Load:
      kind = M::LoadFailed;
      break;
    case S::Delete:
      kind = M::DeleteFailed;
      break;
    case S::KeyNotFound:
      kind = M::KeyNotFound;
      break;
    case S::Corrupted:
      kind = M::CorruptedData;
      break;
    case S::Unavailable:
      kind = M::Unavailable;
      break;
  }
  return {kind, e.text};
}

Result<void, mls::MlsStorageError> FileMlsStorage::store(std::string_view type,
                                                         std::string_view key, ByteView value) {
  return lift(store_->store(type, key, value));
}

Result<std::optional<Bytes>, mls::MlsStorageError> FileMlsStorage::load(std::string_view type,
                                                                        std::string_view key) {
  return lift(store_->load(type, key));
}

Result<void, mls::MlsStorageError> FileMlsStorage::delete_(std::string_view type,
                                                           std::string_view key) {
  return lift(store_->delete_(type, key));
}

Result<std::vector<std::string>, mls::MlsStorageError> FileMlsStorage::list_keys(
    std::string_view type) {
  return lift(store_->list_keys(type));
}

}  // namespace brenvik
