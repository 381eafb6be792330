// Files both ways while one end is killed at each of its durable steps:
// A and B, joined by their BLE transports with a confirmed session, each
// send the other a file at once; one of them dies at its k-th write (both
// stores) or right before its host takes a file's report, and starts again
// over what had landed. A sender's host answers media_resend_required by
// sending the file again under its id, as the guide says. After each kill,
// with both back and linked: every report is true and none is missing
// (media_sent: the file arrived whole, once or once more under its id;
// media_send_failed: it did not, its receiver's host heard why, and only a
// receiver killed in the middle of the file loses it, its chunks spent);
// and a text each way still arrives.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "core_test_support.h"
#include "dying_stores.h"
#include "protocol_core_test_access.h"
#include "transport/ble_transport.h"

namespace brenvik::testing {
namespace file_kill_sweep_test {

using namespace std::chrono_literals;
using dying_stores::Death;
using dying_stores::DyingMlsStorage;
using dying_stores::DyingStateStore;

struct Device {
  std::string name;
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::shared_ptr<mls::MemoryMlsStorage> mls = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<Death> death = std::make_shared<Death>();
  std::shared_ptr<DyingStateStore> state = std::make_shared<DyingStateStore>(death);
  // Every event its hosts took, across restarts.
  std::vector<ProtocolEvent> events;
  std::string id;

  template <typename T>
  std::vector<T> events_of() const {
    return testing::events_of<T>(events);
  }
};

bool is_file_report(const ProtocolEvent& e) {
  return e.get_if<event::FileReceived>() || e.get_if<event::MediaSent>() ||
         e.get_if<event::MediaSendFailed>() || e.get_if<event::MediaResendRequired>();
}

class Pair {
 public:
  ManualClock clock;
  Device a{.name = "A"}, b{.name = "B"};

  Pair() {
    make(a);
    make(b);
    discover();
    pump();
  }

  void make(Device& d) {
    Device* dp = &d;
    // A dead process's host takes nothing more; the moment before it takes
    // a file's report is a kill point.
    d.core = start_on_ble(
        sealed_config(), clock,
        [dp](ProtocolEvent e) {
          if (dp->death->dead) return;
          if (is_file_report(e) && !dp->death->lands()) return;
          dp->events.push_back(std::move(e));
        },
        d.ble, std::make_shared<DyingMlsStorage>(d.mls, d.death), d.state);
    ASSERT_TRUE(d.core);
    d.id = d.core->local_user_id();
  }
  Device& other(const Device& d) { return &d == &a ? b : a; }
  void discover() {
    for (Device* d : {&a, &b}) {
      d->ble->peer_discovered(BlePeer{other(*d).id, -50, {}, 0, true});
      d->core->on_neighbor_discovered(other(*d).id, TransportType::Ble);
    }
  }
  // What a dead process queued never leaves.
  size_t carry(Device& from, Device& to) {
    size_t n = 0;
    for (;;) {
      auto f = from.ble->get_next_fragment();
      if (!f.ok() || !f.value()) break;
      if (from.death->dead) continue;
      ++n;
      (void)to.ble->on_fragment_received_from(from.id, f.value()->bytes);
    }
    to.core->drain_received();
    return n;
  }
  void pump() {
    for (int round = 0; round < 64; ++round)
      if (carry(a, b) + carry(b, a) == 0) return;
  }
  // The dead one starts again over what landed, and finds its peer again.
  void restart(Device& d) {
    // Torn down while still dead: what its teardown would write is lost
    // with the process.
    d.core.reset();
    d.ble.reset();
    d.death->dead = false;
    d.death->die_at = -1;
    make(d);
    discover();
  }
  void step() {
    clock.advance(100ms);
    for (Device* d : {&a, &b}) (void)d->core->process_tick();
    pump();
  }
};

Bytes file_of(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& x : out) x = uint8_t(rng());
  return out;
}

// One run with `victim` dying at its write `die_at` (-1: never). Returns the
// victim's writes in the window; -1 when this run never reached `die_at`.
int64_t run(bool victim_is_a, int64_t die_at) {
  Pair p;
  Device& victim = victim_is_a ? p.a : p.b;
  for (int i = 0; i < 20; ++i) p.step();
  if (!ProtocolCoreTestAccess::sessions(*p.a.core).is_confirmed(p.b.id)) {
    ADD_FAILURE() << "no session before the files";
    return 0;
  }
  victim.death->writes = 0;
  victim.death->die_at = die_at;

  struct File {
    Device* from;
    Device* to;
    std::string name;
    Bytes bytes;
    std::string id;
  };
  std::vector<File> files = {{&p.a, &p.b, "from-a.bin", file_of(6'000, 1), {}},
                             {&p.b, &p.a, "from-b.bin", file_of(9'000, 2), {}}};
  bool killed = false;
  auto kill_if_dead = [&] {
    if (!victim.death->dead || killed) return;
    killed = true;
    p.restart(victim);
  };
  for (File& f : files) {
    auto id =
        f.from->core->send_media(f.to->id, f.bytes, f.name, ContentType::File, MediaSendRequest{});
    // A host whose process died inside the call never got its answer.
    if (!id.ok()) ADD_FAILURE() << f.name << " refused: " << id.error().message();
    if (id.ok() && !f.from->death->dead) f.id = *id;
    kill_if_dead();
  }
  // A host answers a cut file by sending it again under its id.
  std::map<std::string, size_t> resends_answered;
  auto answer_resends = [&] {
    for (File& f : files) {
      if (f.id.empty()) continue;
      size_t asked = 0;
      for (const auto& r : f.from->events_of<event::MediaResendRequired>())
        asked += r.file_id == f.id;
      while (resends_answered[f.id] < asked) {
        ++resends_answered[f.id];
        MediaSendRequest again;
        again.file_id = f.id;
        auto id = f.from->core->send_media(f.to->id, f.bytes, f.name, ContentType::File, again);
        if (!id.ok()) ADD_FAILURE() << f.name << " resend refused: " << id.error().message();
      }
    }
  };
  auto whole = [&](const File& f) {
    int n = 0;
    for (const auto& r : f.to->events_of<event::FileReceived>())
      n += r.file_name == f.name && r.file_size == f.bytes.size();
    return n;
  };
  auto sent = [&](const File& f) {
    int n = 0;
    for (const auto& s : f.from->events_of<event::MediaSent>()) n += s.file_id == f.id;
    return n;
  };
  auto failed = [&](const File& f) {
    int n = 0;
    for (const auto& e : f.from->events_of<event::MediaSendFailed>()) n += e.file_id == f.id;
    return n;
  };
  auto lost_at_receiver = [&](const File& f) {
    int n = 0;
    for (const auto& e : f.to->events_of<event::FileReceiveFailed>()) n += e.file_id == f.id;
    return n;
  };
  auto done = [&] {
    for (const File& f : files)
      if (!f.id.empty() && sent(f) + failed(f) == 0) return false;
    return true;
  };
  for (auto t = 0ms; t < 10min && !done(); t += 100ms) {
    p.step();
    kill_if_dead();
    answer_resends();
  }
  for (auto t = 0ms; t < 30s; t += 100ms) p.step();
  const int64_t writes = victim.death->writes;
  if (die_at >= 0 && !killed) return -1;

  for (const File& f : files) {
    if (f.id.empty()) continue;  // its sender's process died inside the call
    SCOPED_TRACE(f.name);
    EXPECT_LE(whole(f), 2) << "arrived " << whole(f) << " times";
    for (const auto& r : f.to->events_of<event::FileReceived>())
      if (r.file_name == f.name) EXPECT_EQ(r.file_id, f.id);
    // Every report is true: sent means it arrived whole; failed means it
    // did not, and its receiver's host was told that the restart cut it.
    EXPECT_EQ(sent(f) + failed(f) > 0, true) << "its sender's host never heard how it ended";
    if (sent(f) > 0) {
      EXPECT_GE(whole(f), 1) << "reported sent, never arrived whole";
      EXPECT_EQ(failed(f), 0) << "reported both sent and failed";
    }
    if (failed(f) > 0) {
      EXPECT_EQ(whole(f), 0) << "arrived, yet reported failed";
      EXPECT_GE(lost_at_receiver(f), 1) << "failed with no word at its receiver";
      // Only a receiver killed mid-file loses it: the bytes it had taken
      // in were not yet its host's, and a sealed chunk opens once. A
      // sender's restart is answered by its host's resend, which ends.
      EXPECT_EQ(f.to, &victim) << "lost though its receiver lived";
    }
  }
  for (Device* from : {&p.a, &p.b}) {
    Device& to = p.other(*from);
    const std::string text = "afterwards from " + from->name;
    auto id = from->core->send_message(to.id, text, SendOptions{});
    if (!id.ok()) {
      ADD_FAILURE() << text << " refused: " << id.error().message();
      continue;
    }
    bool arrived = false;
    for (int i = 0; i < 1200 && !arrived; ++i) {
      p.step();
      for (const auto& r : to.events_of<event::MessageReceived>()) arrived |= r.content == text;
    }
    EXPECT_TRUE(arrived) << text << " never arrived";
  }
  return writes;
}

class FileEndsKilledAtEveryWrite : public ::testing::TestWithParam<bool> {};

TEST_P(FileEndsKilledAtEveryWrite, EveryFileArrivesAndItsSenderHearsIt) {
  const bool victim_is_a = GetParam();
  dying_stores::sweep_every_kill_point(std::string(victim_is_a ? "A" : "B") + " killed",
                                       [&](int64_t die_at) { return run(victim_is_a, die_at); });
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FileEndsKilledAtEveryWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "A" : "B";
                         });

}  // namespace file_kill_sweep_test
}  // namespace brenvik::testing
