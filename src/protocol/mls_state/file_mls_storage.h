// The MLS layer's storage over the library's sealed MLS file store. The store
// area knows nothing of the MLS layer, so this is where its records and
// errors meet the layer's interface: every call is one call of the store,
// and each storage error keeps its kind and text (and so its message).
#pragma once

#include <memory>

#include "mls/mls_storage.h"
#include "store/sealed_file_mls_store.h"

namespace brenvik {

// The MLS layer's error for a store error: the same kind, the same text.
mls::MlsStorageError to_mls_storage_error(const store::MlsStorageError& e);

class FileMlsStorage final : public mls::MlsStorage {
 public:
  // REQUIRES: store is open; it stays shared with whoever closes it (a closed
  // store refuses every call with its "is closed" text).
  explicit FileMlsStorage(std::shared_ptr<store::SealedFileMlsStore> store)
      : store_(std::move(store)) {}

  Result<void, mls::MlsStorageError> store(std::string_view type, std::string_view key,
                                           ByteView value) override;
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view type,
                                                          std::string_view key) override;
  Result<void, mls::MlsStorageError> delete_(std::string_view type, std::string_view key) override;
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view type) override;

 private:
  std::shared_ptr<store::SealedFileMlsStore> store_;
};

}  // namespace brenvik
