// Outages of any shape between the two peers of a 1:1 session, drawn from
// a seed: two to five outages of minutes to hours (the sender alone, the
// peer alone, or both), texts written before, during, between and after
// them both ways, clean restarts and kills of either side, and session
// resets from one side or both at once, on the sealed line A–B–C (B
// relaying) or face to face, on the simulated clock. However the seed
// shapes it, every text ends in exactly one true report, and that report
// is "delivered": an outage, however long, only delays a text until the
// peers meet again, and a text that arrived as they parted is never
// reported failed for its lost acknowledgement.
//
// The fixed seeds below run with the suite; BRENVIK_OUTAGE_SEEDS="first:count"
// runs `count` seeds from `first` instead (OutageFuzz.ManySeeds), for a long
// hunt. A scenario that talks without end (a storm of offers or Welcomes)
// or spins fails on its fragment or wall-time budget with its seed named,
// rather than hang the suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"
#include "util/log.h"

namespace brenvik::testing {
namespace outage_fuzz_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;
using ms = std::chrono::milliseconds;

// splitmix64: a seed gives the same scenario with every standard library
// (the standard distributions promise no such thing).
class Dice {
 public:
  explicit Dice(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(below(uint64_t(hi - lo + 1))); }
  bool chance(int percent) { return below(100) < uint64_t(percent); }

 private:
  uint64_t s_;
};

enum class Away : uint8_t { kNone, kA, kC, kBoth };
enum class Side : uint8_t { kA, kC, kBoth };
enum class Kind : uint8_t { kText, kRestart, kKill, kReset };

struct Act {
  ms at;  // from the start of its phase
  Kind kind;
  Side side;  // who writes, restarts, is killed or resets
};

struct Phase {
  Away away;
  ms length;
  std::vector<Act> acts;  // in time order
};

struct Scenario {
  bool relay;  // A and C talk through B, else face to face
  std::vector<Phase> phases;
};

const char* name(Away a) {
  switch (a) {
    case Away::kNone:
      return "together";
    case Away::kA:
      return "A alone";
    case Away::kC:
      return "C alone";
    case Away::kBoth:
      return "both alone";
  }
  return "?";
}
const char* name(Side s) {
  switch (s) {
    case Side::kA:
      return "A";
    case Side::kC:
      return "C";
    case Side::kBoth:
      return "A and C";
  }
  return "?";
}
const char* name(Kind k) {
  switch (k) {
    case Kind::kText:
      return "writes";
    case Kind::kRestart:
      return "restarts";
    case Kind::kKill:
      return "is killed";
    case Kind::kReset:
      return "resets";
  }
  return "?";
}

std::string minutes(ms t) {
  std::ostringstream o;
  o << double(t.count()) / 60'000.0 << " min";
  return o.str();
}

std::string describe(const Scenario& s) {
  std::ostringstream o;
  o << (s.relay ? "through the relay" : "face to face") << "\n";
  for (const Phase& p : s.phases) {
    o << "  " << name(p.away) << " for " << minutes(p.length) << ":";
    for (const Act& a : p.acts)
      o << " [" << minutes(a.at) << " " << name(a.side) << " " << name(a.kind) << "]";
    o << "\n";
  }
  return o.str();
}

// The last phase: the peers together for this long, so that whatever is
// still owed has its time.
constexpr ms kSettle = 3h;
// Together this long, the peers could have carried any text: a resend
// waits at most the back-off cap (5 minutes), a parked one 10 minutes, and
// a session made anew takes a few exchanges more. A failure is named by
// whether they were (a text lost to the outages, or one whose
// acknowledgement was lost as they parted, when they were not); every one
// is a fault.
constexpr ms kLongEnough = 12min;

// BRENVIK_OUTAGE_RESETS=<percent>: a hunt where a phase holds a reset
// from both sides at once that often (the fixed seeds never set it).
int both_resets_percent() {
  const char* v = std::getenv("BRENVIK_OUTAGE_RESETS");
  return v ? std::atoi(v) : -1;
}

// BRENVIK_OUTAGE_TEXTS=<n>: a hunt where a phase holds up to n more texts.
int extra_texts() {
  const char* v = std::getenv("BRENVIK_OUTAGE_TEXTS");
  return v ? std::atoi(v) : 0;
}

// `forced_resets` (a percentage, -1 for none) and `more_texts` shape a hunt
// as BRENVIK_OUTAGE_RESETS and BRENVIK_OUTAGE_TEXTS do.
Scenario make_scenario(uint64_t seed, int forced_resets = both_resets_percent(),
                       int more_texts = extra_texts()) {
  Dice d(seed);
  Scenario s;
  s.relay = d.chance(60);
  auto add_acts = [&d, forced_resets, more_texts](Phase& p, ms window, int max_texts) {
    const int texts = int(d.between(0, max_texts)) +
                      (more_texts > 0 ? int(d.below(uint64_t(more_texts) + 1)) : 0);
    for (int i = 0; i < texts; ++i)
      p.acts.push_back(
          {ms(d.below(uint64_t(window.count()))), Kind::kText, d.chance(70) ? Side::kA : Side::kC});
    if (d.chance(20))
      p.acts.push_back({ms(d.below(uint64_t(window.count()))),
                        d.chance(50) ? Kind::kRestart : Kind::kKill,
                        d.chance(50) ? Side::kA : Side::kC});
    if (d.chance(25)) {
      const uint64_t who = d.below(4);
      p.acts.push_back({ms(d.below(uint64_t(window.count()))), Kind::kReset,
                        who == 0   ? Side::kA
                        : who == 1 ? Side::kC
                                   : Side::kBoth});
    }
    if (forced_resets >= 0 && d.chance(forced_resets))
      p.acts.push_back({ms(d.below(uint64_t(window.count()))), Kind::kReset, Side::kBoth});
    std::stable_sort(p.acts.begin(), p.acts.end(),
                     [](const Act& x, const Act& y) { return x.at < y.at; });
  };
  Phase first{Away::kNone, ms(d.between(1, 5) * 60'000), {}};
  add_acts(first, first.length, 3);
  s.phases.push_back(std::move(first));
  const int outages = int(d.between(2, 5));
  for (int i = 0; i < outages; ++i) {
    const uint64_t how = d.below(10);
    const Away away = how < 4 ? Away::kA : how < 8 ? Away::kC : Away::kBoth;
    ms length{};
    switch (d.below(3)) {
      case 0:
        length = ms(d.between(1, 15) * 60'000);
        break;
      case 1:
        length = ms(d.between(15, 90) * 60'000);
        break;
      default:
        length = ms(d.between(90, 360) * 60'000);
        break;
    }
    Phase apart{away, length, {}};
    add_acts(apart, apart.length, 4);
    s.phases.push_back(std::move(apart));
    if (i + 1 < outages) {
      Phase between{Away::kNone, ms(d.between(1, 30) * 60'000), {}};
      add_acts(between, between.length, 3);
      s.phases.push_back(std::move(between));
    }
  }
  Phase last{Away::kNone, kSettle, {}};
  add_acts(last, 20min, 3);
  s.phases.push_back(std::move(last));
  return s;
}

// A text as written: who wrote it to whom, when, and what the call said.
struct Written {
  std::string id;
  std::string text;
  Device* from;
  Device* to;
  ms at;
};

// How one scenario ran: what went wrong (empty when nothing), and its
// measures.
struct Outcome {
  std::vector<std::string> faults;
  size_t texts = 0;
  size_t delivered = 0;
  // Faults too, counted apart for the printout of a hunt:
  size_t lost_to_outages = 0;       // ended failed while the peers were apart
  size_t acks_lost_at_parting = 0;  // arrived as the peers parted, failed
  std::vector<std::string> losses;  // each of those, with its report
  uint64_t fragments = 0;
};

// What a scenario may cost: past either budget it fails as a loop or a
// storm, with its seed, instead of running on.
struct Budget {
  uint64_t fragments = 400'000;
  std::chrono::seconds wall{240};
};

class Run {
 public:
  Run(const Scenario& s, const Budget& budget) : s_(s), budget_(budget) {
    // BRENVIK_OUTAGE_LOG: the library's own log, at debug, on stderr.
    if (std::getenv("BRENVIK_OUTAGE_LOG")) {
      install_stderr_log_sink();
      set_max_log_level(LogLevel::Debug);
    }
    RetryConfig retry;
    line_ = std::make_unique<Line>(retry, [](const std::string&, ProtocolConfig& config) {
      relay_burst::unthrottle_relay(config);
    });
  }

  Outcome go() {
    const auto wall_start = std::chrono::steady_clock::now();
    wall_deadline_ = wall_start + budget_.wall;
    Line& line = *line_;
    Device &a = line.a(), &c = line.c();
    if (s_.relay) {
      relay_burst::join_over_relay(line);
    } else {
      line.set_links({{&a, &c}});
      line.link(a, c);
      for (int i = 0; i < 600 && !(confirmed(a, c) && confirmed(c, a)); ++i) line.step(100ms);
      if (!confirmed(a, c) || !confirmed(c, a)) {
        out_.faults.push_back("no confirmed session between A and C at the start");
        return out_;
      }
      for (Device* d : {&a, &line.b(), &c}) d->finals.clear();
    }
    current_ = links_for(Away::kNone);
    for (const Phase& p : s_.phases) {
      if (trace_) std::cout << minutes(line.elapsed()) << ": " << name(p.away) << std::endl;
      apply_links(p.away);
      const ms start = line.elapsed();
      for (const Act& act : p.acts) {
        if (!advance_to(start + act.at, p.away)) return out_;
        if (trace_)
          std::cout << minutes(line.elapsed()) << ": " << name(act.side) << " " << name(act.kind)
                    << std::endl;
        perform(act);
      }
      if (!advance_to(start + p.length, p.away)) return out_;
      if (p.away == Away::kNone) together_.emplace_back(start, line.elapsed());
    }
    // The last word each way: the session carries it within minutes.
    const size_t before = written_.size();
    write(a, c);
    write(c, a);
    if (!advance_to(line.elapsed() + 10min, Away::kNone)) return out_;
    together_.back().second = line.elapsed();
    for (size_t i = before; i < written_.size(); ++i) last_words_.push_back(written_[i].id);
    judge();
    out_.fragments = line.carried();
    return out_;
  }

 private:
  static bool confirmed(Device& x, const Device& y) {
    return ProtocolCoreTestAccess::sessions(*x.core).is_confirmed(y.id);
  }

  std::vector<std::pair<Device*, Device*>> links_for(Away away) {
    Line& line = *line_;
    Device &a = line.a(), &b = line.b(), &c = line.c();
    std::vector<std::pair<Device*, Device*>> links;
    if (s_.relay) {
      if (away != Away::kA && away != Away::kBoth) links.emplace_back(&a, &b);
      if (away != Away::kC && away != Away::kBoth) links.emplace_back(&b, &c);
    } else if (away == Away::kNone) {
      links.emplace_back(&a, &c);
    }
    return links;
  }

  void apply_links(Away away) {
    Line& line = *line_;
    const auto now = links_for(away);
    auto has = [](const std::vector<std::pair<Device*, Device*>>& v, Device* x, Device* y) {
      for (const auto& [p, q] : v)
        if ((p == x && q == y) || (p == y && q == x)) return true;
      return false;
    };
    for (const auto& [x, y] : current_)
      if (!has(now, x, y)) line.unlink(*x, *y);
    line.set_links(now);
    for (const auto& [x, y] : now)
      if (!has(current_, x, y)) line.link(*x, *y);
    current_ = now;
  }

  // Moves the line to `until`: steps of a second while the peers are
  // together, five while they are apart (nothing but timers moves then).
  // Once the line is idle (Line::idle) it goes to `until` in one step: no
  // core holds anything that a tick could turn into a frame or a report,
  // so the steps in between would change nothing but the clock.
  bool advance_to(ms until, Away away) {
    Line& line = *line_;
    const ms dt = away == Away::kNone ? (fine_ ? 100ms : 1000ms) : (fine_ ? 1000ms : 5000ms);
    while (line.elapsed() < until) {
      const ms left = until - line.elapsed();
      line.step(left > dt && line.idle() ? left : std::min(dt, left));
      note_news();
      if (line.carried() > budget_.fragments) {
        out_.faults.push_back("more than " + std::to_string(budget_.fragments) +
                              " fragments carried by " + minutes(line.elapsed()) +
                              ": the devices talk without end");
        return false;
      }
      if (std::chrono::steady_clock::now() > wall_deadline_) {
        out_.faults.push_back("still running after " + std::to_string(budget_.wall.count()) +
                              " s of wall time, at " + minutes(line.elapsed()) + " simulated");
        return false;
      }
    }
    return true;
  }

  // Notes when each report and each text received first showed (after the
  // step that brought it); with BRENVIK_OUTAGE_TRACE set, prints them too.
  void note_news() {
    const ms now = line_->elapsed();
    for (Device* d : {&line_->a(), &line_->c()}) {
      // Most steps bring nothing: then there is nothing to look for.
      uint64_t& known = news_known_[d == &line_->a() ? 0 : 1];
      if (d->news == known) continue;
      known = d->news;
      for (const auto& [id, reports] : d->finals) {
        size_t& seen = shown_reports_[id];
        if (seen == 0 && !reports.empty()) reported_at_[id] = now;
        if (seen < reports.size() && reports[seen] != "delivered" && !fail_times_.contains(id))
          fail_times_[id] = now;
        for (; trace_ && seen < reports.size(); ++seen) {
          std::string text = id;
          for (const Written& w : written_)
            if (w.id == id) text = w.text;
          std::cout << minutes(now) << ": " << d->name << " hears " << text << ": " << reports[seen]
                    << std::endl;
        }
        seen = reports.size();
      }
      for (const auto& [text, times] : d->received) {
        int& seen = shown_received_[d->name + text];
        if (seen == 0 && times > 0) received_at_[text] = now;
        for (; trace_ && seen < times; ++seen)
          std::cout << minutes(now) << ": " << d->name << " receives " << text << std::endl;
        seen = times;
      }
    }
  }

  Device& device(Side s) { return s == Side::kA ? line_->a() : line_->c(); }
  Device& other(Side s) { return s == Side::kA ? line_->c() : line_->a(); }

  void write(Device& from, Device& to) {
    const std::string text = from.name + " to " + to.name + " #" + std::to_string(written_.size());
    auto id = from.core->send_message(to.id, text, SendOptions{});
    if (!id.ok()) {
      out_.faults.push_back("\"" + text + "\" refused at " + minutes(line_->elapsed()) + ": " +
                            id.error().message());
      return;
    }
    written_.push_back({display_message_id(*id), text, &from, &to, line_->elapsed()});
  }

  void perform(const Act& act) {
    Line& line = *line_;
    switch (act.kind) {
      case Kind::kText:
        write(device(act.side), other(act.side));
        break;
      case Kind::kRestart:
      case Kind::kKill: {
        Device& d = device(act.side);
        if (act.kind == Kind::kKill) {
          line.kill(d);
          kills_.emplace_back(&d, line.elapsed());
        } else {
          line.restart(d, true);
        }
        // The new core starts with no neighbour: whoever is in reach finds
        // it again.
        for (const auto& [x, y] : current_)
          if (x == &d || y == &d) line.link(*x, *y);
        break;
      }
      case Kind::kReset: {
        // A reset the rate limit refuses (one a moment ago) asks nothing.
        if (act.side != Side::kC) (void)line.a().core->rekey_session(line.c().id);
        if (act.side != Side::kA) (void)line.c().core->rekey_session(line.a().id);
        break;
      }
    }
  }

  // Whether the peers were together for kLongEnough at a stretch within
  // [from, to].
  bool together_long_enough(ms from, ms to) const {
    for (const auto& [s, e] : together_) {
      const ms lo = std::max(s, from), hi = std::min(e, to);
      if (hi - lo >= kLongEnough) return true;
    }
    return false;
  }

  void judge() {
    const ms end = line_->elapsed();
    out_.texts = written_.size();
    for (const Written& w : written_) {
      const std::string what = "\"" + w.text + "\" (written at " + minutes(w.at) + ")";
      auto it = w.from->finals.find(w.id);
      const auto got = w.to->received.find(w.text);
      const int copies = got == w.to->received.end() ? 0 : got->second;
      // A process killed right after its host was given a text (or a
      // report) may give it again at launch: it cannot know the host kept
      // it. Any other repeat is a fault.
      const bool receiver_killed_at_once =
          received_at_.count(w.text) && killed_within(w.to, received_at_.at(w.text), 2s);
      if (copies > (receiver_killed_at_once ? 2 : 1))
        out_.faults.push_back(what + " reached " + w.to->name + " " + std::to_string(copies) +
                              " times");
      if (it == w.from->finals.end() || it->second.empty()) {
        out_.faults.push_back(what + " has no final report" +
                              (copies ? " (it arrived)" : " (it never arrived)"));
        continue;
      }
      const bool sender_killed_at_once =
          reported_at_.count(w.id) && killed_within(w.from, reported_at_.at(w.id), 2s);
      const bool same_again = it->second.size() == 2 && it->second[0] == it->second[1];
      if (it->second.size() > 1 && !(same_again && sender_killed_at_once)) {
        std::string all;
        for (const std::string& r : it->second) all += " [" + r + "]";
        out_.faults.push_back(what + " reported " + std::to_string(it->second.size()) +
                              " times:" + all);
      }
      const std::string& report = it->second.front();
      if (report == "delivered") {
        ++out_.delivered;
        if (copies == 0) out_.faults.push_back(what + " reported delivered, yet never arrived");
        continue;
      }
      if (copies > 0) {
        // A failed text that arrived is a false report. One that arrived
        // as the peers parted, its acknowledgement lost to the outage, is
        // named apart: its resends wait for the peer, who acknowledges the
        // copy it already has once they meet.
        const ms arrived = received_at_.count(w.text) ? received_at_.at(w.text) : end;
        if (report == "Max retries exceeded" && parted_within(arrived, 10s) &&
            !together_long_enough(arrived, failed_at(w.id).value_or(end))) {
          ++out_.acks_lost_at_parting;
          const std::string loss = what + " arrived at " + minutes(arrived) +
                                   " as the peers parted, and failed (" + report + ") at " +
                                   minutes(failed_at(w.id).value_or(end));
          out_.losses.push_back(loss);
          out_.faults.push_back(loss + ": its acknowledgement was lost, not the text");
        } else {
          out_.faults.push_back(what + " reported failed (" + report + "), yet arrived at " +
                                minutes(arrived));
        }
        continue;
      }
      const bool last_word =
          std::find(last_words_.begin(), last_words_.end(), w.id) != last_words_.end();
      // A text waits out any outage (its lifetime is days), and its
      // resends are spent only while the peer is in reach: whatever ends it
      // early could have waited. One that failed without the peers ever
      // together long enough is named apart as lost to the outages.
      const ms failed_by = failed_at(w.id).value_or(end);
      if (report != "Max retries exceeded")
        out_.faults.push_back(what + " ended failed (" + report + ") at " + minutes(failed_by) +
                              ": a text that waits for its session outlives an outage");
      else if (last_word || together_long_enough(w.at, failed_by))
        out_.faults.push_back(what + " ended failed (" + report + ") at " + minutes(failed_by) +
                              ", though the peers were together long enough to carry it");
      else {
        ++out_.lost_to_outages;
        const std::string loss = what + " failed (" + report + ") at " + minutes(failed_by);
        out_.losses.push_back(loss);
        out_.faults.push_back(loss + ": lost to the outages, though it could have waited");
      }
    }
  }

  // Whether `d` was killed within `slack` after `t`.
  bool killed_within(const Device* d, ms t, ms slack) const {
    for (const auto& [who, at] : kills_)
      if (who == d && at >= t && at - t <= slack) return true;
    return false;
  }

  // Whether a together phase ended within `slack` after `t`.
  bool parted_within(ms t, ms slack) const {
    for (const auto& [s, e] : together_)
      if (t <= e && e - t <= slack) return true;
    return false;
  }

  std::optional<ms> failed_at(const std::string& id) const {
    auto it = fail_times_.find(id);
    if (it == fail_times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const Scenario& s_;
  Budget budget_;
  std::unique_ptr<Line> line_;
  std::chrono::steady_clock::time_point wall_deadline_;
  Outcome out_;
  std::vector<std::pair<Device*, Device*>> current_;
  std::vector<Written> written_;
  std::vector<std::string> last_words_;
  std::vector<std::pair<ms, ms>> together_;
  std::map<std::string, ms> fail_times_;
  const bool trace_ = std::getenv("BRENVIK_OUTAGE_TRACE") != nullptr;
  // BRENVIK_OUTAGE_FINE: steps of 100 ms while together, 1 s apart.
  const bool fine_ = std::getenv("BRENVIK_OUTAGE_FINE") != nullptr;
  uint64_t news_known_[2] = {0, 0};  // A's and C's news at the last look
  std::map<std::string, size_t> shown_reports_;
  std::map<std::string, int> shown_received_;
  std::map<std::string, ms> received_at_;  // text -> when it first arrived
  std::map<std::string, ms> reported_at_;  // id -> when its first report came
  std::vector<std::pair<const Device*, ms>> kills_;
};

Outcome run_seed(uint64_t seed, const Budget& budget = {}) {
  const Scenario s = make_scenario(seed);
  class Run run(s, budget);
  return run.go();
}

Outcome run_scenario(const Scenario& s, const Budget& budget = {}) {
  Run run(s, budget);
  return run.go();
}

void expect_sound(uint64_t seed, int forced_resets, int more_texts) {
  const Scenario s = make_scenario(seed, forced_resets, more_texts);
  const Outcome o = run_scenario(s);
  std::string faults;
  for (const std::string& f : o.faults) faults += "  " + f + "\n";
  EXPECT_TRUE(o.faults.empty()) << "seed " << seed << ", " << describe(s) << faults;
  ::testing::Test::RecordProperty("texts", int(o.texts));
  ::testing::Test::RecordProperty("fragments", int(o.fragments));
}

struct Seed {
  const char* name;
  uint64_t seed;
  int forced_resets = -1;  // as BRENVIK_OUTAGE_RESETS
  int more_texts = 0;      // as BRENVIK_OUTAGE_TEXTS
};

class OutageFuzz : public ::testing::TestWithParam<Seed> {};

TEST_P(OutageFuzz, EveryTextEndsInOneTrueReportAndArrivesOnceThePeersAreBack) {
  expect_sound(GetParam().seed, GetParam().forced_resets, GetParam().more_texts);
}

// Seeds that cover the shapes: face to face and through the relay, each
// side alone and both, minutes to hours, kills and clean restarts, resets
// from one side and from both at once, during outages and between them.
// Then the seeds that found faults.
INSTANTIATE_TEST_SUITE_P(
    Seeds, OutageFuzz,
    ::testing::Values(Seed{"seed 1, face to face, both reset, a kill and a restart", 1},
                      Seed{"seed 2, relay, five outages, kills and resets", 2},
                      Seed{"seed 3, relay, kills, restarts and resets while apart", 3},
                      Seed{"seed 10, face to face, both reset three times", 10},
                      Seed{"seed 11, relay, both reset while C is alone", 11},
                      // Both reset at once as they parted, and each side's Welcome, built
                      // from the other's package, ran out while apart: each then refused
                      // the other's package as spent, and neither sent a fresh one, so the
                      // pair never had a session again (offers went on for good).
                      Seed{"seed 114, both reset as they part, both Welcomes run out", 114},
                      // Both reset as they parted; C's Welcome went to the relay while A
                      // was alone, spent its attempts and lifetime within minutes, and
                      // failed C's text written meanwhile ("Welcome delivery failed:
                      // RETRY_EXHAUSTED"), though A was back within the hour.
                      Seed{"seed 165, a Welcome to a peer away runs out and fails a text", 165},
                      // Resets from both sides over and over: each side answered the
                      // other's spent package by retiring the package the other had just
                      // built its Welcome from, and the pair traded resets and Welcomes
                      // without end (400,000 fragments in ten hours).
                      Seed{"seed 6014, resets from both sides trade fresh packages without end",
                           6014, 40, 8},
                      // A's text reached C as C left the relay; C's acknowledgement was lost,
                      // and A's resends, each taken by the relay while C was away, ran out
                      // and reported the text that arrived "Max retries exceeded".
                      Seed{"seed 22, a text arrives as the peers part, its ack is lost", 22},
                      // Texts written while C was away for hours spent their resends on the
                      // relay and ended "Max retries exceeded", never received; one of C's
                      // arrived as they parted and failed the same way.
                      Seed{"seed 25, texts written into long outages run out of resends", 25}),
    line_texts::CaseName{});

// BRENVIK_OUTAGE_SEEDS="first:count": a long hunt over `count` seeds.
TEST(OutageFuzzHunt, ManySeeds) {
  const char* range = std::getenv("BRENVIK_OUTAGE_SEEDS");
  if (!range) GTEST_SKIP() << "set BRENVIK_OUTAGE_SEEDS=first:count for a long run";
  uint64_t first = 0, count = 0;
  char colon = 0;
  std::istringstream in(range);
  in >> first >> colon >> count;
  ASSERT_EQ(colon, ':') << range;
  // BRENVIK_OUTAGE_DESCRIBE: print each seed's scenario instead of running it.
  const bool describe_only = std::getenv("BRENVIK_OUTAGE_DESCRIBE") != nullptr;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    if (describe_only) {
      std::cout << "seed " << seed << ", " << describe(make_scenario(seed));
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = run_seed(seed);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "seed " << seed << ": " << o.texts << " texts, " << o.delivered << " delivered, "
              << o.lost_to_outages << " lost to outages, " << o.acks_lost_at_parting
              << " failed as the peers parted, " << o.fragments << " fragments, " << secs << " s"
              << (o.faults.empty() ? "" : ", FAULTS") << std::endl;
    for (const std::string& l : o.losses) std::cout << "  lost: " << l << std::endl;
    std::string faults;
    for (const std::string& f : o.faults) faults += "  " + f + "\n";
    EXPECT_TRUE(o.faults.empty()) << "seed " << seed << ", " << describe(make_scenario(seed))
                                  << faults;
  }
}

}  // namespace outage_fuzz_test
}  // namespace brenvik::testing
