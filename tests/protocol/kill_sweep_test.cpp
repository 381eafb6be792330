// A process killed at any durable step, or while its host is handed what
// it took in, loses nothing: on the sealed line A–B–C (B relays, A and C
// share a confirmed 1:1 session), one device's stores are made to die at
// their k-th write, for every k the shape makes in turn. From that write on
// nothing of it lands, its host hears nothing more, and the frames it
// queued never leave; then it starts again over what had landed. After
// each kill, with both ends back and linked: every text a send call took
// is shown by its recipient's host (once, or once more after the kill) and
// reported delivered at its sender (the same report each time it is
// heard): a "failed" is no excuse; and the next text each way still
// arrives.
#include <gtest/gtest.h>

#include <memory>

#include "../../bench/e2e/relay_burst.h"
#include "core_test_support.h"
#include "dying_stores.h"
#include "group_devices.h"
#include "line_texts.h"
#include "message_model/message_id.h"
#include "protocol/records/group_message_payloads.h"

namespace brenvik::testing {
namespace kill_sweep_test {

using namespace std::chrono_literals;
using dying_stores::Death;
using dying_stores::DyingMlsStorage;
using dying_stores::DyingStateStore;
using relay_burst::Device;
using relay_burst::Line;

// The moments right before and right after its host takes a final report
// or a text are kill points too: the process dies there, inside the
// host's callbacks of that call, before the frames of that call left.
void die_at_events(Device& d, const std::shared_ptr<Death>& death) {
  d.at_event = [death](bool after) {
    (void)after;
    return death->lands();
  };
}

enum class Victim { kReceiver, kSender };

struct Shape {
  const char* name;
  Victim victim;
  bool outage;    // C is away while A writes, and comes back
  int texts = 2;  // written in one burst
};

using line_texts::PrintTo;

// The ids and texts A's send calls returned while A was alive.
using line_texts::Sent;

// One run of `shape` in which the victim dies at its write `die_at` (-1:
// never). Returns how many writes the victim made in the window, so that a
// first run with no death tells how many kill points there are.
int64_t run(const Shape& shape, int64_t die_at) {
  auto line = std::make_unique<Line>(RetryConfig{}, [](const std::string&, ProtocolConfig& c) {
    relay_burst::unthrottle_relay(c);
  });
  relay_burst::join_over_relay(*line);
  Device &a = line->a(), &b = line->b(), &c = line->c();
  Device& victim = shape.victim == Victim::kReceiver ? c : a;

  auto death = std::make_shared<Death>();
  death->muted = &victim.muted;
  line->restart_over(victim, std::make_shared<DyingMlsStorage>(victim.mls_store, death),
                     std::make_shared<DyingStateStore>(death));
  line->link(a, b);
  line->link(b, c);
  die_at_events(victim, death);
  for (int i = 0; i < 20; ++i) line->step(100ms);
  for (Device* d : {&a, &b, &c}) d->finals.clear();
  death->writes = 0;
  death->die_at = die_at;

  bool killed = false;
  auto kill_if_dead = [&] {
    if (!death->dead || killed) return;
    killed = true;
    death->dead = false;
    death->die_at = -1;
    victim.muted = false;
    victim.at_event = nullptr;
    line->kill(victim);
    line->link(a, b);
    if (!shape.outage || line->linked(b, c)) line->link(b, c);
  };
  auto run_for = [&](std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 100ms) {
      line->step(100ms);
      kill_if_dead();
    }
  };

  if (shape.outage) {
    line->unlink(b, c);
    line->set_links({{&a, &b}});
  }
  Sent sent;
  for (int i = 0; i < shape.texts; ++i) {
    const std::string text = std::string(shape.name) + " " + std::to_string(i);
    auto id = a.core->send_message(c.id, text, SendOptions{});
    // A host whose process died inside the call never got its answer.
    if (id.ok() && !(shape.victim == Victim::kSender && death->dead))
      sent[display_message_id(*id)] = text;
    kill_if_dead();
  }
  if (shape.outage) {
    run_for(30s);
    line->set_links({{&a, &b}, {&b, &c}});
    line->link(b, c);
  }
  // Until every text taken has its report, and a minute more for any
  // second report. Once the kill is behind it, the run ends as soon as the
  // line is idle (no second report can come then); before, the whole
  // minute runs, since its timed writes are kill points too.
  auto all_reported = [&] {
    for (const auto& [id, text] : sent)
      if (!a.finals.contains(id)) return false;
    return true;
  };
  for (auto t = 0ms; t < 30min && !(t >= 1min && all_reported()); t += 1s) run_for(1s);
  for (auto t = 0ms; t < 1min && !(killed && line->idle()); t += 1s) run_for(1s);
  const int64_t writes = death->writes;
  if (die_at < 0) {
    // With no kill every text arrives: the sweep runs where there is
    // something to lose.
    for (const auto& [id, text] : sent) {
      EXPECT_EQ(c.received.count(text), 1u) << text;
      auto it = a.finals.find(id);
      EXPECT_TRUE(it != a.finals.end() && it->second == std::vector<std::string>{"delivered"})
          << text;
    }
    return writes;
  }
  // Timed writes (the seen set's, the clock's) fall a little differently
  // from run to run: a point this run did not reach is not a kill, and
  // what follows must not die either.
  if (!killed) return -1;

  for (const auto& [id, text] : sent) {
    const auto got = c.received.find(text);
    const int copies = got == c.received.end() ? 0 : got->second;
    // Once, or once more when the kill came after its host had it and
    // before that was written down.
    EXPECT_GE(copies, 1) << text << " never shown";
    EXPECT_LE(copies, 2) << text << " shown " << copies << " times";
    auto it = a.finals.find(id);
    if (it == a.finals.end() || it->second.empty()) {
      ADD_FAILURE() << text << ": its sender's host never heard how it ended";
      continue;
    }
    for (const std::string& report : it->second)
      EXPECT_EQ(report, "delivered") << text << ": reported " << report;
  }
  // The next text each way still arrives.
  for (auto [from, to] : {std::pair{&a, &c}, std::pair{&c, &a}}) {
    const std::string text = std::string(shape.name) + " afterwards from " + from->name;
    auto id = from->core->send_message(to->id, text, SendOptions{});
    if (!id.ok()) {
      ADD_FAILURE() << text << " refused: " << id.error().message();
      continue;
    }
    for (int i = 0; i < 1200 && to->received.count(text) == 0; ++i) line->step(100ms);
    EXPECT_EQ(to->received.count(text), 1u) << text << " never arrived";
  }
  return writes;
}

class KillAtEveryWrite : public ::testing::TestWithParam<Shape> {};

TEST_P(KillAtEveryWrite, LosesNothingAndLeavesEveryReportOwed) {
  const Shape shape = GetParam();
  dying_stores::sweep_every_kill_point(shape.name,
                                       [&](int64_t die_at) { return run(shape, die_at); });
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, KillAtEveryWrite,
    ::testing::Values(Shape{"receiver", Victim::kReceiver, false},
                      Shape{"sender", Victim::kSender, false},
                      Shape{"receiver after outage", Victim::kReceiver, true},
                      Shape{"sender during outage", Victim::kSender, true},
                      Shape{"receiver of a burst", Victim::kReceiver, false, 8},
                      Shape{"receiver of a burst after outage", Victim::kReceiver, true, 8}),
    line_texts::CaseName());

// The same sweep for a group member: device 0 writes two group texts,
// removes device 2 (a commit the member applies between the texts), then
// writes two more; device 1 dies at each of its writes in turn (both
// stores) and right before its host takes each text. After each kill,
// with the member back: every text is shown by its host (once, or once
// more after the kill), no copy is reported failed at the sender, and the
// group carries the next text each way.
int64_t run_group(int64_t die_at) {
  ManualClock clock;
  GroupDevices devs(3, clock, plaintext_config(), true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Swept", &error);
  if (gid.empty()) {
    ADD_FAILURE() << error;
    return 0;
  }
  auto death = std::make_shared<Death>();
  devs.restart_over(1, std::make_shared<DyingMlsStorage>(devs[1].mls_store, death),
                    std::make_shared<DyingStateStore>(death));
  devs[1].at_event = [death](const ProtocolEvent& e) {
    if (e.get_if<event::GroupMessageReceived>()) return death->lands();
    return !death->dead;
  };
  // What the dead member would send never leaves.
  devs.cut = [death](size_t from, size_t) { return from == 1 && death->dead; };
  bool killed = false;
  auto kill_if_dead = [&] {
    if (!death->dead || killed) return;
    killed = true;
    death->dead = false;
    death->die_at = -1;
    devs[1].at_event = nullptr;
    devs.cut = nullptr;
    devs.kill(1);
  };
  auto step = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump();
    kill_if_dead();
  };
  for (int i = 0; i < 3; ++i) step(1000ms);
  devs[0].events.clear();
  devs[1].events.clear();
  death->writes = 0;
  death->die_at = die_at;

  GroupMesh& sender = ProtocolCoreTestAccess::groups(*devs[0].core);
  std::vector<std::string> written;
  auto write = [&](const std::string& text) {
    auto ids = sender.send_group_message(gid, text, std::nullopt, std::nullopt);
    if (!ids.ok()) {
      ADD_FAILURE() << text << " refused: " << ids.error().message();
      return;
    }
    written.push_back(text);
    devs.pump();
    kill_if_dead();
  };
  write("group text 0");
  write("group text 1");
  if (auto removed = sender.remove_from_group(gid, devs[2].id()); !removed.ok())
    ADD_FAILURE() << "removal refused: " << removed.error().message();
  devs.pump();
  kill_if_dead();
  write("group text 2");
  write("group text 3");

  auto shown = [&](const std::string& text) {
    int n = 0;
    for (const auto& e : devs[1].events_of<event::GroupMessageReceived>()) n += e.content == text;
    return n;
  };
  auto all_shown = [&] {
    for (const std::string& text : written)
      if (shown(text) == 0) return false;
    return true;
  };
  for (auto t = 0ms; t < 20min && !all_shown(); t += 1000ms) step(1000ms);
  for (auto t = 0ms; t < 1min; t += 1000ms) step(1000ms);
  const int64_t writes = death->writes;
  if (die_at >= 0 && !killed) return -1;  // a point this run did not reach

  for (const std::string& text : written) {
    EXPECT_GE(shown(text), 1) << text << " never shown";
    EXPECT_LE(shown(text), 2) << text << " shown " << shown(text) << " times";
  }
  for (const auto& f : devs[0].events_of<event::MessageFailed>())
    ADD_FAILURE() << "a copy was reported failed: " << f.reason;
  // The group carries what is written afterwards, both ways.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 0}}) {
    const std::string text = "afterwards from device " + std::to_string(from);
    auto ids = ProtocolCoreTestAccess::groups(*devs[from].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    if (!ids.ok()) {
      ADD_FAILURE() << text << " refused: " << ids.error().message();
      continue;
    }
    bool arrived = false;
    for (int i = 0; i < 120 && !arrived; ++i) {
      step(1000ms);
      for (const auto& e : devs[to].events_of<event::GroupMessageReceived>())
        arrived |= e.content == text;
    }
    EXPECT_TRUE(arrived) << text << " never arrived";
  }
  return writes;
}

TEST(KillAtEveryWriteOfAGroupMember, LosesNoGroupTextAcrossACommit) {
  dying_stores::sweep_every_kill_point("group member", run_group);
}

// The relay server's copies: device 0 writes three group texts as
// broadcasts, the relay server (played here) hands device 1 a copy of each,
// and device 1 dies at each of its writes in turn (both stores) and right
// before its host takes each text. The server keeps what it holds for a
// member and hands it all again when the member comes back. After each
// kill: every text is shown by the member's host (once, or once more
// after the kill), and the group carries the next text each way.
int64_t run_relay_copies(int64_t die_at) {
  ManualClock clock;
  ProtocolConfig config = plaintext_config();
  config.group.relay_enabled = true;
  config.group.relay_broadcast_enabled = true;
  GroupDevices devs(3, clock, config, true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Relayed", &error);
  if (gid.empty()) {
    ADD_FAILURE() << error;
    return 0;
  }
  auto from_relay = [&](size_t to, const std::string& content) {
    Message m;
    m.id = new_message_id();
    m.sender = "relay-server";
    m.recipient = devs[to].id();
    m.app_id = devs[to].core->config().app_id;
    m.timestamp = clock.wall_unix_ns() / 1'000'000;
    m.content = content;
    m.requires_ack = false;
    devs[to].link->inbound.push_back(std::move(m));
    devs[to].core->drain_received();
  };
  auto take_broadcasts = [&] {
    std::vector<std::string> out;
    std::vector<Message> keep;
    for (Message& m : devs[0].link->outbound) {
      if (m.recipient == devs[0].id() && m.content.starts_with(kGroupRelayBroadcastMarker))
        out.push_back(m.content.substr(kGroupRelayBroadcastMarker.size()));
      else
        keep.push_back(std::move(m));
    }
    devs[0].link->outbound = std::move(keep);
    return out;
  };
  (void)devs[0].core->process_tick();
  from_relay(0, R"(__GROUP_CREATED__{"group_id":")" + gid + R"(","name":"Relayed"})");
  ProtocolCoreTestAccess::group_relay(*devs[0].core)
      .internet_relay_capabilities({"group_delivery_v3"});
  devs[0].link->outbound.clear();

  // What the server holds for device 1: each copy, as it hands it over.
  std::vector<std::string> copies;
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    const std::string text = "relayed text " + std::to_string(i);
    auto ids = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    if (!ids.ok()) {
      ADD_FAILURE() << text << " refused: " << ids.error().message();
      return 0;
    }
    for (const std::string& b : take_broadcasts()) {
      auto bcast = GroupMlsMessagePayload::from_json(b);
      if (!bcast.ok()) continue;
      copies.push_back(R"(__GROUP_MSG__{"group_id":")" + gid + R"(","sender":")" + devs[0].id() +
                       R"(","content":")" + bcast->ciphertext +
                       R"(","timestamp":"2026-12-12T05:00:00Z","message_id":")" +
                       bcast->message_id.value_or("") + "\"}");
    }
    written.push_back(text);
  }
  if (copies.size() != written.size()) {
    ADD_FAILURE() << "the server was handed " << copies.size() << " broadcasts";
    return 0;
  }

  auto death = std::make_shared<Death>();
  devs.restart_over(1, std::make_shared<DyingMlsStorage>(devs[1].mls_store, death),
                    std::make_shared<DyingStateStore>(death));
  devs[1].events.clear();
  death->writes = 0;
  death->die_at = die_at;
  devs[1].at_event = [death](const ProtocolEvent& e) {
    if (e.get_if<event::GroupMessageReceived>()) return death->lands();
    return !death->dead;
  };
  devs.cut = [death](size_t from, size_t) { return from == 1 && death->dead; };
  bool killed = false;
  for (const std::string& copy : copies) {
    from_relay(1, copy);
    if (death->dead && !killed) {
      killed = true;
      death->dead = false;
      death->die_at = -1;
      devs[1].at_event = nullptr;
      devs.cut = nullptr;
      devs.kill(1);
      // Back: the server hands over all it holds for the member again.
      for (const std::string& again : copies) from_relay(1, again);
    }
  }
  for (int i = 0; i < 5; ++i) {
    clock.advance(1000ms);
    for (size_t d = 0; d < devs.size(); ++d) (void)devs[d].core->process_tick();
    devs.pump();
  }
  const int64_t writes = death->writes;
  if (die_at >= 0 && !killed) return -1;

  auto shown = [&](const std::string& text) {
    int n = 0;
    for (const auto& e : devs[1].events_of<event::GroupMessageReceived>()) n += e.content == text;
    return n;
  };
  for (const std::string& text : written) {
    EXPECT_GE(shown(text), 1) << text << " never shown";
    EXPECT_LE(shown(text), 2) << text << " shown " << shown(text) << " times";
  }
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 0}}) {
    const std::string text = "afterwards from device " + std::to_string(from);
    auto ids = ProtocolCoreTestAccess::groups(*devs[from].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    if (!ids.ok()) {
      ADD_FAILURE() << text << " refused: " << ids.error().message();
      continue;
    }
    // The relay server hands a broadcast of device 0's to device 1.
    if (from == 0)
      for (const std::string& b : take_broadcasts())
        if (auto bcast = GroupMlsMessagePayload::from_json(b); bcast.ok())
          from_relay(1, R"(__GROUP_MSG__{"group_id":")" + gid + R"(","sender":")" + devs[0].id() +
                            R"(","content":")" + bcast->ciphertext +
                            R"(","timestamp":"2026-12-12T05:01:00Z","message_id":")" +
                            bcast->message_id.value_or("") + "\"}");
    bool arrived = false;
    for (int i = 0; i < 240 && !arrived; ++i) {
      clock.advance(1000ms);
      for (size_t d = 0; d < devs.size(); ++d) (void)devs[d].core->process_tick();
      devs.pump();
      for (const auto& e : devs[to].events_of<event::GroupMessageReceived>())
        arrived |= e.content == text;
    }
    EXPECT_TRUE(arrived) << text << " never arrived";
  }
  return writes;
}

TEST(KillAtEveryWriteOfAGroupMember, LosesNoCopyTheRelayServerHandsIt) {
  dying_stores::sweep_every_kill_point("relay copies", run_relay_copies);
}

}  // namespace kill_sweep_test
}  // namespace brenvik::testing
