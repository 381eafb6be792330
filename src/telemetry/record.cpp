/*
 * Gives a record body its type name and a rough size. Both answers depend on which alternative the
 * variant holds: the name comes from a table by index, the size from a visitor with one handler
 * per alternative. Neither function keeps state, and a new record type needs an entry in both.
 */
#include "telemetry/record.h"
#include "util/overload.h"

#include <type_traits>

namespace brenvik::telemetry {
// The table follows the declaration order of RecordBody's alternatives, because index() counts in
// that order; moving an alternative means moving its name too.
const char* record_type_name(const RecordBody& body) {
  static constexpr const char* kNames[] = {"protocol.message.delivered",
                                           "protocol.message.failed",
                                           "protocol.message.deferred",
                                           "protocol.message.relayed",
                                           "protocol.relay.promoted",
                                           "protocol.relay.demoted",
                                           "protocol.relay.demoted_battery",
                                           "protocol.routing.decision",
                                           "protocol.transport.state_changed",
                                           "protocol.device.capability_changed",
                                           "mls.decryption_failed",
                                           "mls.session_missing",
                                           "mesh_metrics_rollup",
                                           "mesh_session_summary"};
  // Compares counts, so a missing name stops the build, while two swapped names would still
  // compile.
  static_assert(std::size(kNames) == std::variant_size_v<RecordBody>);
  return kNames[body.index()];
}

// Adds the length of variable text to a fixed figure per type, without serializing: a failed
// message with a 12-byte reason counts 40 + 12 = 52.
uint64_t record_size_estimate(const RecordBody& body) {
  return std::visit(Overload{
                        [](const MessageDelivered&) -> uint64_t { return 60; },
                        [](const MessageFailed& r) -> uint64_t { return 40 + r.reason.size(); },
                        [](const MessageDeferred& r) -> uint64_t { return 40 + r.reason.size(); },
                        [](const MessageRelayed&) -> uint64_t { return 40; },
                        [](const RelayPromoted&) -> uint64_t { return 48; },
                        [](const RelayDemoted& r) -> uint64_t { return 16 + r.reason.size(); },
                        [](const RelayDemotedBattery&) -> uint64_t { return 40; },
                        [](const RoutingDecision& r) -> uint64_t {
                          // Three scores give 100 + 160 * 3 = 580; absent and empty scores both
                          // give 100.
                          return r.scores ? 100 + 160 * uint64_t(r.scores->size()) : 100;
                        },
                        [](const TransportStateChanged&) -> uint64_t { return 80; },
                        [](const CapabilityChanged&) -> uint64_t { return 90; },
                        [](const DecryptionFailed&) -> uint64_t { return 60; },
                        [](const SessionMissing&) -> uint64_t { return 30; },
                        [](const MetricsBucket&) -> uint64_t { return 520; },
                        [](const SessionSummary&) -> uint64_t { return 260; },
                    },
                    body);
}

}  // namespace brenvik::telemetry
