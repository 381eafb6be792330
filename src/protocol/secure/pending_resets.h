// PendingResets: the peers this device reset its 1:1 session with and
// that have not yet sealed anything in the new session. A reset is a state, not a frame:
// the frame that asks the peer for a new session can be lost on the air,
// die with a killed process or find the peer away, and the peer keeps its
// old session until one reaches it. While the state lasts, every key
// package this device sends the peer asks for the reset again, and it is
// offered again on its own back-off and whenever the peer is heard from.
//
// The set is kept in the secure storage (one empty record per peer under
// kNamespace), written before the reset's frame leaves, so that a process
// killed right after still knows what it asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/mls_storage.h"
#include "util/clock.h"

namespace brenvik {

class PendingResets {
 public:
  static constexpr std::string_view kNamespace = "session_resets_pending";
  // The back-off of the offers: 30 s doubled per offer, at most 600 s; an
  // offer made because the peer was heard from waits at least kHeardSpacing
  // since the last one.
  static constexpr int64_t kFirstWaitSecs = 30;
  static constexpr int64_t kMaxWaitSecs = 600;
  static constexpr int64_t kHeardSpacingSecs = 10;

  PendingResets() = default;
  PendingResets(const PendingResets&) = delete;
  PendingResets& operator=(const PendingResets&) = delete;

  // Replaces the set with what `storage` holds (none without storage).
  void load(mls::MlsStorage* storage);
  // Marks the peer reset (written at once); false when the write failed,
  // the peer is then marked in memory only.
  bool begin(mls::MlsStorage* storage, const std::string& peer);
  // The peer seals in its new session: the state ends (its record goes).
  void end(mls::MlsStorage* storage, const std::string& peer);
  bool contains(const std::string& peer) const { return peers_.contains(peer); }
  bool empty() const { return peers_.empty(); }
  // The peers in the set, in order.
  std::vector<std::string> peers() const;

  // Whether an offer to the peer is due at `now` on its back-off.
  bool offer_due(const std::string& peer, MonoTime now) const;
  // Whether an offer may go now that the peer was heard from.
  bool heard_offer_due(const std::string& peer, MonoTime now) const;
  // An offer left at `now`: the back-off doubles.
  void note_offer(const std::string& peer, MonoTime now);

 private:
  struct Offers {
    std::optional<MonoTime> last;
    uint32_t count = 0;
  };
  std::map<std::string, Offers> peers_;
};

}  // namespace brenvik
