/*
 * Moves the two storages and the identity flag as one set, so a restore that fails after bind()
 * can return to the earlier set; the manager cell and its digest stay outside that rollback.
 */
#include "protocol/mls_state/mls_state.h"

#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "mls/signature_key_pair.h"

namespace brenvik {

void MlsState::bind(std::shared_ptr<mls::MlsStorage> secure,
                    std::shared_ptr<ProtocolStateStorage> state) {
  mls_storage_ = std::move(secure);
  // Null when `secure` is another kind of storage; openings then hold nothing back.
  held_ = std::dynamic_pointer_cast<HeldMlsWrites>(mls_storage_);
  state_storage_ = std::move(state);
  identity_established_ = true;
}

void MlsState::snapshot() {
  saved_ = Saved{identity_established_, mls_storage_, held_, state_storage_};
}

void MlsState::rollback() {
  identity_established_ = saved_->identity_established;
  mls_storage_ = std::move(saved_->mls_storage);
  held_ = std::move(saved_->held);
  state_storage_ = std::move(saved_->state_storage);
  saved_.reset();
}

void MlsState::install(std::shared_ptr<mls::MlsManager> manager) {
  // Read before the move on the next line empties `manager`; holds_bound_identity() later compares
  // a storage's record with this digest.
  identity_digest_ = manager->identity_record_digest();
  manager_ = std::make_shared<MlsManagerCell>(std::move(manager));
}

bool MlsState::holds_bound_identity(mls::MlsStorage& storage) const {
  auto loaded = storage.load(mls::kIdentityRecordType, mls::kIdentityRecordKey);
  if (!loaded.ok() || !loaded.value()) return false;
  Bytes& raw = *loaded.value();
  const bool same = crypto::ct_equal(crypto::sha256(raw), identity_digest_);
  crypto::secure_wipe(raw.data(), raw.size());
  return same;
}

}  // namespace brenvik
