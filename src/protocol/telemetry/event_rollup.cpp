/*
 * Translates protocol events into what the telemetry pipe takes. Sends and neighbour changes
 * become bare kinds without a body, while measured events carry a record with their numbers
 * clamped to the ranges telemetry uses. Transport names are matched against the registry's name
 * tables and then mapped to telemetry's own codes.
 */
#include "protocol/telemetry/event_rollup.h"

#include <algorithm>

namespace brenvik {

namespace {
// Telemetry numbers transports in its own order (ble, Wi-Fi Direct, internet,
// reticulum, nostr); indexed by TransportType.
constexpr uint8_t kTelemetryTransportCodes[] = {2, 0, 1, 3, 4};
// The lookup below uses one index for the names and the codes, so a shorter code table would be
// read past its end. The check covers the length, not the order: a reordered TransportType needs
// the codes reordered too.
static_assert(std::size(kTelemetryTransportCodes) == kTransportTypeNames.size());
// Telemetry's own wire name of Wi-Fi Direct, which a delivered event may
// carry too.
constexpr std::string_view kTelemetryWifiDirectName = "wifi_direct";
}  // namespace

// Matching is exact, including case: "BLE" matches a display name, but "Ble" would have to be in
// one of the tables to match.
uint8_t telemetry_transport_code(std::string_view n) {
  for (size_t i = 0; i < kTransportTypeNames.size(); ++i)
    if (n == kTransportTypeNames[i] || n == kTransportTypeDisplayNames[i])
      return kTelemetryTransportCodes[i];
  if (n == kTelemetryWifiDirectName)
    return kTelemetryTransportCodes[size_t(TransportType::WifiDirect)];
  return telemetry::kNoTransport;
}

telemetry::PipeEvent telemetry_record_from_event(const ProtocolEvent& e) {
  using telemetry::PipeEvent;
  namespace t = telemetry;
  // Held as 64-bit values so that the comparisons below happen before any narrowing.
  constexpr int64_t kI32Max = 2147483647, kI16Max = 32767;
  if (e.get_if<event::MessageSent>()) return {PipeEvent::Kind::MessageSent, std::nullopt};
  if (e.get_if<event::NeighborDiscovered>() || e.get_if<event::NeighborLost>())
    return {PipeEvent::Kind::NeighborChange, std::nullopt};
  auto measured = [](t::RecordBody b) {
    return PipeEvent{PipeEvent::Kind::Measured, std::move(b)};
  };
  if (const auto* d = e.get_if<event::MessageDelivered>())
    return measured(t::MessageDelivered{int64_t(std::min<uint64_t>(d->latency_ms, kI32Max)),
                                        d->hop_count, telemetry_transport_code(d->transport)});
  if (const auto* f = e.get_if<event::MessageFailed>())
    return measured(t::MessageFailed{f->reason, std::min<int64_t>(f->retry_count, kI16Max)});
  if (const auto* f = e.get_if<event::MessageDeferred>())
    return measured(t::MessageDeferred{f->reason, std::min<int64_t>(f->retry_count, kI16Max)});
  if (const auto* r = e.get_if<event::MessageRelayed>())
    return measured(t::MessageRelayed{r->hop_count, r->remaining_ttl});
  if (const auto* p = e.get_if<event::RelayPromoted>()) {
    std::optional<int64_t> level;
    // An absent battery level stays absent instead of being reported as 0.
    if (p->battery_level) level = *p->battery_level;
    return measured(
        t::RelayPromoted{level, int64_t(std::min<uint64_t>(p->connection_count, kI16Max))});
  }
  if (const auto* d = e.get_if<event::RelayDemoted>()) return measured(t::RelayDemoted{d->reason});
  if (const auto* d = e.get_if<event::RelayDemotedBattery>())
    return measured(t::RelayDemotedBattery{d->battery_level, d->min_required});
  // The default PipeEvent stands for an event that telemetry does not count.
  return {};
}

}  // namespace brenvik
