// What the core benchmarks share: a transport that takes every message and
// drops it, and the configuration they start the core with.
#pragma once

#include <benchmark/benchmark.h>

#include "protocol/core/protocol_core.h"
#include "transport/transport.h"

namespace brenvik::bench {

// Gives the core benchmarks a transport that adds next to no cost of its own: a send succeeds at
// once and a receive finds nothing, so the timings reflect the core and not a link. The
// configuration enables internet, the same type the sink reports.
class SinkTransport final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Internet; }
  TransportStatus status() const override { return TransportStatus::Available; }
  TransportMetrics metrics() const override { return {}; }
  Result<void, TransportError> send(const Message& m) override {
    // Keeps the compiler from discarding the id, whose value nothing else here uses.
    benchmark::DoNotOptimize(m.id);
    return {};
  }
  Result<std::optional<Message>, TransportError> receive() override {
    return std::optional<Message>();
  }
  Result<void, TransportError> stop() override { return {}; }
  void set_status(TransportStatus) override {}
};

inline ProtocolConfig bench_config() {
  ProtocolConfig c;
  c.app_id = "com.example.chat";
  c.local_user_id = "alice";
  c.initial_ttl = 8;
  c.transports.internet = true;
  // With 32 per peer and 256 overall, eight peers with full queues reach the global limit.
  c.encryption.pending_queue.max_pending_per_peer = 32;
  c.encryption.pending_queue.max_pending_global = 256;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  c.group.max_group_members = 64;
  c.ack.max_pending_acks = 1'000'000;
  c.reliability.dedup.max_tracked_messages = 1'000'000;
  return c;
}

}  // namespace brenvik::bench
