// The key-package publication slots: up to five stable slot ids, each the
// "d" tag of a replaceable kind-30443 record holding one of this device's
// key packages, so a device that meets this one only over Nostr can open a
// session with it. And the other direction: key-package records a query
// brought back become ordinary inbound announcements.
#include <algorithm>

#include "nostr/nostr_transport.h"
#include "protocol/key_packages/key_package_announcement.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/nostr/nostr_discovery.h"
#include "protocol/nostr/nostr_discovery_env.h"
#include "transport/message_codec.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik {

// Success means only that the record was queued. A relay that later refuses it is reported through
// take_failed_key_package_slots, which the tick reads. Each failure on the way returns its text
// and leaves nothing queued, since queueing is the last step.
Result<void, std::string> KeyPackageSlots::publish(NostrDiscoveryEnv& core,
                                                   const std::string& slot_id,
                                                   const mls::KeyPackageBundle& bundle) {
  auto nostr = core.nostr_transport();
  // The clamp matters for a device clock set before 1970: a negative wall time cast to uint64_t
  // would become a huge timestamp, so it is sent as 0.
  KeyPackagePayload payload = key_package_announcement(
      core.local_user_id(), core.config().switches,
      uint64_t(std::max<int64_t>(core.clock().wall_unix_ms(), 0)),
      nostr ? std::optional<std::string>(nostr->public_key_hex()) : std::nullopt, bundle, false);
  // on_key_package_record checks for this same prefix on arrival, so the marker must stay at the
  // very start of the content.
  std::string content = std::string(kKeyPackageMarker) + payload.to_json();
  auto message = messages_.build(core.local_user_id(), std::move(content), MessagePriority::Low);
  if (!message.ok()) return Err(message.error().message());
  if (!core.mls_initialized()) return Err(ProtocolError::mls_not_initialized().message());
  if (auto s = messages_.sign_control(*message); !s.ok()) return Err(s.error().message());
  auto encoded = encode_message_for_transport(*message);
  if (!encoded.ok()) return Err(encoded.error().message());
  auto transport = core.nostr_transport();
  if (!transport) return Err(std::string("Nostr transport not installed"));
  transport->queue_key_package_publication(slot_id, std::string(encoded->begin(), encoded->end()));
  return {};
}

// Walks the slots once per interval and makes sure that each holds a package MLS still has and
// that it was queued in this run. published_ lives in memory only, so every restored slot is
// queued again after a restart, under its old slot id.
void KeyPackageSlots::tick_key_package_slots(NostrDiscoveryEnv& core) {
  // 1. Preconditions.
  auto transport = core.nostr_transport();
  // Leaving before the gate keeps last_run_ as it was, so a tick that could do nothing does not
  // use up the interval.
  if (!transport || !transport->cold_contact_enabled() || !core.mls_initialized()) return;
  // 2. Gate on whole seconds.
  {
    const MonoTime gate = core.clock().monotonic();
    // With 59 whole seconds passed the tick is skipped, with 60 it runs.
    if (last_run_ && whole_seconds_between(*last_run_, gate) < kRunIntervalSecs) return;
    last_run_ = gate;
  }
  const MonoTime now = core.clock().monotonic();
  // 3. Slots whose publication did not reach a relay.
  for (const std::string& slot : transport->take_failed_key_package_slots()) {
    // Once out of published_, the slot's package is queued again by the loop below, but not before
    // its backoff has run out.
    published_.erase(slot);
    record_publication_failure(backoff_, slot, now);
  }
  // 4-5. Every slot in order; the list grows by one per successful creation.
  bool changed = false;
  uint64_t failed = 0;
  for (size_t index = 0; index < kPublicationSlotCount; ++index) {
    // With two slots stored, index 2 creates the third. If that works the size is 3 and index 3
    // goes on; if it fails the size stays 2 and index 3 stops here, so one failed creation ends
    // the pass.
    if (index > slots_.size()) break;
    const bool existing = index < slots_.size();
    std::string slot_id;
    std::optional<mls::KeyPackageBundle> bundle;
    bool fresh = false;
    std::string error;
    if (existing) {
      slot_id = slots_[index].slot_id;
      auto b = backoff_.find(slot_id);
      if (b != backoff_.end() && b->second.waiting(now)) continue;
      const std::string package_id = slots_[index].package_id;
      // The answer has three layers: whether the MLS call could be made, whether MLS succeeded,
      // and whether the package is still there. An empty last layer is no error: it leads to a
      // replacement below.
      auto found = mls_call(core.mls_state(), [&](const mls::MlsManager& m) {
        return m.prune_key_packages(package_id);
      });
      if (!found.ok()) {
        error = found.error().message();
      } else if (!found->ok()) {
        error = "MLS error: " + found->error().message();
      } else if (**found) {
        // The package is asked for even when the slot is already published, because that is how a
        // package that has gone is noticed.
        if (published_.contains(slot_id)) continue;
        bundle = std::move(**found);
      }
    } else {
      // The new id enters slots_ only after a successful publish, so a failed creation leaves no
      // trace of it and the next pass draws another.
      slot_id = Uuid::random_v4().to_simple();
    }
    // A lookup that failed must not get here: its package may still be good, and a new one would
    // replace it for no reason.
    if (error.empty() && !bundle) {
      auto made = mls_call(core.mls_state(),
                           [](const mls::MlsManager& m) { return m.generate_key_package(true); });
      if (!made.ok())
        error = made.error().message();
      else if (!made->ok())
        error = "MLS error: " + made->error().message();
      else {
        bundle = std::move(**made);
        fresh = true;
      }
    }
    if (error.empty()) {
      if (auto p = publish(core, slot_id, *bundle); !p.ok()) error = p.error();
    }
    if (!error.empty()) {
      // Only a package made in this pass is discarded. No slot refers to it yet, so without this
      // each failing pass would leave another one behind. fresh is set only together with bundle,
      // so the dereference holds.
      if (fresh) {
        auto reclaimed = mls_call(core.mls_state(), [&](const mls::MlsManager& m) {
          return m.discard_key_package(bundle->package_id);
        });
        if (!reclaimed.ok() || !reclaimed->ok())
          BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                      {"message", "Failed to reclaim an unpublished Nostr key package"},
                      {"error", !reclaimed.ok() ? reclaimed.error().message()
                                                : reclaimed->error().message()});
      }
      BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                  {"message", "Failed to refresh a Nostr key-package publication slot"},
                  {"error", error}, {"slot_id", slot_id});
      ++failed;
      // No backoff is recorded here; that is for relay failures. The slot is tried again on the
      // next pass.
      continue;
    }
    // Marks the slot as queued, not as delivered; a reported failure takes it out again.
    published_.insert(slot_id);
    if (fresh) {
      // A replacement keeps the slot id, so its record takes the place of the old one on the
      // relays.
      if (existing)
        slots_[index].package_id = bundle->package_id;
      else
        slots_.push_back({slot_id, bundle->package_id});
      changed = true;
    }
  }
  // 6. One exhaustion report per 300 s over all slots.
  if (failed > 0 && (!last_exhaustion_report_ || now < *last_exhaustion_report_ ||
                     now - *last_exhaustion_report_ >= kExhaustionReportInterval)) {
    // With passes every 60 s that all fail, the one at 0 s reports, those at 60 to 240 s stay
    // silent and the one at 300 s reports again.
    last_exhaustion_report_ = now;
    core.emit_or_defer_event(event::SecurityWarning{
        core.local_user_id(), SecurityWarningReason::NostrKeyPackageSlotExhausted,
        "could not refill " + std::to_string(failed) +
            " Nostr key-package publication slot(s); cold contact over Nostr is degraded until it "
            "succeeds"});
  }
  // 7. Backoff entries only for slots that exist.
  std::erase_if(backoff_, [&](const auto& kv) {
    // The transport may report a failure for an id that is no longer in slots_; this keeps such
    // entries from piling up.
    return std::none_of(slots_.begin(), slots_.end(),
                        [&](const NostrPublicationSlot& s) { return s.slot_id == kv.first; });
  });
  // 8. Persist a changed list.
  ProtocolStateStorage* storage = core.mls_state().state_storage().get();
  // Queueing a held package again changes no ids and so writes nothing. Without storage the list
  // lives in memory only.
  if (changed && storage) {
    auto r = core.records().store(*storage, kCategory, "current",
                                  to_bytes(write_publication_slots(slots_)));
    if (!r.ok())
      BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                  {"message", "Failed to persist Nostr publication slots"},
                  {"error", r.error().message()});
  }
}

// Errors are kept for a missing transport or undecodable bytes. A record that is merely unwanted
// is dropped and answered with success.
Result<void, ProtocolError> KeyPackageSlots::on_key_package_record(NostrDiscoveryEnv& core,
                                                                   ByteView plaintext) {
  auto transport = core.nostr_transport();
  if (!transport)
    return Err(
        ProtocolError::transport(TransportError::configuration("Nostr transport not installed")));
  auto decoded = transport->decode(plaintext);
  if (!decoded.ok()) return Err(ProtocolError::serialization(decoded.error().message()));
  Message message = std::move(decoded).value();
  if (!message.content.starts_with(kKeyPackageMarker)) {
    BRENVIK_LOG(
        LogLevel::Debug, kNostrPublicationLogTarget,
        {"message", "Discarding a non-key-package record returned by a Nostr resolution query"});
    return {};
  }
  // The sender is known only after decoding, so the check stands here, before dispatch.
  if (core.is_user_blocked(message.sender)) {
    BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
                {"message", "Discarding a published key package from a blocked user"});
    return {};
  }
  core.dispatch_message(message, TransportType::Nostr);
  return {};
}

// Both members are cleared first, so each early return leaves an empty list, and the next pass
// that runs can create all five slots anew.
void KeyPackageSlots::restore(NostrDiscoveryEnv& core) {
  slots_.clear();
  published_.clear();
  ProtocolStateStorage* storage = core.mls_state().state_storage().get();
  if (!storage) return;
  auto loaded = core.records().load(*storage, kCategory, "current", nullptr);
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Failed to read Nostr publication slots; starting fresh"},
                {"error", loaded.error().message()});
    return;
  }
  if (!loaded->found()) return;
  // The reader caps the list at kPublicationSlotCount, so no restored slot lies beyond the range
  // that the tick walks.
  auto slots = read_publication_slots(loaded->value);
  if (!slots.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Corrupted Nostr publication slots; starting fresh"},
                {"error", slots.error()});
    return;
  }
  slots_ = std::move(slots).value();
  BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
              {"message", "Restored Nostr publication slots"}, {"slots", uint64_t(slots_.size())});
}

}  // namespace brenvik
