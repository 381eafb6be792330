// Small constructors and name tables shared by the receive path, the
// session and custody code, the group code and the telemetry pipe. Each
// builder moves its arguments into one event and returns it for the caller
// to emit; each table turns a one-byte code into its stable text. Codes
// outside a table give "UNKNOWN" (or, for kinds, the unknown code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message_id.h"
#include "message_model/types.h"
#include "protocol/events/protocol_event.h"

namespace brenvik {

// "SESSION_NOT_READY" 0 … "SESSION_DESYNC" 5, "UNKNOWN" 6 and above.
std::string_view decrypt_error_code(uint8_t code);
// The event code of a decryption-failure kind the telemetry pipe records:
// kinds 1 to 4 keep their value, 0, 5 and anything else give 6 (UNKNOWN).
uint8_t decryption_failure_code_for_kind(uint8_t kind);
// "no_request" 0 … "store_full" 10; "unknown" above.
std::string_view custody_refusal_name(uint8_t code);

ProtocolEvent make_message_delivered_event(const MessageId& id, uint64_t latency_ms,
                                           uint8_t hop_count, TransportType transport);
ProtocolEvent make_message_decryption_failed_event(const MessageId& id, std::string sender,
                                                   DecryptionFailureCode code, std::string reason);
ProtocolEvent make_file_received_event(event::FileReceived fields);
ProtocolEvent make_media_sent_event(std::string file_id, ContentType content_type,
                                    std::string recipient);
ProtocolEvent make_welcome_send_failed_event(std::string peer_id, std::string message_id,
                                             std::string group_id, uint32_t attempt,
                                             WelcomeFailureReason reason_code,
                                             std::optional<std::string> transport_error,
                                             bool retryable, std::optional<int64_t> next_retry_at);
ProtocolEvent make_group_relay_sync_changed_event(std::string group_id, bool synced,
                                                  std::string_view reason);

}  // namespace brenvik
