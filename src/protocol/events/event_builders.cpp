/*
 * Maps one-byte codes to fixed texts and assembles protocol events from their parts. The lookups
 * check the code against the table size and fall back to an unknown text, so no byte value reads
 * out of bounds. The builders touch no shared state and emit nothing; the caller gets the finished
 * event by value.
 */
#include "protocol/events/event_builders.h"

#include <array>

namespace brenvik {

namespace {
// The position is the code, so entries must not be reordered. These texts differ from those of
// DecryptionFailureCode at the same number: 1 is "GROUP_NOT_FOUND" here and "NOT_INITIALIZED" in
// that enum's JSON text.
constexpr std::array<std::string_view, 7> kDecryptCodes = {
    "SESSION_NOT_READY", "GROUP_NOT_FOUND", "NOT_INITIALIZED", "TRANSPORT_FAILURE",
    "CRYPTO_FAILURE",    "SESSION_DESYNC",  "UNKNOWN"};
constexpr std::array<std::string_view, 11> kCustodyRefusals = {
    "no_request",    "disabled",       "unknown_class", "not_sealed",
    "unproven_peer", "not_depositor",  "duplicate",     "stranger_refused",
    "battery",       "depositor_full", "store_full"};
// Must stay the index of "UNKNOWN" in kDecryptCodes, since decrypt_error_code uses it as an
// unchecked fallback index.
constexpr uint8_t kUnknownDecryptCode = 6;
}  // namespace

std::string_view decrypt_error_code(uint8_t code) {
  return code < kDecryptCodes.size() ? kDecryptCodes[code] : kDecryptCodes[kUnknownDecryptCode];
}

// Kinds 0 and 5 become 6 although both are valid indexes of kDecryptCodes, so the range test
// cannot be replaced by a table size check.
uint8_t decryption_failure_code_for_kind(uint8_t kind) {
  return kind >= 1 && kind <= 4 ? kind : kUnknownDecryptCode;
}

std::string_view custody_refusal_name(uint8_t code) {
  return code < kCustodyRefusals.size() ? kCustodyRefusals[code] : "unknown";
}

ProtocolEvent make_message_delivered_event(const MessageId& id, uint64_t latency_ms,
                                           uint8_t hop_count, TransportType transport) {
  // The id is stored in its display form and the transport as a name, so the event holds no
  // reference to the arguments.
  return ProtocolEvent(event::MessageDelivered{display_message_id(id), latency_ms, hop_count,
                                               std::string(transport_type_name(transport))});
}

ProtocolEvent make_message_decryption_failed_event(const MessageId& id, std::string sender,
                                                   DecryptionFailureCode code, std::string reason) {
  return ProtocolEvent(event::MessageDecryptionFailed{display_message_id(id), std::move(sender),
                                                      code, std::move(reason)});
}

ProtocolEvent make_file_received_event(event::FileReceived fields) {
  return ProtocolEvent(std::move(fields));
}

ProtocolEvent make_media_sent_event(std::string file_id, ContentType content_type,
                                    std::string recipient) {
  return ProtocolEvent(event::MediaSent{
      std::move(file_id), std::string(content_type_name(content_type)), std::move(recipient)});
}

ProtocolEvent make_welcome_send_failed_event(std::string peer_id, std::string message_id,
                                             std::string group_id, uint32_t attempt,
                                             WelcomeFailureReason reason_code,
                                             std::optional<std::string> transport_error,
                                             bool retryable, std::optional<int64_t> next_retry_at) {
  // Values are matched to fields by position. The three leading ids are all strings, so swapping
  // two of them would still compile and mislabel the event.
  return ProtocolEvent(event::WelcomeSendFailed{
      std::move(peer_id), std::move(message_id), std::move(group_id), attempt, reason_code,
      std::move(transport_error), retryable, next_retry_at});
}

ProtocolEvent make_group_relay_sync_changed_event(std::string group_id, bool synced,
                                                  std::string_view reason) {
  // The reason arrives as a view and is copied, so the caller's buffer may go away once this
  // returns.
  return ProtocolEvent(
      event::GroupRelaySyncChanged{std::move(group_id), synced, std::string(reason)});
}

}  // namespace brenvik
