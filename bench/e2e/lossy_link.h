// A file sent over a simulated BLE link that loses fragments at random: two
// in-process devices on a manual clock, the host's link moving a fixed number
// of fragments each way per 10 ms tick (acknowledged GATT writes at about
// 74 KB/s with 185-byte fragments), each fragment lost with a given
// probability. Reports how long the file took in link time, what crossed the
// link, and whether both sides ended with a true report. Shared by the
// benchmark (bench/e2e) and the test that holds its bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "util/clock.h"

namespace brenvik::lossy_link {

struct Run {
  double seconds = 0;            // link time until both sides reported, or the limit
  uint64_t fragments = 0;        // fragments put on the air, both ways
  uint64_t lost = 0;             // of them, lost
  bool delivered = false;        // the receiver raised file_received with the right size
  bool sender_reported = false;  // the sender raised media_sent
  bool stalled = false;          // the sender raised media_send_failed
};

struct Link {
  uint32_t frames_per_tick = 4;  // each way, per 10 ms
  double loss = 0;               // probability that one fragment is lost
  uint32_t seed = 1;
  double limit_seconds = 3600;
};

inline ffi::BrenvikProtocolConfig device_config(std::string user_id) {
  ffi::BrenvikProtocolConfig c;
  c.app_id = "demo.chat";
  c.user_id = std::move(user_id);
  c.enable_ble = true;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 100;
  c.max_pending_global = 1000;
  c.pending_ttl_ms = 86'400'000;
  c.pending_overflow_policy = ffi::OverflowPolicy::DropOldest;
  c.max_group_members = 50;
  return c;
}

inline Run send_file(size_t file_size, const Link& link) {
  namespace body = ffi::body;
  ManualClock clock;
  auto make = [&](const char* id) {
    auto r = ffi::BrenvikProtocol::create(device_config(id), clock);
    if (!r.ok()) throw std::runtime_error(r.error().display());
    return std::move(r).value();
  };
  auto a = make("alice");
  auto b = make("bob");
  (void)body::brenvikprotocol_start(*a);
  (void)body::brenvikprotocol_start(*b);
  (void)body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50);
  (void)body::brenvikprotocol_ble_peer_discovered(*b, "alice", -50);

  Bytes data(file_size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 131) ^ (i >> 8));
  auto file_id = body::brenvikprotocol_send_file(*a, "bob", data, "lossy.bin");
  if (!file_id.ok()) throw std::runtime_error(file_id.error().display());

  std::mt19937 rng(link.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Run run;
  // Fragments the host pulled but the link has not carried yet.
  std::deque<Bytes> a_to_b, b_to_a;
  auto carry = [&](ffi::BrenvikProtocol& from, std::deque<Bytes>& line, ffi::BrenvikProtocol& to,
                   const char* from_id) {
    while (line.size() < link.frames_per_tick) {
      auto f = body::brenvikprotocol_ble_get_next_fragment(from).read();
      if (!f) break;
      line.push_back(std::move(f->data));
    }
    for (uint32_t n = 0; n < link.frames_per_tick && !line.empty(); ++n) {
      ++run.fragments;
      Bytes frame = std::move(line.front());
      line.pop_front();
      if (coin(rng) < link.loss) {
        ++run.lost;
        continue;
      }
      (void)body::brenvikprotocol_ble_fragment_received(to, from_id, std::move(frame));
    }
  };
  auto watch = [&](ffi::BrenvikProtocol& d, bool sender) {
    while (auto e = body::brenvikprotocol_poll_event(d)) {
      const std::string& j = *e;
      if (sender && j.find("\"type\":\"media_sent\"") != std::string::npos)
        run.sender_reported = true;
      if (sender && j.find("\"type\":\"media_send_failed\"") != std::string::npos)
        run.stalled = true;
      if (!sender && j.find("\"type\":\"file_received\"") != std::string::npos &&
          j.find("\"file_size\":" + std::to_string(file_size)) != std::string::npos)
        run.delivered = true;
    }
  };
  const auto tick = std::chrono::milliseconds(10);
  uint64_t ticks = 0;
  const uint64_t limit = uint64_t(link.limit_seconds * 100);
  for (; ticks < limit; ++ticks) {
    carry(*a, a_to_b, *b, "alice");
    carry(*b, b_to_a, *a, "bob");
    clock.advance(tick);
    // The host ticks its devices ten times a second.
    if (ticks % 10 == 0) {
      (void)body::brenvikprotocol_process(*a);
      (void)body::brenvikprotocol_process(*b);
    }
    watch(*a, true);
    watch(*b, false);
    if ((run.delivered && run.sender_reported) || run.stalled) break;
  }
  run.seconds = double(ticks) / 100.0;
  return run;
}

}  // namespace brenvik::lossy_link
