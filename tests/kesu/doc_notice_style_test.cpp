// The document's notices (pre-commit, first commit of a peer, peer-id
// change), style marks on text, and detached handlers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "kesu/delta/delta_ropes.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace doc_notice_style_test {

TEST(KesuDocNotices, PreCommitSubscribersSeeTheChangeAndMayAmendIt) {
  KesuDoc doc(DocOptions{PeerID(7), [] { return uint64_t(5'000'000); }});
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "ab").ok());
  doc.commit();  // timestamp 5000: the floor of later commits
  std::vector<ChangeSummary> seen;
  std::vector<std::string> origins;
  auto sub = doc.subscribe_pre_commit(
      [&](const ChangeSummary& s, const std::string& origin, ChangeAmendment& amend) {
        seen.push_back(s);
        origins.push_back(origin);
        // Edits are refused while the change is shown.
        EXPECT_FALSE(text.insert(0, "x").ok());
        amend.message = "amended";
        amend.timestamp = 10;  // below the floor: kept as it is
        return true;
      });
  ASSERT_TRUE(text.insert(2, "cde").ok());
  doc.commit(CommitOptions{"typing", std::string("orig"), std::nullopt});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, (ID{7, 2}));
  EXPECT_EQ(seen[0].lamport, 2u);
  EXPECT_EQ(seen[0].len, 3u);
  EXPECT_EQ(seen[0].timestamp, 5000);
  EXPECT_EQ(seen[0].message, std::optional<std::string>("orig"));
  EXPECT_EQ(seen[0].deps, Frontiers(ID{7, 1}));
  EXPECT_EQ(origins[0], "typing");
  EXPECT_EQ(doc.change_timestamp(ID{7, 3}), 10);
  EXPECT_EQ(text.to_string(), "abcde");
  // An empty commit shows nothing; after unsubscribing nobody is asked.
  doc.commit();
  EXPECT_EQ(seen.size(), 1u);
  doc.unsubscribe(sub);
  ASSERT_TRUE(text.insert(0, "z").ok());
  doc.commit();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(KesuDocNotices, FirstCommitOfAPeerIsToldOnce) {
  KesuDoc doc(DocOptions{PeerID(1)});
  std::vector<PeerID> firsts;
  doc.subscribe_first_commit_from_peer([&](PeerID p) {
    firsts.push_back(p);
    return true;
  });
  auto map = doc.get_map("m");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(map.insert("k", KesuValue(int64_t(i))).ok());
    doc.commit();
  }
  ASSERT_TRUE(doc.set_peer_id(2).ok());
  ASSERT_TRUE(map.insert("k", KesuValue(int64_t(9))).ok());
  doc.commit();
  // Back to a peer the history knows: not a first commit.
  ASSERT_TRUE(doc.set_peer_id(1).ok());
  ASSERT_TRUE(map.insert("k", KesuValue(int64_t(10))).ok());
  doc.commit();
  EXPECT_EQ(firsts, (std::vector<PeerID>{1, 2}));
}

TEST(KesuDocNotices, PeerIdChangesAreToldWithTheNextCounterInQueueOrder) {
  KesuDoc doc(DocOptions{PeerID(1)});
  ASSERT_TRUE(doc.get_text("t").insert(0, "abc").ok());
  doc.commit();
  std::vector<ID> seen;
  int depth = 0;
  doc.subscribe_peer_id_change([&](ID id) {
    seen.push_back(id);
    // Changes raised from inside a notice are delivered after it, in the
    // order they were made: the last one heard is the document's peer.
    if (depth++ == 0) {
      EXPECT_TRUE(doc.set_peer_id(10).ok());
      EXPECT_TRUE(doc.set_peer_id(11).ok());
      EXPECT_TRUE(doc.set_peer_id(1).ok());
    }
    return true;
  });
  ASSERT_TRUE(doc.set_peer_id(5).ok());
  EXPECT_EQ(seen, (std::vector<ID>{{5, 0}, {10, 0}, {11, 0}, {1, 3}}));
  EXPECT_EQ(doc.peer_id(), 1u);
  EXPECT_EQ(seen.back().peer, doc.peer_id());

  // A renewed id is random, never the reserved one, and the open edit is
  // committed under the old id first.
  seen.clear();
  ASSERT_TRUE(doc.get_text("t").insert(0, "x").ok());
  ASSERT_TRUE(doc.renew_peer_id().ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].peer, PeerID(1));
  EXPECT_NE(seen[0].peer, UINT64_MAX);
  EXPECT_EQ(seen[0].counter, 0);
  EXPECT_EQ(doc.oplog_vv().get(1), 4);
  // With an edit open, an explicit change is refused and nobody is told.
  ASSERT_TRUE(doc.get_text("t").insert(0, "y").ok());
  EXPECT_EQ(doc.set_peer_id(3).error().kind(), KesuErrorKind::TransactionError);
  EXPECT_EQ(seen.size(), 1u);
}

// An edit of a text C inside map B inside root map A reaches the
// subscribers of C, B, A and the whole document once per batch, each shown
// only C's event; a subscriber of an unrelated container hears nothing, and
// one added while a batch is told hears only the next batch.
TEST(KesuDocNotices, ContainerEventsReachTheContainerAndEveryAncestor) {
  KesuDoc doc(DocOptions{PeerID(3)});
  auto a = doc.get_map("a");
  const ContainerID b = *a.insert_container("b", ContainerType::Kind::Map);
  const ContainerID c = *doc.map_of(b).insert_container("c", ContainerType::Kind::Text);
  doc.commit();
  std::map<std::string, std::vector<std::vector<ContainerID>>> heard;
  auto listen = [&](std::string who) {
    return [&heard, who](const SubscriberEvent& e) {
      std::vector<ContainerID> ids;
      for (const ContainerEvent* ce : e.events) ids.push_back(ce->id);
      heard[who].push_back(std::move(ids));
      return true;
    };
  };
  bool added = false;
  doc.subscribe(c, [&](const SubscriberEvent& e) {
    // Subscribing during the pass: not told this batch.
    if (!added) doc.subscribe(a.id(), listen("late"));
    added = true;
    return listen("C")(e);
  });
  doc.subscribe(b, listen("B"));
  doc.subscribe(a.id(), listen("A"));
  doc.subscribe_root(listen("doc"));
  doc.subscribe(doc.get_map("elsewhere").id(), listen("elsewhere"));
  ASSERT_TRUE(doc.text_of(c).insert(0, "hi").ok());
  doc.commit();
  const std::vector<std::vector<ContainerID>> once_c{{c}};
  for (const char* who : {"C", "B", "A", "doc"}) EXPECT_EQ(heard[who], once_c) << who;
  EXPECT_TRUE(heard["elsewhere"].empty());
  EXPECT_TRUE(heard["late"].empty());
  ASSERT_TRUE(doc.text_of(c).insert(0, "!").ok());
  doc.commit();
  EXPECT_EQ(heard["late"], once_c);
  EXPECT_EQ(heard["A"].size(), 2u);
}

// ---- style marks -------------------------------------------------------------

std::vector<TextSpan> spans(std::initializer_list<std::pair<const char*, const char*>> xs) {
  std::vector<TextSpan> out;
  for (auto [text, bold] : xs) {
    TextSpan s{text, {}};
    if (bold) s.attributes.emplace("bold", KesuValue::string(bold));
    out.push_back(std::move(s));
  }
  return out;
}

TEST(KesuTextStyles, MarksCoverTheirRangeAndTravelToOtherReplicas) {
  KesuDoc doc(DocOptions{PeerID(1)});
  auto t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "hello world").ok());
  ASSERT_TRUE(t.mark(0, 5, "bold", KesuValue::string("yes")).ok());
  EXPECT_EQ(t.get_richtext(), spans({{"hello", "yes"}, {" world", nullptr}}));
  // Typing inside and right after the range takes the style; before does not.
  ASSERT_TRUE(t.insert(5, "!").ok());
  ASSERT_TRUE(t.insert(2, "-").ok());
  ASSERT_TRUE(t.insert(0, ">").ok());
  EXPECT_EQ(t.to_string(), ">he-llo! world");
  EXPECT_EQ(t.get_richtext(), spans({{">", nullptr}, {"he-llo!", "yes"}, {" world", nullptr}}));
  ASSERT_TRUE(t.erase(3, 2).ok());  // "-l"
  ASSERT_TRUE(t.unmark(1, 3, "bold").ok());
  EXPECT_EQ(t.get_richtext(), spans({{">he", nullptr}, {"lo!", "yes"}, {" world", nullptr}}));
  doc.commit();
  EXPECT_FALSE(t.mark(3, 2, "bold", KesuValue(true)).ok());
  EXPECT_FALSE(t.mark(0, 99, "bold", KesuValue(true)).ok());

  KesuDoc other(DocOptions{PeerID(2)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  EXPECT_EQ(other.get_text("t").get_richtext(), t.get_richtext());
  EXPECT_EQ(other.export_state_bytes(), doc.export_state_bytes());
  // Back to before the marks, and forward again.
  ASSERT_TRUE(other.checkout(Frontiers(ID{1, 10})).ok());
  EXPECT_EQ(other.get_text("t").get_richtext(), spans({{"hello world", nullptr}}));
  ASSERT_TRUE(other.checkout_to_latest().ok());
  EXPECT_EQ(other.get_text("t").get_richtext(), t.get_richtext());
}

TEST(KesuTextStyles, ConcurrentEditsAndMarksConverge) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<KesuDoc>> docs;
    for (PeerID p : {PeerID(3), PeerID(8), PeerID(13)})
      docs.push_back(std::make_unique<KesuDoc>(DocOptions{p}));
    for (int step = 0; step < 60; ++step) {
      KesuDoc& d = *docs[rng() % 3];
      auto t = d.get_text("t");
      const size_t len = t.len();
      const int what = int(rng() % 4);
      if (what == 0 || len < 2) {
        ASSERT_TRUE(t.insert(rng() % (len + 1), "ab").ok());
      } else if (what == 1) {
        ASSERT_TRUE(t.erase(rng() % len, 1).ok());
      } else {
        size_t a = rng() % len, b = rng() % len;
        if (a > b) std::swap(a, b);
        const char* key = rng() % 2 ? "bold" : "link";
        if (what == 2)
          ASSERT_TRUE(t.mark(a, b + 1, key, KesuValue(int64_t(rng() % 3))).ok());
        else
          ASSERT_TRUE(t.unmark(a, b + 1, key).ok());
      }
      d.commit();
      if (rng() % 3 == 0) {
        KesuDoc& to = *docs[rng() % 3];
        KesuDoc& from = *docs[rng() % 3];
        if (&to != &from) {
          ASSERT_TRUE(to.import(*from.export_updates(to.oplog_vv())).ok());
        }
      }
    }
    for (auto& to : docs)
      for (auto& from : docs)
        if (to != from) {
          ASSERT_TRUE(to->import(*from->export_updates(to->oplog_vv())).ok());
        }
    for (auto& d : docs) {
      EXPECT_EQ(d->get_text("t").get_richtext(), docs[0]->get_text("t").get_richtext());
      EXPECT_EQ(d->export_state_bytes(), docs[0]->export_state_bytes());
    }
  }
}

// The attributes of the first inserted run of the text events a subscriber
// of `doc` is told while `act` runs.
std::map<std::string, KesuValue> inserted_attrs(KesuDoc& doc, const std::function<void()>& act) {
  std::optional<std::map<std::string, KesuValue>> seen;
  auto sub = doc.subscribe_root([&](const SubscriberEvent& e) {
    for (const ContainerEvent* ce : e.events)
      if (const auto* t = std::get_if<TextDelta>(&ce->diff.get()))
        for (const auto& it : *t)
          if (!it.is_retain() && it.as_replace().value.unicode_len() > 0 && !seen)
            seen = it.as_replace().attr.map.get();
    return true;
  });
  act();
  doc.unsubscribe(sub);
  EXPECT_TRUE(seen.has_value());
  return seen.value_or(std::map<std::string, KesuValue>{});
}

TEST(KesuTextStyles, TypedTextIsReportedWithTheStylesItTakes) {
  // "hello world": bold on [0, 5), link on [3, 8), bold removed on [0, 2).
  // Bold grows after its end, a link never grows, neither grows before its
  // start; a removed style is told as a null attribute, as an import tells it.
  const KesuValue yes = KesuValue::string("yes");
  const KesuValue one = KesuValue(int64_t(1));
  struct Case {
    size_t pos;
    std::map<std::string, KesuValue> attrs;
  };
  const Case cases[] = {
      {1, {{"bold", KesuValue()}}},
      {3, {{"bold", yes}}},
      {4, {{"bold", yes}, {"link", one}}},
      {5, {{"bold", yes}, {"link", one}}},
      {6, {{"link", one}}},
      {7, {{"link", one}}},
      {8, {}},
      {9, {}},
      {11, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    KesuDoc local(DocOptions{PeerID(1)});
    auto t = local.get_text("t");
    ASSERT_TRUE(t.insert(0, "hello world").ok());
    ASSERT_TRUE(t.mark(0, 5, "bold", yes).ok());
    ASSERT_TRUE(t.mark(3, 8, "link", one).ok());
    ASSERT_TRUE(t.unmark(0, 2, "bold").ok());
    local.commit();
    KesuDoc remote(DocOptions{PeerID(2)});
    ASSERT_TRUE(remote.import(*local.export_updates()).ok());

    const auto typed = inserted_attrs(local, [&] {
      ASSERT_TRUE(t.insert(c.pos, "X").ok());
      local.commit();
    });
    EXPECT_EQ(typed, c.attrs);
    const auto imported = inserted_attrs(
        remote, [&] { ASSERT_TRUE(remote.import(*local.export_updates(remote.oplog_vv())).ok()); });
    EXPECT_EQ(imported, c.attrs);
    // The text shows the same styles (a null attribute counts as absent).
    std::map<std::string, KesuValue> shown;
    size_t at = 0;
    for (const TextSpan& span : t.get_richtext()) {
      if (c.pos >= at && c.pos < at + span.text.size()) shown = span.attributes;
      at += span.text.size();
    }
    auto present = c.attrs;
    std::erase_if(present, [](const auto& kv) { return kv.second.type() == ValueType::Null; });
    EXPECT_EQ(shown, present);
  }
}

// ---- detached handlers ----------------------------------------------------------

TEST(KesuDetachedHandlers, EditTheirOwnValueAndArePlacedIntoADocument) {
  auto text = TextHandler::new_detached();
  EXPECT_FALSE(text.is_attached());
  ASSERT_TRUE(text.insert(0, "h\xC3\xA9llo").ok());  // héllo
  EXPECT_EQ(text.len(TextUnit::Bytes), 6u);
  EXPECT_EQ(text.len(TextUnit::Unicode), 5u);
  EXPECT_EQ(text.insert(2, "x", TextUnit::Bytes).error().kind(),
            KesuErrorKind::UTF8InUnicodeCodePoint);
  EXPECT_EQ(text.insert(9, "x").error().kind(), KesuErrorKind::OutOfBound);
  ASSERT_TRUE(text.erase(1, 1).ok());
  EXPECT_EQ(text.to_string(), "hllo");
  // A detached text keeps its marks and brings them into the document.
  ASSERT_TRUE(text.mark(0, 1, "bold", KesuValue::string("1")).ok());

  auto list = ListHandler::new_detached();
  ASSERT_TRUE(list.insert(0, KesuValue(int64_t(1))).ok());
  ASSERT_TRUE(list.insert(1, KesuValue(int64_t(2))).ok());
  EXPECT_EQ(list.erase(1, 5).error().kind(), KesuErrorKind::OutOfBound);
  EXPECT_EQ(list.insert_container(0, ContainerType::Kind::Map).error().kind(),
            KesuErrorKind::MisuseDetachedContainer);
  auto map = MapHandler::new_detached();
  ASSERT_TRUE(map.insert("a", KesuValue::string("x")).ok());
  ASSERT_TRUE(map.erase("missing").ok());
  auto counter = CounterHandler::new_detached();
  ASSERT_TRUE(counter.increment(2.5).ok());
  EXPECT_EQ(counter.value(), 2.5);

  KesuDoc doc(DocOptions{PeerID(4)});
  auto root = doc.get_map("root");
  // A detached map takes a detached child (KesuDetachedNesting), but never
  // itself.
  EXPECT_EQ(map.insert_detached("x", map).error().kind(), KesuErrorKind::ArgErr);
  auto t = root.insert_detached("text", text);
  auto l = root.insert_detached("list", list);
  auto m = root.insert_detached("map", map);
  auto c = root.insert_detached("counter", counter);
  ASSERT_TRUE(t.ok() && l.ok() && m.ok() && c.ok());
  doc.commit();
  EXPECT_EQ(doc.text_of(*t).to_string(), "hllo");
  EXPECT_EQ(doc.text_of(*t).get_richtext(), spans({{"h", "1"}, {"llo", nullptr}}));
  EXPECT_EQ(doc.list_of(*l).get(1), KesuValue(int64_t(2)));
  EXPECT_EQ(doc.map_of(*m).get("a"), KesuValue::string("x"));
  EXPECT_EQ(doc.counter_of(*c).value(), 2.5);
  // The detached value stays the handler's own: later edits do not reach
  // the document.
  ASSERT_TRUE(text.insert(0, "!").ok());
  EXPECT_EQ(doc.text_of(*t).to_string(), "hllo");
  auto nested = doc.list_of(*l).insert_detached(0, map);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(doc.list_of(*l).len(), 3u);
  EXPECT_EQ(doc.map_of(*nested).len(), 1u);
}

}  // namespace doc_notice_style_test
}  // namespace kesu
