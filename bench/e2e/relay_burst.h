// Sealed texts both ways at once through a relay: three in-process cores on
// a simulated BLE line A–B–C, on one manual clock, A and C with a confirmed
// 1:1 session (made while they were still neighbours), then A and C each
// sending a burst to the other at the same instant. Only B reaches both, and
// B forwards within its default budgets (10 frames a second in all, 5 a
// second from one neighbour) and its seen window, so most first copies and
// acknowledgements are dropped there and only resends bring them through.
// Reports, for each sender, how every text ended and when, and what each
// receiver's host got. Shared by the benchmark (bench/e2e) and the test
// that holds its bounds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_core_config.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol/emit/shared_state.h"
#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"
#include "util/clock.h"

namespace brenvik::relay_burst {

struct Settings {
  size_t texts_each_way = 100;
  RetryConfig retry{};  // the defaults unless a run sets its own
  // Simulated time the run may take at most; a run stops earlier once every
  // text has had its final report and nothing moved for a while.
  std::chrono::seconds limit{std::chrono::minutes(30)};
};

struct Side {
  size_t sent = 0;
  size_t delivered = 0;
  size_t failed = 0;
  size_t reported_twice = 0;       // ids with more than one final report
  size_t unreported = 0;           // ids without a final report at the end
  size_t failed_yet_received = 0;  // reported failed, yet the other host got it
  size_t delivered_not_received = 0;
  size_t received_twice = 0;  // texts the other host got more than once
  double settled_s = 0;       // simulated time of the last final report
};

struct Run {
  Side a_to_c;
  Side c_to_a;
  uint64_t relay_dropped_seen = 0;
  uint64_t relay_rate_limited = 0;
  double settled_s() const { return std::max(a_to_c.settled_s, c_to_a.settled_s); }
};

// Relay budgets and a forwarding queue that no burst here reaches: a device
// so configured takes in, and carries, all it is handed.
inline void unthrottle_relay(ProtocolConfig& config) {
  config.mesh_relay.burst = 10'000;
  config.mesh_relay.rate_per_sec = 10'000;
  config.mesh_relay.peer_burst = 10'000;
  config.mesh_relay.peer_rate_per_sec = 10'000;
  config.mesh_relay.queue_capacity = 4'096;
}

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::string id;
  // What outlives a restart: the device's stores, and how it was built.
  std::string name;
  std::shared_ptr<mls::MlsStorage> mls_store;
  std::shared_ptr<store::MemoryStateStore> state_store;
  RetryConfig retry;
  // While set, what the core raises never reaches this host (its process
  // died mid-call, and a kill is about to follow).
  bool muted = false;
  // Called before (false) and after (true) this host takes each final
  // report: a test that kills the process right before or right after its
  // host had one. Before: false drops the report.
  std::function<bool(bool after)> at_event;
  // id -> every final report ("delivered" or the failure reason)
  std::map<std::string, std::vector<std::string>> finals;
  std::map<std::string, int> received;  // content -> times this host got it
  std::chrono::milliseconds last_final{0};
  // Final reports and texts this host has had so far (only ever grows): a
  // test that watches for news checks it before looking through the maps.
  uint64_t news = 0;
};

class Line {
 public:
  // `tweak` may change a device's configuration (by its name) before it is
  // built.
  using Tweak = std::function<void(const std::string& name, ProtocolConfig&)>;
  explicit Line(const RetryConfig& retry, const Tweak& tweak = {}) {
    for (const char* name : {"alice", "bob", "carol"}) devices_.push_back(make(name, retry, tweak));
  }
  Device& a() { return *devices_[0]; }
  Device& b() { return *devices_[1]; }
  Device& c() { return *devices_[2]; }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  // Fragments carried to a neighbour so far: a test's measure of how much
  // the devices said to each other.
  uint64_t carried() const { return carried_; }

  void link(Device& x, Device& y) {
    x.ble->peer_discovered(BlePeer{y.id, -50, {}, 0, true});
    y.ble->peer_discovered(BlePeer{x.id, -50, {}, 0, true});
    x.core->on_neighbor_discovered(y.id, TransportType::Ble);
    y.core->on_neighbor_discovered(x.id, TransportType::Ble);
  }
  void unlink(Device& x, Device& y) {
    x.ble->peer_lost(y.id);
    y.ble->peer_lost(x.id);
    x.core->on_peer_lost(y.id);
    y.core->on_peer_lost(x.id);
  }
  bool linked(const Device& x, const Device& y) const {
    for (const auto& [p, q] : links_)
      if ((p == &x && q == &y) || (p == &y && q == &x)) return true;
    return false;
  }
  void set_links(std::vector<std::pair<Device*, Device*>> links) { links_ = std::move(links); }

  // The app of `d` restarts over the same stores: stopped first when
  // `clean`, else its core simply goes (a killed process). The new core
  // starts with no neighbour; its reports keep adding to `d`'s.
  void restart(Device& d, bool clean) {
    if (clean) (void)d.core->stop();
    d.core.reset();
    d.ble.reset();
    build(d);
  }

  // The app of `d` stops cleanly and starts again over `mls` and the
  // records of its protocol-state store copied into `state` (stores that a
  // test watches or fails on purpose).
  void restart_over(Device& d, std::shared_ptr<mls::MlsStorage> mls,
                    std::shared_ptr<store::MemoryStateStore> state) {
    (void)d.core->stop();
    d.core.reset();
    d.ble.reset();
    for (const auto& [where, value] : d.state_store->records())
      (void)state->store(where.first, where.second, value);
    d.mls_store = std::move(mls);
    d.state_store = std::move(state);
    build(d);
  }

  // The app of `d` is killed: nothing it would write on its way out (the
  // seen set, the clock and the watermark a release writes) reaches its
  // protocol-state store, whose records stay as they were at the kill; then
  // it starts again over its stores, with no neighbour.
  void kill(Device& d) {
    const auto at_kill = d.state_store->records();
    d.core.reset();
    d.ble.reset();
    d.state_store = std::make_shared<store::MemoryStateStore>();
    for (const auto& [where, value] : at_kill)
      (void)d.state_store->store(where.first, where.second, value);
    build(d);
  }

  // What keeps the line from being idle, one line per item: what a core
  // still holds that a tick could turn into a frame or a report
  // (ProtocolCoreTestAccess::pending_work), and what a radio has yet to
  // carry, take in or put together. Empty: the line stays as it is until a
  // host or a link changes it, however long its clock runs.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto& d : devices_) {
      for (std::string& w : ProtocolCoreTestAccess::pending_work(*d->core))
        out.push_back(d->name + ": " + w);
      const TransportQueueStats q = d->ble->queue_stats();
      if (q.outbound_queued > 0) out.push_back(d->name + ": frames to send");
      if (q.inbound_queued > 0) out.push_back(d->name + ": frames received, not taken in");
      if (d->ble->assembly_count() > 0) out.push_back(d->name + ": messages partly received");
    }
    return out;
  }
  bool idle() { return pending().empty(); }

  // One step of `dt`: every fragment crosses to its neighbour, each core
  // takes in what arrived, the clock moves on and every core ticks.
  void step(std::chrono::milliseconds dt) {
    deliver();
    clock_.advance(dt);
    elapsed_ += dt;
    for (auto& d : devices_) (void)d->core->process_tick();
  }
  // Every fragment crosses to its neighbour and each core takes in what
  // arrived, at the same instant (no tick).
  void deliver() {
    for (auto& from : devices_)
      for (;;) {
        auto f = from->ble->get_next_fragment();
        if (!f.ok() || !f.value()) break;
        const std::string& target = f.value()->target;
        for (auto& to : devices_)
          if ((target.empty() || to->id == target) && linked(*from, *to)) {
            ++carried_;
            (void)to->ble->on_fragment_received_from(from->id, f.value()->bytes);
          }
      }
    for (auto& d : devices_) d->core->drain_received();
  }

 private:
  std::unique_ptr<Device> make(const char* name, const RetryConfig& retry, const Tweak& tweak) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->retry = retry;
    d->mls_store = std::make_shared<mls::MemoryMlsStorage>();
    d->state_store = std::make_shared<store::MemoryStateStore>();
    tweak_ = tweak;
    build(*d);
    return d;
  }

  void build(Device& d) {
    ProtocolConfig config = bench_core_config(d.name);
    if (tweak_) tweak_(d.name, config);
    auto r = ProtocolCore::create(std::move(config), clock_);
    if (!r.ok()) throw std::runtime_error(r.error().message());
    d.core = std::move(r).value();
    d.ble = std::make_shared<BleTransport>(clock_);
    auto init = d.core->restore_protocol_state(d.mls_store, d.state_store);
    if (!init.ok()) throw std::runtime_error(init.error().message());
    d.id = d.core->local_user_id();
    d.core->register_transport(TransportType::Ble, d.ble);
    if (auto u = d.core->update_retry_config(d.retry); !u.ok())
      throw std::runtime_error(u.error().message());
    Device* self = &d;
    d.core->add_observer([this, self](const ProtocolEvent& e) {
      if (self->muted) return;
      // The moments a test may kill the process at: around each final
      // report and each text its host takes.
      const bool report = e.get_if<event::MessageDelivered>() || e.get_if<event::MessageFailed>() ||
                          e.get_if<event::MessageReceived>();
      if (report && self->at_event && !self->at_event(false)) return;
      if (const auto* m = e.get_if<event::MessageDelivered>()) {
        self->finals[m->message_id].push_back("delivered");
        self->last_final = elapsed_;
        ++self->news;
      } else if (const auto* f = e.get_if<event::MessageFailed>()) {
        self->finals[f->message_id].push_back(f->reason);
        self->last_final = elapsed_;
        ++self->news;
      } else if (const auto* r = e.get_if<event::MessageReceived>()) {
        ++self->received[r->content];
        ++self->news;
      }
      if (report && self->at_event) (void)self->at_event(true);
    });
    (void)d.core->start();
  }

  Tweak tweak_;
  ManualClock clock_;
  std::chrono::milliseconds elapsed_{0};
  uint64_t carried_ = 0;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::pair<Device*, Device*>> links_;
};

inline Side tally(const Device& from, const Device& to,
                  const std::map<std::string, std::string>& sent, std::chrono::milliseconds start) {
  Side s;
  s.sent = sent.size();
  for (const auto& [id, text] : sent) {
    auto it = from.finals.find(id);
    const auto got = to.received.find(text);
    const int copies = got == to.received.end() ? 0 : got->second;
    if (copies > 1) ++s.received_twice;
    if (it == from.finals.end() || it->second.empty()) {
      ++s.unreported;
      continue;
    }
    if (it->second.size() > 1) ++s.reported_twice;
    if (it->second.front() == "delivered") {
      ++s.delivered;
      if (copies == 0) ++s.delivered_not_received;
    } else {
      ++s.failed;
      if (copies > 0) ++s.failed_yet_received;
    }
  }
  s.settled_s = std::chrono::duration<double>(from.last_final - start).count();
  return s;
}

// A and C make their session face to face, then part, and only B joins
// them; the reports of the set-up are forgotten.
inline void join_over_relay(Line& line) {
  using namespace std::chrono_literals;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  // A and C make their session face to face.
  line.set_links({{&a, &c}});
  line.link(a, c);
  for (int i = 0; i < 600 && !(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id) &&
                               ProtocolCoreTestAccess::sessions(*c.core).is_confirmed(a.id));
       ++i)
    line.step(100ms);
  if (!ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id) ||
      !ProtocolCoreTestAccess::sessions(*c.core).is_confirmed(a.id))
    throw std::runtime_error("no confirmed session between A and C");
  // Then they part, and only B joins them.
  line.unlink(a, c);
  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  line.link(b, c);
  for (int i = 0; i < 100; ++i) line.step(100ms);
  for (Device* d : {&a, &b, &c}) d->finals.clear();
}

// The whole run: the line, the two bursts at one instant, and steps of
// 100 ms until every text has its report (and a minute more, to catch a
// second one, unless the line is idle before) or the limit.
inline Run run(const Settings& settings) {
  using namespace std::chrono_literals;
  Line line(settings.retry);
  Device &a = line.a(), &b = line.b(), &c = line.c();
  join_over_relay(line);

  std::map<std::string, std::string> from_a, from_c;  // id -> text
  const std::chrono::milliseconds start = line.elapsed();
  for (size_t i = 0; i < settings.texts_each_way; ++i) {
    for (auto [from, to, sent] : {std::tuple{&a, &c, &from_a}, std::tuple{&c, &a, &from_c}}) {
      const std::string text = from->id.substr(0, 8) + " text " + std::to_string(i);
      auto id = from->core->send_message(to->id, text, SendOptions{});
      if (!id.ok()) throw std::runtime_error("send refused: " + id.error().message());
      (*sent)[display_message_id(*id)] = text;
    }
  }
  auto all_reported = [&] {
    for (auto [from, sent] : {std::pair{&a, &from_a}, std::pair{&c, &from_c}})
      for (const auto& [id, text] : *sent)
        if (!from->finals.contains(id)) return false;
    return true;
  };
  std::chrono::milliseconds quiet_since{-1};
  while (line.elapsed() - start < settings.limit) {
    line.step(100ms);
    if (quiet_since.count() < 0 && all_reported()) quiet_since = line.elapsed();
    if (quiet_since.count() >= 0 && (line.idle() || line.elapsed() - quiet_since >= 60s)) break;
  }
  Run r;
  r.a_to_c = tally(a, c, from_a, start);
  r.c_to_a = tally(c, a, from_c, start);
  const MeshRelayStats& stats = ProtocolCoreTestAccess::forwarder(*b.core).stats();
  r.relay_dropped_seen = stats.dropped_seen;
  r.relay_rate_limited = stats.rate_limited;
  return r;
}

}  // namespace brenvik::relay_burst
