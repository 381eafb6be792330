// A receiver killed for real while a burst of sealed texts comes in loses
// none of them. Each device is a process of its own over its own sealed
// file stores; the test process is their radio and their clock: it carries
// the fragments between them, moves both simulated clocks on together and
// ticks them. A and B share a confirmed 1:1 session; A writes a burst, B
// takes it in at once, and B dies by SIGKILL, either a moment later (drawn
// from the case's seed, in real time, while B works through the burst) or
// from inside its host's callback as it is handed the k-th text. B starts
// again over the same directories; once both are back and linked, every
// text A's send call took must be shown by B's host (once, or again after
// the kill under the same id, never not at all) and reported delivered at
// A, once. A "failed" report is a lost text too: the host never got it.
// A third kind of death, once B has come through the whole burst, is the
// rig's own check: nothing is lost there unless the restart itself loses.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/e2e/bench_core_config.h"
#include "line_texts.h"
#include "message_model/message_id.h"
#include "protocol/core/protocol_core.h"
#include "protocol/mls_state/file_mls_storage.h"
#include "protocol_core_test_access.h"
#include "scratch_dir.h"
#include "store/fs_ops.h"
#include "store/store_pair.h"
#include "transport/ble_transport.h"
#include "util/clock.h"

namespace brenvik::testing {
namespace receiver_killed_mid_burst_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------- records
// Both directions carry records: a type letter and a list of byte strings,
// each length-prefixed. The parent sends one command and reads until its
// reply ('O', or 'E' when the device could not do it); the device's events
// come before the reply, written the moment its host has them, so that
// what a host was shown survives the host's death.
//
// Commands: 'L' link(peer)  'U' unlink(peer)  'F' fragments(from, bytes...)
//   'P' pull outbound  'T' tick(ms)  'S' send(to, count, label)
//   'C' confirmed?(peer)  'K' die at the k-th text shown  'Q' quit.
// From a device: 'H' hello(own id)  'R' shown(id, text)  'D' delivered(id)
//   'X' failed(id, reason)  'G' the fragments are in  'O' reply  'E' error.
struct Record {
  char type = 0;
  std::vector<std::string> fields;
};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::string encode(const Record& r) {
  std::string body(1, r.type);
  for (const auto& f : r.fields) {
    put_u32(body, static_cast<uint32_t>(f.size()));
    body += f;
  }
  std::string out;
  put_u32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Splits one whole record off the front of `buf`, if it holds one.
std::optional<Record> take_record(std::string& buf) {
  if (buf.size() < 4) return std::nullopt;
  const uint32_t len = get_u32(buf.data());
  if (buf.size() < 4 + size_t(len)) return std::nullopt;
  Record r;
  r.type = buf[4];
  size_t at = 5;
  while (at < 4 + size_t(len)) {
    const uint32_t n = get_u32(buf.data() + at);
    r.fields.emplace_back(buf.substr(at + 4, n));
    at += 4 + n;
  }
  buf.erase(0, 4 + size_t(len));
  return r;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// ------------------------------------------------------------- a device
// Texts are retried quickly in simulated time, so that a text the receiver
// cannot take any more ends in its failure report within the run.
RetryConfig short_retries() {
  RetryConfig r;
  r.initial_delay_ms = 500;
  r.max_delay_ms = 5'000;
  r.max_retries = 5;
  return r;
}

constexpr int64_t kWallOrigin = 1'700'000'000'000'000'000;

struct DeviceSetup {
  std::string name;
  std::string dir;
  int64_t sim_ns = 0;  // the simulated time it starts at
};

// The device process: opens its stores, builds its core, says hello and
// serves commands until told to quit. Never returns.
[[noreturn]] void device_main(int fd, const DeviceSetup& setup) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto say = [fd](char type, std::vector<std::string> fields) {
    if (!write_all(fd, encode(Record{type, std::move(fields)}))) ::_exit(4);
  };
  auto fail = [&](const std::string& what) {
    say('E', {what});
    ::_exit(3);
  };

  ManualClock clock(kWallOrigin + setup.sim_ns, setup.sim_ns);
  const Bytes store_key(32, static_cast<uint8_t>(setup.name[0]));
  auto opened =
      store::open_file_store_pair(store::real_fs(), setup.dir + "/mls", setup.dir + "/state",
                                  "demo.chat", setup.name, store_key);
  if (!opened.ok()) fail("stores: " + opened.error().message());
  store::FileStorePair stores = std::move(opened).value();
  auto created = ProtocolCore::create(bench_core_config(setup.name), clock);
  if (!created.ok()) fail("core: " + created.error().message());
  std::unique_ptr<ProtocolCore> core = std::move(created).value();
  auto ble = std::make_shared<BleTransport>(clock);

  int die_at = -1;  // the host dies as it is handed this text (counted from 1)
  int shown = 0;
  core->add_observer([&](const ProtocolEvent& e) {
    if (const auto* m = e.get_if<event::MessageReceived>()) {
      say('R', {m->message_id, m->content});
      if (++shown == die_at) ::raise(SIGKILL);
    } else if (const auto* d = e.get_if<event::MessageDelivered>()) {
      say('D', {d->message_id});
    } else if (const auto* f = e.get_if<event::MessageFailed>()) {
      say('X', {f->message_id, f->reason});
    }
  });
  if (auto r =
          core->restore_protocol_state(std::make_shared<FileMlsStorage>(stores.mls), stores.state);
      !r.ok())
    fail("restore: " + r.error().message());
  core->register_transport(TransportType::Ble, ble);
  if (auto r = core->update_retry_config(short_retries()); !r.ok())
    fail("retry: " + r.error().message());
  if (auto r = core->start(); !r.ok()) fail("start: " + r.error().message());
  say('H', {core->local_user_id()});

  std::string buf;
  char chunk[65536];
  for (;;) {
    std::optional<Record> cmd;
    while (!(cmd = take_record(buf))) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);  // the parent went away
      buf.append(chunk, size_t(n));
    }
    std::vector<std::string> reply;
    switch (cmd->type) {
      case 'L':
        ble->peer_discovered(BlePeer{cmd->fields.at(0), -50, {}, 0, true});
        core->on_neighbor_discovered(cmd->fields.at(0), TransportType::Ble);
        break;
      case 'U':
        ble->peer_lost(cmd->fields.at(0));
        core->on_peer_lost(cmd->fields.at(0));
        break;
      case 'F':
        // Every fragment is in the radio before the core takes any: the
        // burst is handed over in one drain, and 'G' marks its start.
        for (size_t i = 1; i < cmd->fields.size(); ++i) {
          const std::string& f = cmd->fields[i];
          (void)ble->on_fragment_received_from(
              cmd->fields[0], ByteView(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
        }
        say('G', {});
        core->drain_received();
        break;
      case 'P':
        for (;;) {
          auto f = ble->get_next_fragment();
          if (!f.ok() || !f.value()) break;
          reply.push_back(f.value()->target);
          reply.emplace_back(f.value()->bytes.begin(), f.value()->bytes.end());
        }
        break;
      case 'T':
        clock.advance(std::chrono::milliseconds(std::stoll(cmd->fields.at(0))));
        (void)core->process_tick();
        break;
      case 'S': {
        const int count = std::stoi(cmd->fields.at(1));
        for (int i = 0; i < count; ++i) {
          const std::string text = cmd->fields.at(2) + " " + std::to_string(i);
          auto id = core->send_message(cmd->fields.at(0), text, SendOptions{});
          if (!id.ok()) fail(text + " refused: " + id.error().message());
          reply.push_back(display_message_id(*id));
          reply.push_back(text);
        }
        break;
      }
      case 'C':
        reply.push_back(
            ProtocolCoreTestAccess::sessions(*core).is_confirmed(cmd->fields.at(0)) ? "1" : "0");
        break;
      case 'K':
        die_at = std::stoi(cmd->fields.at(0));
        shown = 0;
        break;
      case 'Q':
        ::_exit(0);
      default:
        fail(std::string("unknown command ") + cmd->type);
    }
    say('O', std::move(reply));
  }
}

// ------------------------------------------------------- the parent side
// One life of a device process, as the parent sees it.
struct Process {
  pid_t pid = -1;
  int fd = -1;
  std::string buf;
  bool eof = false;
};

// What the parent learns from the devices' events.
struct Seen {
  // id -> the life of B in which its host was shown it, once per showing
  std::map<std::string, std::vector<int>> shown;
  std::map<std::string, std::string> shown_text;  // id -> the text shown under it
  // id -> every final report A's host had, in order
  std::map<std::string, std::vector<std::string>> finals;
};

using Sent = std::vector<std::pair<std::string, std::string>>;

class Pair {
 public:
  explicit Pair(const std::string& root) {
    a_.setup = {"alice", root + "/a", 0};
    b_.setup = {"bob", root + "/b", 0};
    spawn(a_);
    spawn(b_);
  }
  ~Pair() {
    for (Dev* d : {&a_, &b_}) reap(*d, true);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  const Seen& seen() const { return seen_; }

  // Links both ways and steps until each side holds the 1:1 session as
  // confirmed; then settles a little and forgets the reports of set-up.
  void join() {
    link();
    for (int i = 0; i < 300 && !(confirmed(a_, b_) && confirmed(b_, a_)); ++i) step(100ms);
    if (!confirmed(a_, b_) || !confirmed(b_, a_))
      throw std::runtime_error("no confirmed session between A and B");
    for (int i = 0; i < 4; ++i) step(100ms);
    seen_ = {};
  }

  // A's send calls for `count` texts: (id, text) in the order sent.
  Sent send_burst(int count, const std::string& label) {
    Record r = call(a_, {'S', {b_.id, std::to_string(count), label}});
    Sent sent;
    for (size_t i = 0; i + 1 < r.fields.size(); i += 2)
      sent.emplace_back(r.fields[i], r.fields[i + 1]);
    return sent;
  }

  // What A has to send now, taken off its radio.
  std::vector<std::string> pull_a() { return pull(a_); }

  // Hands B the fragments at once and returns when B says they are in.
  void hand_to_b(const std::vector<std::string>& fragments) {
    send_fragments(b_, a_.id, fragments);
    if (!wait_for(b_, 'G', Clock::now() + 30s))
      throw std::runtime_error("bob did not take the burst");
  }

  // Arms B's host to die as it is handed its k-th text from now.
  void arm_b(int k) { call(b_, {'K', {std::to_string(k)}}); }

  // B, busy with the burst, is killed after `delay`. Returns whether it
  // was still at the burst when it died.
  bool kill_b_after(std::chrono::milliseconds delay) {
    const bool done_before = wait_for(b_, 'O', Clock::now() + delay).has_value();
    ::kill(b_.p.pid, SIGKILL);
    int status = 0;
    ::waitpid(b_.p.pid, &status, 0);
    b_.p.pid = -1;
    // What B wrote before it died is still on its way to us.
    bool done = done_before;
    while (auto r = next(b_, Clock::now() + 10s)) done = done || r->type == 'O';
    ::close(b_.p.fd);
    b_.p = {};
    return !done;
  }

  // B's host is to kill its own process; returns whether it did (false:
  // B came through the burst without reaching the armed text, and is
  // killed now instead).
  bool await_b_suicide() {
    bool finished = false;
    while (auto r = next(b_, Clock::now() + 30s)) {
      if (r->type == 'O') {
        finished = true;
        break;
      }
    }
    if (!finished && !b_.p.eof) throw std::runtime_error("bob neither died nor answered");
    int status = 0;
    if (finished) ::kill(b_.p.pid, SIGKILL);
    ::waitpid(b_.p.pid, &status, 0);
    const bool killed_itself = !finished && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ::close(b_.p.fd);
    b_.p = {};
    return killed_itself;
  }

  // B is gone: A loses it, goes on alone for `away`, then B starts again
  // over its directories and the two are linked once more.
  void restart_b(std::chrono::milliseconds away) {
    call(a_, {'U', {b_.id}});
    for (auto t = 0ms; t < away; t += 250ms) {
      (void)pull(a_);  // nobody hears it
      tick(a_, 250ms);
    }
    const std::string id = b_.id;
    b_.setup.sim_ns = sim_ns_;
    ++b_.life;
    spawn(b_);
    if (b_.id != id) throw std::runtime_error("bob came back as someone else");
    link();
  }

  // Steps until every id of `sent` has a final report at A, then `after`
  // more; `limit` bounds the whole.
  void settle(const Sent& sent, std::chrono::milliseconds after, std::chrono::milliseconds limit) {
    auto all_reported = [&] {
      for (const auto& [id, text] : sent)
        if (!seen_.finals.contains(id)) return false;
      return true;
    };
    std::chrono::milliseconds t{0}, quiet_until{-1};
    for (; t < limit; t += 1s) {
      step(1s);
      if (quiet_until.count() < 0 && all_reported()) quiet_until = t + after;
      if (quiet_until.count() >= 0 && t >= quiet_until) break;
    }
  }

 private:
  struct Dev {
    DeviceSetup setup;
    std::string id;
    Process p;
    int life = 0;
  };

  void spawn(Dev& d) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(fds[0]);
      for (Dev* other : {&a_, &b_})
        if (other->p.fd >= 0) ::close(other->p.fd);
      // Nothing of the test process may run on in the device's process.
      try {
        device_main(fds[1], d.setup);
      } catch (...) {
      }
      ::_exit(5);
    }
    ::close(fds[1]);
    d.p = Process{pid, fds[0], {}, false};
    auto hello = wait_for(d, 'H', Clock::now() + 60s);
    if (!hello) throw std::runtime_error(d.setup.name + " did not start");
  }

  void reap(Dev& d, bool quit) {
    if (d.p.pid > 0) {
      if (quit) (void)write_all(d.p.fd, encode(Record{'Q', {}}));
      int status = 0;
      // A device that does not quit at once is killed.
      for (int i = 0; i < 200 && ::waitpid(d.p.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (::waitpid(d.p.pid, &status, WNOHANG) == 0) {
        ::kill(d.p.pid, SIGKILL);
        ::waitpid(d.p.pid, &status, 0);
      }
    }
    if (d.p.fd >= 0) ::close(d.p.fd);
    d.p = {};
  }

  // The next record from `d`, or nothing at its end or at `deadline`.
  std::optional<Record> next(Dev& d, Clock::time_point deadline) {
    for (;;) {
      if (auto r = take_record(d.p.buf)) {
        absorb(d, *r);
        return r;
      }
      if (d.p.eof) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{d.p.fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(d.p.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        d.p.eof = true;
        continue;
      }
      d.p.buf.append(chunk, size_t(n));
    }
  }

  // Reads until a record of `type`; nothing when the device ended or the
  // deadline passed first. An 'E' from the device is a broken run.
  std::optional<Record> wait_for(Dev& d, char type, Clock::time_point deadline) {
    while (auto r = next(d, deadline)) {
      if (r->type == 'E')
        throw std::runtime_error(d.setup.name + ": " + (r->fields.empty() ? "" : r->fields[0]));
      if (r->type == type) return r;
    }
    return std::nullopt;
  }

  void absorb(Dev& d, const Record& r) {
    switch (r.type) {
      case 'H':
        d.id = r.fields.at(0);
        break;
      case 'R':
        if (&d == &b_) {
          seen_.shown[r.fields.at(0)].push_back(d.life);
          seen_.shown_text[r.fields.at(0)] = r.fields.at(1);
        }
        break;
      case 'D':
        if (&d == &a_) seen_.finals[r.fields.at(0)].push_back("delivered");
        break;
      case 'X':
        if (&d == &a_) seen_.finals[r.fields.at(0)].push_back(r.fields.at(1));
        break;
      default:
        break;
    }
  }

  Record call(Dev& d, const Record& cmd) {
    if (!write_all(d.p.fd, encode(cmd)))
      throw std::runtime_error(d.setup.name + " is gone (command " + cmd.type + ")");
    auto reply = wait_for(d, 'O', Clock::now() + 60s);
    if (!reply) throw std::runtime_error(d.setup.name + " did not answer " + cmd.type);
    return *reply;
  }

  void send_fragments(Dev& to, const std::string& from, const std::vector<std::string>& frags) {
    Record cmd{'F', {from}};
    cmd.fields.insert(cmd.fields.end(), frags.begin(), frags.end());
    if (!write_all(to.p.fd, encode(cmd))) throw std::runtime_error(to.setup.name + " is gone");
  }

  std::vector<std::string> pull(Dev& d) {
    Record r = call(d, {'P', {}});
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < r.fields.size(); i += 2) out.push_back(r.fields[i + 1]);
    return out;
  }

  void carry(Dev& from, Dev& to) {
    auto frags = pull(from);
    if (frags.empty()) return;
    send_fragments(to, from.id, frags);
    if (!wait_for(to, 'O', Clock::now() + 60s))
      throw std::runtime_error(to.setup.name + " did not take its fragments");
  }

  void tick(Dev& d, std::chrono::milliseconds dt) {
    call(d, {'T', {std::to_string(dt.count())}});
    if (&d == &a_) sim_ns_ += std::chrono::nanoseconds(dt).count();
  }

  // One step of `dt`: what each radio holds crosses, both clocks move on
  // and both cores tick.
  void step(std::chrono::milliseconds dt) {
    carry(a_, b_);
    carry(b_, a_);
    tick(a_, dt);
    tick(b_, dt);
  }

  void link() {
    call(a_, {'L', {b_.id}});
    call(b_, {'L', {a_.id}});
  }

  bool confirmed(Dev& d, const Dev& peer) { return call(d, {'C', {peer.id}}).fields.at(0) == "1"; }

  Dev a_, b_;
  int64_t sim_ns_ = 0;  // A's clock; B starts again at it
  Seen seen_;
};

// ------------------------------------------------------------ the cases
enum class Death {
  kTimed,       // killed from outside, a seeded moment after it began on the burst
  kInCallback,  // its host kills it as it is handed the k-th text
  // Killed from outside once it has taken the whole burst in, before its
  // acknowledgements left: everything it had to keep was kept, so this
  // row holds whatever else fails, and shows that the rig itself loses
  // nothing across a restart.
  kAfterBurst,
};

struct Case {
  const char* name;
  Death death;
  int texts;
  // Timed deaths come 0 to this many ms after B began on the burst: about
  // as long as B takes over it under the sanitizers (some 200 ms for 20
  // texts, 0.9 to 1.2 s for 100), so that kills fall all through it.
  int latest_ms;
  // Seeds 1 to this, one kill each. BRENVIK_KILL_SEEDS raises the count
  // of every row for a longer run; CI keeps the suite near a minute.
  uint32_t seeds;
};

uint32_t seed_count(const Case& c) {
  const char* more = std::getenv("BRENVIK_KILL_SEEDS");
  const long n = more ? std::strtol(more, nullptr, 10) : 0;
  return std::max<uint32_t>(c.seeds, n > 0 ? uint32_t(n) : 0);
}

struct Tally {
  int kills = 0;
  int mid_burst = 0;  // kills that found B still at the burst
  int texts = 0;
  int shown_before = 0;   // texts B's host was shown before it died
  int lost = 0;           // shown to B's host in no life
  int shown_again = 0;    // shown again after the kill (allowed)
  int shown_twice = 0;    // shown twice in one life (a fault)
  int not_delivered = 0;  // A's final report other than "delivered", or none
  int reported_twice = 0;
  int kills_losing = 0;  // kills after which at least one text was lost
};

// One kill: a fresh pair, the burst, the death, the restart, the checks.
void run_once(const Case& c, uint32_t seed, Tally& tally) {
  std::mt19937 rng(seed);
  const auto delay = std::chrono::milliseconds(rng() % uint32_t(c.latest_ms + 1));
  const int k = 1 + static_cast<int>(rng() % uint32_t(c.texts));
  std::string how;
  switch (c.death) {
    case Death::kTimed:
      how = "killed after " + std::to_string(delay.count()) + " ms";
      break;
    case Death::kInCallback:
      how = "killed at text " + std::to_string(k);
      break;
    case Death::kAfterBurst:
      how = "killed after the burst";
      break;
  }
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + how);

  ScratchDir dir("brenvik-kill-burst");
  ASSERT_FALSE(dir.path().empty());
  Pair pair(dir.path());
  pair.join();
  if (c.death == Death::kInCallback) pair.arm_b(k);

  const auto sent = pair.send_burst(c.texts, "seed " + std::to_string(seed) + " text");
  ASSERT_EQ(sent.size(), size_t(c.texts));
  const auto burst = pair.pull_a();
  ASSERT_FALSE(burst.empty()) << "A sent nothing of its burst";
  pair.hand_to_b(burst);
  ++tally.kills;
  switch (c.death) {
    case Death::kTimed:
      if (pair.kill_b_after(delay)) ++tally.mid_burst;
      break;
    case Death::kInCallback:
      if (pair.await_b_suicide())
        ++tally.mid_burst;
      else
        ADD_FAILURE() << "B's host was never handed text " << k;
      break;
    case Death::kAfterBurst:
      ASSERT_FALSE(pair.kill_b_after(1min)) << "B did not come through the burst";
      break;
  }
  pair.restart_b(1s);

  // Every text has its report well within its retries, and a while more
  // shows any second copy.
  pair.settle(sent, 12s, 10min);

  const Seen& seen = pair.seen();
  std::vector<std::string> lost, twice, undelivered, reported_twice;
  for (const auto& [id, text] : sent) {
    ++tally.texts;
    auto shown = seen.shown.find(id);
    if (shown == seen.shown.end()) {
      lost.push_back(text);
    } else {
      std::map<int, int> per_life;
      for (int life : shown->second) ++per_life[life];
      for (const auto& [life, n] : per_life)
        if (n > 1) twice.push_back(text);
      if (per_life.size() > 1) ++tally.shown_again;
      if (per_life.contains(0)) ++tally.shown_before;
      EXPECT_EQ(seen.shown_text.at(id), text) << "shown under the id of " << text;
    }
    auto fin = seen.finals.find(id);
    if (fin == seen.finals.end())
      undelivered.push_back(text + " (no report)");
    else if (fin->second.front() != "delivered")
      undelivered.push_back(text + " (" + fin->second.front() + ")");
    if (fin != seen.finals.end() && fin->second.size() > 1) reported_twice.push_back(text);
  }
  tally.lost += int(lost.size());
  tally.shown_twice += int(twice.size());
  tally.not_delivered += int(undelivered.size());
  tally.reported_twice += int(reported_twice.size());
  if (!lost.empty()) ++tally.kills_losing;

  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += "\n  " + t;
    return s;
  };
  EXPECT_TRUE(lost.empty()) << lost.size() << " texts never shown to B's host:" << list(lost);
  EXPECT_TRUE(twice.empty()) << twice.size() << " texts shown twice in one life:" << list(twice);
  EXPECT_TRUE(undelivered.empty())
      << undelivered.size() << " texts not reported delivered:" << list(undelivered);
  EXPECT_TRUE(reported_twice.empty())
      << reported_twice.size() << " texts with two final reports:" << list(reported_twice);
}

using line_texts::PrintTo;

class ReceiverKilledMidBurst : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiverKilledMidBurst, EveryTextIsShownAndDelivered) {
  const Case& c = GetParam();
  Tally tally;
  const uint32_t seeds = seed_count(c);
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    try {
      run_once(c, seed, tally);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << seed << ": the run broke: " << e.what();
    }
  }
  EXPECT_EQ(tally.kills, int(seeds));
  std::printf(
      "%s: %d kills (%d mid-burst), %d texts (%d shown before the kill), %d lost (after %d "
      "kills), %d shown again after the kill, %d shown twice in one life, %d not reported "
      "delivered, %d reported twice\n",
      c.name, tally.kills, tally.mid_burst, tally.texts, tally.shown_before, tally.lost,
      tally.kills_losing, tally.shown_again, tally.shown_twice, tally.not_delivered,
      tally.reported_twice);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, ReceiverKilledMidBurst,
    ::testing::Values(Case{"killed while taking 20 texts", Death::kTimed, 20, 160, 7},
                      Case{"killed in the callback of 20 texts", Death::kInCallback, 20, 0, 5},
                      Case{"killed after taking 20 texts", Death::kAfterBurst, 20, 0, 2},
                      Case{"killed while taking 100 texts", Death::kTimed, 100, 1240, 1}),
    line_texts::CaseName());

}  // namespace receiver_killed_mid_burst_test
}  // namespace brenvik::testing
