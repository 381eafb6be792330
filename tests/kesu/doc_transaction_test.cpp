// The document's transactions and their edges: explicit transactions and
// the `_with_txn` edits, editing a checked-out document, the handlers' error
// texts, the order of re-entrant notices, the steps of a call whose callback
// throws, the commit when the last handle goes, a document poisoned by a
// failed commit, and replicas edited through transactions that converge
// whatever the delivery order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace doc_transaction_test {

// The first counter of the change a local-update blob carries.
Counter first_counter_of(const Bytes& blob) {
  auto h = parse_export_header(blob, true);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return -1;
  SharedArena arena;
  auto r = decode_updates(h->body, VersionVector(), arena);
  EXPECT_TRUE(r.ok() && !r->empty());
  return r.ok() && !r->empty() ? r->front().id.counter : -1;
}

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

// ---- explicit transactions -----------------------------------------------------------

// The origin a transaction is opened with is no option of it: its events
// carry the origin set on it (set_options), none otherwise.
TEST(DocTransaction, OnlyAnOriginSetOnTheTransactionReachesSubscribers) {
  KesuDoc doc = doc_of(1);
  std::vector<std::string> origins;
  doc.subscribe_root([&](const SubscriberEvent& e) {
    origins.emplace_back(e.batch->origin.as_str());
    return true;
  });
  auto map = doc.get_map("m");
  {
    auto txn = doc.txn_with_origin("sync");
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(1)).ok());
    txn->commit();
    EXPECT_TRUE(txn->is_finished());
  }
  ASSERT_EQ(origins, std::vector<std::string>{""});
  {
    auto txn = doc.txn_with_origin("sync");
    ASSERT_TRUE(txn.ok());
    txn->set_options(CommitSettings{std::nullopt, std::string("set"), std::nullopt, false});
    ASSERT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(3)).ok());
    txn->commit();
  }
  ASSERT_EQ(origins, (std::vector<std::string>{"", "set"}));
  EXPECT_EQ(map.get("k"), KesuValue(3));
  // A later plain edit carries no origin of the finished transaction.
  ASSERT_TRUE(map.insert("k", KesuValue(2)).ok());
  doc.commit();
  ASSERT_EQ(origins, (std::vector<std::string>{"", "set", ""}));
}

TEST(DocTransaction, AnOpenTransactionTakesOnlyItsOwnEdits) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(doc.txn_with_origin("").error().kind(), KesuErrorKind::DuplicatedTransactionError);
  EXPECT_EQ(map.insert("plain", KesuValue(1)).error().kind(),
            KesuErrorKind::DuplicatedTransactionError);
  ASSERT_TRUE(map.insert_with_txn(*txn, "a", KesuValue(1)).ok());
  txn->commit();
  // Committed: the transaction takes no more edits, plain edits go on.
  EXPECT_EQ(map.insert_with_txn(*txn, "b", KesuValue(1)).error().kind(),
            KesuErrorKind::TransactionError);
  EXPECT_TRUE(map.insert("plain", KesuValue(1)).ok());
  // A plain edit that is not committed yet holds the document.
  EXPECT_EQ(doc.txn_with_origin("").error().kind(), KesuErrorKind::DuplicatedTransactionError);
}

TEST(DocTransaction, ATransactionOfAnotherDocumentIsRefused) {
  KesuDoc a = doc_of(7), b = doc_of(9);
  auto txn = a.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  auto r = b.get_list("l").insert_with_txn(*txn, 0, KesuValue(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "UnmatchedContext { expected: 7, found: 9 }");
  txn->commit();
  EXPECT_TRUE(a.oplog_vv().size() == 0);
  EXPECT_TRUE(b.oplog_vv().size() == 0);
  EXPECT_EQ(b.get_list("l").len(), 0u);
}

// The edit's own checks come before the transaction's document is looked
// at: an unchanged value is no edit, a bad position or value is reported as
// such; only an edit that would record an operation meets UnmatchedContext.
TEST(DocTransaction, AnotherDocumentsTransactionIsRefusedAfterTheEditsOwnChecks) {
  KesuDoc a = doc_of(7), b = doc_of(9);
  ASSERT_TRUE(b.get_map("m").insert("k", KesuValue(1)).ok());
  b.commit();
  auto txn = a.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  auto map = b.get_map("m");
  auto list = b.get_list("l");
  auto text = b.get_text("t");
  const KesuValue nested = KesuValue::map_from_pairs(
      {{"c", KesuValue(ContainerID::root("x", ContainerType::Kind::Map))}});
  struct Case {
    const char* name;
    KesuResult<void> r;
    std::optional<KesuErrorKind> kind;  // none: success
  };
  const Case cases[] = {
      {"the value the key holds", map.insert_with_txn(*txn, "k", KesuValue(1)), std::nullopt},
      {"a container value", map.insert_with_txn(*txn, "k", nested), KesuErrorKind::ArgErr},
      {"another value", map.insert_with_txn(*txn, "k", KesuValue(2)),
       KesuErrorKind::UnmatchedContext},
      {"a list insert past the end", list.insert_with_txn(*txn, 1, KesuValue(1)),
       KesuErrorKind::OutOfBound},
      {"a list insert at the end", list.insert_with_txn(*txn, 0, KesuValue(1)),
       KesuErrorKind::UnmatchedContext},
      {"a list delete past the end", list.erase_with_txn(*txn, 0, 1), KesuErrorKind::OutOfBound},
      {"a text insert past the end", text.insert_with_txn(*txn, 2, "x"), KesuErrorKind::OutOfBound},
      {"a text insert", text.insert_with_txn(*txn, 0, "x"), KesuErrorKind::UnmatchedContext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kind) {
      EXPECT_TRUE(c.r.ok());
      continue;
    }
    ASSERT_FALSE(c.r.ok());
    EXPECT_EQ(c.r.error().kind(), *c.kind);
  }
  txn->commit();
  EXPECT_EQ(a.oplog_vv().size(), 0u);
  EXPECT_EQ(b.oplog_vv().get(9), 1);
  EXPECT_EQ(map.get("k"), KesuValue(1));
  EXPECT_EQ(list.len(), 0u);
  EXPECT_EQ(text.to_string(), "");
}

TEST(DocTransaction, DroppingOrCommittingTheTransactionFinishesIt) {
  KesuDoc doc = doc_of(1);
  auto counter = doc.get_counter("c");
  {
    auto txn = doc.txn_with_origin("");
    ASSERT_TRUE(counter.increment_with_txn(*txn, 2.5).ok());
  }
  EXPECT_EQ(doc.oplog_vv().get(1), 1);
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(counter.increment_with_txn(*txn, 1).ok());
  // The document's own commit leaves the caller's transaction open.
  doc.commit();
  EXPECT_FALSE(txn->is_finished());
  EXPECT_FALSE(doc.change_timestamp(ID{1, 1}));
  txn->commit();
  EXPECT_TRUE(txn->is_finished());
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  EXPECT_EQ(counter.value(), 3.5);
}

TEST(DocTransaction, OptionsSetOnTheTransactionGoToItsChange) {
  KesuDoc doc = doc_of(1);
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  doc.subscribe_pre_commit(
      [&](const ChangeSummary& s, const std::string& origin, ChangeAmendment&) {
        seen.emplace_back(origin, s.message);
        return true;
      });
  auto map = doc.get_map("m");
  auto txn = doc.txn_with_origin("first");
  txn->set_options(CommitSettings{123, std::string("o"), std::string("msg"), false});
  ASSERT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(1)).ok());
  txn->commit();
  EXPECT_EQ(doc.change_timestamp(ID{1, 0}), 123);
  // No origin in the settings: the origin is empty again.
  auto txn2 = doc.txn_with_origin("second");
  txn2->set_options(CommitSettings{});
  ASSERT_TRUE(map.insert_with_txn(*txn2, "k", KesuValue(2)).ok());
  txn2->commit();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<std::string>>{"o", "msg"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::string>>{"", std::nullopt}));
}

TEST(DocTransaction, EveryHandlerEditsThroughATransaction) {
  KesuDoc doc = doc_of(1);
  std::vector<Bytes> updates;
  doc.subscribe_local_update([&](const Bytes& b) {
    updates.push_back(b);
    return true;
  });
  auto txn = doc.txn_with_origin("");
  auto map = doc.get_map("m");
  auto list = doc.get_list("l");
  auto mlist = doc.get_movable_list("ml");
  auto tree = doc.get_tree("t");
  ASSERT_TRUE(map.insert_with_txn(*txn, "a", KesuValue(1)).ok());
  ASSERT_TRUE(map.insert_container_with_txn(*txn, "child", ContainerType::Kind::Text).ok());
  ASSERT_TRUE(map.erase_with_txn(*txn, "a").ok());
  ASSERT_TRUE(list.push_with_txn(*txn, KesuValue(1)).ok());
  ASSERT_TRUE(list.insert_with_txn(*txn, 0, KesuValue(0)).ok());
  ASSERT_TRUE(list.erase_with_txn(*txn, 1, 1).ok());
  ASSERT_TRUE(list.insert_container_with_txn(*txn, 1, ContainerType::Kind::Map).ok());
  ASSERT_TRUE(mlist.insert_with_txn(*txn, 0, KesuValue(1)).ok());
  ASSERT_TRUE(mlist.insert_with_txn(*txn, 1, KesuValue(2)).ok());
  ASSERT_TRUE(mlist.move_with_txn(*txn, 0, 1).ok());
  ASSERT_TRUE(mlist.set_with_txn(*txn, 0, KesuValue(5)).ok());
  ASSERT_TRUE(mlist.erase_with_txn(*txn, 1, 1).ok());
  auto root = tree.create_with_txn(*txn, std::nullopt);
  ASSERT_TRUE(root.ok());
  auto leaf = tree.create_with_txn(*txn, std::nullopt);
  ASSERT_TRUE(tree.move_with_txn(*txn, *leaf, *root).ok());
  ASSERT_TRUE(tree.erase_with_txn(*txn, *root).ok());
  // All of it is one change, told once.
  EXPECT_TRUE(updates.empty());
  txn->commit();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(first_counter_of(updates[0]), 0);
  EXPECT_EQ(doc.oplog_frontiers(), Frontiers(ID{1, doc.oplog_vv().get(1) - 1}));
  EXPECT_FALSE(map.get("a"));
  EXPECT_EQ(list.len(), 2u);
  EXPECT_EQ(list.get(0), KesuValue(0));
  EXPECT_EQ(mlist.len(), 1u);
  EXPECT_EQ(mlist.get(0), KesuValue(5));
  EXPECT_FALSE(tree.contains(*leaf));
  // A detached handler has no document to edit through.
  auto txn2 = doc.txn_with_origin("");
  EXPECT_EQ(MapHandler::new_detached().insert_with_txn(*txn2, "k", KesuValue(1)).error().kind(),
            KesuErrorKind::MisuseDetachedContainer);
}

// The text's transaction forms: the insert tells how the asked attributes
// differ from the styles the text takes there, the text goes into the
// transaction all the same (one change), and an empty insert checks nothing.
TEST(DocTransaction, TextEditsThroughATransactionTellTheirOverrides) {
  KesuDoc doc = doc_of(1);
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "0123456789").ok());
  ASSERT_TRUE(text.mark(2, 6, "bold", KesuValue(true)).ok());
  doc.commit();
  std::vector<Bytes> updates;
  doc.subscribe_local_update([&](const Bytes& b) {
    updates.push_back(b);
    return true;
  });
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  using Attrs = std::map<std::string, KesuValue>;
  // Inside the bold range, asking for a link instead.
  auto r = text.insert_with_txn_and_attr(*txn, 4, "X", Attrs{{"link", KesuValue::string("u")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (TextStyleOverrides{{"bold", KesuValue()}, {"link", KesuValue::string("u")}}));
  // Without attributes there is nothing to override.
  r = text.insert_with_txn_and_attr(*txn, 4, "Y", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // An empty insert succeeds anywhere; the plain form checks the bound.
  EXPECT_TRUE(text.insert_with_txn(*txn, 99, "").ok());
  EXPECT_TRUE(text.insert_with_txn_and_attr(*txn, 99, "", Attrs{{"bold", KesuValue(true)}}).ok());
  EXPECT_EQ(text.insert(99, "").error().kind(), KesuErrorKind::OutOfBound);
  // "é" takes two bytes: a byte position inside it is refused.
  ASSERT_TRUE(text.insert_with_txn(*txn, 0, "é", TextUnit::Unicode).ok());
  EXPECT_EQ(text.insert_with_txn(*txn, 1, "Z", TextUnit::Bytes).error().kind(),
            KesuErrorKind::UTF8InUnicodeCodePoint);
  ASSERT_TRUE(text.erase_with_txn(*txn, 0, 2, TextUnit::Bytes).ok());
  EXPECT_TRUE(updates.empty());
  txn->commit();
  EXPECT_EQ(text.to_string(), "0123YX456789");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(first_counter_of(updates[0]), doc.oplog_vv().get(1) - 4);
  // A detached text has no document to edit through.
  auto txn2 = doc.txn_with_origin("");
  EXPECT_EQ(TextHandler::new_detached()
                .insert_with_txn_and_attr(*txn2, 0, "a", std::nullopt)
                .error()
                .kind(),
            KesuErrorKind::MisuseDetachedContainer);
}

// ---- editing a checked-out document --------------------------------------------------

TEST(DocDetachedEditing, OffTheCheckedOutDocumentIsReadOnly) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(map.insert("b", KesuValue(2)).ok());
  doc.commit();
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  EXPECT_FALSE(doc.can_edit());
  EXPECT_EQ(map.insert("c", KesuValue(3)).error().kind(), KesuErrorKind::AutoCommitNotStarted);
  auto txn = doc.txn_with_origin("");
  ASSERT_FALSE(txn.ok());
  EXPECT_EQ(txn.error().debug(),
            "TransactionError(\"KesuDoc is in readonly detached mode. To make it writable in "
            "detached mode, call `set_detached_editing(true)`.\")");
  EXPECT_EQ(txn.error().text().size(), 110u);
  // Back at the latest version without detached editing: the peer stays.
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(doc.peer_id(), 1u);
  EXPECT_TRUE(map.insert("c", KesuValue(3)).ok());
}

TEST(DocDetachedEditing, OnEditsBranchAndTheDocumentContinuesUnderANewPeer) {
  KesuDoc doc = doc_of(1), other = doc_of(2);
  doc.config().set_detached_editing(true);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(other.get_map("m").insert("b", KesuValue(2)).ok());
  ASSERT_TRUE(doc.import(*other.export_updates()).ok());
  // Checked out at this peer's own last change: its line goes on from there.
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  EXPECT_TRUE(doc.is_detached());
  EXPECT_TRUE(doc.can_edit());
  ASSERT_TRUE(map.insert("c", KesuValue(3)).ok());
  std::vector<ID> renewed;
  doc.subscribe_peer_id_change([&](ID id) {
    renewed.push_back(id);
    return true;
  });
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_FALSE(doc.is_detached());
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0].peer, 1u);
  EXPECT_EQ(renewed[0].counter, 0);
  EXPECT_EQ(doc.peer_id(), renewed[0].peer);
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  EXPECT_EQ(doc.get_deep_value(),
            KesuValue::map_from_pairs(
                {{"m", KesuValue::map_from_pairs(
                           {{"a", KesuValue(1)}, {"b", KesuValue(2)}, {"c", KesuValue(3)}})}}));
}

TEST(DocDetachedEditing, AVersionLackingThePeersNewestChangeIsRefused) {
  KesuDoc doc = doc_of(1);
  doc.config().set_detached_editing(true);
  auto list = doc.get_list("l");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(list.insert(0, KesuValue(i)).ok());
    doc.commit();
  }
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  auto r = list.insert(0, KesuValue(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Concurrent ops with the same peer id is not allowed. PeerID: 1, LastCounter: 0, "
            "CurrentCounter: 3");
  // The empty version lacks every change of the peer.
  ASSERT_TRUE(doc.checkout(Frontiers()).ok());
  EXPECT_EQ(list.insert(0, KesuValue(9)).error().debug(),
            "ConcurrentOpsWithSamePeerID { peer: 1, last_counter: -1, current: 3 }");
  EXPECT_EQ(list.len(), 0u);
}

// ---- error texts ---------------------------------------------------------------------

TEST(DocDetachedEditing, ACheckoutAskedWhileACommitTellsItsSubscribersIsRefused) {
  // The commit owns its transaction until it is in the history: a checkout
  // asked for by one of its subscribers would move the state under it.
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(map.insert("k", KesuValue(2)).ok());
  std::vector<KesuResult<void>> asked;
  doc.subscribe_pre_commit([&](const ChangeSummary&, const std::string&, ChangeAmendment&) {
    asked.push_back(doc.checkout(Frontiers(ID{1, 0})));
    asked.push_back(doc.checkout_to_latest());
    return true;
  });
  doc.commit();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::TransactionError);
    EXPECT_EQ(r.error().text(), "checkout requires the transaction mutex to be held");
  }
  // Nothing moved: the change went in on the latest version.
  EXPECT_FALSE(doc.is_detached());
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  EXPECT_EQ(map.get("k"), std::optional<KesuValue>(KesuValue(2)));
  // With the commit done, the same checkout goes through.
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  EXPECT_EQ(map.get("k"), std::optional<KesuValue>(KesuValue(1)));
}

TEST(DocExport, AStateExportAskedWhileACommitAsksItsSubscribersIsRefused) {
  // The transaction's edits are in the state and in no change yet: an
  // export of the state would carry a version its own history lacks. The
  // document goes on (nothing poisoned it), and an updates export carries
  // the changes already committed.
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(map.insert("k", KesuValue(2)).ok());
  const Frontiers first(ID{1, 0});
  const std::pair<const char*, ExportMode> refused[] = {
      {"snapshot", ExportMode::snapshot()},
      {"shallow snapshot", ExportMode::shallow_snapshot(first)},
      {"state only", ExportMode::state_only()},
      {"snapshot at", ExportMode::snapshot_at(first)},
  };
  std::vector<ExportResult> asked;
  std::optional<ExportResult> updates;
  doc.subscribe_pre_commit([&](const ChangeSummary&, const std::string&, ChangeAmendment&) {
    for (const auto& [name, mode] : refused) asked.push_back(doc.export_blob(mode));
    updates = doc.export_blob(ExportMode::updates(VersionVector()));
    return true;
  });
  doc.commit();
  ASSERT_EQ(asked.size(), std::size(refused));
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    ASSERT_FALSE(asked[i].ok());
    EXPECT_EQ(asked[i].error().message(),
              "Export failed: Cannot export while the doc is in a transaction");
  }
  ASSERT_TRUE(updates && updates->ok());
  KesuDoc peer = doc_of(2);
  ASSERT_TRUE(peer.import(**updates).ok());
  EXPECT_EQ(peer.get_map("m").get("k"), std::optional<KesuValue>(KesuValue(1)));
  // The commit stood, and the document still exports its state.
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(peer.import(*snapshot).ok());
  EXPECT_EQ(peer.get_map("m").get("k"), std::optional<KesuValue>(KesuValue(2)));
}

TEST(DocHandlerErrors, OutOfBoundNamesTheCheckAndEmptyDeletesSucceed) {
  KesuDoc doc = doc_of(1);
  auto list = doc.get_list("l");
  ASSERT_TRUE(list.insert(0, KesuValue(1)).ok());
  auto text = doc.get_text("t");
  auto mlist = doc.get_movable_list("ml");
  const std::vector<std::pair<const char*, KesuResult<void>>> cases = {
      {"list insert", list.insert(5, KesuValue(1))},
      {"list erase", list.erase(1, 3)},
      {"text insert", text.insert(2, "x")},
      {"text erase", text.erase(0, 1)},
      {"movable list insert", mlist.insert(1, KesuValue(1))},
      {"detached list erase of nothing past the end", ListHandler::new_detached().erase(1, 0)},
  };
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::OutOfBound);
    EXPECT_EQ(r.error().text().rfind("Position: ", 0), 0u) << r.error().text();
  }
  // Deleting nothing succeeds wherever it is asked for, in a document.
  EXPECT_TRUE(list.erase(7, 0).ok());
  EXPECT_EQ(list.len(), 1u);
}

// ---- notices ---------------------------------------------------------------------------

// Commits made inside a local-update callback are heard after the running
// one, in the order they were committed: a peer that imports the bytes as
// they are heard takes each change at once. (Heard latest first, each but
// the last would wait there for the change before it.)
TEST(DocNotices, LocalUpdatesRaisedDuringAPassArriveInCommitOrder) {
  KesuDoc doc = doc_of(1);
  auto counter = doc.get_counter("c");
  std::vector<Counter> told;
  KesuDoc peer = doc_of(2);
  size_t parked = 0;
  doc.subscribe_local_update([&](const Bytes& blob) {
    told.push_back(first_counter_of(blob));
    auto r = peer.import(blob);
    EXPECT_TRUE(r.ok());
    if (r.ok()) parked += r->parked.size() + (r->pending ? 1 : 0);
    if (told.size() == 1)
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(counter.increment(1).ok());
        doc.commit();
      }
    return true;
  });
  ASSERT_TRUE(counter.increment(1).ok());
  doc.commit();
  EXPECT_EQ(told, (std::vector<Counter>{0, 1, 2, 3}));
  EXPECT_EQ(parked, 0u);
  EXPECT_EQ(peer.oplog_vv().get(1), 4);
}

TEST(DocNotices, DocumentSubscribersStayWhateverTheyReturn) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  int whole = 0, of_map = 0;
  doc.subscribe_root([&](const SubscriberEvent& e) {
    EXPECT_FALSE(e.target);
    ++whole;
    return false;
  });
  doc.subscribe(map.id(), [&](const SubscriberEvent& e) {
    EXPECT_EQ(e.target, map.id());
    ++of_map;
    return false;
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(map.insert("k", KesuValue(i)).ok());
    doc.commit();
  }
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(of_map, 2);
}

// ---- a callback that throws during a call --------------------------------------------

// Which notice of the call throws: the local update of the commit the call
// makes on its way, or the events of its checkout.
enum class Thrower { CommitOnTheWay, CheckoutEvents };

struct ThrowingStepCase {
  std::string name;
  Thrower thrower;
  // From the start (peer 1 with detached editing on, its "a" committed, and
  // peer 2's "b" in `other`) to where the call begins.
  std::function<void(KesuDoc& doc, KesuDoc& other)> prepare;
  std::function<KesuResult<void>(KesuDoc& doc, KesuDoc& other)> call;
  // What the call must have done; `renewed`: the peer changes heard.
  std::function<void(KesuDoc& doc, const std::vector<ID>& renewed)> check;
};

void PrintTo(const ThrowingStepCase& c, std::ostream* os) {
  *os << c.name;
}

// A call that tells subscribers on its way does every step it owes when a
// callback throws, and the exception reaches its caller once they all ran.
class ACallWhoseCallbackThrows : public ::testing::TestWithParam<ThrowingStepCase> {};

TEST_P(ACallWhoseCallbackThrows, DoesEveryStepItOwes) {
  const ThrowingStepCase& c = GetParam();
  // Before the documents: their subscribers point at these.
  int thrown = 0;
  auto throw_once = [&thrown] {
    if (thrown++ == 0) throw std::runtime_error("the subscriber failed");
  };
  std::vector<ID> renewed;
  KesuDoc doc = doc_of(1), other = doc_of(2);
  doc.config().set_detached_editing(true);
  ASSERT_TRUE(doc.get_map("m").insert("a", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(other.get_map("m").insert("b", KesuValue(2)).ok());
  other.commit();
  c.prepare(doc, other);
  if (c.thrower == Thrower::CommitOnTheWay)
    doc.subscribe_local_update([&](const Bytes&) { return throw_once(), true; });
  else
    doc.subscribe_root([&](const SubscriberEvent& e) {
      if (e.batch->trigger == TriggerKind::Checkout) throw_once();
      return true;
    });
  doc.subscribe_peer_id_change([&](ID id) {
    renewed.push_back(id);
    return true;
  });
  EXPECT_THROW((void)c.call(doc, other), std::runtime_error);
  EXPECT_EQ(thrown, 1);
  c.check(doc, renewed);
}

// Back at the latest version after edits made while checked out: attached,
// and under a fresh peer, told to its subscribers.
void back_at_latest_under_a_fresh_peer(KesuDoc& doc, const std::vector<ID>& renewed) {
  EXPECT_FALSE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), doc.oplog_frontiers());
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0].peer, 1u);
  EXPECT_EQ(doc.peer_id(), renewed[0].peer);
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  EXPECT_EQ(doc.get_deep_value(),
            KesuValue::map_from_pairs(
                {{"m", KesuValue::map_from_pairs(
                           {{"a", KesuValue(1)}, {"b", KesuValue(2)}, {"c", KesuValue(3)}})}}));
}

// Checked out at peer 1's "a" with "b" imported, "c" edited there (and
// committed when `commit`).
void edit_checked_out(KesuDoc& doc, KesuDoc& other, bool commit) {
  ASSERT_TRUE(doc.import(*other.export_updates()).ok());
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  ASSERT_TRUE(doc.get_map("m").insert("c", KesuValue(3)).ok());
  if (commit) doc.commit();
}

void edit_c(KesuDoc& doc, KesuDoc&) {
  ASSERT_TRUE(doc.get_map("m").insert("c", KesuValue(3)).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ACallWhoseCallbackThrows,
    ::testing::Values(
        ThrowingStepCase{"CheckoutToLatestTellingItsEvents", Thrower::CheckoutEvents,
                         [](KesuDoc& d, KesuDoc& o) { edit_checked_out(d, o, true); },
                         [](KesuDoc& d, KesuDoc&) { return d.checkout_to_latest(); },
                         back_at_latest_under_a_fresh_peer},
        ThrowingStepCase{"CheckoutToLatestCommittingOnItsWay", Thrower::CommitOnTheWay,
                         [](KesuDoc& d, KesuDoc& o) { edit_checked_out(d, o, false); },
                         [](KesuDoc& d, KesuDoc&) { return d.checkout_to_latest(); },
                         back_at_latest_under_a_fresh_peer},
        ThrowingStepCase{"CheckoutCommittingOnItsWay", Thrower::CommitOnTheWay, edit_c,
                         [](KesuDoc& d, KesuDoc&) {
                           return d.checkout(Frontiers(ID{1, 0}));
                         },
                         [](KesuDoc& d, const std::vector<ID>&) {
                           EXPECT_TRUE(d.is_detached());
                           EXPECT_EQ(d.state_frontiers(), Frontiers(ID{1, 0}));
                           EXPECT_EQ(d.oplog_vv().get(1), 2);
                         }},
        ThrowingStepCase{"ImportCommittingOnItsWay", Thrower::CommitOnTheWay, edit_c,
                         [](KesuDoc& d, KesuDoc& o) {
                           auto blob = o.export_updates();
                           if (!blob.ok()) return KesuResult<void>(Err(blob.error()));
                           auto r = d.import(*blob);
                           if (!r.ok()) return KesuResult<void>(Err(r.error()));
                           return KesuResult<void>();
                         },
                         [](KesuDoc& d, const std::vector<ID>&) {
                           EXPECT_EQ(d.oplog_vv().get(1), 2);
                           EXPECT_EQ(d.oplog_vv().get(2), 1);
                           EXPECT_EQ(d.get_map("m").get("b"),
                                     std::optional<KesuValue>(KesuValue(2)));
                         }},
        ThrowingStepCase{"RenewPeerIdCommittingOnItsWay", Thrower::CommitOnTheWay, edit_c,
                         [](KesuDoc& d, KesuDoc&) { return d.renew_peer_id(); },
                         [](KesuDoc& d, const std::vector<ID>& renewed) {
                           EXPECT_EQ(d.oplog_vv().get(1), 2);
                           ASSERT_EQ(renewed.size(), 1u);
                           EXPECT_NE(renewed[0].peer, 1u);
                           EXPECT_EQ(d.peer_id(), renewed[0].peer);
                         }}),
    [](const auto& info) { return info.param.name; });

// ---- the last handle -----------------------------------------------------------------

// Copies of the document and its attached handlers are its handles: the
// last of them to go commits the open transaction, however the edits were
// made, and subscribers hear of it as of any commit. Neither a copy nor a
// handler that is not the last commits anything.
TEST(DocLastHandle, TheLastHandleToGoCommitsAndAHandlerIsOne) {
  std::vector<Bytes> updates;
  std::vector<std::vector<ContainerID>> heard;  // per batch, the containers told of
  std::optional<MapHandler> map;
  std::optional<TextHandler> text;
  {
    KesuDoc doc = doc_of(1);
    doc.subscribe_local_update([&](const Bytes& b) {
      updates.push_back(b);
      return true;
    });
    doc.subscribe_root([&](const SubscriberEvent& e) {
      heard.emplace_back();
      for (const ContainerEvent* c : e.events) heard.back().push_back(c->id);
      return true;
    });
    map = doc.get_map("m");
    text = doc.get_text("t");
    ASSERT_TRUE(map->insert("k", KesuValue(1)).ok());
    {
      KesuDoc copy = doc;
      // A handle made again from a handler is one more of the same set.
      auto value = ValueOrHandler::from_value(KesuValue(map->id()), doc);
      ASSERT_TRUE(value.is_handler());
    }
    EXPECT_TRUE(updates.empty());
  }
  // The handlers hold the document: its last KesuDoc going is no last handle.
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(heard.empty());
  // An edit through a handler now joins the open transaction.
  ASSERT_TRUE(text->insert(0, "hi").ok());
  map.reset();
  EXPECT_TRUE(updates.empty());
  text.reset();
  // The last handler went: one change holds both edits, told to both kinds
  // of subscribers.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(first_counter_of(updates[0]), 0);
  KesuDoc peer = doc_of(2);
  ASSERT_TRUE(peer.import(updates[0]).ok());
  EXPECT_EQ(peer.oplog_vv().get(1), 3);
  EXPECT_EQ(peer.get_map("m").get("k"), KesuValue(1));
  EXPECT_EQ(peer.get_text("t").to_string(), "hi");
  ASSERT_EQ(heard.size(), 1u);
  std::sort(heard[0].begin(), heard[0].end(), [](const ContainerID& a, const ContainerID& b) {
    return a.to_string() < b.to_string();
  });
  EXPECT_EQ(heard[0],
            (std::vector<ContainerID>{ContainerID::root("m", ContainerType::Kind::Map),
                                      ContainerID::root("t", ContainerType::Kind::Text)}));
}

// Handles going on several threads at once: exactly one of them is the last
// and commits, once.
TEST(DocLastHandle, HandlesDroppedOnSeveralThreadsCommitOnce) {
  std::atomic<int> updates{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  {
    KesuDoc doc = doc_of(1);
    doc.subscribe_local_update([&](const Bytes&) {
      updates.fetch_add(1);
      return true;
    });
    ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([h = doc.get_text("t"), copy = doc, &go]() mutable {
        while (!go.load()) std::this_thread::yield();
        KesuDoc gone = std::move(copy);
        TextHandler also_gone = std::move(h);
      });
    }
    go.store(true);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(updates.load(), 1);
}

// A subscriber may reach the document being released through a reference to
// its last handle, while that handle's commit tells it of the last edits:
// whatever it makes of the reference (a handler dropped at once, a handler or
// a copy kept past the release) is a handle of its own, and the record goes
// once, with the last of them.
enum class ReachDuringRelease { DropAHandler, KeepAHandler, KeepACopy };

class DocLastHandleReached : public ::testing::TestWithParam<ReachDuringRelease> {};

TEST_P(DocLastHandleReached, TheRecordOutlivesWhatTheSubscriberMadeAndGoesOnce) {
  const ReachDuringRelease how = GetParam();
  std::vector<Bytes> updates;
  std::vector<std::string> read;  // the text the subscriber read in its callback
  std::optional<TextHandler> kept_text;
  std::optional<KesuDoc> kept_doc;
  {
    KesuDoc doc = doc_of(1);
    doc.subscribe_local_update([&](const Bytes& b) {
      updates.push_back(b);
      return true;
    });
    // Only the release's own commit reaches the document through `doc`:
    // the reference dangles once the scope ends.
    doc.subscribe_root([&doc, &read, &kept_text, &kept_doc, how](const SubscriberEvent&) {
      if (!read.empty()) return true;
      read.push_back(doc.get_text("t").to_string());
      switch (how) {
        case ReachDuringRelease::DropAHandler:
          break;
        case ReachDuringRelease::KeepAHandler:
          kept_text = doc.get_text("t");
          break;
        case ReachDuringRelease::KeepACopy:
          kept_doc = doc;
          break;
      }
      return true;
    });
    ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
    EXPECT_TRUE(updates.empty());
  }
  // The release committed the edit and the subscriber read it.
  ASSERT_EQ(read, std::vector<std::string>{"hi"});
  ASSERT_EQ(updates.size(), 1u);

  // What the subscriber kept is a live handle: an edit through it is
  // committed when it goes, as the last handle.
  switch (how) {
    case ReachDuringRelease::DropAHandler:
      break;
    case ReachDuringRelease::KeepAHandler:
      ASSERT_TRUE(kept_text->insert(2, "!").ok());
      kept_text.reset();
      break;
    case ReachDuringRelease::KeepACopy:
      EXPECT_EQ(kept_doc->get_text("t").to_string(), "hi");
      ASSERT_TRUE(kept_doc->get_text("t").insert(2, "!").ok());
      kept_doc.reset();
      break;
  }
  const bool kept = how != ReachDuringRelease::DropAHandler;
  ASSERT_EQ(updates.size(), kept ? 2u : 1u);
  KesuDoc peer = doc_of(2);
  for (const Bytes& u : updates) ASSERT_TRUE(peer.import(u).ok());
  EXPECT_EQ(peer.get_text("t").to_string(), kept ? "hi!" : "hi");
}

INSTANTIATE_TEST_SUITE_P(Reaches, DocLastHandleReached,
                         ::testing::Values(ReachDuringRelease::DropAHandler,
                                           ReachDuringRelease::KeepAHandler,
                                           ReachDuringRelease::KeepACopy),
                         [](const auto& info) {
                           switch (info.param) {
                             case ReachDuringRelease::DropAHandler:
                               return std::string("DropAHandler");
                             case ReachDuringRelease::KeepAHandler:
                               return std::string("KeepAHandler");
                             case ReachDuringRelease::KeepACopy:
                               return std::string("KeepACopy");
                           }
                           return std::string();
                         });

// ---- a failed commit -----------------------------------------------------------------

TEST(DocPoisoned, AFailedCommitStopsEditsImportsAndReads) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(map.insert("b", KesuValue(2)).ok());
  doc.TEST_fail_next_commit();
  doc.commit();
  auto r = map.insert("c", KesuValue(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "poisoned KesuMutex");
  EXPECT_EQ(doc.txn_with_origin("").error().text(), "poisoned KesuMutex");
  KesuDoc donor = doc_of(2);
  ASSERT_TRUE(donor.get_map("m").insert("d", KesuValue(4)).ok());
  EXPECT_EQ(doc.import(*donor.export_updates()).error().text(), "poisoned KesuMutex");
  EXPECT_THROW((void)map.get("a"), std::runtime_error);
  EXPECT_FALSE(doc.export_updates().ok());
}

// A commit that fails before or after the causal graph took its change
// tells nobody of it: the local-update subscribers heard of the commit
// before only, and the document takes no edit and hands out no export
// (its graph and store may disagree) from then on.
TEST(DocPoisoned, AFailedCommitIsToldToNobodyAndExportsNothing) {
  for (CommitFault where : {CommitFault::BeforeGraph, CommitFault::AfterGraph}) {
    SCOPED_TRACE(int(where));
    KesuDoc doc = doc_of(1);
    std::vector<Bytes> updates;
    doc.subscribe_local_update([&](const Bytes& b) {
      updates.push_back(b);
      return true;
    });
    auto text = doc.get_text("t");
    auto map = doc.get_map("m");
    ASSERT_TRUE(text.insert(0, "ab").ok());
    ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
    doc.commit();

    ASSERT_TRUE(text.insert(1, "XYZ").ok());
    ASSERT_TRUE(map.insert_container("child", ContainerType::Kind::List).ok());
    doc.TEST_fail_next_commit(where);
    doc.commit();

    ASSERT_EQ(updates.size(), 1u);  // the first commit only
    EXPECT_FALSE(doc.export_updates().ok());
    EXPECT_FALSE(doc.export_blob(ExportMode::snapshot()).ok());
    auto r = text.insert(0, "q");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "poisoned KesuMutex");
    // What the subscribers were told is a history of its own.
    KesuDoc copy = doc_of(2);
    ASSERT_TRUE(copy.import(updates[0]).ok());
    EXPECT_EQ(copy.get_text("t").to_string(), "ab");
  }
}

// ---- settings and exports ------------------------------------------------------------

TEST(DocConfigTest, StampCommitsChoosesBetweenTheClockAndZero) {
  for (bool stamp : {false, true}) {
    SCOPED_TRACE(stamp);
    KesuDoc doc = doc_of(1);
    doc.config().set_stamp_commits(stamp);
    ASSERT_TRUE(doc.get_counter("c").increment(1).ok());
    doc.commit();
    const auto ts = doc.change_timestamp(ID{1, 0});
    ASSERT_TRUE(ts);
    if (stamp)
      EXPECT_GT(*ts, 1600000000);  // a wall clock of this century, in seconds
    else
      EXPECT_EQ(*ts, 0);
  }
}

// A snapshot taken while another thread edits holds a state that its own
// history gives: the export never sees an edit its commit did not take.
TEST(DocExport, ASnapshotIsNeverAheadOfItsHistory) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  auto counter = doc.get_counter("c");
  std::atomic<bool> done{false};
  // A bounded run of edits, committed every third one.
  std::thread editor([&] {
    for (int i = 0; i < 1500; ++i) {
      EXPECT_TRUE(map.insert(std::to_string(i % 16), KesuValue(i)).ok());
      EXPECT_TRUE(counter.increment(1).ok());
      if (i % 3 == 0) doc.commit();
    }
    done = true;
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{editor};
  for (int round = 0; round < 200 && !done.load(); ++round) {
    auto snap = doc.export_snapshot();
    ASSERT_TRUE(snap.ok());
    KesuDoc loaded = doc_of(2);
    ASSERT_TRUE(loaded.import(*snap).ok());
    auto history = loaded.export_updates();
    ASSERT_TRUE(history.ok());
    KesuDoc replayed = doc_of(3);
    ASSERT_TRUE(replayed.import(*history).ok());
    ASSERT_EQ(loaded.get_deep_value(), replayed.get_deep_value()) << "round " << round;
  }
}

// ---- replicas ------------------------------------------------------------------------

// Three replicas edit at random through explicit transactions; each commit's
// updates reach every other replica in a random order, with duplicates.
TEST(DocTransactionReplicas, RandomTransactionsConverge) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    std::vector<KesuDoc> reps = {doc_of(1), doc_of(2), doc_of(3)};
    std::vector<Bytes> blobs;
    for (int step = 0; step < 40; ++step) {
      KesuDoc& d = reps[pick(3)];
      VersionVector before = d.oplog_vv();
      auto txn = d.txn_with_origin("step");
      ASSERT_TRUE(txn.ok());
      auto map = d.get_map("m");
      auto list = d.get_list("l");
      auto mlist = d.get_movable_list("ml");
      auto tree = d.get_tree("t");
      for (int e = 0, n = 1 + int(pick(4)); e < n; ++e) {
        const int v = int(rng() % 100);
        switch (pick(8)) {
          case 0:
            ASSERT_TRUE(map.insert_with_txn(*txn, std::string(1, char('a' + pick(4))), v).ok());
            break;
          case 1:
            ASSERT_TRUE(map.erase_with_txn(*txn, std::string(1, char('a' + pick(4)))).ok());
            break;
          case 2:
            ASSERT_TRUE(list.insert_with_txn(*txn, pick(list.len() + 1), v).ok());
            break;
          case 3:
            // Deleting nothing past the end is an edit that succeeds too.
            if (list.len())
              ASSERT_TRUE(list.erase_with_txn(*txn, pick(list.len()), 1).ok());
            else
              ASSERT_TRUE(list.erase_with_txn(*txn, 3, 0).ok());
            break;
          case 4:
            ASSERT_TRUE(d.get_counter("c").increment_with_txn(*txn, v).ok());
            break;
          case 5:
            if (mlist.len() > 1 && v % 2)
              ASSERT_TRUE(mlist.move_with_txn(*txn, pick(mlist.len()), pick(mlist.len())).ok());
            else if (mlist.len() && v % 3 == 0)
              ASSERT_TRUE(mlist.set_with_txn(*txn, pick(mlist.len()), v).ok());
            else
              ASSERT_TRUE(mlist.insert_with_txn(*txn, pick(mlist.len() + 1), v).ok());
            break;
          case 6: {
            auto top = tree.children(std::nullopt);
            std::optional<TreeID> parent;
            if (!top.empty() && v % 2) parent = top[pick(top.size())];
            ASSERT_TRUE(tree.create_with_txn(*txn, parent).ok());
            break;
          }
          case 7: {
            auto text = d.get_text("x");
            const size_t len = text.len();
            if (len && v % 3 == 0) {
              const size_t at = pick(len);
              ASSERT_TRUE(text.erase_with_txn(*txn, at, 1 + pick(len - at)).ok());
            } else {
              const std::map<std::string, KesuValue> bold{{"bold", KesuValue(true)}};
              ASSERT_TRUE(text.insert_with_txn_and_attr(*txn, pick(len + 1), "é𝄞b",
                                                        v % 2 ? std::optional(bold) : std::nullopt)
                              .ok());
            }
            break;
          }
        }
      }
      txn->commit();
      auto blob = d.export_updates(before);
      ASSERT_TRUE(blob.ok());
      blobs.push_back(*blob);
    }
    for (KesuDoc& d : reps) {
      std::vector<Bytes> order = blobs;
      for (size_t i = 0; i < blobs.size() / 3; ++i) order.push_back(blobs[pick(blobs.size())]);
      std::shuffle(order.begin(), order.end(), rng);
      for (const Bytes& b : order) ASSERT_TRUE(d.import(b).ok());
      EXPECT_EQ(d.parked_changes(), 0u);
    }
    EXPECT_EQ(reps[0].oplog_vv(), reps[1].oplog_vv());
    EXPECT_EQ(reps[0].get_deep_value(), reps[1].get_deep_value());
    EXPECT_EQ(reps[0].get_deep_value(), reps[2].get_deep_value());
    EXPECT_EQ(reps[0].export_state_bytes(), reps[2].export_state_bytes());
  }
}

}  // namespace doc_transaction_test
}  // namespace kesu
