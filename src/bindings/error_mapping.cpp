/*
 * Translates the errors of the message layer, the transports and the protocol core into the one
 * InterfaceError that a host sees. The conversion of ProtocolError is the centre: it switches on
 * the kind and hands a nested core or transport error to the smaller mappers. Sends and restores
 * enter through their own functions, which settle their special case first. No state is kept
 * between calls. Kinds without a payload go through the named factories, because with_message
 * throws std::logic_error for them.
 */
#include "bindings/error_mapping.h"

namespace brenvik::ffi {

InterfaceError core_error_to_interface_error(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind) {
    case K::InvalidMessage:
    case K::InvalidUserId:
    case K::InvalidAppId:
    case K::InvalidTtl:
    case K::InvalidHopCount:
    case K::InvalidServiceId:
      return InterfaceError::with_message(InterfaceError::Kind::InvalidArgument, e.message());
    case K::Serialization:
    case K::Deserialization:
      return InterfaceError::with_message(InterfaceError::Kind::Serialization, e.text);
    case K::Other:
      return InterfaceError::with_message(InterfaceError::Kind::Other, e.text);
  }
  // Reached only for a kind that no case lists; it keeps the whole message under Other.
  return InterfaceError::with_message(InterfaceError::Kind::Other, e.message());
}

InterfaceError transport_error_to_interface_error(const TransportError& e) {
  return InterfaceError::with_message(InterfaceError::Kind::Transport, e.message());
}

InterfaceError send_transport_error_to_interface_error(const TransportError& e) {
  // A send failure with the text "timeout" passes on just "timeout", which display() shows as
  // "Failed to send message: timeout". Taking message() here would put a second prefix in the
  // middle.
  std::string text = e.kind == TransportError::Kind::SendFailed ? e.text : e.message();
  return InterfaceError::with_message(InterfaceError::Kind::SendFailed, std::move(text));
}

InterfaceError to_interface_error(const ProtocolError& e) {
  using K = ProtocolError::Kind;
  using I = InterfaceError::Kind;
  switch (e.kind()) {
    case K::NotStarted:
      return InterfaceError::not_started();
    case K::AlreadyStarted:
      return InterfaceError::already_started();
    case K::InvalidConfig:
      return InterfaceError::with_message(I::InvalidConfig, e.text());
    case K::Core:
      // The nested error can be absent, so it is tested before the dereference; without it the
      // outer error's message is all there is to pass on.
      return e.core_error() ? core_error_to_interface_error(*e.core_error())
                            : InterfaceError::with_message(I::Other, e.message());
    case K::Transport:
      return e.transport_error() ? transport_error_to_interface_error(*e.transport_error())
                                 : InterfaceError::with_message(I::Transport, e.message());
    case K::Router:
    case K::Reliability:
      return InterfaceError::with_message(I::Other, e.message());
    case K::Mls:
      // Tested before the general Mls return, so that a missing group reported by the MLS layer
      // reaches the host under the same variant as the GroupNotFound case below.
      if (e.mls_group_not_found())
        return InterfaceError::with_message(I::GroupNotFound, *e.mls_group_not_found());
      return InterfaceError::with_message(I::Mls, e.text());
    case K::MlsNotInitialized:
      return InterfaceError::mls_not_initialized();
    case K::KeyPackageUnavailable:
      return InterfaceError::with_message(I::NoKeyPackage, e.text());
    case K::SessionNotReady:
      // Interface enums count from 1, hence the shift: readiness 0 becomes state 1, whose name
      // variant_name finds at index 0. The cast ties the two enums by order alone, so a variant
      // added or moved in one needs the same change in the other.
      return InterfaceError::session_not_ready(
          static_cast<SessionEstablishmentState>(static_cast<int32_t>(e.readiness()) + 1));
    case K::EncryptionFailed:
      return InterfaceError::with_message(I::EncryptionFailed, e.text());
    case K::Service:
      return InterfaceError::with_message(I::Service, e.text());
    case K::Serialization:
      return InterfaceError::with_message(I::Serialization, e.text());
    case K::UserBlocked:
      return InterfaceError::with_message(I::UserBlocked, e.text());
    case K::MediaTransferLimit:
      return InterfaceError::with_message(I::MediaTransferLimit, e.text());
    case K::GroupNotFound:
      return InterfaceError::with_message(I::GroupNotFound, e.text());
    case K::PermissionDenied:
      return InterfaceError::with_message(I::PermissionDenied, e.text());
    case K::InvalidState:
      return InterfaceError::with_message(I::InvalidState, e.text());
    case K::InvalidInput:
      return InterfaceError::with_message(I::InvalidArgument, e.text());
    case K::DataLayerDisabled:
      return InterfaceError::data_layer_disabled();
    case K::DataLayerNoStorage:
      return InterfaceError::data_layer_no_storage();
    case K::DataDocTooLarge:
      // With 1200 compacted bytes and a cap of 1000 the payload reads "document is 1200 bytes
      // compacted, over the 1000 byte cap".
      return InterfaceError::with_message(
          I::DocTooLarge, "document is " + std::to_string(e.compacted_bytes()) +
                              " bytes compacted, over the " + std::to_string(e.cap_bytes()) +
                              " byte cap");
    case K::DataCorrupt:
      return InterfaceError::with_message(I::DataCorrupt, e.text());
    case K::TelemetryConfigInvalid:
      return InterfaceError::with_message(I::TelemetryConfig, e.text());
    case K::Internal:
      return InterfaceError::with_message(I::Other, e.text());
  }
  return InterfaceError::with_message(I::Other, e.message());
}

InterfaceError restore_failure_interface_error(const ProtocolError& e) {
  // Bypasses to_interface_error, so a kind that has a variant of its own there, such as
  // DataLayerDisabled, still comes out as Mls.
  return InterfaceError::with_message(
      InterfaceError::Kind::Mls, e.kind() == ProtocolError::Kind::Mls ? e.text() : e.message());
}

InterfaceError map_send_error(const ProtocolError& e) {
  // Both tests matter: a Transport error without a nested error goes on to to_interface_error,
  // which reports it as Transport and not as SendFailed.
  if (e.kind() == ProtocolError::Kind::Transport && e.transport_error())
    return send_transport_error_to_interface_error(*e.transport_error());
  return to_interface_error(e);
}

}  // namespace brenvik::ffi
