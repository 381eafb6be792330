/*
 * Carries the engine's storage calls over to an MlsStorage and turns failures into the engine's
 * type on the way back. Each EngineStorage method makes one call on the shared storage and, on
 * failure, keeps just the message text. mls_error_from_engine() later rebuilds a typed error from
 * that text, so the wording has to survive the trip unchanged.
 */
#include "mls/mls_storage.h"

namespace brenvik::mls {

Result<rfc9420::ComparedLoad, MlsStorageError> MlsStorage::load_compared(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
    bool secret) {
  // The load result goes in whole, failure included, so that a storage that could not answer is
  // not taken for a mismatch.
  return rfc9420::compare_loaded(load(type, key), expected, secret);
}

Result<void, rfc9420::StorageFailure> EngineStorage::store(std::string_view type,
                                                           std::string_view key, ByteView value) {
  auto r = storage_->store(type, key, value);
  // No prefix or context may be added to this text: mls_storage_error_from_message() reads it
  // back.
  if (!r.ok()) return Err(rfc9420::StorageFailure{r.error().message()});
  return {};
}

Result<std::optional<Bytes>, rfc9420::StorageFailure> EngineStorage::load(std::string_view type,
                                                                          std::string_view key) {
  auto r = storage_->load(type, key);
  if (!r.ok()) return Err(rfc9420::StorageFailure{r.error().message()});
  return std::move(r).value();
}

Result<rfc9420::ComparedLoad, rfc9420::StorageFailure> EngineStorage::load_compared(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
    bool secret) {
  auto r = storage_->load_compared(type, key, expected, secret);
  if (!r.ok()) return Err(rfc9420::StorageFailure{r.error().message()});
  return std::move(r).value();
}

Result<rfc9420::ComparedLoad, rfc9420::StorageFailure> EngineStorage::load_stamped(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected, bool secret,
    uint64_t stamp) {
  // The stamp is handed on for storages that override load_stamped(); the base class drops it and
  // compares in full.
  auto r = storage_->load_stamped(type, key, expected, secret, stamp);
  if (!r.ok()) return Err(rfc9420::StorageFailure{r.error().message()});
  return std::move(r).value();
}

Result<void, rfc9420::StorageFailure> EngineStorage::delete_(std::string_view type,
                                                             std::string_view key) {
  auto r = storage_->delete_(type, key);
  if (!r.ok()) return Err(rfc9420::StorageFailure{r.error().message()});
  return {};
}

MlsError mls_error_from_engine(const rfc9420::StorageAdapterError& e) {
  using K = rfc9420::StorageAdapterError::Kind;
  switch (e.kind()) {
    case K::Serialization:
      return MlsError::serialization(e.detail());
    case K::Deserialization:
      return MlsError::deserialization(e.detail());
    case K::Storage:
      return MlsError::storage(mls_storage_error_from_message(e.detail()));
  }
  // Reached only by a kind outside the three cases above, which is then reported as a
  // deserialization error.
  return MlsError::deserialization(e.detail());
}

}  // namespace brenvik::mls
