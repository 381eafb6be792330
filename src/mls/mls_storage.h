// The MLS storage: where the identity, the engine's group state and the
// manager's own records live (the host's storage or the library's sealed
// file store), and the bridge through which the RFC 9420 engine writes into
// it.
//
// The storage contract every key/value storage of the library keeps (one
// contract test runs it over each implementation): a key that holds nothing
// loads as std::nullopt; an error means the storage could not answer, and
// says nothing about whether a value exists; deleting a key that holds
// nothing succeeds; a listing names each key of its type once, in ascending
// byte order (a host's storage answers in the order the host gives, which is
// passed on as it came).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/mls_error.h"
#include "rfc9420/memory_store.h"
#include "rfc9420/storage_provider.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::mls {

// Key-value storage addressed by (type, key). Implementations make each call
// atomic and may be called from several threads.
class MlsStorage {
 public:
  virtual ~MlsStorage() = default;
  virtual Result<void, MlsStorageError> store(std::string_view type, std::string_view key,
                                              ByteView value) = 0;
  virtual Result<std::optional<Bytes>, MlsStorageError> load(std::string_view type,
                                                             std::string_view key) = 0;
  // One load() compared with the answer the caller expects (see
  // rfc9420::StorageProvider::load_compared): the same call and failures.
  // This one compares a loaded copy and wipes it when `secret`.
  virtual Result<rfc9420::ComparedLoad, MlsStorageError> load_compared(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret);
  // load_compared() with the stamp kept from an earlier answer (see
  // rfc9420::StorageProvider::load_stamped). This one ignores the stamp.
  virtual Result<rfc9420::ComparedLoad, MlsStorageError> load_stamped(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret, uint64_t /*stamp*/) {
    return load_compared(type, key, expected, secret);
  }
  // Deleting a key that holds nothing succeeds.
  virtual Result<void, MlsStorageError> delete_(std::string_view type, std::string_view key) = 0;
  // The keys stored under a type, each once, in ascending byte order.
  virtual Result<std::vector<std::string>, MlsStorageError> list_keys(std::string_view type) = 0;

  // Brackets one operation of the manager that can write several records
  // describing one state (a group's epoch, a session set up). A storage
  // that can make them land together does so by end_operation(), and
  // reports there a failure to land; these do nothing. Operations nest on
  // a thread; only the outermost one lands.
  virtual void begin_operation() {}
  virtual Result<void, MlsStorageError> end_operation() { return {}; }
};

// Runs `body` as one operation of `storage`: a failure to land its writes
// fails the operation, whose result is then the storage's error.
template <class Body>
auto as_one_operation(MlsStorage& storage, Body&& body) -> decltype(body()) {
  struct Bracket {
    MlsStorage& s;
    bool open = true;
    ~Bracket() {
      if (open) (void)s.end_operation();
    }
  } bracket{storage};
  storage.begin_operation();
  auto result = body();
  bracket.open = false;
  if (auto landed = storage.end_operation(); !landed.ok() && result.ok())
    return Err(MlsError::storage(std::move(landed).error()));
  return result;
}

// The engine's storage provider over an MlsStorage: every engine call is one
// call of the storage. A storage failure reaches the engine as a
// StorageFailure whose text is the MlsStorageError's message, so that
// mls_error_from_engine() can give the caller the storage error back.
class EngineStorage final : public rfc9420::StorageProvider {
 public:
  explicit EngineStorage(std::shared_ptr<MlsStorage> storage) : storage_(std::move(storage)) {}
  Result<void, rfc9420::StorageFailure> store(std::string_view type, std::string_view key,
                                              ByteView value) override;
  Result<std::optional<Bytes>, rfc9420::StorageFailure> load(std::string_view type,
                                                             std::string_view key) override;
  Result<rfc9420::ComparedLoad, rfc9420::StorageFailure> load_compared(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret) override;
  Result<rfc9420::ComparedLoad, rfc9420::StorageFailure> load_stamped(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret, uint64_t stamp) override;
  Result<void, rfc9420::StorageFailure> delete_(std::string_view type,
                                                std::string_view key) override;

 private:
  std::shared_ptr<MlsStorage> storage_;
};

// An engine storage failure as an MLS error: Storage with the storage's own
// error, Serialization or Deserialization with the engine's text.
MlsError mls_error_from_engine(const rfc9420::StorageAdapterError& e);

// An in-memory MlsStorage for tests and benchmarks (the engine's in-memory
// store with MlsStorageError as its failure; see rfc9420/memory_store.h).
class MemoryMlsStorage final : public MlsStorage, public rfc9420::MemoryStore<MlsStorageError> {
 public:
  Result<void, MlsStorageError> store(std::string_view type, std::string_view key,
                                      ByteView value) override {
    return MemoryStore::store(type, key, value);
  }
  Result<std::optional<Bytes>, MlsStorageError> load(std::string_view type,
                                                     std::string_view key) override {
    return MemoryStore::load(type, key);
  }
  Result<rfc9420::ComparedLoad, MlsStorageError> load_compared(std::string_view type,
                                                               std::string_view key,
                                                               const std::optional<Bytes>& expected,
                                                               bool /*secret*/) override {
    return MemoryStore::load_compared(type, key, expected);
  }
  Result<rfc9420::ComparedLoad, MlsStorageError> load_stamped(std::string_view type,
                                                              std::string_view key,
                                                              const std::optional<Bytes>& expected,
                                                              bool /*secret*/,
                                                              uint64_t stamp) override {
    return MemoryStore::load_stamped(type, key, expected, stamp);
  }
  Result<void, MlsStorageError> delete_(std::string_view type, std::string_view key) override {
    return MemoryStore::delete_(type, key);
  }
  Result<std::vector<std::string>, MlsStorageError> list_keys(std::string_view type) override {
    return MemoryStore::list_keys(type);
  }
};

}  // namespace brenvik::mls
