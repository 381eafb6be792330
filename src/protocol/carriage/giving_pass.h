// GivingPass: the one rule by which what this device takes in and gives
// away survives a kill. Whatever a host or a peer acts on (a received
// message given to the host, the acknowledgement that lets its sender
// forget it, a final delivery report, an outbox entry dropped) comes after
// the durable write that lets it survive the process dying, on every road;
// and what opening a message spends (its key step in the MLS store) lands
// only after the message itself is kept, so that a kill at any moment
// leaves either a message that can still be opened or one that is kept.
//
// While a pass is open, the roads only note what they give: the ids of
// received messages (ProtocolPersistence::give_id), the events (held by
// the shared state), the acknowledgements (held by the carriage) and the
// MLS writes of the messages they open (held by HeldMlsWrites). Closing
// the outermost pass writes what the host is about to be given (the
// messages, files and read receipts taken in, the final reports:
// SharedState::keep_reports), then the given ids in one record (an id
// known without its message would answer the resend as a duplicate), then
// lets the held MLS writes land, then routes the acknowledgements, then delivers the
// events, and only then deletes the records of the entries those reports
// end. The kept events stay stored until the host has had them (the
// second tick after) and a launch gives them again: after a kill the host
// may be given a message twice (same id), never zero times. A write that
// must land inside the pass (a seal of our own) first writes what was
// given so far (HeldMlsWrites' hook). One write per pass instead of one
// per message; and a road added later needs nothing more than to call
// give_id before it raises its event, inside a pass.
//
// Passes nest; a road outside every pass writes at once (give_id) and
// delivers at once, and its MLS writes land at once. REQUIRES: the parts
// outlive the pass; one thread.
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
    if (HeldMlsWrites* held = parts_.mls.held_writes()) held->hold();
  }
  ~GivingPass() {
    ProtocolStateStorage* state = parts_.mls.state_storage().get();
    // What is given is kept before its id is written: an id known without
    // its message would answer the sender's resend as a duplicate.
    const bool outermost = parts_.persist.pass_depth() == 1;
    if (outermost) keep_held_events(parts_.events.state());
    parts_.persist.close_pass(state, parts_.deduplicator, parts_.clock.monotonic());
    HeldMlsWrites* held = parts_.mls.held_writes();
    if (held) held->unhold();
    if (outermost && held) held->flush();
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
