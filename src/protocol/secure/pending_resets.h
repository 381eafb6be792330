// PendingResets: the peers this device reset its 1:1 session with and
// that have not yet sealed anything in the new session. A reset is a state, not a frame:
// the frame that asks the peer for a new session can be lost on the air,
// die with a killed process or find the peer away, and the peer keeps its
// old session until one reaches it. While the state lasts, every key
// package this device sends the peer asks for the reset again, and it is
// offered again on its own back-off, and sooner when a sealed 1:1 frame of
// the peer fails to open here because it was sealed in the dropped session.
//
// The set is kept in the secure storage (one record per peer under
// kNamespace), written before the reset's frame leaves, so that a process
// killed right after still knows what it asked for. The record also holds
// when the last offer left and how many did: a restart goes on with the
// back-off instead of asking again at once, when the peer may be about to
// open the answer to the offer before (asked again, it drops the session
// that answer made and answers anew).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/mls_storage.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

class PendingResets {
 public:
  static constexpr std::string_view kNamespace = "session_resets_pending";
  // The back-off of the offers, as a key package that made no session is
  // pushed again: 30 s doubled per offer, at most 600 s. A sealed frame of
  // the peer's that fails to open here (it still seals in the dropped
  // session) may bring the next offer forward, to kHeardSpacing after the
  // last one, doubled per offer as well: a peer in reach that keeps not
  // answering is asked no more often than one out of reach.
  static constexpr int64_t kFirstWaitSecs = 30;
  static constexpr int64_t kMaxWaitSecs = 600;
  static constexpr int64_t kHeardSpacingSecs = 10;

  // What a peer's record holds: nothing until an offer left, then
  // {"last_offer_ms":N,"offers":N} (wall clock, Unix ms; offers made).
  struct Record {
    std::optional<int64_t> last_offer_ms;
    uint32_t offers = 0;
    bool operator==(const Record&) const = default;
  };
  static Bytes record_bytes(const Record& r);
  // An empty value is a reset no offer of which is known to have left. Both
  // keys are required otherwise; unknown keys skipped, a repeated key or
  // trailing text refused.
  static Result<Record, JsonError> read_record(ByteView value);

  PendingResets() = default;
  PendingResets(const PendingResets&) = delete;
  PendingResets& operator=(const PendingResets&) = delete;

  // Replaces the set with what `storage` holds (none without storage); the
  // offers' times are carried onto the monotonic clock at `now` (wall clock
  // `now_ms`). A record that does not read is a reset whose offer is due
  // (logged).
  void load(mls::MlsStorage* storage, MonoTime now, int64_t now_ms);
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
  // Whether an offer may go now that a sealed frame of the peer's failed to
  // open here (the peer still seals in the dropped session).
  bool heard_offer_due(const std::string& peer, MonoTime now) const;
  // An offer left at `now` (wall clock `now_ms`): the back-off doubles, and
  // the record says so (a failed write is a WARN: a restart then offers at
  // once, as before the offer).
  void note_offer(mls::MlsStorage* storage, const std::string& peer, MonoTime now, int64_t now_ms);

 private:
  struct Offers {
    std::optional<MonoTime> last;
    uint32_t count = 0;
    Record record;
  };
  std::map<std::string, Offers> peers_;
};

}  // namespace brenvik
