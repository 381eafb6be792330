// The document: local edits in transactions, exchange of changes between
// replicas in any delivery order, checkout of older versions, events that
// let a subscriber keep a copy, and hostile update blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>

#include "kesu/change_store/block_encode.h"
#include "kesu/delta/delta_ropes.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/slot_arena/slot_arena.h"
#include "kesu/state/doc_state.h"
#include "replica_test_rig.h"

namespace kesu {
namespace doc_test {

using namespace replica_test_rig;

// The changes of a local-update blob, decoded.
std::vector<Change> changes_of_update(const Bytes& blob) {
  auto h = parse_export_header(blob, true);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return {};
  EXPECT_EQ(h->mode, EncodeMode::FastUpdates);
  SharedArena arena;
  auto r = decode_updates(h->body, VersionVector(), arena);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<Change>{};
}

// Keeps every local-update blob the document tells, in order, in `out`.
void collect_local_updates(KesuDoc& doc, std::vector<Bytes>& out) {
  doc.subscribe_local_update([&out](const Bytes& b) {
    out.push_back(b);
    return true;
  });
}

TEST(KesuDoc, OneTransactionIsOneChangeStampedToTheNearestSecond) {
  struct Case {
    uint64_t clock_ms;
    int64_t seconds;
  };
  for (Case c : {Case{1'499'999, 1500}, Case{1'499'499, 1499}, Case{0, 0}}) {
    EXPECT_EQ(stamp_seconds_from_millis(c.clock_ms), c.seconds);
    KesuDoc doc(DocOptions{PeerID(7), [&] { return c.clock_ms; }});
    std::vector<Bytes> updates;
    doc.subscribe_local_update([&](const Bytes& b) {
      updates.push_back(b);
      return true;
    });
    auto text = doc.get_text("t");
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(text.insert(i, std::string(1, char('a' + i))).ok());
    doc.commit();
    ASSERT_EQ(updates.size(), 1u);
    auto changes = changes_of_update(updates[0]);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].atom_len(), 3u);
    EXPECT_EQ(changes[0].timestamp, c.seconds);
    EXPECT_EQ(doc.change_timestamp(ID{7, 0}), c.seconds);
    EXPECT_EQ(doc.oplog_frontiers(), Frontiers(ID{7, 2}));
    EXPECT_EQ(text.to_string(), "abc");
    // An empty commit makes nothing.
    doc.commit();
    EXPECT_EQ(updates.size(), 1u);
  }
}

// Consecutive commits of one peer are stored as one change, and each
// transaction refills the op buffer the one before gave back: every
// transaction's change still holds exactly its own ops, whatever their
// number (a buffer grown past the kept size included) and kind.
TEST(KesuDoc, FoldedCommitsKeepEachTransactionsOwnOps) {
  KesuDoc doc(DocOptions{PeerID(3)});
  std::vector<Bytes> updates;
  collect_local_updates(doc, updates);
  auto text = doc.get_text("t");
  auto map = doc.get_map("m");
  std::mt19937 rng(11);
  std::vector<uint32_t> expected_len;
  std::string model;
  for (size_t txn = 0; txn < 60; ++txn) {
    // Mostly one op; now and then a long one (past the kept buffer size).
    const size_t ops = txn % 17 == 5 ? 90 : 1 + rng() % 3;
    uint32_t atoms = 0;
    for (size_t k = 0; k < ops; ++k) {
      if (!model.empty() && rng() % 4 == 0) {
        const size_t pos = rng() % model.size();
        ASSERT_TRUE(text.erase(pos, 1).ok());
        model.erase(pos, 1);
      } else if (rng() % 5 == 0) {
        ASSERT_TRUE(map.insert("k", KesuValue(int64_t(txn * 1000 + k))).ok());
      } else {
        const size_t pos = rng() % (model.size() + 1);
        const std::string c(1, char('a' + rng() % 26));
        ASSERT_TRUE(text.insert(pos, c).ok());
        model.insert(pos, c);
      }
      ++atoms;
    }
    doc.commit();
    expected_len.push_back(atoms);
  }
  ASSERT_EQ(updates.size(), expected_len.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    auto changes = changes_of_update(updates[i]);
    ASSERT_EQ(changes.size(), 1u) << i;
    EXPECT_EQ(changes[0].atom_len(), expected_len[i]) << i;
  }
  EXPECT_EQ(text.to_string(), model);
  // The stored history replays to the same document elsewhere.
  KesuDoc other(DocOptions{PeerID(4)});
  ASSERT_TRUE(other.import(doc.export_updates().value()).ok());
  EXPECT_EQ(other.get_text("t").to_string(), model);
  EXPECT_EQ(other.export_state_bytes(), doc.export_state_bytes());
  KesuDoc loaded(DocOptions{PeerID(5)});
  ASSERT_TRUE(loaded.import(doc.export_snapshot().value()).ok());
  EXPECT_EQ(loaded.get_deep_value(), doc.get_deep_value());
}

// Every commit reuses the transaction's record of its change: each change
// carries its own commit's message and timestamp only, never one a commit
// before left there. Without a clock or a timestamp a commit takes the
// floor the one before set; an earlier timestamp is raised to it.
TEST(KesuDoc, EachCommitsChangeCarriesOnlyItsOwnMessageAndTimestamp) {
  struct Case {
    std::optional<std::string> message;
    std::optional<int64_t> timestamp;
    int64_t stamped;
  };
  const Case cases[] = {
      {"first", 100, 100},
      {std::nullopt, std::nullopt, 100},
      {"third", 50, 100},
      {std::nullopt, 200, 200},
  };
  KesuDoc doc(DocOptions{PeerID(5)});
  std::vector<Bytes> updates;
  collect_local_updates(doc, updates);
  auto text = doc.get_text("t");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(text.insert(i, "x").ok());
    doc.commit(CommitOptions{"", c.message, c.timestamp});
    ASSERT_EQ(updates.size(), i + 1);
    auto changes = changes_of_update(updates[i]);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].id, (ID{5, Counter(i)})) << i;
    EXPECT_EQ(changes[0].message ? std::optional<std::string>(*changes[0].message) : std::nullopt,
              c.message)
        << i;
    EXPECT_EQ(changes[0].timestamp, c.stamped) << i;
    EXPECT_EQ(doc.change_timestamp(ID{5, Counter(i)}), c.stamped) << i;
  }
}

// Commits made while nobody listens take a shorter path; a subscriber of
// any kind added afterwards is still told of the next commit.
TEST(KesuDoc, SubscribersAddedAfterUnheardCommitsAreTold) {
  enum class Kind { Root, LocalUpdate, PreCommit, FirstCommit };
  for (Kind kind : {Kind::Root, Kind::LocalUpdate, Kind::PreCommit, Kind::FirstCommit}) {
    KesuDoc doc(DocOptions{PeerID(1)});
    auto text = doc.get_text("t");
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(text.insert(i, "x").ok());
      doc.commit();
    }
    size_t told = 0;
    switch (kind) {
      case Kind::Root:
        doc.subscribe_root([&](const SubscriberEvent&) { return ++told, true; });
        break;
      case Kind::LocalUpdate:
        doc.subscribe_local_update([&](const Bytes&) { return ++told, true; });
        break;
      case Kind::PreCommit:
        doc.subscribe_pre_commit([&](const ChangeSummary&, const std::string&, ChangeAmendment&) {
          return ++told, true;
        });
        break;
      case Kind::FirstCommit:
        // Told of a peer's first commit: the next edits come from a new peer.
        doc.subscribe_first_commit_from_peer([&](PeerID) { return ++told, true; });
        ASSERT_TRUE(doc.set_peer_id(PeerID(2)).ok());
        break;
    }
    ASSERT_TRUE(text.insert(0, "y").ok());
    doc.commit();
    EXPECT_EQ(told, 1u) << int(kind);
    EXPECT_EQ(text.to_string(), "yxxx");
  }
}

TEST(KesuDoc, HandlersRefuseBadPositionsAndValues) {
  KesuDoc doc(DocOptions{PeerID(1)});
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "h\xC3\xA9\xF0\x9F\x98\x80!").ok());  // h é 😀 !
  EXPECT_EQ(text.len(TextUnit::Unicode), 4u);
  EXPECT_EQ(text.len(TextUnit::Bytes), 8u);
  EXPECT_EQ(text.len(TextUnit::Utf16), 5u);
  struct Case {
    size_t pos;
    TextUnit unit;
    KesuErrorKind err;
  };
  for (Case c : {Case{2, TextUnit::Bytes, KesuErrorKind::UTF8InUnicodeCodePoint},
                 Case{3, TextUnit::Utf16, KesuErrorKind::UTF16InUnicodeCodePoint},
                 Case{9, TextUnit::Bytes, KesuErrorKind::OutOfBound},
                 Case{5, TextUnit::Unicode, KesuErrorKind::OutOfBound}}) {
    auto r = text.insert(c.pos, "x", c.unit);
    ASSERT_FALSE(r.ok()) << c.pos;
    EXPECT_EQ(r.error().kind(), c.err) << c.pos;
  }
  ASSERT_TRUE(text.insert(7, "x", TextUnit::Bytes).ok());  // before '!'
  ASSERT_TRUE(text.erase(1, 3, TextUnit::Utf16).ok());     // é and 😀
  EXPECT_EQ(text.to_string(), "hx!");
  EXPECT_FALSE(text.insert(0, "\xFF").ok());
  EXPECT_FALSE(text.erase(2, 5).ok());

  auto list = doc.get_list("l");
  EXPECT_EQ(list.insert(1, KesuValue(1)).error().kind(), KesuErrorKind::OutOfBound);
  EXPECT_FALSE(list.insert(0, KesuValue(ContainerID::root("x", ContainerType::Kind::Map))).ok());
  EXPECT_EQ(list.erase(0, SIZE_MAX).error().kind(), KesuErrorKind::OutOfBound);
  EXPECT_EQ(list.len(), 0u);
}

// Keystrokes that continue the run typed last grow it in place: every unit's
// length must follow the typed text, whatever its width, also when a remote
// edit arrived between two keystrokes and when a commit falls between them.
TEST(KesuDoc, TypedRunsKeepTheLengthOfEveryUnit) {
  // Each key with its UTF-16 units and code points, counted by hand.
  struct Key {
    const char* text;
    size_t utf16, code_points;
  };
  const Key keys[] = {{"a", 1, 1},
                      {"\xC3\xA9", 1, 1},
                      {"\xE2\x82\xAC", 1, 1},
                      {"\xF0\x9F\x98\x80", 2, 1},
                      {"b", 1, 1},
                      // Split so that the hex escape ends before the 'd'.
                      {("c\xF0\x9F\x98\x80"
                        "d"),
                       4, 3},
                      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4, 2},
                      {"e", 1, 1}};
  for (bool commit_each : {true, false}) {
    KesuDoc doc(DocOptions{PeerID(1)}), other(DocOptions{PeerID(2)});
    auto text = doc.get_text("t");
    std::string want;
    size_t want_utf16 = 0, want_code_points = 0;
    for (size_t round = 0; round < 3; ++round) {
      for (const Key& k : keys) {
        ASSERT_TRUE(text.insert(text.len(TextUnit::Unicode), k.text).ok());
        want += k.text;
        want_utf16 += k.utf16;
        want_code_points += k.code_points;
        if (commit_each) doc.commit();
        EXPECT_EQ(text.len(TextUnit::Bytes), want.size()) << want;
        EXPECT_EQ(text.len(TextUnit::Utf16), want_utf16) << want;
        EXPECT_EQ(text.len(TextUnit::Unicode), want_code_points) << want;
      }
      // A remote edit at the front: the next keystroke starts a new run.
      doc.commit();
      auto o = other.get_text("t");
      ASSERT_TRUE(other.import(*doc.export_updates(other.oplog_vv())).ok());
      ASSERT_TRUE(o.insert(0, "R").ok());
      other.commit();
      ASSERT_TRUE(doc.import(*other.export_updates(doc.oplog_vv())).ok());
      want.insert(0, "R");
      ++want_utf16;
      ++want_code_points;
    }
    // Typing at a UTF-16 position right after a four-byte character: just
    // past the first round's lone emoji, behind the three remote "R"s.
    size_t at_utf16 = 3, at_byte = 3;
    for (size_t k = 0; k < 4; ++k) {
      at_utf16 += keys[k].utf16;
      at_byte += std::string_view(keys[k].text).size();
    }
    ASSERT_TRUE(text.insert(at_utf16, "z", TextUnit::Utf16).ok());
    want.insert(at_byte, "z");
    ++want_utf16;
    doc.commit();
    EXPECT_EQ(text.to_string(), want);
    EXPECT_EQ(text.len(TextUnit::Utf16), want_utf16);
    ASSERT_TRUE(other.import(*doc.export_updates(other.oplog_vv())).ok());
    EXPECT_EQ(other.get_text("t").to_string(), want);
    EXPECT_EQ(other.get_text("t").len(TextUnit::Utf16), want_utf16);
  }
}

// A text nested a few maps deep in a lazily loaded snapshot: an edit of it
// reads its parents (whether it is deleted), which loads them into the store
// beside it. Edits must land, whether events are recorded or not, and
// refused edits must change nothing.
TEST(KesuDoc, EditOfANestedTextLoadsItsParentsSafely) {
  KesuDoc src(DocOptions{PeerID(1)});
  auto a = src.map_of(*src.get_map("m").insert_container("a", ContainerType::Kind::Map));
  auto b = src.map_of(*a.insert_container("b", ContainerType::Kind::Map));
  const ContainerID tid = *b.insert_container("t", ContainerType::Kind::Text);
  ASSERT_TRUE(src.text_of(tid).insert(0, "hello").ok());
  src.commit();
  const auto snap = src.export_snapshot();
  ASSERT_TRUE(snap.ok());
  for (bool listened : {false, true}) {
    SCOPED_TRACE(listened ? "events recorded" : "no events");
    KesuDoc doc(DocOptions{PeerID(2)});
    ASSERT_TRUE(doc.import(*snap).ok());
    size_t events = 0;
    if (listened)
      doc.subscribe_root([&events](const SubscriberEvent& e) {
        events += e.events.size();
        return true;
      });
    auto t = doc.text_of(tid);
    // Refused, after the text's state is read.
    EXPECT_FALSE(t.insert(9, "x").ok());
    ASSERT_TRUE(t.insert(5, "!").ok());
    ASSERT_TRUE(t.erase(0, 1).ok());
    doc.commit();
    EXPECT_EQ(t.to_string(), "ello!");
    EXPECT_EQ(listened, events > 0);
    auto saved = doc.export_snapshot();
    ASSERT_TRUE(saved.ok());
    // Refused edits change nothing: the snapshot keeps its bytes.
    EXPECT_FALSE(t.insert(9, "x").ok());
    EXPECT_FALSE(t.insert(1, "\xFF\xFE").ok());
    EXPECT_FALSE(t.erase(3, 9).ok());
    EXPECT_EQ(*doc.export_snapshot(), *saved);
    KesuDoc back(DocOptions{PeerID(3)});
    ASSERT_TRUE(back.import(*saved).ok());
    EXPECT_EQ(back.text_of(tid).to_string(), "ello!");
  }
}

// The model a subscriber keeps from events alone.
struct EventModel {
  std::unordered_map<ContainerID, std::vector<KesuValue>> lists;
  std::unordered_map<ContainerID, std::string> texts;
  std::unordered_map<ContainerID, std::map<std::string, KesuValue>> maps;
  std::unordered_map<ContainerID, double> counters;
  size_t batches = 0;

  // A container that becomes visible again is reported whole.
  void forget_child(const KesuValue& v) {
    if (v.type() != ValueType::Container) return;
    lists.erase(v.as_container());
    texts.erase(v.as_container());
  }

  void apply(const ContainerEvent& ev) {
    const auto& d = ev.diff.get();
    if (const auto* l = std::get_if<ListDelta>(&d)) {
      auto& v = lists[ev.id];
      size_t at = 0;
      for (const auto& it : *l) {
        if (it.is_retain()) {
          at += it.as_retain().len;
          continue;
        }
        const auto& r = it.as_replace();
        for (const auto& x : r.value) forget_child(x);
        v.erase(v.begin() + at, v.begin() + at + r.del);
        v.insert(v.begin() + at, r.value.begin(), r.value.end());
        at += r.value.size();
      }
    } else if (const auto* t = std::get_if<TextDelta>(&d)) {
      auto& s = texts[ev.id];
      std::u32string u = to32(s);
      size_t at = 0;
      for (const auto& it : *t) {
        if (it.is_retain()) {
          at += it.as_retain().len;
          continue;
        }
        const auto& r = it.as_replace();
        std::u32string ins = to32(std::string(r.value.text()));
        u.replace(at, r.del, ins);
        at += ins.size();
      }
      s = to8(u);
    } else if (const auto* m = std::get_if<MapDelta>(&d)) {
      auto& mm = maps[ev.id];
      for (const auto& [k, v] : m->updated) {
        if (v.value) forget_child(*v.value);
        if (v.value)
          mm[std::string(k.as_str())] = *v.value;
        else
          mm.erase(std::string(k.as_str()));
      }
    } else if (const auto* c = std::get_if<double>(&d)) {
      counters[ev.id] += *c;
    }
  }

  static std::u32string to32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = w == 1 ? c : (c & (0x7F >> w));
      for (size_t k = 1; k < w; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      out.push_back(cp);
      i += w;
    }
    return out;
  }
  static std::string to8(const std::u32string& u) {
    std::string out;
    for (char32_t cp : u) {
      if (cp < 0x80) {
        out.push_back(char(cp));
      } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      }
    }
    return out;
  }
};

// A replica with the blobs of its own commits, delivered later to others.

void random_edit(KesuDoc& doc, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  static const char* const kTexts[] = {"a", "bc", "\xC3\xA9", "\xF0\x9F\x98\x80", "xyz"};
  auto edit_text = [&](TextHandler t) {
    size_t len = t.len();
    if (len && rng() % 3 == 0) {
      size_t p = pick(len);
      ASSERT_TRUE(t.erase(p, 1 + pick(std::min<size_t>(3, len - p))).ok());
    } else {
      ASSERT_TRUE(t.insert(pick(len + 1), kTexts[pick(5)]).ok());
    }
  };
  auto edit_list = [&](ListHandler l) {
    size_t len = l.len();
    if (len && rng() % 3 == 0) {
      size_t p = pick(len);
      ASSERT_TRUE(l.erase(p, 1 + pick(std::min<size_t>(3, len - p))).ok());
    } else {
      ASSERT_TRUE(l.insert(pick(len + 1), KesuValue(int64_t(rng() % 100))).ok());
    }
  };
  auto map = doc.get_map("m");
  std::string key = "k" + std::to_string(pick(4));
  switch (rng() % 6) {
    case 0:
      edit_text(doc.get_text("t"));
      break;
    case 1:
      edit_list(doc.get_list("l"));
      break;
    case 2:
      ASSERT_TRUE(doc.get_counter("c").increment(double(int(rng() % 7) - 3)).ok());
      break;
    case 3:
      if (rng() % 4 == 0)
        ASSERT_TRUE(map.erase(key).ok());
      else
        ASSERT_TRUE(map.insert(key, KesuValue(int64_t(rng() % 10))).ok());
      break;
    case 4: {
      auto kind = rng() % 2 ? ContainerType::Kind::Text : ContainerType::Kind::List;
      ASSERT_TRUE(map.insert_container("c" + key, kind).ok());
      break;
    }
    default: {
      // Edit a child container that any replica made, when one is known.
      auto v = map.get("c" + key);
      if (!v || v->type() != ValueType::Container) break;
      const ContainerID& id = v->as_container();
      if (id.container_type().kind() == ContainerType::Kind::Text)
        edit_text(doc.text_of(id));
      else
        edit_list(doc.list_of(id));
      break;
    }
  }
}

// A root counter is never empty (empty roots are hidden, counters are not):
// checked out to a version before its first increment it reads 0 on a
// replica that knows it, and is absent on one that never heard of it. Both
// mean "no increments".
KesuValue without_zero_counter(const KesuValue& v) {
  std::vector<std::pair<std::string, KesuValue>> kept;
  for (const auto& [k, x] : v.as_map())
    if (!(k == "c" && x.type() == ValueType::Double && x.as_double() == 0))
      kept.emplace_back(std::string(k), x);
  return KesuValue::map_from_pairs(std::move(kept));
}

TEST(KesuDoc, ReplicasConvergeInEveryDeliveryOrderAndCheckoutReturns) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto reps = three_replicas();
    EventModel model;
    reps[2]->doc.subscribe_root([&](const SubscriberEvent& e) {
      ++model.batches;
      for (const ContainerEvent* ce : e.events) model.apply(*ce);
      return true;
    });
    History history;
    run_random_steps(reps, rng, 120, random_edit, history);
    if (HasFatalFailure()) return;
    exchange_everything(reps);
    if (HasFatalFailure()) return;
    const KesuValue final_value = reps[0]->doc.get_deep_value();
    for (auto& r : reps) {
      EXPECT_EQ(r->doc.parked_changes(), 0u);
      EXPECT_EQ(r->doc.oplog_vv(), reps[0]->doc.oplog_vv());
      EXPECT_EQ(r->doc.get_deep_value(), final_value);
      EXPECT_EQ(r->doc.export_state_bytes(), reps[0]->doc.export_state_bytes());
    }

    // Events alone rebuilt replica 2's containers.
    KesuDoc& d2 = reps[2]->doc;
    EXPECT_GT(model.batches, 0u);
    EXPECT_EQ(model.texts[ContainerID::root("t", ContainerType::Kind::Text)],
              d2.get_text("t").to_string());
    auto& l = model.lists[ContainerID::root("l", ContainerType::Kind::List)];
    ASSERT_EQ(l.size(), d2.get_list("l").len());
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], *d2.get_list("l").get(i));
    EXPECT_EQ(model.counters[ContainerID::root("c", ContainerType::Kind::Counter)],
              d2.get_counter("c").value());
    auto& m = model.maps[ContainerID::root("m", ContainerType::Kind::Map)];
    EXPECT_EQ(m.size(), d2.get_map("m").len());
    for (const auto& [k, v] : m) EXPECT_EQ(d2.get_map("m").get(k), v) << k;
    // Children that no live path reaches get no events: only live ones count.
    for (const auto& [k, v] : m)
      if (v.type() == ValueType::Container &&
          v.as_container().container_type().kind() == ContainerType::Kind::Text) {
        EXPECT_EQ(model.texts[v.as_container()], d2.text_of(v.as_container()).to_string()) << k;
      }

    // Any version replica 0 showed can be checked out on replica 1.
    KesuDoc& d1 = reps[1]->doc;
    for (size_t i = 0; i < history.size(); i += 1 + history.size() / 8) {
      ASSERT_TRUE(d1.checkout(history[i].first).ok());
      KesuValue got = without_zero_counter(d1.get_deep_value());
      KesuValue want = without_zero_counter(history[i].second);
      EXPECT_TRUE(got == want) << i << "\n" << got.debug() << "\n" << want.debug();
      EXPECT_EQ(d1.is_detached(), !(history[i].first == d1.oplog_frontiers()));
      EXPECT_FALSE(d1.get_text("t").insert(0, "x").ok());
    }
    ASSERT_TRUE(d1.checkout_to_latest().ok());
    EXPECT_FALSE(d1.is_detached());
    EXPECT_EQ(d1.get_deep_value(), final_value);
    // The same through replica 2, whose subscriber follows the checkouts.
    if (!history.empty()) {
      ASSERT_TRUE(d2.checkout(history[0].first).ok());
      ASSERT_TRUE(d2.checkout_to_latest().ok());
      EXPECT_EQ(model.texts[ContainerID::root("t", ContainerType::Kind::Text)],
                d2.get_text("t").to_string());
    }
  }
}

TEST(KesuDoc, ChangesWaitForTheirDependencies) {
  Replica a(1);
  auto t = a.doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "ab").ok());
  a.doc.commit();
  ASSERT_TRUE(t.insert(2, "cd").ok());
  a.doc.commit();
  ASSERT_EQ(a.sent.size(), 2u);
  KesuDoc b(DocOptions{PeerID(2)});
  auto s = b.import(a.sent[1]);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->parked.size(), 1u);
  EXPECT_EQ(s->parked[0].second, (ID{1, 1}));
  EXPECT_EQ(b.parked_changes(), 1u);
  EXPECT_EQ(b.get_text("t").to_string(), "");
  s = b.import(a.sent[0]);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->parked.empty());
  EXPECT_EQ(s->imported.at(1), std::make_pair(Counter(0), Counter(4)));
  EXPECT_EQ(b.get_text("t").to_string(), "abcd");
  // The same blob again adds nothing.
  ASSERT_TRUE(b.import(a.sent[0]).ok());
  EXPECT_EQ(b.get_text("t").to_string(), "abcd");
}

TEST(KesuDoc, SnapshotLoadsIntoNewAndExistingDocuments) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "hello").ok());
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(3)).ok());
  auto snap = a.export_snapshot();
  ASSERT_TRUE(snap.ok());
  KesuDoc fresh(DocOptions{PeerID(2)});
  ASSERT_TRUE(fresh.import(*snap).ok());
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
  EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
  ASSERT_TRUE(fresh.get_text("t").insert(5, "!").ok());
  fresh.commit();
  KesuDoc other(DocOptions{PeerID(3)});
  ASSERT_TRUE(other.get_text("t").insert(0, "x").ok());
  ASSERT_TRUE(other.import(*snap).ok());
  auto back = fresh.export_updates(a.oplog_vv());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(other.import(*back).ok());
  EXPECT_EQ(other.get_text("t").to_string().size(), 7u);
}

TEST(KesuDoc, HostileBlobsAreRefusedAndChangeNothing) {
  Replica a(1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.doc.get_text("t").insert(0, "abc").ok());
    ASSERT_TRUE(a.doc.get_list("l").insert(0, KesuValue(i)).ok());
    a.doc.commit();
  }
  auto whole = a.doc.export_updates();
  auto snap = a.doc.export_snapshot();
  ASSERT_TRUE(whole.ok() && snap.ok());
  std::mt19937 rng(3);
  size_t refused = 0;
  for (const Bytes* src : {&*whole, &*snap}) {
    for (int i = 0; i < 300; ++i) {
      Bytes b = *src;
      if (i % 3 == 0) {
        b.resize(rng() % b.size());
      } else {
        for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      }
      KesuDoc d(DocOptions{PeerID(9)});
      auto r = d.import(b);
      if (!r.ok()) {
        ++refused;
        EXPECT_EQ(d.oplog_vv(), VersionVector());
      }
      (void)d.get_deep_value();
    }
  }
  EXPECT_GT(refused, 100u);
  KesuDoc d(DocOptions{PeerID(9)});
  EXPECT_FALSE(d.import(Bytes{1, 2, 3}).ok());
  EXPECT_FALSE(d.checkout(Frontiers(ID{1, 0})).ok());
}

// An update blob holding one block of the given changes, as a peer would
// send it, with arbitrary (possibly broken) contents.
Bytes blob_of(const std::vector<Change>& changes, const SharedArena& arena) {
  auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
    write_updates_block(out, encode_change_block(changes, arena));
    return KesuResult<void>();
  });
  return std::move(blob).value();
}

TEST(KesuDoc, PeerDataNeverStopsTheEngine) {
  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ContainerIdx list =
      arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  auto change = [&](ID id, Lamport lamport, Frontiers deps, Op op) {
    Change c;
    c.id = id;
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.ops.push_back(std::move(op));
    return c;
  };
  struct Case {
    const char* name;
    Change c;
    bool refused;
  };
  std::vector<Case> cases = {
      // Deletes of elements nobody inserted, at positions past the end.
      {"delete of unknown text", change(ID{5, 0}, 0, {}, Op{0, text, DeleteOp{ID{9, 3}, 40, 2}}),
       false},
      {"backward delete of unknown list items",
       change(ID{5, 0}, 0, {}, Op{0, list, DeleteOp{ID{9, 3}, 7, -3}}), false},
      // A Lamport that does not follow from the dependencies.
      {"lamport out of line", change(ID{5, 0}, 7, {}, Op{0, list, DeleteOp{ID{9, 3}, 0, 1}}), true},
      // A change that depends on its own future.
      {"depends on itself", change(ID{5, 0}, 0, Frontiers(ID{5, 4}), Op{0, list, CounterOp{1}}),
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc doc(DocOptions{PeerID(1)});
    ASSERT_TRUE(doc.get_text("t").insert(0, "abc").ok());
    ASSERT_TRUE(doc.get_list("l").insert(0, KesuValue(1)).ok());
    doc.commit();
    const VersionVector before = doc.oplog_vv();
    auto r = doc.import(blob_of({c.c}, arena));
    if (c.refused) {
      EXPECT_FALSE(r.ok());
    }
    if (!r.ok()) {
      EXPECT_EQ(doc.oplog_vv(), before);
    }
    // The document still works, and says what it holds.
    ASSERT_TRUE(doc.get_text("t").insert(0, "x").ok());
    doc.commit();
    EXPECT_EQ(doc.get_text("t").to_string().substr(0, 1), "x");
    KesuDoc copy(DocOptions{PeerID(2)});
    ASSERT_TRUE(copy.import(*doc.export_updates()).ok());
    EXPECT_TRUE(copy.get_deep_value() == doc.get_deep_value());
  }
}

// A peer's chain on top of the document's version whose tree ops a sound
// editor would have refused (a move into the node's own subtree, a node
// under a parent that never existed): the document either takes the chain
// with those moves dropped, as every replica's move rule drops them, or
// refuses it whole and stays as it was; it never keeps a cycle, and it goes
// on working, with a subscriber or without.
TEST(KesuDoc, UnsoundTreeMovesInAPeersChainAreDropped) {
  SharedArena arena;
  const ContainerIdx tree =
      arena.register_container(ContainerID::root("tr", ContainerType::Kind::Tree));
  auto tree_op = [](TreeOp::Kind kind, TreeID target, std::optional<TreeID> parent) {
    auto op = std::make_shared<TreeOp>();
    op->kind = kind;
    op->target = target;
    op->parent = parent;
    op->position = Bytes{0x80};
    return std::shared_ptr<const TreeOp>(std::move(op));
  };
  const TreeID a{5, 0}, b{5, 1}, stray{5, 3};
  for (bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed);
    KesuDoc doc(DocOptions{PeerID(1)});
    ASSERT_TRUE(doc.get_map("m").insert("x", KesuValue(1)).ok());
    doc.commit();
    size_t events = 0;
    if (subscribed)
      doc.subscribe_root([&](const SubscriberEvent&) {
        ++events;
        return true;
      });
    Change c;
    c.id = ID{5, 0};
    c.lamport = 1;
    c.deps = doc.oplog_frontiers();
    c.ops.push_back(Op{0, tree, tree_op(TreeOp::Kind::Create, a, std::nullopt)});
    c.ops.push_back(Op{1, tree, tree_op(TreeOp::Kind::Create, b, a)});
    c.ops.push_back(Op{2, tree, tree_op(TreeOp::Kind::Move, a, b)});
    c.ops.push_back(Op{3, tree, tree_op(TreeOp::Kind::Create, stray, TreeID{9, 9})});
    const VersionVector before = doc.oplog_vv();
    const bool taken = doc.import(blob_of({c}, arena)).ok();
    TreeHandler t = doc.get_tree("tr");
    if (taken) {
      EXPECT_EQ(t.children(std::nullopt), std::vector<TreeID>{a});
      EXPECT_EQ(t.children(a), std::vector<TreeID>{b});
      EXPECT_EQ(events, subscribed ? 1u : 0u);
    } else {
      EXPECT_EQ(doc.oplog_vv(), before);
      EXPECT_TRUE(t.children(std::nullopt).empty());
      EXPECT_EQ(events, 0u);
    }
    EXPECT_FALSE(t.contains(stray));
    ASSERT_TRUE(doc.get_map("m").insert("y", KesuValue(2)).ok());
    doc.commit();
    // A replica that takes the whole history reads the same.
    KesuDoc copy(DocOptions{PeerID(2)});
    ASSERT_TRUE(copy.import(*doc.export_updates()).ok());
    EXPECT_TRUE(copy.get_deep_value() == doc.get_deep_value());
  }
}

// Peer 1 writes "abc" (Lamports 0-2); peer 5 takes it and adds "x" on it
// (5,0 at Lamport 3).
void write_abc_then_x(KesuDoc& one, KesuDoc& five) {
  ASSERT_TRUE(one.get_text("t").insert(0, "abc").ok());
  one.commit();
  ASSERT_TRUE(five.import(*one.export_updates()).ok());
  ASSERT_TRUE(five.get_text("t").insert(0, "x").ok());
  five.commit();
}

// An imported change receives the Lamport one past its dependencies' and
// past its own peer's previous op, whether that op is its only dependency,
// one of several, or not named at all: the Lamport the sender wrote, one
// more or one less, is replaced, and the history stores the right one.
TEST(KesuDoc, ImportSetsTheLamportOfEveryDependencyShape) {
  // Then peer 1 writes "def" on its own text (Lamports 3-5).
  KesuDoc one(DocOptions{PeerID(1)}), five(DocOptions{PeerID(5)});
  ASSERT_NO_FATAL_FAILURE(write_abc_then_x(one, five));
  ASSERT_TRUE(one.get_text("t").insert(3, "def").ok());
  one.commit();
  auto from_one = one.export_updates();
  auto from_five = five.export_updates();
  ASSERT_TRUE(from_one.ok() && from_five.ok());

  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ArenaText y = arena.alloc_str("y");
  struct Case {
    const char* name;
    Frontiers deps;
    Lamport expect;
  };
  auto both = [](ID a, ID b) {
    Frontiers f(a);
    f.push(b);
    return f;
  };
  const Case cases[] = {
      {"its own previous op only", Frontiers(ID{5, 0}), 4},
      {"own previous op and a later one", both(ID{5, 0}, ID{1, 5}), 6},
      {"a later op, own previous op implied", Frontiers(ID{1, 5}), 6},
      {"an earlier op, own previous op implied", Frontiers(ID{1, 1}), 4},
      {"own previous op and an earlier one", both(ID{5, 0}, ID{1, 1}), 4},
  };
  for (const Case& c : cases) {
    for (int shift : {0, -1, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", shifted by " + std::to_string(shift));
      KesuDoc doc(DocOptions{PeerID(9)});
      ASSERT_TRUE(doc.import(*from_one).ok());
      ASSERT_TRUE(doc.import(*from_five).ok());
      const VersionVector before = doc.oplog_vv();
      Change ch;
      ch.id = ID{5, 1};
      ch.lamport = Lamport(int64_t(c.expect) + shift);
      ch.deps = c.deps;
      ch.ops.push_back(Op{1, text, TextInsertOp{y.bytes, y.unicode_start, y.unicode_len, 0}});
      auto r = doc.import(blob_of({ch}, arena));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(doc.oplog_vv().get(5), 2);
      EXPECT_NE(doc.get_text("t").to_string().find('y'), std::string::npos);
      // The stored change carries the Lamport its dependencies give it.
      auto blob = doc.export_updates(before);
      ASSERT_TRUE(blob.ok());
      auto header = parse_export_header(*blob, true);
      ASSERT_TRUE(header.ok());
      SharedArena scratch;
      auto stored = decode_oplog(*header, VersionVector(), scratch);
      ASSERT_TRUE(stored.ok()) << stored.error().message();
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ((*stored)[0].id, (ID{5, 1}));
      EXPECT_EQ((*stored)[0].lamport, c.expect);
    }
  }
}

// A run of one peer's changes in one blob, each depending on the one before,
// takes the Lamports one past the change before it, whatever its sender
// wrote, whether it goes in at once or comes out of parking; the imported
// range covers the run. A parked change that carries a larger Lamport once
// made the import of its dependency fail, so that a peer could keep honest
// history out.
TEST(KesuDoc, ARunOfOnePeersChangesTakesItsLamportsInOrder) {
  KesuDoc one(DocOptions{PeerID(1)}), five(DocOptions{PeerID(5)});
  ASSERT_NO_FATAL_FAILURE(write_abc_then_x(one, five));
  const auto from_one = one.export_updates();
  const auto from_five = five.export_updates(one.oplog_vv());
  ASSERT_TRUE(from_one.ok() && from_five.ok());

  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ArenaText y = arena.alloc_str("y");
  struct Case {
    const char* name;
    Lamport sent[3];  // the Lamports of (5,1), (5,2), (5,3) in the blob
  };
  const Case cases[] = {
      {"as they should be", {4, 5, 6}},
      {"one less each", {3, 4, 5}},
      {"one more each", {5, 6, 7}},
      {"a jump at the second", {4, 15, 16}},
  };
  for (const Case& c : cases) {
    // Distinct timestamps keep the three changes apart in the store.
    std::vector<Change> run;
    for (int i = 0; i < 3; ++i) {
      Change ch;
      ch.id = ID{5, Counter(1 + i)};
      ch.lamport = c.sent[i];
      ch.deps = Frontiers(ID{5, Counter(i)});
      ch.timestamp = 10 * (i + 1);
      ch.ops.push_back(Op{1 + i, text, TextInsertOp{y.bytes, y.unicode_start, y.unicode_len, 0}});
      run.push_back(std::move(ch));
    }
    const Bytes blob = blob_of(run, arena);
    for (bool parked_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parked_first ? ", parked first" : ", at once"));
      KesuDoc doc(DocOptions{PeerID(9)});
      std::optional<ImportStatus> status;
      if (parked_first) {
        status = doc.import(blob).value();
        ASSERT_TRUE(doc.import(*from_one).ok());
        auto released = doc.import(*from_five);
        ASSERT_TRUE(released.ok()) << released.error().message();
        EXPECT_EQ(doc.parked_changes(), 0u);
      } else {
        ASSERT_TRUE(doc.import(*from_one).ok());
        ASSERT_TRUE(doc.import(*from_five).ok());
        status = doc.import(blob).value();
        ASSERT_EQ(status->imported.count(5), 1u);
        EXPECT_EQ(status->imported.at(5), (std::pair<Counter, Counter>{1, 4}));
      }
      EXPECT_EQ(doc.oplog_vv().get(5), 4);
      EXPECT_EQ(doc.get_text("t").to_string(), "yyyxabc");
      // Each stored change carries the Lamport the import gave it.
      VersionVector before;
      before.set(1, 3);
      before.set(5, 1);
      auto exported = doc.export_updates(before);
      ASSERT_TRUE(exported.ok());
      auto header = parse_export_header(*exported, true);
      ASSERT_TRUE(header.ok());
      SharedArena scratch;
      auto stored = decode_oplog(*header, VersionVector(), scratch);
      ASSERT_TRUE(stored.ok()) << stored.error().message();
      ASSERT_EQ(stored->size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*stored)[size_t(i)].id, (ID{5, Counter(1 + i)}));
        EXPECT_EQ((*stored)[size_t(i)].lamport, Lamport(4 + i)) << "change " << i;
      }
    }
  }
}

// A change that names none of its dependencies still follows its own peer's
// previous op: the trackers take each peer's ops in order, and the import
// gives the same text whichever order the calculator is allowed to take.
TEST(KesuDoc, AChangeFollowsItsOwnPreviousOpWhateverItNames) {
  KesuDoc one(DocOptions{PeerID(1)});
  ASSERT_TRUE(one.get_text("t").insert(0, "abc").ok());
  one.commit();
  auto abc = one.export_updates();
  ASSERT_TRUE(abc.ok());
  KesuDoc z(DocOptions{PeerID(9)});
  ASSERT_TRUE(z.get_text("t").insert(0, "Z").ok());
  z.commit();
  auto zed = z.export_updates();
  ASSERT_TRUE(zed.ok());
  // Peer 1 writes "def" on the merge of both.
  ASSERT_TRUE(one.import(*zed).ok());
  ASSERT_TRUE(one.get_text("t").insert(4, "def").ok());
  one.commit();
  auto def = one.export_updates();
  ASSERT_TRUE(def.ok());

  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ArenaText y = arena.alloc_str("y");
  // (1,6) puts "y" at the start, naming nothing: its own previous op
  // (Lamport 5) is implied.
  Change next;
  next.id = ID{1, 6};
  next.lamport = 6;
  next.ops.push_back(Op{6, text, TextInsertOp{y.bytes, y.unicode_start, y.unicode_len, 0}});
  const std::vector<uint8_t> blob = blob_of({next}, arena);

  // Own changes first or new changes first into the shared trackers (which
  // imports warm with start versions off), or trackers started where both
  // sides met.
  enum Road { OwnFirst, NewFirst, FromMeet };
  std::map<Road, std::string> seen;
  for (Road road : {OwnFirst, NewFirst, FromMeet}) {
    const bool first = road == NewFirst;
    SCOPED_TRACE(road == FromMeet ? "from where both met"
                 : first          ? "new changes may go first"
                                  : "own changes first");
    const StartVersions start_was =
        TEST_set_start_versions(road == FromMeet ? StartVersions::Near : StartVersions::Off);
    KesuDoc doc(DocOptions{PeerID(7)});
    // A concurrent exchange warms the trackers; "def" then arrives as a
    // plain continuation of the merge, and three own edits follow.
    ASSERT_TRUE(doc.import(*zed).ok());
    ASSERT_TRUE(doc.import(*abc).ok());
    ASSERT_TRUE(doc.import(*def).ok());
    for (size_t at : {0u, 3u, 6u}) {
      ASSERT_TRUE(doc.get_text("t").insert(at, "Q").ok());
      doc.commit();
    }
    const bool was = TEST_set_new_changes_first(first);
    const size_t went_first = TEST_imports_with_new_changes_first();
    const size_t walks = TEST_start_version_diffs();
    auto r = doc.import(blob);
    TEST_set_new_changes_first(was);
    TEST_set_start_versions(start_was);
    // "def" came on the merge of two heads, which is never a `Linear` diff:
    // the trackers replayed it, so its successor may go first when allowed.
    EXPECT_EQ(TEST_imports_with_new_changes_first(), went_first + (first ? 1 : 0));
    // Made on no version of the history (it names nothing, and its own
    // previous op sits on a merge), it cannot be diffed from where both met:
    // that road gives way to the shared trackers.
    EXPECT_EQ(TEST_start_version_diffs(), walks);
    ASSERT_TRUE(r.ok()) << r.error().message();
    seen[road] = doc.get_text("t").to_string();
    EXPECT_EQ(doc.oplog_vv().get(1), 7);
  }
  EXPECT_EQ(seen[NewFirst], seen[OwnFirst]);
  EXPECT_EQ(seen[FromMeet], seen[OwnFirst]);
  EXPECT_NE(seen[OwnFirst].find('y'), std::string::npos);
}

TEST(KesuDoc, ParkedChangesAreBoundedAndCounted) {
  Replica a(1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(a.doc.get_list("l").insert(0, KesuValue(i)).ok());
    a.doc.commit();
  }
  ASSERT_EQ(a.sent.size(), 4u);  // one blob per commit
  KesuDoc b(DocOptions{PeerID(2), {}, 1000, 2});
  size_t parked = 0, dropped = 0;
  for (int i = 3; i >= 1; --i) {
    auto s = b.import(a.sent[i]);
    ASSERT_TRUE(s.ok());
    parked = s->parked.size();
    dropped += s->dropped;
  }
  EXPECT_EQ(parked, 2u);
  EXPECT_EQ(dropped, 1u);
  // The dropped change comes again with a later exchange.
  ASSERT_TRUE(b.import(a.sent[0]).ok());
  auto rest = a.doc.export_updates(b.oplog_vv());
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  ASSERT_TRUE(b.import(*rest).ok());
  EXPECT_EQ(b.get_list("l").len(), 4u);
  EXPECT_EQ(b.parked_changes(), 0u);
}

// A document dropped gives its arenas' memory back: the thread's cache of
// released segments is for the trees a diff builds and drops, and a large
// document's segments would fill it for nobody. Run on a thread of its own,
// whose cache starts empty.
TEST(KesuDoc, ADroppedDocumentLeavesNoSegmentsInTheThreadsCache) {
  size_t kept = SIZE_MAX;
  std::thread([&] {
    {
      KesuDoc doc(DocOptions{PeerID(1)});
      auto text = doc.get_text("text");
      // Characters typed at scattered places: one run each, enough runs for
      // the text's tree to take segments the cache would keep.
      std::mt19937 rng(7);
      for (size_t i = 0; i < 3000; ++i) ASSERT_TRUE(text.insert(rng() % (i + 1), "x").ok());
      doc.commit();
    }
    kept = arena_detail::segment_cache_bytes();
  }).join();
  EXPECT_EQ(kept, 0u);
}

}  // namespace doc_test
}  // namespace kesu
