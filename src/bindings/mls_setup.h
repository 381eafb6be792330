// The steps both MLS initialisations take once the restore has bound an
// identity: the radio transports created afresh under it, and the host's
// transport callbacks installed into them.
#pragma once

#include "bindings/protocol_facade.h"

namespace brenvik::ffi::body {

// Creates the enabled radio transports afresh for the identity now bound to
// the core and registers them, each replacing the one of its type. REQUIRES:
// `inner` held (core is its value) and the protocol stopped.
void register_transports_for_identity(BrenvikProtocol& self, ProtocolCore& core);
// Installs the host's transport callbacks into the transports created above.
// Takes `inner` itself, so the caller must not hold it.
void reinstall_transport_callbacks(BrenvikProtocol& self);

}  // namespace brenvik::ffi::body
