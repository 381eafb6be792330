/*
 * Stands between the protocol and its storage provider. Storing checks size, category and key
 * before any byte reaches the provider; loading checks the size, opens sealed bytes and sorts the
 * outcome into found, absent, dropped or left in place. Sealing and opening are both given the
 * category and key along with the value. Records that turn out to be unusable go through one
 * helper, which deletes them only while the caller's share permits.
 */
#include "protocol/persist/record_store.h"

#include <string>

#include "protocol/persist/state_category.h"
#include "store/sealed_record.h"
#include "util/log.h"

namespace brenvik::persist {
namespace {

StateStorageError store_error(std::string text) {
  return StateStorageError{StateStorageError::Kind::Store, std::move(text)};
}

StateRecordLoad dropped() {
  return StateRecordLoad{StateRecordLoad::Kind::Dropped, {}};
}

// Deletes an unusable record when the share allows it; the result is the
// drop whether or not the deletion happened or succeeded.
StateRecordLoad drop(ProtocolStateStorage& provider, std::string_view category,
                     std::string_view key, DeleteShare* share) {
  // The budget is charged before the deletion is tried, so a failed deletion still counts against
  // the share.
  if (consume_delete_budget(share)) (void)provider.delete_(category, key);
  return dropped();
}

}  // namespace

Result<void, StateStorageError> StateRecordStore::store(ProtocolStateStorage& provider,
                                                        std::string_view category,
                                                        std::string_view key,
                                                        ByteView value) const {
  // The limit applies to the plaintext and is inclusive: 4,194,304 bytes pass and 4,194,305 do
  // not.
  if (value.size() > kMaxRecordBytes)
    return Err(store_error("record is " + std::to_string(value.size()) + " bytes, over the " +
                           std::to_string(kMaxRecordBytes) + " byte limit"));
  const uint8_t code = state_category_code(category);
  if (code == kUnknownCategory)
    return Err(
        store_error("unknown protocol-state category '" + std::string(category) +
                    "'; refusing to persist a record whose sensitivity has not been decided"));
  // Categories that are not sealed leave here, before the key check, so they can be stored while
  // no record key is installed.
  if (!category_code_sealed(code)) return provider.store(category, key, value);
  if (!key_)
    return Err(
        store_error("protocol state record key unavailable; refusing to persist in the clear"));
  auto sealed = store::seal_state_record(key_->view(), category, key, value);
  if (!sealed.ok()) return Err(store_error("failed to seal protocol state record"));
  return provider.store(category, key, sealed.value());
}

Result<StateRecordLoad, StateStorageError> StateRecordStore::load(ProtocolStateStorage& provider,
                                                                  std::string_view category,
                                                                  std::string_view key,
                                                                  DeleteShare* share) const {
  auto loaded = provider.load(category, key);
  if (!loaded.ok()) {
    StateStorageError e = std::move(loaded).error();
    switch (e.kind) {
      case StateStorageError::Kind::NotFound:
        return StateRecordLoad{};
      case StateStorageError::Kind::Corrupted:
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Protocol state record reported corrupt by its store; dropping"},
                    {"key_type", category}, {"key_id", key}, {"detail", e.text});
        return drop(provider, category, key, share);
      // These failures do not say that the bytes are bad, so the record is not touched and the
      // caller decides what to do.
      case StateStorageError::Kind::Store:
      case StateStorageError::Kind::Load:
      case StateStorageError::Kind::Delete:
        return Err(std::move(e));
    }
    return Err(std::move(e));
  }
  std::optional<Bytes>& bytes = loaded.value();
  // A provider can report absence by an empty optional as well as by NotFound, and both give
  // Absent, the default kind. A stored value of zero length is not absent: in an unsealed category
  // it is returned as Found.
  if (!bytes) return StateRecordLoad{};
  const bool sealed = category_sealed(category);
  // The size is that of the stored bytes, so a sealed record is allowed its 32 bytes of overhead:
  // it passes at 4,194,336 bytes, an unsealed one only up to 4,194,304.
  const size_t limit = sealed ? kMaxSealedRecordBytes : kMaxRecordBytes;
  if (bytes->size() > limit) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Dropping oversized protocol state record"},
                {"key_type", category}, {"key_id", key}, {"len", uint64_t(bytes->size())},
                {"limit", uint64_t(limit)});
    return drop(provider, category, key, share);
  }
  if (!sealed) return StateRecordLoad{StateRecordLoad::Kind::Found, std::move(*bytes)};
  // Without the key a good record cannot be told from a damaged one, so nothing is deleted and a
  // later load with the key can still read it.
  if (!key_) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Protocol state record key unavailable; skipping sealed record"},
                {"key_type", category}, {"key_id", key});
    return StateRecordLoad{StateRecordLoad::Kind::LeftInPlace, {}};
  }
  // On success the same buffer holds the plaintext, which is what gets moved into the result
  // below.
  if (!store::open_state_record_in_place(key_->view(), category, key, *bytes)) {
    // Serves only the log line; the record is dropped whatever it says. The size test must come
    // first, because at() is out of range on shorter input.
    const bool magic = bytes->size() >= 5 && bytes->at(0) == 'B' && bytes->at(1) == 'P' &&
                       bytes->at(2) == 'S' && bytes->at(3) == '1';
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Protocol state record failed to open; deleting"},
                {"key_type", category}, {"key_id", key}, {"sealed", magic});
    return drop(provider, category, key, share);
  }
  return StateRecordLoad{StateRecordLoad::Kind::Found, std::move(*bytes)};
}

}  // namespace brenvik::persist
