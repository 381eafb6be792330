// Edit notes: how the notes of consecutive edits merge, how a commit turns
// notes and ops into events (an op cut where its notes differ, one list
// entry per op), the internal errors of notes and ops that disagree, and
// what a failed commit leaves of the containers it created.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kesu/doc/edit_note.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/container_state.h"
#include "kesu/state/list_state.h"

namespace kesu {
namespace doc_edit_notes_test {

struct SpanCase {
  DeleteSpan last, next;
  std::optional<DeleteSpan> want;
};

TEST(EditNotes, DeleteSpansCombineOnlyWhenTheyContinueEachOther) {
  const std::vector<SpanCase> cases = {
      {{4, 1}, {3, 1}, DeleteSpan{4, -2}},    // backspace, backspace
      {{3, 1}, {3, 1}, DeleteSpan{3, 2}},     // delete, delete
      {{4, -2}, {2, 1}, DeleteSpan{4, -3}},   // a third backspace
      {{3, 2}, {3, 1}, DeleteSpan{3, 3}},     // forward run, one more forward
      {{3, 1}, {3, 4}, DeleteSpan{3, 5}},     // one, then a forward run
      {{3, 1}, {2, -3}, DeleteSpan{3, -4}},   // one, then a backward run before it
      {{3, 2}, {3, 3}, DeleteSpan{3, 5}},     // two forward runs
      {{6, -2}, {4, -2}, DeleteSpan{6, -4}},  // two backward runs
      {{5, 1}, {3, 1}, std::nullopt},         // a gap
      {{3, 2}, {4, 2}, std::nullopt},         // forward run, then another further on
      {{6, -2}, {5, -2}, std::nullopt},       // backward runs that overlap
      {{3, 2}, {3, -2}, std::nullopt},        // forward, then backward
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last.pos) + "," + std::to_string(c.last.signed_len) + " + " +
                 std::to_string(c.next.pos) + "," + std::to_string(c.next.signed_len));
    EXPECT_EQ(combine_delete_spans(c.last, c.next), c.want);
  }
}

note::TextInsert typed(uint32_t pos, uint32_t len, std::map<std::string, KesuValue> styles = {}) {
  return note::TextInsert{std::move(styles), pos, len, len};
}

TEST(EditNotes, NotesMergeWithTheirOwnContainersLastNote) {
  SharedArena arena;
  const ContainerIdx a =
      arena.register_container(ContainerID::root("a", ContainerType::Kind::Text));
  const ContainerIdx b =
      arena.register_container(ContainerID::root("b", ContainerType::Kind::Text));
  EditNotes notes;
  // Typing at 0, 1 and 2 is one run; the edit of another container between
  // keystrokes does not break it.
  notes.push(a, typed(0, 1));
  notes.push(a, typed(1, 1));
  notes.push(b, typed(0, 1));
  notes.push(a, typed(2, 1));
  // Typing elsewhere, or with other styles, starts a new note.
  notes.push(b, typed(5, 1));
  notes.push(b, typed(6, 1, {{"bold", KesuValue(true)}}));
  ASSERT_EQ(notes.containers(), 2u);
  ASSERT_EQ(notes.notes(0).size(), 1u);
  EXPECT_EQ(std::get<note::TextInsert>(notes.notes(0)[0]).event_len, 3u);
  EXPECT_EQ(note_len(notes.notes(0)[0]), 3u);
  EXPECT_EQ(notes.notes(1).size(), 3u);
  // Notes that never merge stay one per op.
  notes.clear();
  EXPECT_TRUE(notes.empty());
  notes.push(a, note::CounterAdd{1});
  notes.push(a, note::CounterAdd{2});
  EXPECT_EQ(notes.notes(0).size(), 2u);
  // Past a handful of containers the lists are found through an index.
  for (uint32_t i = 0; i < 40; ++i) {
    const ContainerIdx c = arena.register_container(
        ContainerID::root("c" + std::to_string(i), ContainerType::Kind::List));
    notes.push(c, note::ListInsert{0, 1});
    notes.push(a, note::CounterAdd{1});
    notes.push(c, note::ListInsert{1, 1});
  }
  EXPECT_EQ(notes.containers(), 41u);
  EXPECT_EQ(notes.notes(0).size(), 42u);
  EXPECT_EQ(std::get<note::ListInsert>(notes.notes(40)[0]).len, 2u);
}

// A note as text, for comparing the notes two lists hold.
std::string note_text(const EditNote& n) {
  if (const auto* t = std::get_if<note::TextInsert>(&n)) {
    std::string s = "ins " + std::to_string(t->pos) + "+" + std::to_string(t->event_len) + "/" +
                    std::to_string(t->unicode_len);
    for (const auto& [k, v] : t->styles) s += " " + k + "=" + v.debug();
    return s;
  }
  if (const auto* d = std::get_if<note::TextDelete>(&n))
    return "del " + std::to_string(d->span.pos) + "," + std::to_string(d->span.signed_len) + "/" +
           std::to_string(d->unicode_len);
  if (const auto* c = std::get_if<note::CounterAdd>(&n)) return "add " + std::to_string(c->delta);
  return "other";
}

std::vector<std::string> lists_text(EditNotes& notes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < notes.containers(); ++i) {
    std::string s = std::to_string(notes.container(i).raw()) + ":";
    for (const EditNote& n : notes.notes(i)) s += " [" + note_text(n) + "]";
    out.push_back(std::move(s));
  }
  return out;
}

// Plain typing and deleting are kept as plain data until the notes are
// read; what a read finds must be what the same notes pushed as notes
// build: the same lists, merged the same way, in the same order, whatever
// other notes (styled typing, other kinds, other containers) come between
// and however often the record is cleared between transactions.
TEST(EditNotes, PlainTextNotesReadAsTheNotesTheyStandFor) {
  SharedArena arena;
  std::vector<ContainerIdx> idx;
  for (const char* name : {"a", "b", "c"})
    idx.push_back(arena.register_container(ContainerID::root(name, ContainerType::Kind::Text)));
  EditNotes fast, slow;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    fast.clear();
    slow.clear();
    // Positions near the last ones, so that notes often continue each other.
    int64_t pos = 5;
    const int steps = 1 + int(rng() % 12);
    for (int k = 0; k < steps; ++k) {
      const ContainerIdx c = idx[rng() % (seed % 3 == 0 ? 1 : idx.size())];
      const uint32_t kind = rng() % 10;
      pos = std::max<int64_t>(0, pos + int64_t(rng() % 5) - 2);
      if (kind < 4) {
        const uint32_t len = 1 + rng() % 2;
        std::map<std::string, KesuValue> styles;
        if (kind == 3) styles.emplace("bold", KesuValue(true));
        std::map<std::string, KesuValue> copy = styles;
        fast.push(c, note::TextInsertAt{&styles, uint32_t(pos), len, len + (kind == 2)});
        slow.push(
            c, EditNote(note::TextInsert{std::move(copy), uint32_t(pos), len, len + (kind == 2)}));
      } else if (kind < 9) {
        const int64_t len = rng() % 2 ? 1 : -int64_t(1 + rng() % 2);
        const note::TextDelete d{DeleteSpan{pos, len}, uint64_t(len < 0 ? -len : len)};
        fast.push(c, note::TextDelete(d));
        slow.push(c, EditNote(d));
      } else {
        fast.push(c, note::CounterAdd{double(k)});
        slow.push(c, EditNote(note::CounterAdd{double(k)}));
      }
    }
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(lists_text(fast), lists_text(slow));
    for (size_t i = 0; i < slow.containers(); ++i)
      EXPECT_EQ(fast.find(slow.container(i)), std::optional<size_t>(i));
  }
  fast.clear();
  EXPECT_TRUE(fast.empty());
  EXPECT_EQ(fast.containers(), 0u);
}

// A change of `ops` by peer 7 at counter 0, Lamport 10.
Change change_of(std::vector<Op> ops) {
  Change c;
  c.id = ID{7, 0};
  c.lamport = 10;
  c.ops = std::move(ops);
  return c;
}

Op list_insert(SharedArena& arena, ContainerIdx idx, Counter counter, std::vector<KesuValue> values,
               uint32_t pos) {
  auto [s, e] = arena.alloc_values(std::move(values));
  return Op{counter, idx, ListInsertOp{s, e, pos}};
}

const ListDelta& list_of(const ContainerDiffEntry& e) {
  return std::get<ListDelta>(e.event->get());
}

TEST(EditNotes, AListNoteGivesOneEntryPerOp) {
  SharedArena arena;
  const ContainerIdx l =
      arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  std::vector<Op> ops;
  ops.push_back(list_insert(arena, l, 0, {KesuValue(1), KesuValue(2)}, 0));
  arena.alloc_values({KesuValue(0)});  // the next insert's values are not next to these
  ops.push_back(list_insert(arena, l, 2, {KesuValue(3), KesuValue(4), KesuValue(5)}, 2));
  EditNotes notes;
  notes.push(l, note::ListInsert{0, 2});
  notes.push(l, note::ListInsert{2, 3});
  ASSERT_EQ(notes.notes(0).size(), 1u);
  const auto entries = build_event_diffs(change_of(std::move(ops)), notes, arena);
  ASSERT_EQ(entries.size(), 2u);
  ListDelta first, second;
  push_list_values(first, {KesuValue(1), KesuValue(2)});
  second.push_retain(2);
  push_list_values(second, {KesuValue(3), KesuValue(4), KesuValue(5)});
  EXPECT_EQ(list_of(entries[0]).debug(), first.debug());
  EXPECT_EQ(list_of(entries[1]).debug(), second.debug());
}

TEST(EditNotes, AnOpIsCutWhereItsNotesDiffer) {
  // "ab" typed bold and "cd" plain right after it: one op, two notes.
  SharedArena arena;
  const ContainerIdx t =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ArenaText at = arena.alloc_str("abcd");
  std::vector<Op> ops;
  ops.push_back(Op{0, t, TextInsertOp{at.bytes, at.unicode_start, 4, 0}});
  const std::map<std::string, KesuValue> bold{{"bold", KesuValue(true)}};
  EditNotes notes;
  notes.push(t, typed(0, 2, bold));
  notes.push(t, typed(2, 2));
  const auto entries = build_event_diffs(change_of(std::move(ops)), notes, arena);
  ASSERT_EQ(entries.size(), 2u);
  const TextDelta want_ab = text_events_to_delta({{TextEventItem::Kind::Insert, 0, "ab", bold}});
  const TextDelta want_cd = text_events_to_delta(
      {{TextEventItem::Kind::Retain, 2, {}, {}}, {TextEventItem::Kind::Insert, 0, "cd", {}}});
  EXPECT_EQ(std::get<TextDelta>(entries[0].event->get()).debug(), want_ab.debug());
  EXPECT_EQ(std::get<TextDelta>(entries[1].event->get()).debug(), want_cd.debug());
}

TEST(EditNotes, AMapEntryCarriesItsOwnOpsLamport) {
  // A map, a text between, the map again: the second key was written at
  // Lamport 10 + 4, whatever order the containers are visited in.
  SharedArena arena;
  const ContainerIdx m = arena.register_container(ContainerID::root("m", ContainerType::Kind::Map));
  const ContainerIdx t =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const ArenaText at = arena.alloc_str("abc");
  std::vector<Op> ops;
  ops.push_back(Op{0, m, MapSetOp{InternalString("k1"), KesuValue(1)}});
  ops.push_back(Op{1, t, TextInsertOp{at.bytes, at.unicode_start, 3, 0}});
  ops.push_back(Op{4, m, MapSetOp{InternalString("k2"), KesuValue(2)}});
  EditNotes notes;
  notes.push(m, note::MapSet{InternalString("k1"), KesuValue(1)});
  notes.push(t, typed(0, 3));
  notes.push(m, note::MapSet{InternalString("k2"), KesuValue(2)});
  const auto entries = build_event_diffs(change_of(std::move(ops)), notes, arena);
  ASSERT_EQ(entries.size(), 3u);
  const auto& k2 = std::get<MapDelta>(entries[1].event->get()).updated.at(InternalString("k2"));
  EXPECT_EQ(k2, (MapValue{KesuValue(2), 14, 7}));
}

TEST(EditNotes, NotesAndOpsThatDisagreeAreInternalErrors) {
  SharedArena arena;
  const ContainerIdx c =
      arena.register_container(ContainerID::root("c", ContainerType::Kind::Counter));
  const ContainerIdx l =
      arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  struct Case {
    const char* name;
    std::vector<std::pair<ContainerIdx, EditNote>> notes;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"an op of a container with no note", {{c, note::CounterAdd{1}}}, "Missing hint for op"},
      {"more ops than notes",
       {{c, note::CounterAdd{1}}, {l, note::ListInsert{0, 1}}},
       "Missing hint for op"},
      {"a note longer than its ops",
       {{c, note::CounterAdd{1}}, {c, note::CounterAdd{1}}, {l, note::ListInsert{0, 3}}},
       "Op/hint length mismatch"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Op> ops;
    ops.push_back(Op{0, c, CounterOp{1}});
    ops.push_back(Op{1, c, CounterOp{1}});
    ops.push_back(list_insert(arena, l, 2, {KesuValue(1), KesuValue(2)}, 0));
    EditNotes notes;
    for (const auto& [idx, n] : k.notes) notes.push(idx, EditNote(n));
    try {
      (void)build_event_diffs(change_of(std::move(ops)), notes, arena);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.want), std::string::npos) << e.what();
    }
  }
}

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

// Every text event a document's subscriber hears, as text.
struct HeardText {
  std::vector<std::string> events;
  void listen(KesuDoc& doc) {
    doc.subscribe_root([this](const SubscriberEvent& e) {
      for (const ContainerEvent* c : e.events)
        if (const auto* t = std::get_if<TextDelta>(&c->diff.get()))
          events.push_back(c->id.to_string() + " " + t->debug());
      return true;
    });
  }
};

// The notes of a transaction are read at its commit: a subscriber that
// comes after its edits and before its commit hears all of it, as one that
// was there from the start does, however the edits were noted (plain
// typing and deleting, typing inside a style, two texts).
TEST(EditNotes, ASubscriberAddedBeforeTheCommitHearsTheWholeTransaction) {
  using Script = std::function<void(KesuDoc&)>;
  auto ok = [](const KesuResult<void>& r) { ASSERT_TRUE(r.ok()) << r.error().message(); };
  const std::vector<std::pair<const char*, Script>> scripts = {
      {"typing",
       [&](KesuDoc& d) {
         auto t = d.get_text("t");
         for (char c : std::string("hello")) ok(t.insert(t.len(), std::string(1, c)));
       }},
      {"typing and backspaces",
       [&](KesuDoc& d) {
         auto t = d.get_text("t");
         ok(t.insert(0, "abcdef"));
         ok(t.erase(5, 1));
         ok(t.erase(4, 1));
         ok(t.erase(1, 1));
         ok(t.insert(1, "X"));
       }},
      {"two texts in turn",
       [&](KesuDoc& d) {
         auto t = d.get_text("t");
         auto u = d.get_text("u");
         ok(t.insert(0, "ab"));
         ok(u.insert(0, "xyz"));
         ok(t.insert(2, "c"));
         ok(u.erase(0, 2));
         ok(t.erase(0, 1));
       }},
      {"typing inside a style",
       [&](KesuDoc& d) {
         auto t = d.get_text("t");
         ok(t.insert(0, "plain"));
         ok(t.mark(1, 4, "bold", KesuValue(true)));
         ok(t.insert(2, "B"));
         ok(t.insert(0, "p"));
         ok(t.erase(3, 2));
       }},
  };
  for (const auto& [name, script] : scripts) {
    SCOPED_TRACE(name);
    // Declared first: they outlive the documents that call them.
    HeardText heard_early, heard_late;
    // The same history before the transaction, so that both documents
    // commit the same change.
    KesuDoc early = doc_of(1), late = doc_of(1);
    for (KesuDoc* d : {&early, &late}) {
      ok(d->get_text("t").insert(0, "0123"));
      d->commit();
    }
    heard_early.listen(early);
    script(early);
    script(late);
    heard_late.listen(late);
    early.commit();
    late.commit();
    ASSERT_FALSE(heard_early.events.empty());
    EXPECT_EQ(heard_late.events, heard_early.events);
    EXPECT_EQ(late.get_text("t").to_string(), early.get_text("t").to_string());
  }
}

// A commit whose notes miss an op is refused inside: the document stops
// taking edits and nobody hears of the refused change.
TEST(EditNotes, ACommitWithAnOpWithoutItsNotePoisonsTheDocument) {
  KesuDoc doc = doc_of(1);
  int events = 0;
  doc.subscribe_root([&](const SubscriberEvent&) {
    ++events;
    return true;
  });
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "ab").ok());
  doc.commit();
  ASSERT_EQ(events, 1);
  ASSERT_TRUE(text.insert(2, "c").ok());
  doc.TEST_fail_next_commit(CommitFault::MissingNote);
  doc.commit();
  EXPECT_EQ(events, 1);
  auto r = text.insert(0, "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "poisoned KesuMutex");
}

}  // namespace doc_edit_notes_test
}  // namespace kesu
