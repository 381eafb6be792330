/*
 * Gives event enumerations their two text forms by indexing constant tables with the enumerator's
 * number. Each overload only chooses a table; the shared pick template does the cast, the bounds
 * check and the fallback. The enumerator order in the header and the row order here therefore form
 * one contract: moving an entry on one side alone changes the text without a compile error. The
 * returned views point at string literals and stay valid for the whole run.
 */
#include "protocol/events/event_enums.h"

#include <array>

namespace brenvik {
namespace {

// N is deduced from the table, so the bounds check follows the array size by itself. A value past
// the end gives "?": number 7 against a 7-row table fails 7 < 7, while 6 still reads the last row.
// An enumerator added without a new row at the end therefore prints "?" rather than reading out of
// bounds.
template <size_t N, typename E>
std::string_view pick(const std::array<std::string_view, N>& table, E v) {
  auto i = static_cast<size_t>(v);
  return i < N ? table[i] : std::string_view("?");
}

// Rows follow DecryptionFailureCode from 0, so PendingQueueDropped, number 5, reads the sixth row.
// If the array size is raised without adding a text, the new row is an empty view, not "?".
constexpr std::array<std::string_view, 7> kDecryptNames = {
    "InvalidPayload",   "NotInitialized", "InvalidCiphertext",
    "IdentityMismatch", "CryptoFailure",  "PendingQueueDropped",
    "Unknown"};
// Same row order as kDecryptNames; a new code needs a row in both, or one form would answer "?"
// while the other names it.
constexpr std::array<std::string_view, 7> kDecryptJson = {"INVALID_PAYLOAD",
                                                          "NOT_INITIALIZED",
                                                          "INVALID_CIPHERTEXT",
                                                          "IDENTITY_MISMATCH",
                                                          "CRYPTO_FAILURE",
                                                          "PENDING_QUEUE_DROPPED",
                                                          "UNKNOWN"};
// Capitalised form for logs; kPresenceJson holds the host's lower-case spelling, so the two cannot
// stand in for each other.
constexpr std::array<std::string_view, 3> kPresenceEventNames = {"Online", "Away", "Offline"};
constexpr std::array<std::string_view, 3> kPresenceJson = {"online", "away", "offline"};
constexpr std::array<std::string_view, 3> kSourceNames = {"Internet", "Reticulum", "Peer"};
// Lower-case like the presence texts, unlike the upper-case codes used for selection reasons,
// phases and failures.
constexpr std::array<std::string_view, 3> kSourceJson = {"internet", "reticulum", "peer"};
// Rows follow TransportSelectionReason: FallbackSuccess is number 3 and reads the fourth row.
constexpr std::array<std::string_view, 6> kSelectionNames = {
    "InitialSelection", "PrimarySelected",   "PrimarySuccess",
    "FallbackSuccess",  "EscalationApplied", "CurrentUnavailable"};
constexpr std::array<std::string_view, 6> kSelectionJson = {
    "INITIAL_SELECTION", "PRIMARY_SELECTED",   "PRIMARY_SUCCESS",
    "FALLBACK_SUCCESS",  "ESCALATION_APPLIED", "CURRENT_UNAVAILABLE"};
// The phase is the whole index: 0 reads "Triggered" and 1 "Applied"; 2 or more gives "?".
constexpr std::array<std::string_view, 2> kPhaseNames = {"Triggered", "Applied"};
constexpr std::array<std::string_view, 2> kPhaseJson = {"TRIGGERED", "APPLIED"};
constexpr std::array<std::string_view, 6> kEscalationNames = {
    "FallbackSuccess", "RetryThreshold", "PoorSignal", "Congestion", "LowTtl", "LowSuccessRate"};
constexpr std::array<std::string_view, 6> kEscalationJson = {
    "FALLBACK_SUCCESS", "RETRY_THRESHOLD", "POOR_SIGNAL",
    "CONGESTION",       "LOW_TTL",         "LOW_SUCCESS_RATE"};
// Eighteen rows for values 0 to 17. StaleControlFrame sits at 14, between reasons that are not
// throttled, so rows must not be regrouped by how the throttle treats them.
constexpr std::array<std::string_view, 18> kSecurityNames = {"SenderAddressMismatch",
                                                             "TransportIdentityMismatch",
                                                             "ControlSignatureInvalid",
                                                             "UnsignedControlRejected",
                                                             "MediaSenderGroupMismatch",
                                                             "PlaintextSend",
                                                             "PlaintextReceiveRejected",
                                                             "SessionSenderGroupMismatch",
                                                             "SessionRekeyTriggered",
                                                             "NostrKeyPackageSlotExhausted",
                                                             "PushKeyPackagePoolExhausted",
                                                             "RelayAddressBindingMismatch",
                                                             "RelayAddressDeclarationRefused",
                                                             "GroupLeafIdentityUnproven",
                                                             "StaleControlFrame",
                                                             "GatewayAddressBindingMismatch",
                                                             "GatewayAddressDeclarationRefused",
                                                             "KeyPackageOutsideValidityWindow"};
// Must keep step with kSecurityNames row by row: value 17 reads "KeyPackageOutsideValidityWindow"
// there and "KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW" here.
constexpr std::array<std::string_view, 18> kSecurityJson = {"SENDER_ADDRESS_MISMATCH",
                                                            "TRANSPORT_IDENTITY_MISMATCH",
                                                            "CONTROL_SIGNATURE_INVALID",
                                                            "UNSIGNED_CONTROL_REJECTED",
                                                            "MEDIA_SENDER_GROUP_MISMATCH",
                                                            "PLAINTEXT_SEND",
                                                            "PLAINTEXT_RECEIVE_REJECTED",
                                                            "SESSION_SENDER_GROUP_MISMATCH",
                                                            "SESSION_REKEY_TRIGGERED",
                                                            "NOSTR_KEY_PACKAGE_SLOT_EXHAUSTED",
                                                            "PUSH_KEY_PACKAGE_POOL_EXHAUSTED",
                                                            "RELAY_ADDRESS_BINDING_MISMATCH",
                                                            "RELAY_ADDRESS_DECLARATION_REFUSED",
                                                            "GROUP_LEAF_IDENTITY_UNPROVEN",
                                                            "STALE_CONTROL_FRAME",
                                                            "GATEWAY_ADDRESS_BINDING_MISMATCH",
                                                            "GATEWAY_ADDRESS_DECLARATION_REFUSED",
                                                            "KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW"};
// Rows follow WelcomeFailureReason, with RetryExhausted last at 5.
constexpr std::array<std::string_view, 6> kWelcomeNames = {
    "TransportUnavailable", "PeerUnreachable", "PeerDisconnected", "Timeout",
    "InternalError",        "RetryExhausted"};
constexpr std::array<std::string_view, 6> kWelcomeJson = {
    "TRANSPORT_UNAVAILABLE", "PEER_UNREACHABLE", "PEER_DISCONNECTED", "TIMEOUT",
    "INTERNAL_ERROR",        "RETRY_EXHAUSTED"};
constexpr std::array<std::string_view, 2> kOriginNames = {"Local", "Peer"};
// "peer" is number 1 here but number 2 in kSourceJson, so the two tables are not interchangeable
// although they share a text.
constexpr std::array<std::string_view, 2> kOriginJson = {"local", "peer"};

}  // namespace

// The argument's enum type picks the overload and with it the table, so a bare number must be cast
// to the right enum first.
std::string_view enum_name(DecryptionFailureCode v) {
  return pick(kDecryptNames, v);
}
std::string_view enum_name(PresenceStatus v) {
  return pick(kPresenceEventNames, v);
}
std::string_view enum_name(PresenceSource v) {
  return pick(kSourceNames, v);
}
std::string_view enum_name(TransportSelectionReason v) {
  return pick(kSelectionNames, v);
}
std::string_view enum_name(EscalationPhase v) {
  return pick(kPhaseNames, v);
}
std::string_view enum_name(EscalationReasonCode v) {
  return pick(kEscalationNames, v);
}
// Covers throttled and unthrottled reasons alike; the throttle's bit numbers play no part in this
// lookup.
std::string_view enum_name(SecurityWarningReason v) {
  return pick(kSecurityNames, v);
}
std::string_view enum_name(WelcomeFailureReason v) {
  return pick(kWelcomeNames, v);
}
std::string_view enum_name(DocRemovalOrigin v) {
  return pick(kOriginNames, v);
}

// The event JSON writer calls enum_json_text for any field of an enum type, so a new enum used as
// an event field needs an overload here before the encoder compiles.
std::string_view enum_json_text(DecryptionFailureCode v) {
  return pick(kDecryptJson, v);
}
std::string_view enum_json_text(PresenceStatus v) {
  return pick(kPresenceJson, v);
}
std::string_view enum_json_text(PresenceSource v) {
  return pick(kSourceJson, v);
}
std::string_view enum_json_text(TransportSelectionReason v) {
  return pick(kSelectionJson, v);
}
std::string_view enum_json_text(EscalationPhase v) {
  return pick(kPhaseJson, v);
}
std::string_view enum_json_text(EscalationReasonCode v) {
  return pick(kEscalationJson, v);
}
// This text goes into the host JSON as a string value, so changing a row changes what the host
// reads.
std::string_view enum_json_text(SecurityWarningReason v) {
  return pick(kSecurityJson, v);
}
std::string_view enum_json_text(WelcomeFailureReason v) {
  return pick(kWelcomeJson, v);
}
// Gives "local" for 0 and "peer" for 1.
std::string_view enum_json_text(DocRemovalOrigin v) {
  return pick(kOriginJson, v);
}

}  // namespace brenvik
