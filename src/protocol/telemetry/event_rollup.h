// What the telemetry pipe takes from a protocol event: nothing, a send
// attempt, a neighbour change, or a measured record (delivered, failed,
// deferred, relayed, relay promoted, demoted, demoted for battery).
#pragma once

#include <string_view>

#include "protocol/events/protocol_event.h"
#include "telemetry/pipe.h"

namespace brenvik {

// Telemetry transport code of a delivered event's transport name: "ble" or
// "BLE" 0, "wifiDirect", "WiFiDirect" or "wifi_direct" 1, "internet" or
// "Internet" 2, "reticulum" or "Reticulum" 3, "nostr" or "Nostr" 4, else 255.
uint8_t telemetry_transport_code(std::string_view name);

// Only the events telemetry counts give more than Nothing.
telemetry::PipeEvent telemetry_record_from_event(const ProtocolEvent& event);

}  // namespace brenvik
