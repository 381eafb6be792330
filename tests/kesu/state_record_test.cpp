// Container state records as a snapshot carries them: the frame (kind,
// depth, parent), the counter's value part, and the map state's pairs, each
// refused with its own text when broken.
#include <gtest/gtest.h>

#include <climits>

#include "kesu/block_columns/intern_tables.h"
#include "kesu/columnar/rle.h"
#include "kesu/state/container_codec.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/snapshot_codec.h"

namespace kesu {
namespace state_record_test {

// Takes a record through the wrapper's three steps in turn: open it, read its value, decode its
// state. The first step that refuses ends the run and its text is returned, so a case aimed at the
// state part must carry a frame and a value part that pass. "ok" means the three steps succeeded.
std::string decode_error(const Bytes& record, ContainerType kind) {
  const ContainerIdx idx = ContainerIdx::make(0, kind);
  auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(record));
  if (!w.ok()) return w.error().text();
  auto v = w->peek_value(idx);
  if (!v.ok()) return v.error().text();
  auto s = w->decode_state(idx);
  return s.ok() ? std::string("ok") : s.error().text();
}

// A peer id in a table has a fixed width of eight bytes, lowest byte first, unlike the varints
// around it: 0x1122334455667788 goes out as 88 77 66 and so on down to 11.
Bytes peer_le(uint64_t p) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(p >> (8 * i)));
  return b;
}

// A map record whose only key "a" holds the I64 7, then `pairs` after an
// empty list of keys without value and a one-peer table.
Bytes map_record(const Bytes& pairs) {
  // Read in order: kind 0x00, depth 1, parent tag 0 for no parent, one entry, key length 1 and
  // 'a', the I64 tag 0x03 with 7 in zigzag form (2 * 7 = 0x0E), no keys without value, one peer.
  // The peer's eight bytes must follow at once.
  Bytes r{0x00, 0x01, 0x00, 0x01, 0x01, 'a', 0x03, 0x0E, 0x00, 0x01};
  Bytes p = peer_le(0x1122334455667788);
  r.insert(r.end(), p.begin(), p.end());
  r.insert(r.end(), pairs.begin(), pairs.end());
  return r;
}

// A map pair is a peer index and a Lamport, both varints, and no pair count is written: the one
// key asks for one pair, so {0x00} ends too early and {0x00, 0x05, 0x00} has a byte too many. The
// bytes 80 80 80 80 10 give 0x10 << 28 = 2^32, the first value past 32 bits. For the counter, an
// absent value part is accepted but a four-byte one is not.
TEST(KesuStateRecord, FramesAndMapPairsAreChecked) {
  const ContainerType map(ContainerType::Kind::Map), counter(ContainerType::Kind::Counter);
  struct Case {
    const char* name;
    Bytes record;
    ContainerType kind;
    std::string result;
  } cases[] = {
      {"counter without depth", {0x05}, counter, "Decode container state failed"},
      {"counter, no value", {0x05, 0x01, 0x00}, counter, "ok"},
      {"counter, 4 bytes", {0x05, 0x01, 0x00, 0, 0, 0, 0}, counter, "Decode counter value failed"},
      {"parent tag 2", {0x05, 0x01, 0x02}, counter, "Decode container state failed"},
      {"map", map_record({0x00, 0x05}), map, "ok"},
      {"lamport 2^32", map_record({0x00, 0x80, 0x80, 0x80, 0x80, 0x10}), map,
       "Decode map state failed: lamport overflow"},
      {"peer index = table length", map_record({0x01, 0x05}), map,
       "Decode map state failed: peer index out of range"},
      {"byte after the last pair", map_record({0x00, 0x05, 0x00}), map, "Decode map state failed"},
      {"ends inside the pairs", map_record({0x00}), map,
       "Decode map state failed: invalid integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, c.kind), c.result) << c.name;
  // The counter's eight bytes are its value, little-endian.
  auto w = ContainerWrapper::from_bytes(
      SharedBytes::copy_of(Bytes{0x05, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // An ASSERT, because the next line dereferences w; a failed expectation alone would let the test
  // run on into a result that holds no wrapper.
  ASSERT_TRUE(w.ok());
  auto v = w->peek_value(ContainerIdx::make(0, counter));
  ASSERT_TRUE(v.ok());
  // Read from the low end the bytes make 0x3FF0000000000000, the IEEE double with exponent field
  // 1023 (the bias) and a zero fraction, which is 1.0.
  EXPECT_EQ(*v, KesuValue(1.0));
}

// Record builder: each call appends its field in the record's own form.
struct Rec {
  // The calls return the builder by reference, so a chain may start from a temporary Rec(), but
  // its .b has to be copied or used before the full expression ends.
  Bytes b;
  Rec& u8(uint8_t x) {
    b.push_back(x);
    return *this;
  }
  Rec& var(uint64_t x) {
    write_uvarint(b, x);
    return *this;
  }
  Rec& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Gives the length and then the bytes, the form map_record spells out by hand as 0x01 'a'.
  Rec& str(std::string_view x) {
    write_str(b, x);
    return *this;
  }
  // The count is written from the list itself, so a table made here agrees with its length. Cases
  // that need a wrong count write it with var() and add their own bytes.
  Rec& peers(std::initializer_list<uint64_t> ps) {
    var(ps.size());
    for (uint64_t p : ps) raw(peer_le(p));
    return *this;
  }
  // A framed column set.
  Rec& cols(const std::vector<Bytes>& cs) {
    write_column_set(b, cs);
    return *this;
  }
};

// T can be deduced from a vector but not from a braced list, hence the calls of the form
// dr<int32_t>({0}). The type has to suit the column: signed where a case stores -1.
template <typename T>
Bytes dr(std::vector<T> v) {
  return encode_delta_rle(v);
}
// Flag columns use the bool run form, not DeltaRle, so they need a helper of their own.
Bytes br(std::vector<bool> v) {
  return encode_bool_rle(v);
}
// A DeltaRle column whose first group has the invalid count 0.
const Bytes kBadColumn{0x00, 0x00};

// ---- list -------------------------------------------------------------------------

// A list record holding `n` values (the I64 7 each), then `state`.
Bytes list_record(size_t n, const Bytes& state) {
  // Kind 0x01, depth 1, no parent, then the value count and the values. The count n is independent
  // of the ids in `state`, which lets a case make the two disagree.
  Rec r;
  r.u8(0x01).var(1).u8(0x00).var(n);
  for (size_t i = 0; i < n; ++i) r.u8(0x03).u8(0x0E);
  return r.raw(state).b;
}
// One row per element: peer index, counter, and the Lamport less the counter. The reader adds the
// last two back together, so counter 0 with difference -1 is a negative Lamport, and INT32_MAX
// with 1 overflows.
Bytes list_ids(std::vector<uint64_t> p, std::vector<int32_t> c, std::vector<int32_t> d,
               uint64_t fields = 1) {
  // The field count is written apart from the column set, so a case can announce 0 fields and
  // leave the rest of the record well formed.
  return Rec().peers({5}).var(fields).cols({dr(p), dr(c), dr(d)}).b;
}

// Two cases aim at the table's byte length: two peers need 16 bytes and get 15, and 2^61 peers
// need 2^64 bytes, which would wrap to 0 in 64 bits and has to be refused before it is compared
// with what is left. The negative counter case pairs -1 with difference 1, so its Lamport is a
// valid 0 and only the counter can be at fault.
TEST(KesuStateRecord, ListRecordsAreChecked) {
  const ContainerType list(ContainerType::Kind::List);
  // Reading kBadColumn ends in this text, whichever id column it stands in; the cases put the
  // state's own prefix before it.
  const std::string bad_col =
      "compact serializer error: deserialization failed: `Invalid count` during rle decoding";
  struct Case {
    const char* name;
    Bytes record;
    std::string result;
  } cases[] = {
      {"one element", list_record(1, list_ids({0}, {0}, {0})), "ok"},
      {"no peer table", list_record(0, {}), "Decode list state failed: invalid peer table length"},
      {"two peers, 15 bytes", list_record(0, Rec().var(2).raw(Bytes(15, 1)).b),
       "Decode list state failed: truncated peer table"},
      {"2^61 peers", list_record(0, Rec().var(uint64_t(1) << 61).b),
       "Decode list state failed: peer table byte length overflow"},
      {"row of 0 fields", list_record(0, list_ids({}, {}, {}, 0)),
       "Decode list state failed: invalid id table: compact serializer error: deserialization "
       "failed: row holds 0 fields, expected 1"},
      {"column does not decode",
       list_record(
           1, Rec().peers({5}).var(1).cols({dr<uint64_t>({0}), kBadColumn, dr<int32_t>({0})}).b),
       "Decode list state failed: invalid id table: " + bad_col},
      {"3 ids, 2 values", list_record(2, list_ids({0, 0, 0}, {0, 1, 2}, {0, 0, 0})),
       "Decode list state failed: id/value length mismatch"},
      {"peer index = table length", list_record(1, list_ids({1}, {0}, {0})),
       "Decode list state failed: peer index out of range"},
      {"negative counter", list_record(1, list_ids({0}, {-1}, {1})),
       "Decode list state failed: negative counter"},
      {"negative lamport", list_record(1, list_ids({0}, {0}, {-1})),
       "Decode list state failed: negative lamport"},
      {"lamport overflow", list_record(1, list_ids({0}, {INT32_MAX}, {1})),
       "Decode list state failed: lamport overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, list), c.result) << c.name;
}

// ---- movable list -----------------------------------------------------------------

struct MovableParts {
  // One entry per item row, the first row being the sentinel: how many invisible items go with
  // that row. An invisible item takes a row of `ids` just as a visible one does, so {1} on the
  // sentinel alone already needs an id.
  std::vector<uint64_t> counts{0};
  // True means the id is not stored because it equals one already known: the element has its
  // item's id, or the last set has the element's. False makes the reader take the next row from
  // `elems` or `sets`.
  std::vector<bool> pos_is_elem{true}, elem_is_set{true};
  std::vector<Bytes> items_override;  // replaces the items columns when set
  // Same three columns as a list's ids: peer index, counter, Lamport less counter.
  std::vector<Bytes> ids{dr<uint64_t>({}), dr<int32_t>({}), dr<int32_t>({})};
  // Elements and last sets are named by peer index and Lamport, with no counter, hence two columns
  // and an unsigned second one.
  std::vector<Bytes> elems{dr<uint64_t>({}), dr<uint32_t>({})};
  std::vector<Bytes> sets{dr<uint64_t>({}), dr<uint32_t>({})};
  // Has to equal the number of visible items, which is the item rows without the sentinel. With
  // one visible item, 0 leaves it without a value and 2 leaves a value unused.
  size_t values = 0;
  // The four are the items, `ids`, `elems` and `sets`, in the order they are written.
  uint64_t fields = 4;
};
// The defaults give the smallest record that loads: the sentinel row, no values and three empty id
// tables. Cases start there or from one_visible() and change one thing, so that the expected text
// points at that change.
Bytes movable_record(const MovableParts& m) {
  Rec r;
  r.u8(0x04).var(1).u8(0x00).var(m.values);
  for (size_t i = 0; i < m.values; ++i) r.u8(0x03).u8(0x0E);
  r.peers({5}).var(m.fields);
  // An empty override counts as not set, so it must hold at least one column to take effect.
  if (m.items_override.empty())
    r.cols({dr(m.counts), br(m.pos_is_elem), br(m.elem_is_set)});
  else
    r.cols(m.items_override);
  // A table is written only when the announced field count reaches it. A record of 3 fields
  // therefore really ends after `elems`, and its refusal comes from the count, not from stray
  // bytes.
  if (m.fields >= 2) r.cols(m.ids);
  if (m.fields >= 3) r.cols(m.elems);
  if (m.fields >= 4) r.cols(m.sets);
  return r.b;
}
// One visible item (5, counter 0, Lamport 0) holding the element it created.
MovableParts one_visible() {
  // Index 0 in the three item columns is the sentinel and index 1 the visible item. The sentinel
  // takes neither an id nor a value, so `ids` has one row and `values` is 1. Both flags are true,
  // so `elems` and `sets` stay empty.
  MovableParts m;
  m.counts = {0, 0};
  m.pos_is_elem = {true, true};
  m.elem_is_set = {true, true};
  m.ids = {dr<uint64_t>({0}), dr<int32_t>({0}), dr<int32_t>({0})};
  m.values = 1;
  return m;
}

TEST(KesuStateRecord, MovableListRecordsAreChecked) {
  const ContainerType ml(ContainerType::Kind::MovableList);
  const std::string P = "Decode movable list state failed";
  const std::string bad_col = "`Invalid count` during rle decoding";
  // The parts come in by value, so an edit stays inside its own case.
  auto with = [](MovableParts m, auto f) {
    f(m);
    return movable_record(m);
  };
  const Bytes one_elem_id = dr<uint64_t>({0}), one_lamport = dr<uint32_t>({3});
  struct Case {
    const char* name;
    Bytes record;
    std::string result;
  } cases[] = {
      {"sentinel only", movable_record(MovableParts()), "ok"},
      {"one visible item", movable_record(one_visible()), "ok"},
      {"moved element and its new value",
       with(one_visible(),
            [&](MovableParts& m) {
              // Only the second flag changes, since the first belongs to the sentinel. With both
              // flags of the item false, the reader takes one row from each table: the element
              // (peer index 0, Lamport 3) and its last set (peer index 0, Lamport 4).
              m.pos_is_elem = {true, false};
              m.elem_is_set = {true, false};
              m.elems = {one_elem_id, one_lamport};
              m.sets = {one_elem_id, dr<uint32_t>({4})};
            }),
       "ok"},
      {"row of 3 fields", with(MovableParts(), [](MovableParts& m) { m.fields = 3; }),
       P + ": invalid metadata: compact serializer error: deserialization failed: row holds 3 "
           "fields, expected 4"},
      {"no item at all",
       with(MovableParts(),
            [](MovableParts& m) { m.counts = {}, m.pos_is_elem = {}, m.elem_is_set = {}; }),
       P + ": missing sentinel item"},
      {"items column does not decode",
       with(MovableParts(),
            [&](MovableParts& m) {
              // The helpers encode valid groups only, so a broken column has to be put in as raw
              // bytes. The other two columns stay good, which leaves the first as the one cause.
              m.items_override = {kBadColumn, br({true}), br({true})};
            }),
       P + ": invalid item: " + bad_col},
      {"visible item without its id",
       with(one_visible(),
            [](MovableParts& m) {
              // The item row still announces a visible item, but the id table behind it has no
              // rows.
              m.ids = {dr<uint64_t>({}), dr<int32_t>({}), dr<int32_t>({})};
            }),
       P + ": missing list item id"},
      {"list item id does not decode",
       with(one_visible(), [&](MovableParts& m) { m.ids[1] = kBadColumn; }),
       P + ": invalid list item id: " + bad_col},
      {"negative item counter",
       with(one_visible(), [](MovableParts& m) { m.ids[1] = dr<int32_t>({-1}); }),
       P + ": negative counter"},
      {"item peer out of range",
       with(one_visible(), [](MovableParts& m) { m.ids[0] = dr<uint64_t>({1}); }),
       P + ": peer index out of range"},
      {"element id missing",
       with(one_visible(),
            [](MovableParts& m) {
              // The flag now asks for a row of `elems`, and that table is still empty.
              m.pos_is_elem = {true, false};
            }),
       P + ": missing element id"},
      {"element id does not decode",
       with(one_visible(),
            [&](MovableParts& m) {
              // Here the item asks for the element id, so the broken column is met while the item
              // is read. The same column with no item asking for it is met only by the check for
              // leftovers, which has a text of its own ("invalid extra element id").
              m.pos_is_elem = {true, false}, m.elems[0] = kBadColumn;
            }),
       P + ": invalid element id: " + bad_col},
      {"last set id missing",
       with(one_visible(),
            [](MovableParts& m) {
              // The element still shares its item's id, so `elems` is not consulted and the
              // missing row can only be the last set's.
              m.elem_is_set = {true, false};
            }),
       P + ": missing last set id"},
      {"last set id does not decode",
       with(one_visible(),
            [&](MovableParts& m) {
              m.elem_is_set = {true, false}, m.sets[0] = kBadColumn;
            }),
       P + ": invalid last set id: " + bad_col},
      {"no value for the item", with(one_visible(), [](MovableParts& m) { m.values = 0; }),
       P + ": missing list value"},
      {"invisible item without its id",
       with(MovableParts(), [](MovableParts& m) { m.counts = {1}; }),
       P + ": missing invisible list item id"},
      {"invisible item id does not decode",
       with(MovableParts(), [&](MovableParts& m) { m.counts = {1}, m.ids[2] = kBadColumn; }),
       P + ": invalid invisible list item id: " + bad_col},
      {"element id left over",
       with(one_visible(),
            [&](MovableParts& m) {
              // Both flags are true, so no item takes this row. Leftover rows are refused, not
              // skipped.
              m.elems = {one_elem_id, one_lamport};
            }),
       P + ": unused element id"},
      {"extra element id does not decode",
       with(one_visible(),
            [&](MovableParts& m) {
              m.elems = {kBadColumn, one_lamport};
            }),
       P + ": invalid extra element id: " + bad_col},
      {"list item id left over",
       with(one_visible(),
            [](MovableParts& m) {
              // Two good ids, counters 0 and 1, for one visible item and no invisible ones: the
              // second has no taker.
              m.ids = {dr<uint64_t>({0, 0}), dr<int32_t>({0, 1}), dr<int32_t>({0, 0})};
            }),
       P + ": unused list item id"},
      {"extra list item id does not decode",
       with(MovableParts(), [&](MovableParts& m) { m.ids[0] = kBadColumn; }),
       P + ": invalid extra list item id: " + bad_col},
      {"last set id left over",
       with(one_visible(),
            [&](MovableParts& m) {
              m.sets = {one_elem_id, one_lamport};
            }),
       P + ": unused last set id"},
      {"extra last set id does not decode",
       with(one_visible(),
            [&](MovableParts& m) {
              // Neither item row asks for a last set id, so the bad column surfaces in the
              // leftover check, after the items have been read.
              m.sets = {kBadColumn, one_lamport};
            }),
       P + ": invalid extra last set id: " + bad_col},
      {"value left over", with(one_visible(), [](MovableParts& m) { m.values = 2; }),
       P + ": unused list value"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, ml), c.result) << c.name;
}

// ---- text -------------------------------------------------------------------------

struct TextParts {
  // Four bytes, since the last character takes two. Span lengths count characters: 3 covers the
  // text, and 4 is refused as too long although the string has four bytes.
  std::string text = "ab\xC3\xA9";  // three characters
  std::vector<uint64_t> peer{0};
  // A row's length also tells its sort: above 0 is a run of that many characters, 0 a style's
  // start, -1 a style's end, and -2 is refused. `diff` is the Lamport less the counter, so counter
  // 0 with -1 gives a negative Lamport.
  std::vector<int32_t> counter{0}, diff{0}, len{3};
  std::vector<std::string> keys;
  // `fields` is the number of fields the mark's row announces, 3 in a valid one: key, value and
  // info byte. `key` is an index into `keys`, not the key itself.
  struct Mark {
    uint64_t fields, key;
  };
  // Starts take marks from here in order. An end takes none when its start is present.
  std::vector<Mark> marks;
  // The spans, the keys and the marks.
  uint64_t fields = 3;
};
Bytes text_record(const TextParts& t) {
  Rec r;
  r.u8(0x02).var(1).u8(0x00).str(t.text).peers({5}).var(t.fields);
  // The positive lengths must add up to the character count of the text, no more and no less;
  // starts and ends add nothing.
  r.cols({dr(t.peer), dr(t.counter), dr(t.diff), dr(t.len)});
  if (t.fields >= 2) {
    r.var(t.keys.size());
    for (const auto& k : t.keys) r.str(k);
  }
  if (t.fields >= 3) {
    r.var(t.marks.size());
    for (const auto& m : t.marks) {
      // Only as much of the row is written as `fields` announces, so a mark of 2 fields stops
      // after its value.
      r.var(m.fields).var(m.key);
      if (m.fields >= 2) r.u8(0x01).u8(0x01);  // Bool true
      if (m.fields >= 3) r.u8(0x04);           // info byte
    }
  }
  return r.b;
}
// "a", a bold style over "b" (start 1, end 2), then the last character.
TextParts styled() {
  // An end belongs to the start whose counter is one lower: the start has counter 1 and the end
  // counter 2, although "b" with counter 3 stands between them. The rows are in text order, not
  // counter order. The runs are 1 + 1 + 1 = 3 characters, the whole default text.
  TextParts t;
  t.peer = {0, 0, 0, 0, 0};
  t.counter = {0, 1, 3, 2, 4};
  t.diff = {0, 0, 0, 0, 0};
  t.len = {1, 0, 1, -1, 1};
  t.keys = {"bold"};
  t.marks = {{3, 0}};
  return t;
}

// The cases about ends without a start all edit styled(): row 3 is its end, so changing that row's
// counter is enough to part it from the start in row 1.
TEST(KesuStateRecord, TextRecordsAreChecked) {
  const ContainerType text(ContainerType::Kind::Text);
  const std::string P = "Decode richtext state failed";
  auto with = [](TextParts t, auto f) {
    f(t);
    return text_record(t);
  };
  struct Case {
    const char* name;
    Bytes record;
    std::string result;
  } cases[] = {
      {"one span", text_record(TextParts()), "ok"},
      {"a style over one character", text_record(styled()), "ok"},
      {"no peer table", Rec().u8(0x02).var(1).u8(0x00).str("").b,
       P + ": invalid peer table length"},
      {"span beyond the text", with(TextParts(), [](TextParts& t) { t.len = {4}; }),
       P + ": text span exceeds value length"},
      {"text partly covered", with(TextParts(), [](TextParts& t) { t.len = {2}; }),
       P + ": text value not fully covered"},
      {"span length -2", with(TextParts(), [](TextParts& t) { t.len = {-2}; }),
       P + ": invalid text span length"},
      {"style start without a mark", with(styled(), [](TextParts& t) { t.marks = {}; }),
       P + ": missing style mark"},
      {"mark key out of range",
       with(styled(),
            [](TextParts& t) {
              // "bold" is the only key, at index 0, so 1 is the first index out of range.
              t.marks = {{3, 1}};
            }),
       P + ": style key index out of range"},
      // A peer's delete can leave one anchor of a style: such a record loads.
      {"end without its start, written with a mark of its own",
       with(styled(),
            [](TextParts& t) {
              // The end would now need a start with counter 6, and there is none. Such an end may
              // bring a mark of its own, so two marks are both accounted for here.
              t.counter[3] = 7;
              t.marks = {{3, 0}, {3, 0}};
            }),
       "ok"},
      {"end without its start, one mark per start only",
       with(styled(), [](TextParts& t) { t.counter[3] = 7; }), "ok"},
      {"end without its start, one mark too few",
       with(styled(),
            [](TextParts& t) {
              // The start in row 1 needs a mark whatever becomes of the end, so an empty list is
              // too short even under the looser count for lone ends.
              t.counter[3] = 7;
              t.marks = {};
            }),
       P + ": missing style mark"},
      {"end without its start at counter 0",
       with(styled(),
            [](TextParts& t) {
              // The end has counter 0, so no start can come one before it: the counter would be
              // -1. Unlike the end at counter 7, this one is refused.
              t.counter = {1, 2, 4, 0, 5};
            }),
       P + ": unmatched style end"},
      {"start never closed",
       with(styled(),
            [](TextParts& t) {
              // The end's row is dropped and the other four stay, so the start keeps its mark and
              // the text is still covered.
              t.peer = {0, 0, 0, 0};
              t.counter = {0, 1, 3, 4};
              t.diff = {0, 0, 0, 0};
              t.len = {1, 0, 1, 1};
            }),
       "ok"},
      {"mark left over",
       with(styled(),
            [](TextParts& t) {
              // The same two marks as in the case of the lone end, but here start and end are a
              // pair and use one between them, which leaves the second over.
              t.marks = {{3, 0}, {3, 0}};
            }),
       P + ": unused style mark"},
      {"mark row of 2 fields",
       with(styled(),
            [](TextParts& t) {
              t.marks = {{2, 0}};
            }),
       P + ": invalid spans: compact serializer error: deserialization failed: row holds 2 fields, "
           "expected 3"},
      {"row of 2 fields", with(TextParts(), [](TextParts& t) { t.fields = 2; }),
       P + ": invalid spans: compact serializer error: deserialization failed: row holds 2 fields, "
           "expected 3"},
      {"peer index = table length", with(TextParts(), [](TextParts& t) { t.peer = {1}; }),
       P + ": peer index out of range"},
      {"negative counter", with(TextParts(), [](TextParts& t) { t.counter = {-1}, t.diff = {1}; }),
       P + ": negative counter"},
      {"negative lamport", with(TextParts(), [](TextParts& t) { t.diff = {-1}; }),
       P + ": negative lamport"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, text), c.result) << c.name;
}

// ---- tree -------------------------------------------------------------------------

struct TreeParts {
  // The default is one node, (peer index 0, counter 0), with one move and one position. The id
  // columns and the move columns are separate tables whose row counts must agree.
  std::vector<uint64_t> id_peer{0};
  std::vector<int32_t> id_counter{0};
  // Values below 2 name no node, and i + 2 names the node in row i. With one node the highest
  // valid value is 2, and 3 is out of range.
  std::vector<uint64_t> parent{0}, mv_peer{0};
  // Counter of the move and its Lamport less that counter, as in the other id tables: INT32_MAX
  // with 1 overflows.
  std::vector<int32_t> mv_counter{0}, mv_diff{0};
  // An index into `positions`, so nodes can share one position.
  std::vector<uint64_t> pos{0};
  std::vector<Bytes> positions{{0x80}};
  std::vector<uint64_t> peer_table{5};
  uint64_t fields = 4;
};
// Unlike the list and text records, nothing stands between the frame and the peer table: a tree
// record has no value part ahead of its state.
Bytes tree_record(const TreeParts& t) {
  Rec r;
  r.u8(0x03).var(1).u8(0x00);
  r.var(t.peer_table.size());
  // Written out here because Rec::peers takes an initializer list and the table is a vector.
  for (uint64_t p : t.peer_table) r.raw(peer_le(p));
  r.var(t.fields);
  r.cols({dr(t.id_peer), dr(t.id_counter)});
  Bytes plain;
  // The position indexes are the one column not in DeltaRle form: a count and then plain varints.
  write_uvarint(plain, t.pos.size());
  for (uint64_t x : t.pos) write_uvarint(plain, x);
  r.cols({dr(t.parent), dr(t.mv_peer), dr(t.mv_counter), dr(t.mv_diff), plain});
  Bytes arena = encode_positions(t.positions);
  write_bytes(r.b, arena);
  // The fourth field is an empty byte string. Leaving it out together with its count gives the row
  // of 3 fields.
  if (t.fields >= 4) write_bytes(r.b, {});
  return r.b;
}

TEST(KesuStateRecord, TreeRecordsAreChecked) {
  const ContainerType tree(ContainerType::Kind::Tree);
  const std::string P = "Decode tree state failed";
  auto with = [](TreeParts t, auto f) {
    f(t);
    return tree_record(t);
  };
  struct Case {
    const char* name;
    Bytes record;
    std::string result;
  } cases[] = {
      {"one node", tree_record(TreeParts()), "ok"},
      {"row of 3 fields", with(TreeParts(), [](TreeParts& t) { t.fields = 3; }),
       P + ": invalid metadata: compact serializer error: deserialization failed: row holds 3 "
           "fields, expected 4"},
      {"fewer node rows than node ids", with(TreeParts(), [](TreeParts& t) { t.mv_counter = {}; }),
       P + ": node id/node length mismatch"},
      {"parent = nodes + 2", with(TreeParts(), [](TreeParts& t) { t.parent = {3}; }),
       P + ": parent index out of range"},
      {"position index = positions", with(TreeParts(), [](TreeParts& t) { t.pos = {1}; }),
       P + ": fractional index out of range"},
      {"negative node counter", with(TreeParts(), [](TreeParts& t) { t.id_counter = {-1}; }),
       P + ": negative counter"},
      {"node peer out of range", with(TreeParts(), [](TreeParts& t) { t.id_peer = {1}; }),
       P + ": peer index out of range"},
      {"negative move lamport", with(TreeParts(), [](TreeParts& t) { t.mv_diff = {-1}; }),
       P + ": negative lamport"},
      {"move lamport overflow",
       with(TreeParts(), [](TreeParts& t) { t.mv_counter = {INT32_MAX}, t.mv_diff = {1}; }),
       P + ": lamport overflow"},
      {"no peer table", Rec().u8(0x03).var(1).u8(0x00).b, P + ": invalid peer table length"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, tree), c.result) << c.name;
}

// A parent that names the deleted root's own id is the deleted root.
TEST(KesuStateRecord, TreeParentNamingTheDeletedRootIsTheDeletedRoot) {
  // Row 0 is a node whose id is the deleted root's own, peer UINT64_MAX (index 0 in the table) and
  // counter INT32_MAX. Row 1 is node (5, 0), and its parent value 2 names row 0. Read plainly that
  // would be an ordinary node parent; the reader has to recognise the id instead.
  TreeParts t;
  t.peer_table = {UINT64_MAX, 5};
  t.id_peer = {0, 1};
  t.id_counter = {INT32_MAX, 0};
  t.parent = {1, 2};
  t.mv_peer = {1, 1};
  t.mv_counter = {0, 1};
  t.mv_diff = {0, 0};
  t.pos = {0, 0};
  Bytes rec = tree_record(t);
  // decode_tree_state expects the bytes after the frame, so the header is parsed first for the
  // offset. The view points into `rec`, which must outlive it.
  auto h = parse_entry_header(rec);
  ASSERT_TRUE(h.ok());
  auto s = decode_tree_state(ContainerIdx::make(0, ContainerType::Kind::Tree),
                             ByteView(rec).subspan(h->value_offset));
  ASSERT_TRUE(s.ok()) << s.error().message();
  const auto& node = s->nodes().at(TreeID{5, 0});
  EXPECT_EQ(node.parent.kind, TreeParentId::Kind::Deleted);
}

// ---- map --------------------------------------------------------------------------

// A key written twice keeps its later value; a key also listed without value
// reads a pair for each listing and ends without value.
TEST(KesuStateRecord, RepeatedMapKeysKeepTheLaterEntry) {
  const ContainerIdx idx = ContainerIdx::make(0, ContainerType::Kind::Map);
  // Returns the value built from the decoded state, not the one peeked from the record, so the
  // checks below see how the pairs were applied.
  auto decode = [&](const Bytes& rec) -> KesuResult<KesuValue> {
    auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(rec));
    if (!w.ok()) return Err(w.error());
    if (auto d = w->decode_state(idx); !d.ok()) return Err(d.error());
    return state_value(w->state());
  };
  // {"a": 7, "a": 8}, no keys without value, one peer, one pair.
  Rec twice;
  twice.u8(0x00).var(1).u8(0x00).var(2).str("a").u8(0x03).u8(0x0E).str("a").u8(0x03).u8(0x10);
  // Two entries but one pair (peer index 0, Lamport 3): the repeated key counts once by the time
  // pairs are read. A second pair would be a leftover byte run and be refused.
  twice.var(0).peers({5}).var(0).var(3);
  auto v = decode(twice.b);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, KesuValue::map_from_pairs({{"a", KesuValue(8)}}));
  // {"a": 7} and "a" without value: two pairs, the key ends deleted.
  Rec both;
  both.u8(0x00).var(1).u8(0x00).var(1).str("a").u8(0x03).u8(0x0E);
  // "a" is listed once with a value and once without, and here the listings are not merged: the
  // pairs (0, 3) and (0, 4) are both read.
  both.var(1).str("a").peers({5}).var(0).var(3).var(0).var(4);
  auto d = decode(both.b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, KesuValue::map_from_pairs({}));
}

// A state section is read after its own kind's value section, which always
// leaves the right value and nothing behind; handed anything else, the
// reader refuses it instead of reading on.
TEST(KesuStateRecord, StateSectionsRefuseWhatTheirValueReaderNeverLeaves) {
  // The cases keep a pointer to this value, so it has to be declared before them and live as long
  // as they do.
  LazyValue number;
  number.value = KesuValue(1.5);
  struct Case {
    const char* name;
    ContainerType::Kind kind;
    const LazyValue* value;
    Bytes state;
    std::string result;
  } cases[] = {
      {"counter, byte after the value",
       ContainerType::Kind::Counter,
       &number,
       {0x00},
       "Decode counter state failed"},
      {"text given a number",
       ContainerType::Kind::Text,
       &number,
       {0x00},
       "Decode richtext state failed: value is not a string"},
      {"map given a number",
       ContainerType::Kind::Map,
       &number,
       {0x00},
       "Decode map state failed: value is not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the section reader directly, since a record read through ContainerWrapper would get
    // its value from the matching value reader and could not present these mismatches.
    auto r = decode_state_section(ContainerIdx::make(0, ContainerType(c.kind)), *c.value,
                                  ByteView(c.state.data(), c.state.size()));
    // Ends the whole test if a section is accepted, because there would be no error to read on the
    // next line; the trace above names the case.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.result);
  }
}

}  // namespace state_record_test
}  // namespace kesu
