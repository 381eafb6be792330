/*
 * Builds protocol errors and renders them in two ways: a full message and a short code. Each
 * factory here sets the kind and fills only the details that belong to it, such as a wrapped
 * error, a readiness, byte counts or text. The rendering methods switch on the kind and read those
 * same details back, so a new kind needs its name, its message and its code added together. Codes
 * are coarser than kinds: several kinds share one.
 */
#include "protocol/common/protocol_error.h"

#include <array>

#include "mls/mls_error.h"
#include "util/error.h"

namespace brenvik {

namespace {
// Indexed by the numeric value of SessionReadiness, so the order here must follow the order of its
// enumerators.
constexpr std::array<std::string_view, 4> kReadinessNames = {"NoKeyPackage", "HaveKeyPackage",
                                                             "SessionPending", "SessionConfirmed"};
// Indexed by the numeric value of Kind, so a new kind needs its name at the matching place. A
// surplus name fails to compile, but a missing one does not: it leaves an empty name at the end.
constexpr std::array<std::string_view, ProtocolError::kKindCount> kKindNames = {
    "NotStarted",
    "AlreadyStarted",
    "InvalidConfig",
    "Core",
    "Transport",
    "Router",
    "Reliability",
    "Mls",
    "MlsNotInitialized",
    "KeyPackageUnavailable",
    "SessionNotReady",
    "EncryptionFailed",
    "Service",
    "Serialization",
    "UserBlocked",
    "MediaTransferLimit",
    "GroupNotFound",
    "PermissionDenied",
    "InvalidState",
    "InvalidInput",
    "DataLayerDisabled",
    "DataLayerNoStorage",
    "DataDocTooLarge",
    "DataCorrupt",
    "TelemetryConfigInvalid",
    "Internal"};

// Gives a code of its own to the failures a caller can tell apart; the remaining kinds share
// "transport_send_failed".
std::string_view transport_code(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::NotAvailable:
      return "transport_not_connected";
    case TransportError::Kind::PeerNotReachable:
      return "peer_not_reachable";
    case TransportError::Kind::Serialization:
      return "serialization_failed";
    case TransportError::Kind::MessageTooLarge:
      return "message_too_large";
    case TransportError::Kind::Crypto:
      return "crypto_failed";
    case TransportError::Kind::SendFailed:
    case TransportError::Kind::ReceiveFailed:
    case TransportError::Kind::Configuration:
    case TransportError::Kind::Core:
    case TransportError::Kind::Other:
      return "transport_send_failed";
  }
  return "transport_send_failed";
}
}  // namespace

// The index is checked against the table: with four names, a value of 4 gives "?" instead of a
// read past the end.
std::string_view session_readiness_name(SessionReadiness r) {
  auto i = static_cast<size_t>(r);
  return i < kReadinessNames.size() ? kReadinessNames[i] : std::string_view("?");
}

ProtocolError ProtocolError::core(CoreError e) {
  ProtocolError p(Kind::Core);
  p.wrapped_ = std::move(e);
  return p;
}

ProtocolError ProtocolError::transport(TransportError e) {
  ProtocolError p(Kind::Transport);
  p.wrapped_ = std::move(e);
  return p;
}

ProtocolError ProtocolError::session_not_ready(SessionReadiness r) {
  ProtocolError p(Kind::SessionNotReady);
  p.readiness_ = r;
  return p;
}

// Stores the two sizes without comparing them. Both have the same type, so swapped arguments would
// compile and only show in the message: 1200 and 1000 read "Document is 1200 bytes compacted, over
// the 1000 byte cap".
ProtocolError ProtocolError::data_doc_too_large(uint64_t compacted_bytes, uint64_t cap_bytes) {
  ProtocolError p(Kind::DataDocTooLarge);
  p.compacted_bytes_ = compacted_bytes;
  p.cap_bytes_ = cap_bytes;
  return p;
}

// Indexes without a range check, so it relies on the kind being below kKindCount.
std::string_view ProtocolError::kind_name() const {
  return kKindNames[static_cast<size_t>(kind_)];
}

// Keeps the text of the MLS error, not the error itself. A missing group also has its text stored
// apart, yet the kind stays Mls, so code() answers "crypto_failed" and not "group_not_found".
ProtocolError ProtocolError::mls(const mls::MlsError& e) {
  ProtocolError out = text(Kind::Mls, e.message());
  if (e.kind() == mls::MlsError::Kind::GroupNotFound) out.mls_group_not_found_ = e.text();
  return out;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::NotStarted:
      return std::string(kNotStartedText);
    case Kind::AlreadyStarted:
      return std::string(kAlreadyStartedText);
    case Kind::InvalidConfig:
      return kInvalidConfigPrefix(text_);
    case Kind::Core:
      // The accessor is tested first; without a wrapped error the prefix is given an empty detail.
      return kCoreErrorPrefix(core_error() ? core_error()->message() : std::string());
    case Kind::Transport:
      return kTransportErrorPrefix(transport_error() ? transport_error()->message()
                                                     : std::string());
    case Kind::Router:
      return kRouterErrorPrefix(text_);
    case Kind::Reliability:
      return kReliabilityErrorPrefix(text_);
    case Kind::Mls:
      return kMlsErrorPrefix(text_);
    case Kind::MlsNotInitialized:
      return "MLS encryption not initialized";
    case Kind::KeyPackageUnavailable:
      return kNoKeyPackagePrefix(text_);
    case Kind::SessionNotReady:
      return kSessionNotReadyPrefix(session_readiness_name(readiness_));
    case Kind::EncryptionFailed:
      return kEncryptionFailedPrefix(text_);
    case Kind::Service:
      return kServiceErrorPrefix(text_);
    case Kind::Serialization:
      return kSerializationErrorPrefix(text_);
    case Kind::UserBlocked:
      return kUserBlockedPrefix(text_);
    case Kind::MediaTransferLimit:
      return media_transfer_limit_text(text_);
    case Kind::GroupNotFound:
      return kGroupNotFoundPrefix(text_);
    // These kinds add no prefix, so the text given at construction is the whole message and must
    // read as a complete sentence.
    case Kind::PermissionDenied:
    case Kind::InvalidState:
    case Kind::InvalidInput:
    case Kind::Internal:
      return text_;
    case Kind::DataLayerDisabled:
      return std::string(kDataLayerDisabledText);
    case Kind::DataLayerNoStorage:
      return "Data layer has no storage; initialize_mls must run first";
    case Kind::DataDocTooLarge:
      return "Document is " + std::to_string(compacted_bytes_) + " bytes compacted, over the " +
             std::to_string(cap_bytes_) + " byte cap";
    case Kind::DataCorrupt:
      return kDataCorruptPrefix(text_);
    case Kind::TelemetryConfigInvalid:
      return kTelemetryConfigInvalidPrefix(text_);
  }
  return text_;
}

// Returns views of literals, so the result may outlive the error. Many kinds map to one code: a
// caller that must tell NotStarted from AlreadyStarted needs the kind, as both give
// "protocol_state_invalid".
std::string_view ProtocolError::code() const {
  switch (kind_) {
    case Kind::NotStarted:
    case Kind::AlreadyStarted:
    case Kind::InvalidState:
      return "protocol_state_invalid";
    case Kind::InvalidConfig:
    case Kind::PermissionDenied:
    case Kind::InvalidInput:
    case Kind::TelemetryConfigInvalid:
      return "invalid_request";
    case Kind::Core:
    case Kind::Serialization:
      return "serialization_failed";
    case Kind::Transport:
      // The one kind whose code depends on what it wraps: an unreachable peer gives
      // "peer_not_reachable", while an absent wrapped error falls back to the general send
      // failure.
      return transport_error() ? transport_code(*transport_error()) : "transport_send_failed";
    case Kind::Router:
    case Kind::Reliability:
    case Kind::Service:
    case Kind::Internal:
      return "transport_send_failed";
    case Kind::Mls:
    case Kind::EncryptionFailed:
      return "crypto_failed";
    case Kind::MlsNotInitialized:
    case Kind::KeyPackageUnavailable:
    case Kind::SessionNotReady:
      return "session_not_ready";
    case Kind::UserBlocked:
      return "recipient_blocked";
    case Kind::MediaTransferLimit:
      return "media_transfer_limit";
    case Kind::GroupNotFound:
      return "group_not_found";
    case Kind::DataLayerDisabled:
    case Kind::DataLayerNoStorage:
      return "data_unavailable";
    case Kind::DataDocTooLarge:
      return "data_doc_too_large";
    case Kind::DataCorrupt:
      return "data_corrupt";
  }
  return "transport_send_failed";
}

// message() builds its text for MediaTransferLimit through this function, with the error's stored
// text as the peer, so both give the same wording.
std::string media_transfer_limit_text(std::string_view peer) {
  std::string out = "Too many concurrent media transfers to ";
  out.append(peer).append("; retry after an active transfer completes");
  return out;
}

}  // namespace brenvik
