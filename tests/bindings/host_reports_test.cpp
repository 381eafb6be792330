// What the library tells a host about its sends must be true: a message the
// recipient received is never reported failed, a message it never got is
// never reported delivered, and a send nothing can carry ends in an event.
// Driven through the C interface only, the way a host in C meets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ffi_host.h"
#include "watchdog.h"

namespace {

using brenvik::testing::Watchdog;
using brenvik_host::Bytes;
using brenvik_host::Device;

// The value of "key":"…" in an event's JSON text, or "" when absent.
std::string field(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":\"";
  auto at = json.find(tag);
  if (at == std::string::npos) return {};
  at += tag.size();
  return json.substr(at, json.find('"', at) - at);
}

// Every outcome one side saw, by message id.
struct Outcomes {
  std::set<std::string> delivered, failed, received, undecryptable;
  std::vector<std::string> failure_reasons;
  void note(const std::string& e) {
    const std::string type = field(e, "type");
    if (type == "message_delivered") delivered.insert(field(e, "message_id"));
    if (type == "message_failed") {
      failed.insert(field(e, "message_id"));
      failure_reasons.push_back(field(e, "reason"));
    }
    if (type == "message_received") received.insert(field(e, "message_id"));
    if (type == "message_decryption_failed") undecryptable.insert(field(e, "message_id"));
  }
  void take(Device& d) {
    while (auto e = d.poll_event()) note(*e);
  }
};

// The outcomes a device's event callback was handed. The callback gets every
// event, on whichever thread raised it; the poll queue keeps only the latest
// 1,000, so a host whose sending threads can raise more than that between
// two polls must read its reports here, or lose the oldest of them.
class CallbackOutcomes {
 public:
  explicit CallbackOutcomes(Device& d) {
    static const BrenvikFfiVTableEventCallback table{&keep, &same, &on_event};
    brenvik_ffi_fn_init_callback_vtable_eventcallback(&table);
    {
      std::lock_guard lock(mu());
      current() = this;
    }
    BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
    brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(d.ref(), 1, &st);
    EXPECT_EQ(st.code, 0) << "set_event_callback";
  }
  // Unregisters the table too: later tests start without one.
  ~CallbackOutcomes() {
    std::lock_guard lock(mu());
    current() = nullptr;
    brenvik_ffi_fn_init_callback_vtable_eventcallback(nullptr);
  }
  CallbackOutcomes(const CallbackOutcomes&) = delete;
  CallbackOutcomes& operator=(const CallbackOutcomes&) = delete;
  Outcomes seen() const {
    std::lock_guard lock(mu());
    return outcomes_;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static CallbackOutcomes*& current() {
    static CallbackOutcomes* c = nullptr;
    return c;
  }
  static void keep(uint64_t) {}
  static uint64_t same(uint64_t h) { return h; }
  static void on_event(uint64_t, BrenvikFfiByteBuffer event, uint8_t*, BrenvikFfiCallStatus*) {
    Bytes b = brenvik_host::take(event);
    std::lock_guard lock(mu());
    if (current()) current()->outcomes_.note(std::string(b.begin(), b.end()));
  }
  Outcomes outcomes_;
};

// Two devices on a simulated BLE link. The event queue keeps the latest
// 1,000 events, so the link is carried a few fragments at a time and both
// sides' events are read in between, as a host's event loop would.
struct Pair {
  Device a{"alice", "alice"}, b{"bob", "bob"};
  Outcomes at_a, at_b;
  Pair() {
    a.start();
    b.start();
    a.discover(b);
    b.discover(a);
    settle();
    at_a = {};
    at_b = {};
  }
  // Moves up to `limit` fragments from `from` to `to`; returns how many.
  static size_t carry_some(Device& from, Device& to, size_t limit) {
    size_t n = 0;
    while (n < limit) {
      auto f = from.next_fragment();
      if (!f) break;
      ++n;
      if (f->first == to.id()) to.fragment_received(from, f->second);
    }
    return n;
  }
  void settle() {
    for (;;) {
      size_t moved = carry_some(a, b, 100) + carry_some(b, a, 100);
      at_a.take(a);
      at_b.take(b);
      if (moved == 0) return;
    }
  }
};

// Checks that what alice was told agrees with what bob got: every
// delivered message arrived, every failed one did not, and each sent one
// ended in exactly one of the two.
void expect_true_reports(const std::vector<std::string>& sent, const Outcomes& at_a,
                         const Outcomes& at_b) {
  size_t false_delivered = 0, false_failed = 0, unsettled = 0, both = 0;
  for (const auto& id : at_a.delivered)
    if (!at_b.received.contains(id)) ++false_delivered;
  for (const auto& id : at_a.failed)
    if (at_b.received.contains(id)) ++false_failed;
  for (const auto& id : sent) {
    const bool d = at_a.delivered.contains(id), f = at_a.failed.contains(id);
    if (!d && !f) ++unsettled;
    if (d && f) ++both;
  }
  EXPECT_EQ(false_delivered, 0u) << "reported delivered but never received";
  EXPECT_EQ(false_failed, 0u) << "reported failed but received; first reason: "
                              << (at_a.failure_reasons.empty() ? "" : at_a.failure_reasons[0]);
  EXPECT_EQ(both, 0u) << "reported delivered and failed";
  EXPECT_EQ(unsettled, 0u) << "neither delivered nor failed";
  EXPECT_TRUE(at_b.undecryptable.empty());
}

// A burst larger than the acknowledgement table and the outbox, all sent
// before the host pulls a single fragment.
TEST(HostReports, ABurstSentBeforeTheLinkIsPulledIsReportedTruthfully) {
  Watchdog watchdog(std::chrono::seconds(240));
  Pair p;
  constexpr int kBurst = 1500;
  std::vector<std::string> sent;
  sent.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    sent.push_back(p.a.send(p.b, "burst " + std::to_string(i)));
    if (i % 100 == 0) p.at_a.take(p.a);  // the sent events, as a host reads them
  }
  p.settle();
  EXPECT_EQ(p.at_b.received.size(), size_t(kBurst));
  EXPECT_EQ(p.at_a.delivered.size() + p.at_a.failed.size(), size_t(kBurst));
  expect_true_reports(sent, p.at_a, p.at_b);
}

// Eight host threads sending on one object while a pump carries the link.
// Alice's reports are read through her event callback: between two polls of
// a pump the machine schedules late, her senders raise more events than the
// poll queue keeps.
TEST(HostReports, EightThreadsSendingOnOneObjectAreReportedTruthfully) {
  Watchdog watchdog(std::chrono::seconds(240));
  Pair p;
  CallbackOutcomes reports(p.a);
  constexpr int kThreads = 8, kEach = 250;
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = p.a.send(p.b, "thread " + std::to_string(t) + "/" + std::to_string(i));
        std::lock_guard lock(mu);
        sent.push_back(std::move(id));
      }
      done.fetch_add(1);
    });
  // The pump runs while the senders send; it moves whatever is waiting.
  while (done.load() < kThreads) {
    p.settle();
    std::this_thread::yield();
  }
  for (auto& t : senders) t.join();
  p.settle();
  EXPECT_EQ(p.at_b.received.size(), size_t(kThreads * kEach));
  expect_true_reports(sent, reports.seen(), p.at_b);
}

}  // namespace
