// Bodies of the file-store methods of BrenvikProtocol and of the storage
// conformance runner: MLS initialisation over the library's own sealed file
// stores, giving them up, and the check a host runs over its own provider.
#include <algorithm>
#include <cctype>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/file_store_slot.h"
#include "bindings/mls_setup.h"
#include "bindings/nostr_setup.h"
#include "bindings/protocol_facade.h"
#include "bindings/storage_adapters.h"
#include "crypto/secret.h"
#include "protocol/data/data_component.h"
#include "protocol/mls_state/file_mls_storage.h"
#include "protocol/mls_state/mls_state.h"
#include "store/conformance.h"
#include "store/fs_ops.h"
#include "store/sealed_record.h"

namespace brenvik::ffi::body {
namespace {

constexpr std::string_view kInitializeWithFileStores = "initialize_mls_with_file_stores";

// Zeroes the host's key buffer on every exit of the body that holds it.
class KeyBufferWipe {
 public:
  explicit KeyBufferWipe(Bytes& key) : key_(key) {}
  KeyBufferWipe(const KeyBufferWipe&) = delete;
  KeyBufferWipe& operator=(const KeyBufferWipe&) = delete;
  ~KeyBufferWipe() {
    if (!key_.empty()) crypto::secure_wipe(key_.data(), key_.size());
  }

 private:
  Bytes& key_;
};

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

InterfaceError invalid_argument(std::string text) {
  return InterfaceError::with_message(InterfaceError::Kind::InvalidArgument, std::move(text));
}

InterfaceError not_stopped(std::string_view operation, brenvik::LifecycleState st) {
  return InterfaceError::with_message(
      InterfaceError::Kind::InvalidState,
      std::string(operation) + " must be called before start(): the protocol is " +
          std::string(lifecycle_state_name(st)) +
          ", and deriving this device's address here would replace transports the platform "
          "has already connected");
}

InterfaceError close_while_running(brenvik::LifecycleState st) {
  return InterfaceError::with_message(
      InterfaceError::Kind::InvalidState,
      "close_file_stores must be called after stop(): the protocol is " +
          std::string(lifecycle_state_name(st)) +
          ", and a running engine would find every write refused");
}

}  // namespace

Result<void, InterfaceError> brenvikprotocol_initialize_mls_with_file_stores(BrenvikProtocol& self,
                                                                             std::string mls_root,
                                                                             std::string state_root,
                                                                             Bytes store_key) {
  KeyBufferWipe wipe(store_key);
  // The namespace comes from the configured ids, copied before the identity
  // the restore binds can replace the user id.
  std::string app_id, user_id;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    app_id = (*g)->config().app_id;
    user_id = (*g)->config().local_user_id;
  }
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    ProtocolCore& core = **g;
    BRENVIK_TRY_VOID(check_file_stores_open(self, kInitializeWithFileStores));
    const brenvik::LifecycleState st = self.state();
    if (core.mls_initialized()) {
      // A repeat is harmless only over the directories this instance opened
      // first; any other storage (other directories, or the host's own
      // providers of an earlier initialize_mls) would silently go unused.
      if (!file_stores_open_on(*lock_or_recover(self.file_stores()), mls_root, state_root))
        return Err(InterfaceError::with_message(
            InterfaceError::Kind::InvalidState,
            std::string(kInitializeWithFileStores) + std::string(MlsState::kAlreadyBoundText)));
      // A Nostr set-up that failed after the restore is run again.
      if (!core.nostr_setup_owed() || st != brenvik::LifecycleState::Stopped) return {};
      BRENVIK_TRY_VOID(setup_transports_for_identity(self, core));
    } else {
      if (st != brenvik::LifecycleState::Stopped)
        return Err(not_stopped(kInitializeWithFileStores, st));
      if (is_blank(mls_root)) return Err(invalid_argument("mls_root must name a directory"));
      if (is_blank(state_root)) return Err(invalid_argument("state_root must name a directory"));
      auto key = store::parse_store_key(store_key);
      if (!key.ok()) return Err(invalid_argument("store_key: " + key.error().detail));

      auto opened = store::open_file_store_pair(store::real_fs(), mls_root, state_root, app_id,
                                                user_id, ByteView(key->data(), key->size()));
      if (!opened.ok()) return Err(file_store_interface_error(opened.error()));
      store::FileStorePair pair = std::move(opened).value();
      {
        auto slot = lock_or_recover(self.file_stores());
        if (slot->kind == FileStoreSlot::Kind::Open) slot->pair = {};
        slot->kind = FileStoreSlot::Kind::Open;
        slot->pair = pair;
        slot->mls_root = mls_root;
        slot->state_root = state_root;
      }
      auto restored =
          core.restore_protocol_state(std::make_shared<FileMlsStorage>(pair.mls), pair.state);
      if (!restored.ok()) {
        pair = {};
        release_file_stores(self);
        return Err(restore_failure_interface_error(restored.error()));
      }
      BRENVIK_TRY_VOID(setup_transports_for_identity(self, core));
    }
  }
  reinstall_transport_callbacks(self);
  std::string address = brenvikprotocol_local_address(self).value_or(std::string());
  lock_or_recover(self.visualizer())->local_node_id = std::move(address);
  return {};
}

Result<void, InterfaceError> brenvikprotocol_close_file_stores(BrenvikProtocol& self) {
  const bool poisoned_at_entry = self.inner_poisoned();
  {
    auto g = self.lock_inner_or_recover();
    auto slot = lock_or_recover(self.file_stores());
    if (slot->kind != FileStoreSlot::Kind::Open) return {};
    const brenvik::LifecycleState st = self.state();
    if (st != brenvik::LifecycleState::Stopped && !poisoned_at_entry)
      return Err(close_while_running(st));
  }
  // The telemetry pipe's last flush still writes to the state store.
  close_telemetry(self);
  auto g = self.lock_inner_or_recover();
  auto slot = lock_or_recover(self.file_stores());
  if (slot->kind != FileStoreSlot::Kind::Open) return {};
  // Another thread may have started the protocol since the first check.
  const brenvik::LifecycleState st = self.state();
  if (st != brenvik::LifecycleState::Stopped && !poisoned_at_entry)
    return Err(close_while_running(st));
  // The open documents go to the stores before they close; a core whose
  // lock was poisoned may hold them half-changed, so they are not written.
  if (!poisoned_at_entry) (*g)->datastore_flush_all();
  store::close_file_store_pair(slot->pair);
  slot->pair = {};
  slot->kind = FileStoreSlot::Kind::Closed;
  return {};
}

std::string func_run_storage_conformance(
    std::shared_ptr<ProtocolStateStorageProviderProxy> storage) {
  StateStorageAdapter provider(std::move(storage));
  return store::run_storage_conformance(provider);
}

}  // namespace brenvik::ffi::body
