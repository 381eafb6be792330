// A subscriber keeps a copy of a styled text from the events alone. A delete
// that removes a style's anchor changes the styles of text it did not
// remove (an end anchor gone takes its style off the text before it): the
// event must say so, on every road that moves the state: an import of the
// delete composed from its op or replayed in the tracker, and checkouts
// back before it and forth again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kesu/change_store/block_encode.h"
#include "kesu/delta/delta_ropes.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace text_restyle_events_test {

// One code point (the texts here are ASCII) with the styles it carries;
// null-valued attributes count as absent.
struct Styled {
  char ch;
  std::map<std::string, KesuValue> attrs;
  bool operator==(const Styled&) const = default;
};
using Copy = std::vector<Styled>;

std::map<std::string, KesuValue> set_only(const std::map<std::string, KesuValue>& attrs) {
  std::map<std::string, KesuValue> out;
  for (const auto& [k, v] : attrs)
    if (!v.is_null()) out.emplace(k, v);
  return out;
}

Copy read(const TextHandler& t) {
  Copy out;
  for (const TextSpan& s : t.get_richtext())
    for (char ch : s.text) out.push_back({ch, set_only(s.attributes)});
  return out;
}

std::string show(const Copy& c) {
  std::string out;
  for (const Styled& s : c) {
    out += s.ch;
    for (const auto& [k, v] : s.attrs) out += "[" + k + "=" + v.debug() + "]";
  }
  return out;
}

// Applies a text event to the copy: a retain's attributes restyle what it
// covers (null removes the key), an insert carries its own.
void apply(Copy& copy, const TextDelta& d) {
  size_t pos = 0;
  for (const auto& item : d) {
    if (item.is_retain()) {
      const auto& r = item.as_retain();
      ASSERT_LE(pos + r.len, copy.size());
      for (size_t i = pos; i < pos + r.len; ++i)
        for (const auto& [k, v] : r.attr.map) {
          if (v.is_null())
            copy[i].attrs.erase(k);
          else
            copy[i].attrs.insert_or_assign(k, v);
        }
      pos += r.len;
      continue;
    }
    const auto& rep = item.as_replace();
    ASSERT_LE(pos + rep.del, copy.size());
    copy.erase(copy.begin() + long(pos), copy.begin() + long(pos + rep.del));
    std::map<std::string, KesuValue> attrs;
    for (const auto& [k, v] : rep.attr.map) attrs.emplace(k, v);
    for (char ch : rep.value.text()) copy.insert(copy.begin() + long(pos++), {ch, set_only(attrs)});
  }
}

// Keeps a copy of text "t" of `doc` from the events it is told.
struct Mirror {
  Copy copy;
  explicit Mirror(KesuDoc& doc) : copy(read(doc.get_text("t"))) {
    doc.subscribe_root([this](const SubscriberEvent& ev) {
      for (const ContainerEvent* e : ev.events)
        if (const auto* d = std::get_if<TextDelta>(&e->diff.get())) apply(copy, *d);
      return true;
    });
  }
};

// A change of peer 1 deleting entities [start, start + len) of text "t",
// made on `deps`; its first deleted element is `first`.
Bytes delete_blob(const Frontiers& deps, Counter counter, Lamport lamport, ID first, size_t start,
                  size_t len) {
  SharedArena arena;
  const ContainerIdx text =
      arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  Change ch;
  ch.id = ID{1, counter};
  ch.lamport = lamport;
  ch.deps = deps;
  ch.ops.push_back(Op{counter, text, DeleteOp{first, int64_t(start), int64_t(len)}});
  auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
    write_updates_block(out, encode_change_block({ch}, arena));
    return KesuResult<void>();
  });
  return std::move(blob).value();
}

// A document that accepted a delete of one anchor of a style saves and loads
// again to the same text, styles and encoded state, and so does the copy.
void expect_reloads_the_same(KesuDoc& doc) {
  auto snap = doc.export_snapshot();
  ASSERT_TRUE(snap.ok());
  KesuDoc again(DocOptions{PeerID(9)});
  auto r = again.import(*snap);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(show(read(again.get_text("t"))), show(read(doc.get_text("t"))));
  EXPECT_EQ(again.export_state_bytes(), doc.export_state_bytes());
  KesuDoc third(DocOptions{PeerID(10)});
  ASSERT_TRUE(third.import(again.export_snapshot().value()).ok());
  EXPECT_EQ(show(read(third.get_text("t"))), show(read(doc.get_text("t"))));
}

struct Case {
  const char* name;
  size_t start, len;  // entities
  Counter first;      // counter of the first deleted element
};

// "0123456789" (counters 0-9) with bold over "2345" (anchors 10, 11) and
// italic over "4567" (anchors 12, 13), as entities:
//   0 1 <b 2 3 <i 4 5 b> 6 7 i> 8 9
// A peer's delete may take anchors with the text (this document's own text
// handler leaves them in place).
const Case kCases[] = {
    {"end anchor of bold", 7, 2, 5},
    {"end anchor of italic alone", 11, 1, 13},
    {"end anchors of both", 8, 4, 11},
    {"start anchor of bold", 1, 2, 1},
    {"start of italic, end of bold", 5, 4, 12},
    {"no anchor", 3, 2, 2},
};

TEST(TextRestyleEvents, DeletesOfStyleAnchorsRestyleTheSubscribersCopy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KesuDoc writer(DocOptions{PeerID(1)});
    auto t = writer.get_text("t");
    ASSERT_TRUE(t.insert(0, "0123456789").ok());
    ASSERT_TRUE(t.mark(2, 6, "bold", KesuValue(true)).ok());
    ASSERT_TRUE(t.mark(4, 8, "italic", KesuValue(true)).ok());
    writer.commit();
    ASSERT_EQ(t.len(TextUnit::Entity), 14u);
    const Frontiers before = writer.oplog_frontiers();
    const Bytes base = writer.export_updates().value();
    const Bytes del = delete_blob(before, 14, 14, ID{1, c.first}, c.start, c.len);

    // The delete extends the follower's version (`Linear`): composed from
    // the op. Another replica has a concurrent edit of its own: the delete
    // goes through the text's tracker.
    KesuDoc follower(DocOptions{PeerID(2)}), other(DocOptions{PeerID(3)});
    ASSERT_TRUE(follower.import(base).ok());
    ASSERT_TRUE(other.import(base).ok());
    ASSERT_TRUE(other.get_text("t").insert(10, "x").ok());
    other.commit();
    Mirror followed(follower), others(other);
    ASSERT_TRUE(follower.import(del).ok());
    ASSERT_TRUE(other.import(del).ok());
    const Copy after = read(follower.get_text("t"));
    EXPECT_EQ(show(followed.copy), show(after));
    EXPECT_EQ(show(others.copy), show(read(other.get_text("t"))));
    // A replica that takes both at once reads the same.
    KesuDoc whole(DocOptions{PeerID(4)});
    ASSERT_TRUE(whole.import(follower.export_updates().value()).ok());
    EXPECT_EQ(show(read(whole.get_text("t"))), show(after));
    for (KesuDoc* d : {&follower, &other, &whole}) expect_reloads_the_same(*d);

    // Back before the delete and forth again (checkouts).
    ASSERT_TRUE(follower.checkout(before).ok());
    EXPECT_EQ(show(followed.copy), show(read(follower.get_text("t"))));
    ASSERT_TRUE(follower.checkout_to_latest().ok());
    EXPECT_EQ(show(followed.copy), show(after));
  }
}

}  // namespace text_restyle_events_test
}  // namespace kesu
