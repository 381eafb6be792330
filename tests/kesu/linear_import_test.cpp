// Imports whose changes extend the receiver's version along one chain are
// diffed in `Linear` mode, from the ops alone. They must end where the
// replayed diff ends, leave the trackers able to merge later concurrent
// edits, and refuse positions outside the state.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "kesu/change_store/block_encode.h"
#include "kesu/diff/richtext_linear.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/linear_text.h"
#include "test_support.h"
#include "util/json_reader.h"

namespace kesu {
namespace linear_import_test {

// A document edited by one peer over many commits: text typed and deleted
// at random places, a list with a child map, a map and a counter.
void edit(KesuDoc& doc, uint32_t seed, int commits) {
  std::mt19937 rng(seed);
  auto text = doc.get_text("t");
  auto list = doc.get_list("l");
  auto map = doc.get_map("m");
  auto counter = doc.get_counter("c");
  for (int i = 0; i < commits; ++i) {
    const size_t tl = text.len();
    if (tl > 3 && rng() % 3 == 0)
      ASSERT_TRUE(text.erase(rng() % (tl - 2), 1 + rng() % 2).ok());
    else
      ASSERT_TRUE(text.insert(tl ? rng() % (tl + 1) : 0, i % 5 ? "ab" : "é").ok());
    const size_t ll = list.len();
    if (ll > 2 && rng() % 4 == 0)
      ASSERT_TRUE(list.erase(rng() % ll, 1).ok());
    else
      ASSERT_TRUE(list.insert(ll ? rng() % (ll + 1) : 0, KesuValue(int64_t(i))).ok());
    if (i == 3) {
      auto child = list.insert_container(0, ContainerType::Kind::Map);
      ASSERT_TRUE(child.ok());
      ASSERT_TRUE(doc.map_of(*child).insert("k", KesuValue(int64_t(7))).ok());
    }
    ASSERT_TRUE(map.insert("k" + std::to_string(rng() % 4), KesuValue(int64_t(i))).ok());
    if (i % 7 == 6) {
      ASSERT_TRUE(map.erase("k0").ok());
    }
    ASSERT_TRUE(counter.increment(0.5).ok());
    doc.commit();
  }
}

TEST(KesuLinearImport, EndsWhereTheReplayedDiffEnds) {
  KesuDoc src(DocOptions{PeerID(1)});
  edit(src, 3, 60);
  auto all = src.export_updates();
  ASSERT_TRUE(all.ok());

  // With nobody listening: the state takes the diffs without events.
  KesuDoc direct(DocOptions{PeerID(2)});
  ASSERT_TRUE(direct.import(*all).ok());
  // A subscriber makes the state turn the same diffs into events.
  KesuDoc replayed(DocOptions{PeerID(3)});
  size_t events = 0;
  replayed.subscribe_root([&](const SubscriberEvent&) { return ++events, true; });
  ASSERT_TRUE(replayed.import(*all).ok());
  EXPECT_GT(events, 0u);
  // In pieces, each one extending what the receiver holds.
  KesuDoc pieces(DocOptions{PeerID(4)});
  const Counter end = src.oplog_vv().get(1);
  for (Counter from = 0; from < end; from += 37) {
    VersionVector lo, hi;
    lo.set(1, from);
    hi.set(1, std::min<Counter>(end, from + 37));
    auto part = src.export_updates_range(lo, hi);
    ASSERT_TRUE(part.ok());
    // A range naming one peer is written without the walk over every peer
    // of the history: the walk gives the same bytes.
    VersionVector hi_walked = hi;
    hi_walked.set(77, 0);
    EXPECT_EQ(src.export_updates_range(lo, hi_walked).value(), *part) << from;
    ASSERT_TRUE(pieces.import(*part).ok());
  }
  for (KesuDoc* d : {&direct, &replayed, &pieces}) {
    EXPECT_TRUE(d->get_deep_value() == src.get_deep_value());
    EXPECT_EQ(d->export_state_bytes(), src.export_state_bytes());
    EXPECT_EQ(d->oplog_vv(), src.oplog_vv());
  }

  // Concurrent edits after a linear import merge as on any replica: the
  // trackers catch up with the history they did not replay.
  edit(src, 5, 10);
  edit(direct, 6, 10);
  auto to_direct = src.export_updates(direct.oplog_vv());
  auto to_src = direct.export_updates(src.oplog_vv());
  ASSERT_TRUE(to_direct.ok() && to_src.ok());
  ASSERT_TRUE(direct.import(*to_direct).ok());
  ASSERT_TRUE(src.import(*to_src).ok());
  EXPECT_TRUE(direct.get_deep_value() == src.get_deep_value());
  EXPECT_EQ(direct.export_state_bytes(), src.export_state_bytes());
  // And checkout back to the shared version still works on the receiver.
  ASSERT_TRUE(direct.checkout(Frontiers(ID{1, end - 1})).ok());
  EXPECT_TRUE(direct.get_deep_value() == pieces.get_deep_value());
  ASSERT_TRUE(direct.checkout_to_latest().ok());
}

Bytes updates_blob(const Change& c, const SharedArena& arena) {
  auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
    write_updates_block(out, encode_change_block({c}, arena));
    return KesuResult<void>();
  });
  return std::move(blob).value();
}

TEST(KesuLinearImport, RefusesPositionsOutsideTheState) {
  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ContainerIdx list =
      arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  auto at = arena.alloc_str("zz");
  auto [vs, ve] = arena.alloc_values({KesuValue(int64_t(5))});
  struct Case {
    const char* name;
    Op op;
  };
  // Every op names a place past the end of a state holding "abc" and [1].
  const Case cases[] = {
      {"text insert", Op{0, text, TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, 9}}},
      {"text delete", Op{0, text, DeleteOp{ID{1, 0}, 2, 5}}},
      {"list insert", Op{0, list, ListInsertOp{vs, ve, 4}}},
      {"list delete", Op{0, list, DeleteOp{ID{1, 3}, 0, 2}}},
      {"backward list delete", Op{0, list, DeleteOp{ID{1, 3}, 1, -3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc doc(DocOptions{PeerID(1)});
    ASSERT_TRUE(doc.get_text("t").insert(0, "abc").ok());
    ASSERT_TRUE(doc.get_list("l").insert(0, KesuValue(int64_t(1))).ok());
    doc.commit();
    const KesuValue value = doc.get_deep_value();
    const VersionVector vv = doc.oplog_vv();
    // The change depends on exactly what the document holds.
    Change ch;
    ch.id = ID{7, 0};
    ch.lamport = 4;
    ch.deps = doc.oplog_frontiers();
    ch.ops.push_back(c.op);
    ch.ops.back().counter = 0;
    EXPECT_FALSE(doc.import(updates_blob(ch, arena)).ok());
    EXPECT_EQ(doc.oplog_vv(), vv);
    EXPECT_TRUE(doc.get_deep_value() == value);
    // The document goes on working.
    ASSERT_TRUE(doc.get_text("t").insert(3, "d").ok());
    doc.commit();
    EXPECT_EQ(doc.get_text("t").to_string(), "abcd");
  }
  // Into a new document the text starts empty and is built whole: a
  // change that types "ab" and then names a place past it is refused the
  // same way, and nothing of it stays.
  const Op bad_text[] = {cases[0].op, cases[1].op};
  for (const Op& bad : bad_text) {
    KesuDoc doc(DocOptions{PeerID(1)});
    auto ab = arena.alloc_str("ab");
    Change ch;
    ch.id = ID{7, 0};
    ch.lamport = 0;
    ch.ops.push_back(Op{0, text, TextInsertOp{ab.bytes, ab.unicode_start, ab.unicode_len, 0}});
    ch.ops.push_back(bad);
    ch.ops.back().counter = 2;
    EXPECT_FALSE(doc.import(updates_blob(ch, arena)).ok());
    EXPECT_EQ(doc.oplog_vv().size(), 0u);
    EXPECT_EQ(doc.get_text("t").to_string(), "");
    ASSERT_TRUE(doc.get_text("t").insert(0, "d").ok());
    doc.commit();
    EXPECT_EQ(doc.get_text("t").to_string(), "d");
  }
}

// ---- texts that start empty, built whole from their edits ----------------

// The text a builder holds, one code point per entry with its id, checked
// against the lengths each run claims.
struct Char {
  char32_t cp;
  IdFull id;
  bool operator==(const Char&) const = default;
};

std::vector<Char> chars_of(const std::vector<RichtextStateChunk>& runs) {
  std::vector<Char> out;
  for (const auto& r : runs) {
    const TextChunk& t = r.as_text();
    auto again = TextChunk::make(t.text, t.id);
    EXPECT_TRUE(again.ok());
    if (again.ok()) {
      EXPECT_EQ(t.unicode_len, again->unicode_len);
      EXPECT_EQ(t.utf16_len, again->utf16_len);
    }
    auto b = t.text.bytes();
    IdFull id = t.id;
    for (size_t i = 0; i < b.size();) {
      const size_t n = utf8_char_len(b[i]);
      char32_t cp = n == 1 ? b[i] : b[i] & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (b[i + k] & 0x3F);
      out.push_back({cp, id});
      ++id.counter;
      ++id.lamport;
      i += n;
    }
  }
  return out;
}

std::vector<Char> decode(std::string_view s, IdFull id) {
  std::vector<RichtextStateChunk> one;
  one.push_back(RichtextStateChunk::text(
      TextChunk::make_trusted(BytesSlice::from_bytes(brenvik::as_bytes(s)), id)));
  return chars_of(one);
}

TEST(KesuLinearTextBuilder, HoldsWhatEditsInTurnLeave) {
  // One buffer, so that typed runs can join; ids as one peer types them.
  const std::string typed = "héllo wörld 😀 日本語 abc";
  const BytesSlice all = BytesSlice::from_bytes(brenvik::as_bytes(typed));
  struct Edit {
    bool ins;
    int64_t pos;
    int64_t n;  // insert: bytes taken from the buffer; erase: signed length
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  };
  const Case cases[] = {
      {"typing joins one run", {{true, 0, 1}, {true, 1, 2}, {true, 2, 3}}},
      {"insert in the middle of multi-byte text",
       {{true, 0, 12}, {true, 3, 1}, {true, 1, 4}, {true, 9, 4}}},
      {"forward and backward deletes across runs",
       {{true, 0, 6}, {true, 2, 5}, {true, 0, 4}, {false, 3, 4}, {false, 6, -3}, {false, 0, 1}}},
      {"jumps back and forth",
       {{true, 0, 8},
        {true, 7, 5},
        {true, 0, 4},
        {true, 13, 4},
        {true, 4, 3},
        {false, 2, 10},
        {true, 2, 1}}},
      {"delete everything then type", {{true, 0, 10}, {false, 7, -8}, {true, 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearTextBuilder b(c.edits.size());
    std::vector<Char> model;
    size_t at = 0;  // next byte of the buffer
    Counter counter = 0;
    for (const Edit& e : c.edits) {
      if (e.ins) {
        // Whole characters only: extend the cut to the next lead byte.
        size_t end = at + size_t(e.n);
        while (end < typed.size() && (uint8_t(typed[end]) & 0xC0) == 0x80) ++end;
        const IdFull id{PeerID(7), Lamport(counter), counter};
        auto chars = decode(std::string_view(typed).substr(at, end - at), id);
        ASSERT_TRUE(b.insert(size_t(e.pos), all.slice(at, end), id));
        model.insert(model.begin() + e.pos, chars.begin(), chars.end());
        counter = Counter(counter + int32_t(chars.size()));
        at = end;
      } else {
        ASSERT_TRUE(b.erase(e.pos, e.n));
        const int64_t start = e.n > 0 ? e.pos : e.pos + e.n + 1;
        model.erase(model.begin() + start, model.begin() + start + std::abs(e.n));
      }
      EXPECT_EQ(b.len(), model.size());
    }
    auto runs = std::move(b).finish();
    EXPECT_EQ(chars_of(runs), model);
    // Neighbouring runs that continue each other are one.
    for (size_t i = 1; i < runs.size(); ++i)
      EXPECT_FALSE(runs[i - 1].as_text().can_append(runs[i].as_text())) << i;
  }
}

// Thousands of runs, edited at random places near and far from the last
// one: inserts inside runs and between them, deletes within one run and
// across many, forward and backward, up to emptying the text. The builder
// must hold what a plain model of characters holds after every edit.
TEST(KesuLinearTextBuilder, ManyRunsFollowAModel) {
  std::mt19937_64 rng(0x11ea7);
  const std::string alphabet[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // One buffer for all inserted text, so that typed runs can join.
    std::string typed;
    for (int i = 0; i < 40000; ++i) typed += alphabet[rng() % 5];
    const BytesSlice all = BytesSlice::from_bytes(brenvik::as_bytes(typed));
    const size_t edits = 3000;
    LinearTextBuilder b(edits);
    // Far jumps cost many runs each: the bound is raised so that the
    // builder never gives up here.
    b.allow_edits(1000000);
    std::vector<Char> model;
    size_t at = 0, last = 0;
    Counter counter = 0;
    for (size_t e = 0; e < edits && at < typed.size(); ++e) {
      const size_t len = model.size();
      size_t pos;
      if (rng() % 4 == 0 || len == 0)
        pos = len == 0 ? 0 : rng() % (len + 1);  // far
      else
        pos = std::min(len, size_t(std::max<int64_t>(0, int64_t(last) + int64_t(rng() % 9) - 4)));
      const bool erase = len > 0 && rng() % (round == 3 ? 2 : 4) == 0;
      if (!erase) {
        size_t end = at + 1 + rng() % 6;
        while (end < typed.size() && (uint8_t(typed[end]) & 0xC0) == 0x80) ++end;
        end = std::min(end, typed.size());
        const IdFull id{PeerID(3), Lamport(counter), counter};
        auto chars = decode(std::string_view(typed).substr(at, end - at), id);
        ASSERT_TRUE(b.insert(pos, all.slice(at, end), id)) << e;
        model.insert(model.begin() + pos, chars.begin(), chars.end());
        counter = Counter(counter + int32_t(chars.size()));
        at = end;
        last = pos + chars.size();
      } else {
        // Mostly short deletes; some long ones that cross many runs.
        const size_t start = std::min(pos, len - 1);
        const size_t room = len - start;
        const size_t n = 1 + rng() % (rng() % 8 == 0 ? room : std::min<size_t>(room, 4));
        const bool backward = rng() % 2 == 0;
        if (backward) {
          ASSERT_TRUE(b.erase(int64_t(start + n - 1), -int64_t(n))) << e;
        } else {
          ASSERT_TRUE(b.erase(int64_t(start), int64_t(n))) << e;
        }
        model.erase(model.begin() + start, model.begin() + start + n);
        last = start;
      }
      ASSERT_EQ(b.len(), model.size()) << e;
    }
    ASSERT_GT(model.size() + at, 1000u);
    auto runs = std::move(b).finish();
    EXPECT_EQ(chars_of(runs), model);
    for (size_t i = 1; i < runs.size(); ++i)
      EXPECT_FALSE(runs[i - 1].as_text().can_append(runs[i].as_text())) << i;
  }
}

TEST(KesuLinearTextBuilder, RefusesWhatTheStateRefusesAndGivesUpOnTooMuchWork) {
  const BytesSlice abc = BytesSlice::from_bytes(brenvik::as_bytes(std::string_view("abc")));
  const uint8_t broken[] = {0xC3, 0x28};
  const BytesSlice bad = BytesSlice::from_bytes(broken);
  struct Case {
    const char* name;
    std::function<bool(LinearTextBuilder&)> edit;
  };
  const IdFull id{PeerID(1), 10, 10};
  const Case cases[] = {
      {"insert past the end", [&](LinearTextBuilder& b) { return b.insert(4, abc, id); }},
      {"empty insert", [&](LinearTextBuilder& b) { return b.insert(0, abc.slice(1, 1), id); }},
      {"invalid UTF-8", [&](LinearTextBuilder& b) { return b.insert(0, bad, id); }},
      {"delete past the end", [&](LinearTextBuilder& b) { return b.erase(2, 2); }},
      {"backward delete before the start", [&](LinearTextBuilder& b) { return b.erase(1, -3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearTextBuilder b(2);
    ASSERT_TRUE(b.insert(0, abc, IdFull{PeerID(1), 0, 0}));
    EXPECT_FALSE(c.edit(b));
  }
  // Many runs, then edits that cross all of them every time.
  const size_t runs = 2000, jumps = 400;
  LinearTextBuilder b(runs + jumps);
  for (size_t i = 0; i < runs; ++i)
    ASSERT_TRUE(b.insert(0, abc.slice(0, 1), IdFull{PeerID(2), Lamport(i), Counter(i)}));
  bool gave_up = false;
  for (size_t i = 0; i < jumps && !gave_up; ++i)
    gave_up =
        !b.insert(i % 2 ? 0 : b.len(), abc.slice(1, 2), IdFull{PeerID(3), Lamport(i), Counter(i)});
  EXPECT_TRUE(gave_up);
}

// One log line per event a subscriber is told: the container and its diff
// (text and list diffs in full, map diffs by their keys).
std::string describe(const SubscriberEvent& e) {
  std::string out;
  for (const ContainerEvent* ce : e.events) {
    out += ce->id.to_string() + ": ";
    if (const auto* t = std::get_if<TextDelta>(&ce->diff.get())) {
      out += t->debug();
    } else if (const auto* l = std::get_if<ListDelta>(&ce->diff.get())) {
      out += l->debug();
    } else if (const auto* m = std::get_if<MapDelta>(&ce->diff.get())) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : m->updated) keys.emplace_back(k.as_str());
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) out += k + ",";
    }
    out += "\n";
  }
  return out;
}

// A new document holding `blob`, imported with texts built whole or op by op.
std::unique_ptr<KesuDoc> import_with(const Bytes& blob, bool whole) {
  TEST_set_linear_texts_built_whole(whole);
  auto d = std::make_unique<KesuDoc>(DocOptions{PeerID(500)});
  const size_t built = TEST_linear_texts_built_whole();
  EXPECT_TRUE(d->import(blob).ok());
  if (!whole) {
    EXPECT_EQ(TEST_linear_texts_built_whole(), built);
  }
  TEST_set_linear_texts_built_whole(true);
  return d;
}

// Imports `blob` both ways and checks that the documents agree: value, every
// export, and the events of what happens to them next (local edits, a
// concurrent change from `other`, a checkout and back). Returns whether the
// whole build was taken.
bool expect_same_both_ways(const Bytes& blob, KesuDoc& other) {
  const size_t built = TEST_linear_texts_built_whole();
  auto whole = import_with(blob, true);
  const bool taken = TEST_linear_texts_built_whole() > built;
  auto op_by_op = import_with(blob, false);
  KesuDoc* docs[] = {whole.get(), op_by_op.get()};
  EXPECT_TRUE(whole->get_deep_value() == op_by_op->get_deep_value());
  // Lengths in every unit: the built runs carry their own counts.
  for (const char* name : {"t", "u"})
    for (TextUnit unit : {TextUnit::Bytes, TextUnit::Unicode, TextUnit::Utf16})
      EXPECT_EQ(whole->get_text(name).len(unit), op_by_op->get_text(name).len(unit)) << name;
  EXPECT_EQ(whole->export_snapshot().value(), op_by_op->export_snapshot().value());
  EXPECT_EQ(whole->export_updates().value(), op_by_op->export_updates().value());
  EXPECT_EQ(whole->export_state_bytes(), op_by_op->export_state_bytes());
  auto shallow = [](KesuDoc& d) {
    return d.export_blob(ExportMode::shallow_snapshot(d.oplog_frontiers())).value();
  };
  EXPECT_EQ(shallow(*whole), shallow(*op_by_op));

  std::string log[2];
  for (int i = 0; i < 2; ++i)
    docs[i]->subscribe_root([&log, i](const SubscriberEvent& e) {
      log[i] += describe(e);
      return true;
    });
  auto concurrent = other.export_updates(whole->oplog_vv());
  EXPECT_TRUE(concurrent.ok());
  if (!concurrent.ok()) return taken;
  const Frontiers before = whole->oplog_frontiers();
  for (KesuDoc* d : docs) {
    auto t = d->get_text("t");
    const size_t n = t.len();
    EXPECT_TRUE(t.insert(n / 2, "XY😀").ok());
    // A place counted in UTF-16 units, past any surrogate pairs before it.
    EXPECT_TRUE(t.insert(t.len(TextUnit::Utf16) / 3, "w", TextUnit::Utf16).ok());
    if (n > 4) {
      EXPECT_TRUE(t.erase(n / 3, 2).ok());
    }
    EXPECT_TRUE(t.mark(0, std::min<size_t>(3, t.len()), "bold", KesuValue(true)).ok());
    EXPECT_TRUE(t.insert(0, "é").ok());
    d->commit();
    EXPECT_TRUE(d->import(*concurrent).ok());
    EXPECT_TRUE(d->checkout(before).ok());
    EXPECT_TRUE(d->checkout_to_latest().ok());
  }
  EXPECT_FALSE(log[0].empty());
  EXPECT_EQ(log[0], log[1]);
  EXPECT_TRUE(whole->get_deep_value() == op_by_op->get_deep_value());
  EXPECT_EQ(whole->get_text("t").get_richtext(), op_by_op->get_text("t").get_richtext());
  EXPECT_EQ(whole->export_snapshot().value(), op_by_op->export_snapshot().value());
  return taken;
}

// Random edits of two texts, a list and a map by one peer.
void edit_texts(KesuDoc& doc, std::mt19937& rng, int commits) {
  struct Piece {
    const char* text;
    size_t len;  // code points
  };
  static const Piece pieces[] = {{"a", 1}, {"bc", 2}, {"é", 1}, {"😀x", 2}, {"日本", 2}, {"  ", 2}};
  auto t = doc.get_text("t");
  auto u = doc.get_text("u");
  for (int i = 0; i < commits; ++i) {
    auto& text = rng() % 4 ? t : u;
    const int ops = 1 + int(rng() % 6);
    size_t pos = text.len() ? rng() % (text.len() + 1) : 0;
    for (int k = 0; k < ops; ++k) {
      const size_t len = text.len();
      pos = std::min(pos, len);
      switch (rng() % 5) {
        case 0:  // a backspace
          if (pos > 0) {
            ASSERT_TRUE(text.erase(--pos, 1).ok());
          }
          break;
        case 1:  // a delete of a few at a random place
          if (len > 3) {
            pos = rng() % (len - 2);
            ASSERT_TRUE(text.erase(pos, 1 + rng() % 2).ok());
          }
          break;
        default: {  // typing on from the cursor
          const Piece& piece = pieces[rng() % std::size(pieces)];
          ASSERT_TRUE(text.insert(pos, piece.text).ok());
          pos += piece.len;
        }
      }
    }
    if (rng() % 5 == 0) {
      ASSERT_TRUE(doc.get_list("l").insert(0, KesuValue(int64_t(i))).ok());
    }
    if (rng() % 5 == 0) {
      const std::string key = "k" + std::to_string(rng() % 3);
      ASSERT_TRUE(doc.get_map("m").insert(key, KesuValue(int64_t(i))).ok());
    }
    doc.commit();
  }
}

TEST(KesuLinearImport, TextsBuiltWholeMatchTheOpByOpRoad) {
  struct Case {
    const char* name;
    int peers;
    bool concurrent;  // peers edit without seeing each other's last edits
    int rounds;
  };
  const Case cases[] = {
      {"one peer", 1, false, 80},
      {"peers taking turns (one chain)", 3, false, 30},
      {"concurrent peers", 3, true, 30},
  };
  for (const auto& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::vector<std::unique_ptr<KesuDoc>> peers;
      for (int p = 0; p < c.peers; ++p)
        peers.push_back(std::make_unique<KesuDoc>(DocOptions{PeerID(10 + p)}));
      auto sync = [](KesuDoc& to, KesuDoc& from) {
        auto u = from.export_updates(to.oplog_vv());
        ASSERT_TRUE(u.ok());
        ASSERT_TRUE(to.import(*u).ok());
      };
      for (int r = 0; r < c.rounds; ++r) {
        const int p = int(rng() % uint32_t(c.peers));
        if (!c.concurrent || rng() % 3 == 0)
          for (auto& q : peers) sync(*peers[p], *q);
        edit_texts(*peers[p], rng, 1 + int(rng() % 3));
      }
      for (auto& q : peers) sync(*peers[0], *q);
      // A peer that goes on from part of the history: its edits arrive
      // concurrently with the receivers' own.
      KesuDoc other(DocOptions{PeerID(99)});
      VersionVector half;
      const VersionVector all = peers[0]->oplog_vv();
      for (const auto& [peer, end] : all.entries()) half.set(peer, end / 2);
      ASSERT_TRUE(other.import(peers[0]->export_updates_range(VersionVector(), half).value()).ok());
      std::mt19937 orng(seed + 100);
      edit_texts(other, orng, 3);

      const bool taken = expect_same_both_ways(peers[0]->export_updates().value(), other);
      // One chain of changes takes the whole build; concurrent histories
      // take the calculator's road.
      EXPECT_EQ(taken, !c.concurrent);
    }
  }
}

// A chain of edits onto a text the receiver holds: ops that stay inside the
// text they typed at its start take the run buffer; the first op that
// reaches past it (or a style) hands the runs to the delta, which composes
// the rest. Either way the receiver ends where the sender is, tells the
// same events as with the run buffer off, and only the first case is
// answered from the runs alone.
TEST(KesuLinearImport, OpsLeavingTheTypedPrefixComposeTheRest) {
  using Edit = std::function<void(TextHandler&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool runs_alone;
  };
  const Case cases[] = {
      {"typing and erasing inside the typed prefix",
       [](TextHandler& t) {
         ASSERT_TRUE(t.insert(0, "abc").ok());
         ASSERT_TRUE(t.insert(1, "é").ok());
         ASSERT_TRUE(t.erase(0, 2).ok());
       },
       true},
      {"typing at the start, then at the end",
       [](TextHandler& t) {
         ASSERT_TRUE(t.insert(0, "ab").ok());
         ASSERT_TRUE(t.insert(t.len(), "z").ok());
         ASSERT_TRUE(t.insert(1, "q").ok());
       },
       false},
      {"a delete across the end of the typed prefix",
       [](TextHandler& t) {
         ASSERT_TRUE(t.insert(0, "ab").ok());
         ASSERT_TRUE(t.erase(1, 4).ok());
         ASSERT_TRUE(t.insert(0, "x").ok());
       },
       false},
      {"an edit inside the old text first",
       [](TextHandler& t) {
         ASSERT_TRUE(t.insert(5, "__").ok());
         ASSERT_TRUE(t.insert(0, "a").ok());
       },
       false},
      {"a style over the typed prefix",
       [](TextHandler& t) {
         ASSERT_TRUE(t.insert(0, "ab").ok());
         ASSERT_TRUE(t.mark(0, 4, "bold", KesuValue(true)).ok());
         ASSERT_TRUE(t.insert(1, "c").ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc src(DocOptions{PeerID(1)});
    ASSERT_TRUE(src.get_text("t").insert(0, "hello world").ok());
    src.commit();
    const Bytes base = src.export_updates().value();
    const VersionVector at_base = src.oplog_vv();
    auto t = src.get_text("t");
    c.edit(t);
    src.commit();
    const Bytes chain = src.export_updates(at_base).value();

    std::string log[2];
    std::unique_ptr<KesuDoc> docs[2];
    size_t taken[2];
    for (int runs = 0; runs < 2; ++runs) {
      docs[runs] = std::make_unique<KesuDoc>(DocOptions{PeerID(20 + runs)});
      KesuDoc& d = *docs[runs];
      ASSERT_TRUE(d.import(base).ok());
      d.subscribe_root([&log, runs](const SubscriberEvent& e) {
        log[runs] += describe(e);
        return true;
      });
      const bool was = TEST_set_linear_texts_built_whole(runs == 1);
      const size_t before = TEST_linear_texts_built_whole();
      ASSERT_TRUE(d.import(chain).ok());
      taken[runs] = TEST_linear_texts_built_whole() - before;
      TEST_set_linear_texts_built_whole(was);
      EXPECT_EQ(d.get_text("t").get_richtext(), src.get_text("t").get_richtext());
      EXPECT_EQ(d.export_state_bytes(), src.export_state_bytes());
    }
    EXPECT_FALSE(log[1].empty());
    EXPECT_EQ(log[0], log[1]);
    EXPECT_EQ(taken[0], 0u);
    EXPECT_EQ(taken[1], c.runs_alone ? 1u : 0u);
    // A later concurrent edit merges as on the sender: the trackers catch
    // up with what the linear diff did not replay.
    KesuDoc other(DocOptions{PeerID(30)});
    ASSERT_TRUE(other.import(base).ok());
    ASSERT_TRUE(other.get_text("t").insert(3, "OTHER").ok());
    other.commit();
    const Bytes concurrent = other.export_updates(at_base).value();
    ASSERT_TRUE(src.import(concurrent).ok());
    for (auto& d : docs) {
      ASSERT_TRUE(d->import(concurrent).ok());
      EXPECT_EQ(d->get_text("t").to_string(), src.get_text("t").to_string());
    }
  }
}

// An import folds each run of one peer's changes into one before the diff
// reads them. Folded or not, a document reads alike, exports alike and
// tells its subscriber the same events, whether the runs go into an empty
// document, onto a part of their history, or beside a concurrent edit.
TEST(KesuLinearImport, FoldedRunsImportAsTheirChanges) {
  DocOptions one_per_commit{PeerID(1)};
  one_per_commit.merge_window_s = -1;
  KesuDoc src(one_per_commit);
  edit(src, 11, 40);
  const VersionVector half = src.oplog_vv();
  auto moves = src.get_movable_list("ml");
  auto tree = src.get_tree("tr");
  std::optional<TreeID> node;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(moves.insert(0, KesuValue(int64_t(i))).ok());
    if (i > 2 && i % 3 == 0) {
      ASSERT_TRUE(moves.move(0, moves.len() - 1).ok());
    }
    if (i % 4 == 1) {
      ASSERT_TRUE(moves.set(1, KesuValue::string("s")).ok());
    }
    auto made = tree.create(i % 2 ? node : std::nullopt);
    ASSERT_TRUE(made.ok());
    if (i % 5 == 4) {
      ASSERT_TRUE(tree.move(*made, std::nullopt, 0).ok());
    }
    node = *made;
    src.commit();
  }
  edit(src, 12, 40);
  const Bytes all = src.export_updates().value();
  const Bytes first_half = src.export_updates_range(VersionVector(), half).value();
  // A concurrent edit of another peer on the first half.
  KesuDoc beside(DocOptions{PeerID(2)});
  ASSERT_TRUE(beside.import(first_half).ok());
  edit(beside, 13, 5);
  const Bytes concurrent = beside.export_updates(half).value();

  struct Case {
    const char* name;
    std::vector<const Bytes*> before;  // imported before the subscriber listens
  };
  const Case cases[] = {
      {"into an empty document", {}},
      {"onto the first half", {&first_half}},
      {"beside a concurrent edit", {&first_half, &concurrent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log[2];
    std::unique_ptr<KesuDoc> docs[2];
    for (int fold = 0; fold < 2; ++fold) {
      docs[fold] = std::make_unique<KesuDoc>(DocOptions{PeerID(40)});
      KesuDoc& d = *docs[fold];
      for (const Bytes* b : c.before) ASSERT_TRUE(d.import(*b).ok());
      d.subscribe_root([&log, fold](const SubscriberEvent& e) {
        log[fold] += describe(e);
        return true;
      });
      const bool was = TEST_set_fold_imported_runs(fold == 1);
      auto r = d.import(all);
      TEST_set_fold_imported_runs(was);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_FALSE(log[1].empty());
    EXPECT_EQ(log[0], log[1]);
    EXPECT_TRUE(docs[0]->get_deep_value() == docs[1]->get_deep_value());
    EXPECT_EQ(docs[0]->export_state_bytes(), docs[1]->export_state_bytes());
    EXPECT_EQ(docs[0]->export_updates().value(), docs[1]->export_updates().value());
    EXPECT_EQ(docs[0]->export_snapshot().value(), docs[1]->export_snapshot().value());
    if (c.before.size() < 2) {
      EXPECT_TRUE(docs[1]->get_deep_value() == src.get_deep_value());
    }
    // What they do next stays alike: a local edit, a checkout and back.
    for (int fold = 0; fold < 2; ++fold) {
      KesuDoc& d = *docs[fold];
      ASSERT_TRUE(d.get_text("t").insert(0, "Q").ok());
      d.commit();
      ASSERT_TRUE(d.checkout(Frontiers(ID{1, half.get(1) - 1})).ok());
      ASSERT_TRUE(d.checkout_to_latest().ok());
    }
    EXPECT_EQ(log[0], log[1]);
    EXPECT_EQ(docs[0]->export_state_bytes(), docs[1]->export_state_bytes());
  }
}

// An editing trace as this test reads it: its kind, the text before and
// after, and each transaction's patches (position, characters deleted,
// text inserted). Read with the library's pull reader, which keeps only
// these: a generic tree of a 16 MB trace, built by unoptimised test code,
// took longer than everything the test does with it.
struct Trace {
  struct Patch {
    size_t pos = 0;
    size_t del = 0;
    std::string ins;
  };
  std::string kind;
  std::string start;
  std::string end;
  std::vector<std::vector<Patch>> txns;
};

brenvik::Result<Trace, brenvik::JsonError> read_trace(std::string_view raw) {
  using brenvik::Err;
  brenvik::JsonReader r(raw);
  Trace t;
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) break;
    if (key == "kind") {
      BRENVIK_TRY(t.kind, r.read_string());
    } else if (key == "startContent") {
      BRENVIK_TRY(t.start, r.read_string());
    } else if (key == "endContent") {
      BRENVIK_TRY(t.end, r.read_string());
    } else if (key == "txns") {
      BRENVIK_TRY_VOID(r.begin_array());
      for (;;) {
        BRENVIK_TRY(bool txn, r.next_element());
        if (!txn) break;
        std::vector<Trace::Patch>& patches = t.txns.emplace_back();
        BRENVIK_TRY_VOID(r.begin_object());
        for (;;) {
          BRENVIK_TRY(bool field, r.next_key(key));
          if (!field) break;
          if (key != "patches") {
            BRENVIK_TRY_VOID(r.skip_value());
            continue;
          }
          BRENVIK_TRY_VOID(r.begin_array());
          for (;;) {
            BRENVIK_TRY(bool patch, r.next_element());
            if (!patch) break;
            Trace::Patch& p = patches.emplace_back();
            // Each of the three parts must be there, and nothing more.
            auto part = [&r](bool wanted) -> brenvik::JsonStatus {
              BRENVIK_TRY(bool there, r.next_element());
              if (there != wanted) return Err(r.error("a patch is [position, deleted, inserted]"));
              return {};
            };
            BRENVIK_TRY_VOID(r.begin_array());
            BRENVIK_TRY_VOID(part(true));
            BRENVIK_TRY(p.pos, r.read_u64());
            BRENVIK_TRY_VOID(part(true));
            BRENVIK_TRY(p.del, r.read_u64());
            BRENVIK_TRY_VOID(part(true));
            BRENVIK_TRY(p.ins, r.read_string());
            BRENVIK_TRY_VOID(part(false));
          }
        }
      }
    } else {
      BRENVIK_TRY_VOID(r.skip_value());
    }
  }
  BRENVIK_TRY_VOID(r.finish());
  return t;
}

// Every sequential editing trace present (one peer typing, one change per
// trace transaction; tools/kesu_trace measures imports on them): the text
// built whole matches the op-by-op road, and its updates merge both ways.
// Concurrent traces are another kind and are left to the replay tool.
TEST(KesuLinearImport, TraceTextBuiltWholeMatchesTheOpByOpRoad) {
  const auto dir = brenvik::testing::vectors_dir() / "traces";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no traces at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().string().ends_with(".json.gz")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  size_t ran = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    gzFile f = gzopen(path.c_str(), "rb");
    ASSERT_TRUE(f) << "cannot open " << path;
    std::string raw;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) raw.append(buf, size_t(n));
    gzclose(f);
    auto read = read_trace(raw);
    raw.clear();
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    const Trace& trace = *read;
    if (trace.kind == "concurrent") continue;
    KesuDoc src(DocOptions{PeerID(1)});
    auto text = src.get_text("t");
    if (!trace.start.empty()) {
      ASSERT_TRUE(text.insert(0, trace.start).ok());
      src.commit();
    }
    for (const auto& txn : trace.txns) {
      for (const Trace::Patch& p : txn) {
        if (p.del) {
          ASSERT_TRUE(text.erase(p.pos, p.del).ok());
        }
        if (!p.ins.empty()) {
          ASSERT_TRUE(text.insert(p.pos, p.ins).ok());
        }
      }
      src.commit();
    }
    ASSERT_EQ(text.to_string(), trace.end);
    KesuDoc other(DocOptions{PeerID(2)});
    ASSERT_TRUE(other.get_text("t").insert(0, "elsewhere").ok());
    other.commit();
    EXPECT_TRUE(expect_same_both_ways(src.export_updates().value(), other));
    ++ran;
  }
  RecordProperty("sequential_traces", int(ran));
  if (ran == 0)
    GTEST_SKIP() << "none of the " << files.size() << " traces in " << dir << " is sequential";
}

}  // namespace linear_import_test
}  // namespace kesu
