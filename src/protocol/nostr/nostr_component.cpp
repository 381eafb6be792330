/*
 * Passes peer keys, start switches, the signing secret and the receive watermark to the registered
 * Nostr transport, which is looked up again on each call. At start, restore brings back the secret
 * and then the watermark. As events arrive, advance_watermark moves the live mark and writes it
 * only now and then, and persist_live_watermark writes what was held back. persisted_ ties these
 * together: it is the mark believed to be in storage. Storage failures are logged, not returned.
 */
#include "protocol/nostr/nostr_component.h"

#include "crypto/random.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "util/log.h"

namespace brenvik {

// The cast gives null both when nothing is registered and when the registered object is of another
// class, so callers need a single check.
std::shared_ptr<nostr::NostrTransport> NostrComponent::transport(const TransportManager& registry) {
  return std::dynamic_pointer_cast<nostr::NostrTransport>(registry.get(TransportType::Nostr));
}

void NostrComponent::set_peer_key(const TransportManager& registry, const std::string& address,
                                  const std::optional<std::string>& key) {
  auto t = transport(registry);
  if (!t) return;
  if (key)
    t->set_peer_pubkey(address, *key);
  else
    t->forget_peer_pubkey(address);
}

void NostrComponent::apply_start_switches(const TransportManager& registry, bool sealing,
                                          bool cold_contact, bool username_discovery) {
  auto t = transport(registry);
  if (!t) return;
  t->set_start_option(sealing);
  // The switch is the host's choice, but the cost is easy to miss: a plain
  // frame is readable by every relay and signed by this device's lasting
  // key, so the relays learn who talks to whom and what unencrypted frames
  // say. Say so once per start.
  if (!sealing)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Nostr sealing is off: frames leave as plain kind-4 events that every relay can "
                 "read"});
  t->set_cold_contact_enabled(cold_contact);
  t->set_username_discovery_enabled(username_discovery);
}

// Neither step depends on the other's success: if the secret fails, the watermark is still
// offered.
void NostrComponent::restore(const TransportManager& registry, mls::MlsStorage* secure,
                             ProtocolStateStorage* state) {
  install_signing_secret(registry, secure);
  restore_watermark(registry, state);
}

void NostrComponent::restore_watermark(const TransportManager& registry,
                                       ProtocolStateStorage* state) {
  auto t = transport(registry);
  if (!state || !t) return;
  // 8 bytes, little-endian.
  auto loaded = state->load(kWatermarkCategory, kCurrentKey);
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Failed to read the Nostr receive watermark; this launch falls back to the "
                 "first-run backfill window"},
                {"error", loaded.error().message()});
    return;
  }
  // Nothing was ever stored, which is normal on a first run and not worth a warning.
  if (!*loaded) return;
  // The loop below reads indexes 0 to 7 without a check of its own, so the size has to be exact.
  if ((*loaded)->size() != 8) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Corrupted Nostr receive watermark in storage (expected 8 bytes), starting fresh"},
                {"len", uint64_t((*loaded)->size())});
    return;
  }
  uint64_t v = 0;
  // Starts at the highest byte. For stored bytes 2C 01 and six zeros, v stays 0 down to index 2,
  // becomes 1 at index 1 and 1 * 256 + 44 = 300 at index 0.
  for (int i = 7; i >= 0; --i) v = v << 8 | (**loaded)[size_t(i)];
  const int64_t mark = int64_t(v);
  (void)t->advance_receive_watermark(mark);
  // The live mark decides, not the result of the call above. If storage holds 1000 and the
  // transport is already at 1200, the stored mark is fine; a live mark below the stored one means
  // that it was refused.
  const std::optional<int64_t> live = t->receive_watermark();
  const std::string live_text = live ? std::to_string(*live) : std::string("none");
  if (live && *live >= mark) {
    // Takes the stored value even when the live one is ahead, since persisted_ describes storage.
    persisted_ = mark;
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Restored Nostr receive watermark from storage"}, {"watermark", mark},
                {"live", live_text});
  } else {
    // Nothing counts as written, so the next accepted event rewrites it.
    persisted_.reset();
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Refused a future-dated Nostr receive watermark from storage; keeping the live "
                 "mark and rewriting on the next accepted event"},
                {"watermark", mark}, {"live", live_text});
  }
}

void NostrComponent::install_signing_secret(const TransportManager& registry,
                                            mls::MlsStorage* secure) {
  // One secret per install, so the device keeps its Nostr identity.
  if (signing_secret_installed_ || !secure) return;
  std::shared_ptr<Transport> registered = registry.get(TransportType::Nostr);
  // Checked before loading, so no secret is read or generated while there is nothing to install it
  // in.
  if (!registered) return;
  auto loaded = secure->load(kSigningSecretType, kCurrentKey);
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to load Nostr signing secret; keeping ephemeral key"},
                {"error", loaded.error().message()});
    // Stops here rather than generating: a new secret would overwrite one that may only be
    // unreadable for now, and the identity would be lost.
    return;
  }
  std::optional<crypto::SecretArray<32>> secret;
  bool stored = false;
  if (*loaded && (*loaded)->size() == kSigningSecretSize) {
    secret.emplace(**loaded);
    // The loaded buffer is a second copy of the secret, so it is wiped as soon as the value has
    // been taken over.
    crypto::secure_wipe((*loaded)->data(), (*loaded)->size());
    // A secret found in storage wins over one still waiting in memory.
    unpersisted_signing_secret_.reset();
    stored = true;
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Restored persistent Nostr signing secret from storage"});
  } else {
    if (*loaded) {
      crypto::secure_wipe((*loaded)->data(), (*loaded)->size());
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Persisted Nostr signing secret had unexpected length; regenerating"});
    }
    // A secret that could not be stored last time is stored now, rather
    // than a new one: the identity this run already used stays.
    if (unpersisted_signing_secret_) {
      secret = std::move(unpersisted_signing_secret_);
      // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
      unpersisted_signing_secret_.reset();
    } else {
      auto fresh = crypto::random_secret_32();
      if (!fresh.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to generate Nostr signing secret; keeping ephemeral key"},
                    {"error", std::string(crypto::crypto_error_message(fresh.error()))});
        return;
      }
      secret.emplace(*fresh);
    }
    // Stored before it is installed. A failed store does not stop the install; it only leaves
    // stored false.
    if (auto r = secure->store(kSigningSecretType, kCurrentKey, secret->view()); r.ok()) {
      stored = true;
      BRENVIK_LOG(LogLevel::Info, kLogTarget,
                  {"message", "Generated and persisted per-install Nostr signing secret"});
    } else {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Failed to persist Nostr signing secret; Nostr identity is "
                   "session-local"},
                  {"error", r.error().message()});
    }
  }
  // Storing and installing can fail independently. Only when both succeed is the flag set and
  // later calls stop; any other outcome leaves the work open for the next call.
  bool installed = false;
  auto t = std::dynamic_pointer_cast<nostr::NostrTransport>(registered);
  if (!t) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Transport registered as Nostr is not a NostrTransport; cannot install signing "
                 "key"});
  } else if (auto r = t->install_signing_secret(secret->view()); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to install Nostr signing key; keeping ephemeral key"},
                {"error", r.error().message()});
  } else {
    installed = true;
  }
  // A stored secret that did not install is loaded again next time (never
  // replaced); one that could not be stored is kept for the next attempt.
  if (stored)
    signing_secret_installed_ = installed;
  else
    unpersisted_signing_secret_ = std::move(secret);
}

// persisted_ moves only after a successful write, so after a failure the next caller still
// compares with the older mark and tries again.
void NostrComponent::persist_watermark(ProtocolStateStorage* state, int64_t mark) {
  if (!state) return;
  uint8_t bytes[8];
  uint64_t v = uint64_t(mark);
  for (uint8_t& b : bytes) {
    // Lowest byte first, whatever the byte order of the machine; restore_watermark relies on this
    // layout.
    b = uint8_t(v);
    v >>= 8;
  }
  if (auto r = state->store(kWatermarkCategory, kCurrentKey, ByteView(bytes, 8)); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to persist Nostr receive watermark"},
                {"error", r.error().message()});
    return;
  }
  persisted_ = mark;
}

void NostrComponent::persist_live_watermark(const TransportManager& registry,
                                            ProtocolStateStorage* state) {
  auto t = transport(registry);
  if (!t) return;
  const std::optional<int64_t> mark = t->receive_watermark();
  // An empty persisted_ never equals a present mark, so after a refused or failed restore the live
  // mark is written.
  if (!mark || persisted_ == mark) return;
  persist_watermark(state, *mark);
}

void NostrComponent::advance_watermark(const TransportManager& registry,
                                       ProtocolStateStorage* state, int64_t created_at) {
  auto t = transport(registry);
  // If the transport does not take the mark, nothing is written either.
  if (!t || !t->advance_receive_watermark(created_at)) return;
  // With 1000 persisted, a mark of 1299 is skipped and 1300 is written. With nothing persisted the
  // first accepted mark is written at once.
  if (persisted_ && created_at - *persisted_ < kWatermarkPersistIntervalSecs) return;
  persist_watermark(state, created_at);
}

void NostrComponent::install_held_keys(const TransportManager& registry,
                                       PeerKeyPackages& key_packages) {
  // Checked before the keys are taken from the table, so that they are not removed with nowhere to
  // go.
  if (!transport(registry)) return;
  for (auto& [peer, key] : key_packages.take_held_nostr_keys()) set_peer_key(registry, peer, key);
}

}  // namespace brenvik
