// The core's Nostr component: finds the registered NostrTransport, hands it
// the start switches and peers' keys, restores its persisted signing secret
// and receive watermark, and persists the watermark as events arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "message_model/message.h"
#include "message_model/types.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/persist/state_category.h"
#include "protocol/transport_manager.h"

namespace brenvik {

class PeerKeyPackages;

class NostrComponent {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::nostr";
  static constexpr std::string_view kWatermarkCategory = persist::category::kNostrWatermark;
  static constexpr std::string_view kCurrentKey = "current";
  static constexpr std::string_view kSigningSecretType = "nostr_signing_secret";
  // A persisted mark less than this much older than a new mark is not
  // rewritten: a busy inbox does not write storage for every event.
  static constexpr int64_t kWatermarkPersistIntervalSecs = 300;
  static constexpr size_t kSigningSecretSize = 32;

  // The transport of type Nostr when it is a NostrTransport, else null.
  static std::shared_ptr<nostr::NostrTransport> transport(const TransportManager& registry);
  // Stores (key given) or forgets (none) a peer's announced Nostr key;
  // nothing without a Nostr transport.
  static void set_peer_key(const TransportManager& registry, const std::string& address,
                           const std::optional<std::string>& key);
  // The start switches: sealing, cold contact, username discovery.
  // Hands the Nostr keys restored before the transport existed (kept by
  // the key-package table) to the registered transport; none without one.
  static void install_held_keys(const TransportManager& registry, PeerKeyPackages& key_packages);
  static void apply_start_switches(const TransportManager& registry, bool sealing,
                                   bool cold_contact, bool username_discovery);

  // Installs the persisted signing secret (generating and persisting one
  // on first run) and offers the persisted watermark to the transport.
  void restore(const TransportManager& registry, mls::MlsStorage* secure,
               ProtocolStateStorage* state);
  // Loads the stored signing secret, or stores a new one, and installs it
  // in the registered Nostr transport. Once a stored secret is installed,
  // later calls do nothing. A secret whose store failed is still installed
  // and kept in memory, so that the next call stores that same secret; a
  // stored secret that fails to install is kept and tried again.
  void install_signing_secret(const TransportManager& registry, mls::MlsStorage* secure);
  // Hands the stored watermark to the transport, which refuses one from the
  // future; a refused mark counts as not written.
  void restore_watermark(const TransportManager& registry, ProtocolStateStorage* state);
  bool signing_secret_installed() const { return signing_secret_installed_; }
  // Moves the transport's watermark to `created_at` and persists it unless
  // the persisted mark is less than 300 s older than the new one.
  void advance_watermark(const TransportManager& registry, ProtocolStateStorage* state,
                         int64_t created_at);
  // Writes the transport's live watermark unless it is the one last written
  // (pause, stop and release), so that events accepted since the last
  // 300-second step are not fetched again after a restart. Nothing without
  // a transport, a watermark or storage; a failed write is logged.
  void persist_live_watermark(const TransportManager& registry, ProtocolStateStorage* state);
  std::optional<int64_t> persisted_watermark() const { return persisted_; }

  // Whether the Nostr set-up of MLS initialisation failed and is still owed:
  // a repeated initialisation then runs it again instead of answering
  // success while the configured Nostr transport is missing.
  bool setup_owed() const { return setup_owed_; }
  void set_setup_owed(bool owed) { setup_owed_ = owed; }

 private:
  void persist_watermark(ProtocolStateStorage* state, int64_t mark);

  std::optional<int64_t> persisted_;
  bool signing_secret_installed_ = false;
  // Generated but not stored yet (wiped when dropped).
  std::optional<crypto::SecretArray<32>> unpersisted_signing_secret_;
  bool setup_owed_ = false;
};

}  // namespace brenvik
