// Host storage for devices with MLS: every handle keeps its own categories
// and keys, so several in-process devices each have their own stores; and
// the MLS set-up of a test device over them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bindings/callbacks.h"
#include "facade_fixture.h"
#include "ffi_test_util.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi::testing {

// Host storage kept per handle, so that each device has its own.
struct HandleStores {
  static std::map<uint64_t, std::map<std::string, std::map<std::string, Bytes>>>& data() {
    static std::map<uint64_t, std::map<std::string, std::map<std::string, Bytes>>> d;
    return d;
  }
  static void free_fn(uint64_t) {}
  static uint64_t clone_fn(uint64_t h) { return h; }
  static void store(uint64_t h, BrenvikFfiByteBuffer kt, BrenvikFfiByteBuffer key,
                    BrenvikFfiByteBuffer value, uint8_t*, BrenvikFfiCallStatus*) {
    std::string c = take_text(kt);
    std::string k = take_text(key);
    Bytes v = take(value);
    data()[h][c][k] = Bytes(v.begin() + 4, v.end());
  }
  static void load(uint64_t h, BrenvikFfiByteBuffer kt, BrenvikFfiByteBuffer key,
                   BrenvikFfiByteBuffer* out, BrenvikFfiCallStatus*) {
    auto& cat_ = data()[h][take_text(kt)];
    auto it = cat_.find(take_text(key));
    Bytes reply = {0};
    if (it != cat_.end()) reply = cat({{1}, be32(int32_t(it->second.size())), it->second});
    *out = host_buffer(reply);
  }
  static void delete_fn(uint64_t h, BrenvikFfiByteBuffer kt, BrenvikFfiByteBuffer key, uint8_t*,
                        BrenvikFfiCallStatus*) {
    std::string c = take_text(kt);
    data()[h][c].erase(take_text(key));
  }
  static void list_keys(uint64_t h, BrenvikFfiByteBuffer kt, BrenvikFfiByteBuffer* out,
                        BrenvikFfiCallStatus*) {
    auto& cat_ = data()[h][take_text(kt)];
    Bytes reply = be32(int32_t(cat_.size()));
    for (const auto& [k, v] : cat_) append(reply, str_field(k));
    *out = host_buffer(reply);
  }
  // How often the Nostr transport told each handle that a frame waits.
  static std::map<uint64_t, int>& notified() {
    static std::map<uint64_t, int> n;
    return n;
  }
  static void notify(uint64_t h, uint8_t*, BrenvikFfiCallStatus*) { ++notified()[h]; }
  static void register_all() {
    static const BrenvikFfiVTableMlsStorageProvider m{&free_fn, &clone_fn,  &store,
                                                      &load,    &delete_fn, &list_keys};
    static const BrenvikFfiVTableProtocolStateStorageProvider s{&free_fn, &clone_fn,  &store,
                                                                &load,    &delete_fn, &list_keys};
    static const BrenvikFfiVTableNostrTransportCallback n{&free_fn, &clone_fn, &notify};
    brenvik_ffi_fn_init_callback_vtable_mlsstorageprovider(&m);
    brenvik_ffi_fn_init_callback_vtable_protocolstatestorageprovider(&s);
    brenvik_ffi_fn_init_callback_vtable_nostrtransportcallback(&n);
  }
  // Empties every handle's stores and registers the tables, for one test.
  static void reset() {
    data().clear();
    notified().clear();
    register_all();
  }
};

// Initialises MLS on `d` over the stores of `handle` (and `handle` + 1 for
// the protocol state); the device's id becomes its address.
inline void init_mls(Device& d, uint64_t handle) {
  auto r = body::brenvikprotocol_initialize_mls(
      *d, make_proxy<MlsStorageProviderProxy>(handle),
      make_proxy<ProtocolStateStorageProviderProxy>(handle + 1));
  ASSERT_TRUE(r.ok()) << r.error().display();
  d.id = *body::brenvikprotocol_local_address(*d);
}

// Gives `to` a fresh key package of `from` the way the key-package handler
// keeps one a peer announced: in the table establishment starts a session
// from (a package the host imports itself belongs to the manual road).
inline void announce_key_package(BrenvikProtocol& from, BrenvikProtocol& to,
                                 const std::string& from_id) {
  auto kp = body::brenvikprotocol_mls_generate_key_package(from);
  ASSERT_TRUE(kp.ok()) << kp.error().display();
  auto g = to.lock_inner_or_recover();
  ProtocolCore& core = *g->get();
  const uint64_t now_ms = uint64_t(core.clock().wall_unix_ms());
  (void)ProtocolCoreTestAccess::key_packages(core).put(
      from_id, ReceivedKeyPackage{kp->key_package_data, now_ms + PeerKeyPackages::kMaxLifetimeMs});
}

// The manual road's first half: `inviter` imports a package of `invitee`,
// creates their session and hands the Welcome to `invitee`, which joins.
// The inviter's side stays Pending until it hears from the invitee.
inline void open_manual_session(Device& inviter, Device& invitee) {
  auto kp = body::brenvikprotocol_mls_generate_key_package(*invitee);
  ASSERT_TRUE(kp.ok()) << kp.error().display();
  ASSERT_TRUE(
      body::brenvikprotocol_mls_import_key_package(*inviter, invitee.id, kp->key_package_data)
          .ok());
  auto welcome = body::brenvikprotocol_mls_create_session(*inviter, invitee.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*invitee, *welcome).ok());
}

}  // namespace brenvik::ffi::testing
