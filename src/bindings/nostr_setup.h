// The Nostr side of the transport set-up under the derived address, and the
// wiring of the host's Nostr callback; used by the MLS initialisation and by
// set_nostr_transport_callback.
#pragma once

#include <memory>
#include <string>

#include "bindings/errors.h"
#include "bindings/protocol_facade.h"
#include "nostr/nostr_transport.h"
#include "util/result.h"

namespace brenvik::ffi {

// Creates the Nostr transport for `derived_address` when Nostr is enabled
// (null when disabled). Registers nothing. Failure: InvalidConfig "Failed to
// create Nostr keypair: " + the transport error's text.
Result<std::shared_ptr<nostr::NostrTransport>, InterfaceError> create_nostr_transport(
    const BrenvikProtocol& self, const ProtocolCore& core, const std::string& derived_address);

// The transports of the identity the restore bound: the Nostr transport
// under the derived address (when enabled) and the radio transports, then
// the persisted Nostr state. While it fails the core remembers the set-up
// as owed, and a repeated MLS initialisation runs it again. REQUIRES:
// `inner` held (core is its value), the protocol stopped, MLS initialised.
Result<void, InterfaceError> setup_transports_for_identity(BrenvikProtocol& self,
                                                           ProtocolCore& core);

// Test hook: the random source of Nostr transports created from now on
// (empty: the operating system's), so that tests can make the set-up fail.
void TEST_set_nostr_setup_random(nostr::RandomSource source);

// Hands the registered Nostr transport a notifier that calls the host's
// callback (through the host callback queue, so never under `inner`). Takes `inner`
// itself: the caller must not hold it.
void wire_nostr_callback(BrenvikProtocol& self,
                         const std::shared_ptr<NostrTransportCallbackProxy>& cb);

}  // namespace brenvik::ffi
