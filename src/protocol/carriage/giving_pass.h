// GivingPass: the one rule by which what this device gives away survives a
// kill. Whatever a host or a peer acts on (a received message given to the
// host, the acknowledgement that lets its sender forget it, a final
// delivery report, an outbox entry dropped) comes after the durable write
// that lets it survive the process dying, on every road.
//
// While a pass is open, the roads only note what they give: the ids of
// received messages (ProtocolPersistence::give_id), the events
// (held by the shared state) and the acknowledgements (held by the
// carriage). Closing the outermost pass writes the given ids in one record,
// then routes the acknowledgements, then delivers the events, whose final
// reports are written down (ProtocolPersistence::keep_reports) before any
// observer sees them, and only then deletes the records of the entries
// those reports end. One write per pass instead of one per message; and a
// road added later needs nothing more than to call give_id before it
// raises its event.
//
// Passes nest; a road outside every pass writes at once (give_id) and
// delivers at once. REQUIRES: the parts outlive the pass; one thread.
#pragma once

#include "protocol/carriage/carriage.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"

namespace brenvik {

class GivingPass {
 public:
  struct Parts {
    persist::ProtocolPersistence& persist;
    const MlsState& mls;
    const Deduplicator& deduplicator;
    const Clock& clock;
    EventEmitter& events;
    Carriage& carriage;
  };

  explicit GivingPass(const Parts& parts) : parts_(parts) {
    parts_.persist.open_pass();
    parts_.carriage.hold_acks();
    hold_events(parts_.events.state());
  }
  ~GivingPass() {
    ProtocolStateStorage* state = parts_.mls.state_storage().get();
    parts_.persist.close_pass(state, parts_.deduplicator, parts_.clock.monotonic());
    parts_.carriage.release_acks();
    release_held_events(parts_.events.state());
    if (!parts_.persist.in_pass()) parts_.persist.settle_ended(state);
  }
  GivingPass(const GivingPass&) = delete;
  GivingPass& operator=(const GivingPass&) = delete;

 private:
  Parts parts_;
};

}  // namespace brenvik
