// The per-install Nostr signing secret: a secret the secure storage refused
// is still used and is kept for the next attempt, which stores that same
// secret, so the device's Nostr identity never changes behind its back; a
// stored secret is installed once and then left alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_test_support.h"
#include "message_model/address.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace nostr_signing_secret_test {

constexpr std::string_view kType = "nostr_signing_secret";

// A memory store whose writes of the signing secret fail on demand, and
// which counts the loads of it.
class FlakySecretStorage final : public mls::MlsStorage {
 public:
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    if (t == kType && refuse_store)
      return Err(mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "disk full"});
    return inner.store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    if (t == kType) ++secret_loads;
    return inner.load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    return inner.delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    return inner.list_keys(t);
  }
  std::optional<Bytes> stored() { return *inner.load(kType, "current"); }

  mls::MemoryMlsStorage inner;
  bool refuse_store = false;
  int secret_loads = 0;
};

class NostrSigningSecret : public CoreFixture {
 protected:
  // A core with a fresh Nostr transport registered (its key is ephemeral).
  std::shared_ptr<nostr::NostrTransport> make_device() {
    make_core();
    auto t = nostr::NostrTransport::create(*derive_address(Bytes(32, 0x77)),
                                           nostr::NostrEnv{&clock, {}});
    EXPECT_TRUE(t.ok());
    core->register_transport(TransportType::Nostr, *t);
    return *t;
  }
  void install() {
    ProtocolCoreTestAccess::nostr(*core).install_signing_secret(
        ProtocolCoreTestAccess::transports(*core), &storage);
  }
  size_t logged(const ScopedLogCapture& logs, std::string_view text, LogLevel level) const {
    size_t n = 0;
    for (const auto& e : logs.entries()) n += e.message.starts_with(text) && e.level == level;
    return n;
  }

  FlakySecretStorage storage;
};

TEST_F(NostrSigningSecret, RefusedSecretIsUsedAndStoredUnchangedNextTime) {
  auto t = make_device();
  const std::string ephemeral = t->public_key_hex();
  ScopedLogCapture logs;

  storage.refuse_store = true;
  install();
  const std::string used = t->public_key_hex();
  EXPECT_NE(used, ephemeral) << "the new secret is in use for this run";
  EXPECT_FALSE(storage.stored().has_value());
  EXPECT_EQ(logged(logs, "Failed to persist Nostr signing secret; Nostr identity is session-local",
                   LogLevel::Warn),
            1u);
  EXPECT_FALSE(ProtocolCoreTestAccess::nostr(*core).signing_secret_installed());

  storage.refuse_store = false;
  install();
  ASSERT_TRUE(storage.stored().has_value());
  EXPECT_EQ(storage.stored()->size(), 32u);
  EXPECT_EQ(t->public_key_hex(), used) << "the secret in use is the one stored";
  EXPECT_TRUE(ProtocolCoreTestAccess::nostr(*core).signing_secret_installed());

  // Installed: a further call neither loads nor writes.
  const int loads = storage.secret_loads;
  install();
  EXPECT_EQ(storage.secret_loads, loads);

  // The next launch restores that same identity.
  auto t2 = make_device();
  install();
  EXPECT_EQ(t2->public_key_hex(), used);
  EXPECT_EQ(logged(logs, "Restored persistent Nostr signing secret from storage", LogLevel::Debug),
            1u);
}

TEST_F(NostrSigningSecret, StoredSecretOfAnotherLengthIsReplaced) {
  auto t = make_device();
  ASSERT_TRUE(storage.inner.store(kType, "current", Bytes(31, 7)).ok());
  install();
  ASSERT_TRUE(storage.stored().has_value());
  EXPECT_EQ(storage.stored()->size(), 32u);
  auto t2 = make_device();
  install();
  EXPECT_EQ(t2->public_key_hex(), t->public_key_hex());
}

}  // namespace nostr_signing_secret_test
}  // namespace brenvik::testing
