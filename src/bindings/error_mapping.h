// How errors of the layers below reach the host as InterfaceError.
//
// These are the rows of the core-error conversion whose source errors exist
// already: the message layer's CoreError and the transports' TransportError.
// The conversion of the protocol core's own error builds on them.
#pragma once

#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "message_model/errors.h"
#include "protocol/common/protocol_error.h"

namespace brenvik::ffi {

// Identifier and message checks become InvalidArgument with the core error's
// whole text; (de)serialization failures become Serialization with the core
// error's own message only; Other keeps its message.
InterfaceError core_error_to_interface_error(const CoreError& e);

// A transport failure of any operation but a send: Transport with the
// transport error's whole text.
InterfaceError transport_error_to_interface_error(const TransportError& e);

// A transport failure of a send: SendFailed whose message is the carried text
// of a send failure (without its "Send failed: " prefix), or else the
// transport error's whole text.
InterfaceError send_transport_error_to_interface_error(const TransportError& e);

// Every core error as the host sees it. Variants that carry a text pass the
// text alone; the interface variant adds its own prefix when displayed.
InterfaceError to_interface_error(const ProtocolError& e);

// The mapping of every body whose core operation sends: a transport failure
// becomes SendFailed (the reason alone for a send failure, else the
// transport error's whole text); everything else as to_interface_error.
InterfaceError map_send_error(const ProtocolError& e);

// A failed restore of persisted state during MLS initialisation: always Mls,
// whatever kind the core reported, carrying the core error's display text
// (an MLS-kind error carries its own text, so that the interface's
// "MLS error: " is not written twice).
InterfaceError restore_failure_interface_error(const ProtocolError& e);

// A core result with its error as to_interface_error gives it.
template <typename T>
Result<T, InterfaceError> to_interface_result(Result<T, ProtocolError> r) {
  if (!r.ok()) return Err(to_interface_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace brenvik::ffi
