// The core's username discovery and cold-contact publications over Nostr:
// username resolutions (lookups the host runs against its relays and the
// claims they bring back), the device's own username claim with its owed
// retractions, and the five key-package publication slots. Each part owns
// its state; the core calls them from the exported entries, the tick (slots,
// then claim, then expiry), MLS initialisation (restore) and stop.
//
// Every method runs under the facade's inner lock; none takes a lock of its
// own beyond those of the transport and the MLS manager it calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mls/discovery_record.h"
#include "mls/key_package_bundle.h"
#include "protocol/common/protocol_error.h"
#include "protocol/control/own_messages.h"
#include "protocol/nostr/discovery_state_records.h"
#include "protocol/nostr/publication_backoff.h"
#include "protocol/persist/state_category.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class NostrDiscoveryEnv;

inline constexpr std::string_view kNostrDiscoveryLogTarget =
    "brenvik_protocol::protocol::nostr_discovery";
inline constexpr std::string_view kNostrPublicationLogTarget =
    "brenvik_protocol::protocol::nostr_publication";

// Lookups from resolve_username to the one username_resolved that answers
// each of them.
class UsernameResolver {
 public:
  static constexpr size_t kMaxResolutions = 32;
  static constexpr size_t kMaxClaims = 32;
  // Exactly 30 s old is still waiting; a nanosecond more is answered.
  static constexpr std::chrono::seconds kTimeout{30};
  static constexpr std::string_view kDisabledText =
      "Username discovery is disabled; enable nostr_username_discovery_enabled (which also "
      "requires nostr_cold_contact_enabled)";

  // True when a lookup was queued, false when one for the same normalised
  // name is already under way (that one's answer serves this caller too).
  Result<bool, ProtocolError> resolve_username(NostrDiscoveryEnv& core, std::string_view username);
  // Binds a minted username query to its waiting lookup.
  void nostr_get_next_query(NostrDiscoveryEnv& core, const std::string& query_id,
                            const std::string& username);
  // One opened discovery plaintext returned for `query_id` by `author`.
  void on_discovery_record(const std::string& query_id, const std::string& author,
                           ByteView plaintext);
  // Answers the resolution with what it gathered; unknown ids do nothing.
  void finish_username_resolution(NostrDiscoveryEnv& core, const std::string& query_id);
  // Answers resolutions and lookups older than 30 s.
  void expire_username_resolutions(NostrDiscoveryEnv& core);
  // Answers everything at stop, delivering the answers at once: a stopped
  // (or paused) protocol may never start again to flush deferred events.
  void answer_all(NostrDiscoveryEnv& core);

  size_t TEST_resolution_count() const { return resolutions_.size(); }
  size_t TEST_waiting_count() const { return waiting_.size(); }

 private:
  struct Resolution {
    std::string username;
    MonoTime started;
    uint64_t order = 0;  // insertion order: ties of `started` keep the first
    std::map<std::string, mls::DiscoveryRecordV1> claims;
    std::set<std::string> retracted;
    uint32_t rejected = 0;
    uint32_t truncated = 0;
  };
  // `now`: delivered whatever the lifecycle; otherwise deferred while the
  // protocol is not running.
  void emit_answer(NostrDiscoveryEnv& core, const Resolution& r, bool now = false);
  void answer_lookup_empty(NostrDiscoveryEnv& core, const std::string& username,
                           std::string_view log_line, bool now = false);

  std::map<std::string, MonoTime> waiting_;
  std::map<std::string, Resolution> resolutions_;
  uint64_t next_order_ = 0;
};

// The device's own username claim.
class DiscoveryClaim {
 public:
  static constexpr size_t kMaxOwedRetractions = 8;
  static constexpr int64_t kRunIntervalSecs = 60;
  static constexpr std::string_view kTombstone = "{\"v\":1,\"retracted\":true}";
  static constexpr std::string_view kCategory = persist::category::kNostrDiscoveryClaim;

  void tick_discovery_claim(NostrDiscoveryEnv& core);
  void restore(NostrDiscoveryEnv& core);
  const DiscoveryClaimState& state() const { return state_; }
  bool claim_live() const { return claim_live_; }
  const std::map<std::string, PublicationBackoff>& TEST_backoff() const { return backoff_; }

 private:
  void persist_discovery_claim(NostrDiscoveryEnv& core);
  Result<std::string, std::string> build_claim_json(NostrDiscoveryEnv& core,
                                                    const std::string& username);

  DiscoveryClaimState state_;
  bool claim_live_ = false;
  std::optional<MonoTime> last_run_;
  std::map<std::string, PublicationBackoff> backoff_;
};

// The five published key packages that let a device met only over Nostr
// open a session with this one.
class KeyPackageSlots {
 public:
  static constexpr int64_t kRunIntervalSecs = 60;
  static constexpr std::chrono::seconds kExhaustionReportInterval{300};
  static constexpr std::string_view kCategory = persist::category::kNostrKeyPackageSlots;

  // REQUIRES: `messages` outlives the slots.
  explicit KeyPackageSlots(OwnMessages& messages) : messages_(messages) {}

  void tick_key_package_slots(NostrDiscoveryEnv& core);
  // A key-package record a query brought back becomes an inbound
  // announcement over Nostr; other content and blocked senders are dropped.
  Result<void, ProtocolError> on_key_package_record(NostrDiscoveryEnv& core, ByteView plaintext);
  void restore(NostrDiscoveryEnv& core);
  const std::vector<NostrPublicationSlot>& slots() const { return slots_; }
  const std::map<std::string, PublicationBackoff>& TEST_backoff() const { return backoff_; }
  const std::set<std::string>& TEST_published() const { return published_; }

 private:
  // Builds, signs, encodes and queues the announcement of `package_id`'s
  // bundle under `slot_id`; the error text on failure.
  Result<void, std::string> publish(NostrDiscoveryEnv& core, const std::string& slot_id,
                                    const mls::KeyPackageBundle& bundle);

  OwnMessages& messages_;
  std::vector<NostrPublicationSlot> slots_;
  std::set<std::string> published_;
  std::map<std::string, PublicationBackoff> backoff_;
  std::optional<MonoTime> last_run_;
  std::optional<MonoTime> last_exhaustion_report_;
};

// The three parts as one member of the core.
struct NostrDiscovery {
  // REQUIRES: `messages` outlives the discovery.
  explicit NostrDiscovery(OwnMessages& messages) : slots(messages) {}

  UsernameResolver resolver;
  DiscoveryClaim claim;
  KeyPackageSlots slots;

  // Tick steps 12-14, in their order.
  void tick(NostrDiscoveryEnv& core) {
    slots.tick_key_package_slots(core);
    claim.tick_discovery_claim(core);
    resolver.expire_username_resolutions(core);
  }
  // Reads both persisted categories back (MLS initialisation).
  void restore(NostrDiscoveryEnv& core) {
    slots.restore(core);
    claim.restore(core);
  }
};

}  // namespace brenvik
