// The device's username claim: which name it should claim (the configured
// user id, normalised, while discovery is on), publication after a restart
// or a failure, tombstones for names it no longer claims until a relay took
// one, backoff per discovery tag, and persistence of claim and debts.
#include <algorithm>

#include "message_model/address.h"
#include "message_model/username.h"
#include "nostr/nostr_keys.h"
#include "nostr/nostr_transport.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/nostr/nostr_discovery.h"
#include "protocol/nostr/nostr_discovery_env.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik {
namespace {

// Callers treat a name without a tag as one with no backoff and no landing report.
std::optional<std::string> tag_of(const std::string& username) {
  auto tag = nostr::derive_discovery_tag(username);
  if (!tag.ok()) return std::nullopt;
  return std::move(tag).value();
}

}  // namespace

// Takes in what the transport reports before deciding anything, so the later steps work on current
// debts, backoff and live flag. The order matters: a claim given up in step 5 gets its tombstone
// in step 6 of the same run, and the new name is published last.
void DiscoveryClaim::tick_discovery_claim(NostrDiscoveryEnv& core) {
  // 1. Gate on whole seconds: 59.999 s counts as 59.
  {
    const MonoTime gate = core.clock().monotonic();
    // The first tick passes because last_run_ is still empty. A tick that is turned away leaves
    // last_run_ alone, so frequent ticks cannot keep pushing the next run back.
    if (last_run_ && whole_seconds_between(*last_run_, gate) < kRunIntervalSecs) return;
    last_run_ = gate;
  }
  const MonoTime now = core.clock().monotonic();
  auto transport = core.nostr_transport();

  // 2. Retractions a relay took are no longer owed.
  if (transport) {
    const std::set<std::string> landed = transport->take_landed_discovery_tags();
    const size_t before = state_.retracting.size();
    std::erase_if(state_.retracting, [&](const std::string& name) {
      // A name that yields no tag never matches a report; it stays owed until it is claimed again
      // or the limit in step 5 pushes it out.
      auto tag = tag_of(name);
      return tag && landed.contains(*tag);
    });
    // Storage is written only when a debt went away. Without that write, a restart would load the
    // debt again and send its tombstone once more.
    if (state_.retracting.size() != before) {
      BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
                  {"message", "A username retraction reached a relay; no longer owed"});
      persist_discovery_claim(core);
    }
  }
  // 3. Publications that did not reach a relay.
  if (transport) {
    const std::optional<std::string> claim_tag =
        state_.claim ? tag_of(*state_.claim) : std::nullopt;
    for (const std::string& tag : transport->take_failed_discovery_tags()) {
      // Clearing the flag makes step 8 publish the claim again once its backoff has passed. A
      // failed tombstone needs only the backoff entry, since step 6 goes through the owed names on
      // each run.
      if (claim_tag && *claim_tag == tag) claim_live_ = false;
      record_publication_failure(backoff_, tag, now);
    }
  }
  // 4. The name this device should claim.
  std::optional<std::string> desired;
  // With no transport, or with discovery switched off, `desired` stays empty, and step 5 then
  // turns a standing claim into a debt.
  if (transport && transport->username_discovery_enabled()) {
    auto normalized = normalize_username(core.config().local_user_id);
    if (normalized.ok()) {
      desired = std::move(normalized).value();
    } else {
      BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
                  {"message", "Profile is not a claimable username; discovery claim not published"},
                  {"error", normalized.error().message()});
    }
  }
  // 5. A claim that is no longer wanted becomes an owed retraction.
  if (state_.claim && (!desired || *desired != *state_.claim)) {
    // Example: the claim is "alice" and the user id is now "bob". "alice" joins the owed names and
    // the claim becomes empty; step 8 then publishes "bob" and stores it as the claim. The copy is
    // needed because the claim is reset below.
    const std::string old = *state_.claim;
    if (std::find(state_.retracting.begin(), state_.retracting.end(), old) ==
        state_.retracting.end()) {
      // New debts join at the back, so the front one is the oldest. The limit has to hold here
      // because restore() refuses a stored list that is longer, and the claim and the other debts
      // would be lost with it.
      if (state_.retracting.size() >= kMaxOwedRetractions) {
        BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                    {"message",
                     "Too many un-landed username retractions; giving up on the oldest. Its claim "
                     "may stand until its key packages expire"},
                    {"limit", uint64_t(kMaxOwedRetractions)});
        state_.retracting.erase(state_.retracting.begin());
      }
      state_.retracting.push_back(old);
    }
    state_.claim.reset();
    claim_live_ = false;
    // Written before step 6 queues the tombstone, so a kill in between still finds the debt at the
    // next launch.
    persist_discovery_claim(core);
  }
  // 6. Tombstones go out every run until their tag is reported landed.
  if (!state_.retracting.empty()) {
    if (!transport) {
      BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
                  {"message", "No Nostr transport; username retractions stay owed"});
    } else {
      for (const std::string& name : state_.retracting) {
        // A name wanted again can still be owed here, because step 8 drops the debt only once the
        // claim is queued. A tombstone sent now would work against that claim.
        if (desired && *desired == name) continue;
        if (auto tag = tag_of(name)) {
          auto b = backoff_.find(*tag);
          // Only this name waits; the others still go out in this run.
          if (b != backoff_.end() && b->second.waiting(now)) continue;
        }
        transport->queue_discovery_publication(name, std::string(kTombstone), true);
      }
    }
  }
  // 7. Backoff entries of names that no longer matter are forgotten.
  {
    std::set<std::string> keep;
    auto add = [&](const std::string& name) {
      if (auto tag = tag_of(name)) keep.insert(*tag);
    };
    for (const std::string& name : state_.retracting) add(name);
    // The desired name counts even while there is no claim. If its first publication is put off,
    // its backoff entry must survive until step 8 reads it.
    if (desired) add(*desired);
    if (state_.claim) add(*state_.claim);
    std::erase_if(backoff_, [&](const auto& kv) { return !keep.contains(kv.first); });
  }
  // 8. Publication of the desired claim.
  if (!desired) return;
  // After a restart the stored claim equals `desired` but claim_live_ is false, so the claim is
  // published once more.
  if (state_.claim == desired && claim_live_) return;
  if (auto tag = tag_of(*desired)) {
    auto b = backoff_.find(*tag);
    if (b != backoff_.end() && b->second.waiting(now)) return;
  }
  // claim_live_ is left as it is on this path and on a failed build, so a later run tries again.
  if (!core.mls_initialized() || !core.mls_state().identity_established()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrPublicationLogTarget,
                {"message", "Identity not ready yet; discovery claim deferred to a later tick"});
    return;
  }
  auto json = build_claim_json(core, *desired);
  if (!json.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Failed to publish the Nostr username discovery claim"},
                {"error", json.error()});
    return;
  }
  if (transport) transport->queue_discovery_publication(*desired, std::move(json).value(), false);
  // Set on queueing, before a relay has answered; step 3 of a later run takes it back if the
  // publication failed.
  claim_live_ = true;
  const size_t owed = state_.retracting.size();
  // Covers a name that returns: after "alice", "bob", "alice", the debt for "alice" must go, or
  // its tombstone could be sent once the name is no longer desired.
  std::erase(state_.retracting, *desired);
  const bool removed = state_.retracting.size() != owed;
  if (state_.claim != desired) {
    state_.claim = *desired;
    persist_discovery_claim(core);
  } else if (removed) {
    // Same claim, but a debt was dropped. A plain republication changes neither and writes
    // nothing.
    persist_discovery_claim(core);
  }
}

// Fills in the record first and signs last, since the signature covers the username, address, both
// keys and the time. A field changed after signing would no longer match it.
Result<std::string, std::string> DiscoveryClaim::build_claim_json(NostrDiscoveryEnv& core,
                                                                  const std::string& username) {
  auto address = parse_address(core.local_user_id());
  if (!address.ok()) return Err("Local address is not canonical: " + address.error().message());
  const auto nostr = core.nostr_transport();
  const std::string key_text = nostr ? nostr->public_key_hex() : std::string();
  auto nostr_key = hex_decode(key_text);
  if (!nostr_key.ok())
    return Err("Nostr public key is not hex: " +
               std::string(codec_error_message(nostr_key.error())));
  mls::DiscoveryRecordV1 record;
  record.username = username;
  record.address = *address;
  record.nostr_author = *nostr_key;
  // A clock before 1970 gives 0; a cast of -5 would wrap to a huge time instead.
  record.issued_at_ms = uint64_t(std::max<int64_t>(core.clock().wall_unix_ms(), 0));
  // The public key and the signature are taken under one lease of the manager's read lock. The
  // result has two layers: the outer error means the manager could not be reached, the inner one
  // that a step of the signing failed. Both must be checked.
  auto signed_record =
      mls_call(core.mls_state(), [&](const mls::MlsManager& m) -> Result<void, std::string> {
        auto pubkey = m.identity_public_key();
        if (!pubkey.ok())
          return Err("Failed to get identity public key: " + pubkey.error().message());
        record.pubkey = *pubkey;
        auto payload =
            mls::discovery_signing_payload(record.username, record.address, record.pubkey,
                                           record.nostr_author, record.issued_at_ms);
        if (!payload.ok())
          return Err("Failed to sign the discovery record: " + payload.error().message());
        auto sig = m.sign_data(*payload);
        if (!sig.ok()) return Err("Failed to sign the discovery record: " + sig.error().message());
        record.sig = *sig;
        return {};
      });
  if (!signed_record.ok()) return Err(signed_record.error().message());
  if (!signed_record->ok()) return Err(signed_record->error());
  return mls::write_discovery_record(record);
}

// Rewrites the whole state under one key. A failed write is logged and not returned, so the tick
// carries on with the state in memory.
void DiscoveryClaim::persist_discovery_claim(NostrDiscoveryEnv& core) {
  ProtocolStateStorage* storage = core.mls_state().state_storage().get();
  if (!storage) return;
  const std::string json = state_.to_json();
  auto r = core.records().store(*storage, kCategory, "current", to_bytes(json));
  if (!r.ok())
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Failed to persist the Nostr discovery claim"},
                {"error", r.error().message()});
}

void DiscoveryClaim::restore(NostrDiscoveryEnv& core) {
  // Reset first, so each early return below leaves an empty state with no claim and no debts.
  state_ = {};
  claim_live_ = false;
  ProtocolStateStorage* storage = core.mls_state().state_storage().get();
  if (!storage) return;
  auto loaded = core.records().load(*storage, kCategory, "current", nullptr);
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Failed to read the Nostr discovery claim; starting fresh"},
                {"error", loaded.error().message()});
    return;
  }
  // Nothing stored yet is a normal start and is not logged.
  if (!loaded->found()) return;
  auto state = DiscoveryClaimState::from_json(loaded->value);
  // from_json() checks the shape but not the number of names, so the limit is applied here.
  if (!state.ok() || state->retracting.size() > kMaxOwedRetractions) {
    BRENVIK_LOG(LogLevel::Warn, kNostrPublicationLogTarget,
                {"message", "Corrupted Nostr discovery claim; starting fresh"});
    return;
  }
  state_ = std::move(state).value();
}

}  // namespace brenvik
