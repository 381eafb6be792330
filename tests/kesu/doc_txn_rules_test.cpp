// The document's rules around its transactions and notices: which commit
// takes which transaction, what an open explicit transaction holds back,
// what a peer-id renewal and a failing lock holder do, settings changed
// after creation, the order of the checks of a detached handler's
// transaction forms, which documents count as empty for a snapshot, the
// version an event names after a detached edit, and which thread delivers
// an event raised while another thread delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kesu/common/internal_error.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace doc_txn_rules_test {

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

// The error of a result, with its value dropped.
template <typename T>
KesuResult<void> outcome(KesuResult<T> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

KesuValue map_of_pairs(std::vector<std::pair<std::string, KesuValue>> pairs) {
  return KesuValue::map_from_pairs(std::move(pairs));
}

// ---- which commit takes which transaction ---------------------------------------------

// An explicit transaction is its caller's: the document's own commit, and
// the export, checkout and peer renewal that commit on their way, leave it
// open; only its own commit (or its drop) ends it.
TEST(DocTxnRules, AnExplicitTransactionIsCommittedOnlyByItsCaller) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(1)).ok());
  doc.commit();
  doc.commit(CommitOptions{"o", std::nullopt, std::nullopt});
  EXPECT_FALSE(txn->is_finished());
  // No change holds the edit yet.
  EXPECT_FALSE(doc.change_timestamp(ID{1, 0}));
  // A snapshot would carry edits that are in no change yet; an updates
  // export carries the committed changes: none.
  auto updates = doc.export_updates();
  ASSERT_TRUE(updates.ok());
  EXPECT_EQ(updates->size(), 22u);
  EXPECT_FALSE(doc.export_blob(ExportMode::snapshot()).ok());
  // A checkout would move the state under them.
  auto co = doc.checkout(Frontiers());
  ASSERT_FALSE(co.ok());
  EXPECT_EQ(co.error().text(), "apply_diff should not be called in a transaction");
  // A peer renewal would leave them under a peer the document left.
  auto renewed = doc.renew_peer_id();
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().text(), "Cannot change peer id during transaction");
  EXPECT_EQ(doc.peer_id(), 1u);
  EXPECT_FALSE(txn->is_finished());
  txn->commit();
  EXPECT_TRUE(doc.change_timestamp(ID{1, 0}));
  EXPECT_EQ(doc.get_deep_value(), map_of_pairs({{"m", map_of_pairs({{"k", KesuValue(1)}})}}));
  EXPECT_TRUE(doc.export_updates().ok());
}

// Outside auto-commit a peer renewal with an open transaction fails and
// tells nobody; with none open it renews and tells the new peer.
TEST(DocTxnRules, RenewingThePeerDuringATransactionFails) {
  KesuDoc doc = doc_of(1);
  std::vector<ID> told;
  doc.subscribe_peer_id_change([&](ID id) {
    told.push_back(id);
    return true;
  });
  {
    auto txn = doc.txn_with_origin("");
    ASSERT_TRUE(txn.ok());
    auto r = doc.renew_peer_id();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::TransactionError);
    EXPECT_EQ(r.error().text(), "Cannot change peer id during transaction");
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(doc.get_counter("c").increment_with_txn(*txn, 1).ok());
  }
  // The dropped transaction committed under the peer it was opened with.
  EXPECT_EQ(doc.oplog_vv().get(1), 1);
  ASSERT_TRUE(doc.renew_peer_id().ok());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (ID{doc.peer_id(), 0}));
  EXPECT_NE(doc.peer_id(), 1u);
}

// An auto-commit transaction holds the document even while it holds no
// edit: it is not pushed aside for an explicit one.
TEST(DocTxnRules, AnOpenAutoCommitTransactionRefusesAnExplicitOne) {
  KesuDoc doc = doc_of(1);
  doc.start_auto_commit();
  auto txn = doc.txn_with_origin("sync");
  ASSERT_FALSE(txn.ok());
  EXPECT_EQ(txn.error().kind(), KesuErrorKind::DuplicatedTransactionError);
  // Committed, the slot is free again.
  ASSERT_TRUE(doc.get_map("m").insert("k", KesuValue(1)).ok());
  doc.commit();
  EXPECT_TRUE(doc.txn_with_origin("sync").ok());
}

// Pre-commit subscribers and the commit's events are shown the origin put
// on the transaction; opening it with one sets none.
TEST(DocTxnRules, PreCommitSubscribersSeeOnlyAnOriginSetOnTheTransaction) {
  KesuDoc doc = doc_of(1);
  std::vector<std::string> pre, events;
  doc.subscribe_pre_commit([&](const ChangeSummary&, const std::string& origin, ChangeAmendment&) {
    pre.push_back(origin);
    return true;
  });
  doc.subscribe_root([&](const SubscriberEvent& e) {
    events.emplace_back(e.batch->origin.as_str());
    return true;
  });
  auto map = doc.get_map("m");
  {
    auto txn = doc.txn_with_origin("sync");
    ASSERT_TRUE(map.insert_with_txn(*txn, "a", KesuValue(1)).ok());
    txn->commit();
  }
  {
    auto txn = doc.txn_with_origin("sync");
    txn->set_options(CommitSettings{std::nullopt, std::string("named"), std::nullopt, false});
    ASSERT_TRUE(map.insert_with_txn(*txn, "b", KesuValue(2)).ok());
    txn->commit();
  }
  EXPECT_EQ(pre, (std::vector<std::string>{"", "named"}));
  EXPECT_EQ(events, (std::vector<std::string>{"", "named"}));
}

// While an explicit transaction holds edits, every updates export carries
// the committed changes and nothing of the transaction: a peer that takes
// one stands at the committed version and, once the transaction is
// committed, catches up with the next export as with any other. The
// exports that write the state are refused: it holds the edits.
TEST(DocTxnRules, UpdatesExportsDuringAnExplicitTransactionCarryTheCommittedChanges) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  auto text = doc.get_text("t");
  ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
  ASSERT_TRUE(text.insert(0, "ab").ok());
  doc.commit();
  const VersionVector committed = doc.oplog_vv();
  const Frontiers committed_at = doc.oplog_frontiers();
  const KesuValue committed_value = doc.get_deep_value();
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(map.insert_with_txn(*txn, "b", KesuValue(2)).ok());
  ASSERT_TRUE(text.insert_with_txn(*txn, 1, "XY").ok());
  // The causal graph already counts the transaction's ops.
  ASSERT_GT(doc.oplog_vv().get(1), committed.get(1));
  const VersionVector with_txn = doc.oplog_vv();
  VersionVector from_one;
  from_one.set(1, 1);
  struct Case {
    const char* name;
    KesuResult<Bytes> blob;
    Counter first;  // the first counter the blob must carry
  };
  auto of = [](ExportResult r) -> KesuResult<Bytes> {
    if (!r.ok()) return Err(KesuError::unknown(r.error().message()));
    return std::move(r).value();
  };
  Case cases[] = {
      {"updates", doc.export_updates(), 0},
      {"updates from a version", doc.export_updates(from_one), 1},
      {"updates up to the graph's version", doc.export_updates_range(VersionVector(), with_txn), 0},
      {"updates mode", of(doc.export_blob(ExportMode::updates(VersionVector()))), 0},
      {"range mode past the committed changes",
       of(doc.export_blob(ExportMode::updates_in_range({IdSpan{1, {0, 100}}}))), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.blob.ok()) << c.blob.error().message();
    KesuDoc peer = doc_of(2);
    if (c.first > 0) {
      auto head = doc.export_updates_range(VersionVector(), from_one);
      ASSERT_TRUE(head.ok());
      ASSERT_TRUE(peer.import(*head).ok());
    }
    auto r = peer.import(*c.blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(peer.parked_changes(), 0u);
    EXPECT_EQ(peer.oplog_vv(), committed);
    EXPECT_EQ(peer.oplog_frontiers(), committed_at);
    EXPECT_EQ(peer.get_deep_value(), committed_value);
  }
  // Nothing past the committed changes: the range the transaction holds
  // exports an empty body.
  auto only_txn = doc.export_updates(committed);
  ASSERT_TRUE(only_txn.ok());
  EXPECT_EQ(only_txn->size(), 22u);
  // The state holds the transaction's edits.
  const std::pair<const char*, ExportMode> refused[] = {
      {"snapshot", ExportMode::snapshot()},
      {"shallow snapshot", ExportMode::shallow_snapshot(committed_at)},
      {"state only", ExportMode::state_only(committed_at)},
      {"snapshot at", ExportMode::snapshot_at(committed_at)},
  };
  for (const auto& [name, mode] : refused) {
    SCOPED_TRACE(name);
    auto r = doc.export_blob(mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Export failed: Cannot export while the doc is in a transaction");
  }
  // The export left the transaction as it was; committed, it reaches a peer
  // that took the export made during it.
  KesuDoc peer = doc_of(2);
  ASSERT_TRUE(peer.import(*doc.export_updates()).ok());
  EXPECT_FALSE(txn->is_finished());
  txn->commit();
  auto rest = doc.export_updates(peer.oplog_vv());
  ASSERT_TRUE(rest.ok());
  ASSERT_TRUE(peer.import(*rest).ok());
  EXPECT_EQ(peer.oplog_vv(), doc.oplog_vv());
  EXPECT_EQ(peer.get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(peer.get_text("t").to_string(), "aXYb");
}

// An import while an explicit transaction is open is refused before it
// changes anything, whatever the blob would do; a broken header is
// reported as such.
TEST(DocTxnRules, AnImportDuringAnExplicitTransactionIsRefused) {
  KesuDoc src = doc_of(2);
  ASSERT_TRUE(src.get_list("l").insert(0, KesuValue(7)).ok());
  src.commit();
  ASSERT_TRUE(src.get_map("m").insert("k", KesuValue(8)).ok());
  auto updates = src.export_updates();
  auto snapshot = src.export_snapshot();
  ASSERT_TRUE(updates.ok() && snapshot.ok());
  Bytes legacy = *updates;
  legacy[21] = 1;  // the legacy updates mode
  Bytes broken = *updates;
  broken.resize(10);

  KesuDoc doc = doc_of(1);
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(doc.get_map("m").insert_with_txn(*txn, "mine", KesuValue(1)).ok());
  const KesuValue before = doc.get_deep_value();
  struct Case {
    const char* name;
    const Bytes& blob;
    std::string text;
  };
  const Case cases[] = {
      {"updates", *updates, "apply_diff should not be called in a transaction"},
      {"snapshot", *snapshot, "apply_diff should not be called in a transaction"},
      {"legacy updates", legacy, "Cannot import when the doc is in a transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = doc.import(c.blob);
    ASSERT_FALSE(r.ok());
    // The legacy blob's checksum no longer matches: the header speaks first.
    if (&c.blob != &legacy) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(doc.oplog_vv().get(2), 0);
    EXPECT_EQ(doc.get_deep_value(), before);
  }
  EXPECT_FALSE(doc.import(broken).ok());
  txn->commit();
  ASSERT_TRUE(doc.import(*updates).ok());
  EXPECT_EQ(doc.oplog_vv().get(2), 2);
}

// An import that applies no diff goes on while an explicit transaction is
// open: changes that wait for a dependency are parked (their root container
// exists, empty, afterwards), changes the history holds are skipped. The
// edits of the transaction stay as they are, and its commit and a later
// import that brings the dependency take the document on.
TEST(DocTxnRules, AnImportThatOnlyParksGoesOnDuringAnExplicitTransaction) {
  KesuDoc src = doc_of(2);
  auto commit_vv = [&](auto edit) {
    ASSERT_TRUE(edit().ok());
    src.commit();
  };
  commit_vv([&] { return src.get_map("m").insert("a", KesuValue(1)); });
  const VersionVector v1 = src.oplog_vv();
  commit_vv([&] { return src.get_map("m").insert("b", KesuValue(2)); });
  const VersionVector v2 = src.oplog_vv();
  commit_vv([&] { return src.get_list("waits").insert(0, KesuValue(3)); });
  auto first = src.export_updates_range(VersionVector(), v1);
  auto last = src.export_updates(v2);
  ASSERT_TRUE(first.ok() && last.ok());

  KesuDoc doc = doc_of(1);
  ASSERT_TRUE(doc.import(*first).ok());
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(doc.get_map("m").insert_with_txn(*txn, "mine", KesuValue(4)).ok());

  auto known = doc.import(*first);
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(known->imported.empty());
  auto parked = doc.import(*last);
  ASSERT_TRUE(parked.ok());
  EXPECT_TRUE(parked->imported.empty());
  ASSERT_TRUE(parked->pending);
  EXPECT_EQ(parked->pending->count(2), 1u);
  EXPECT_EQ(doc.parked_changes(), 1u);
  EXPECT_EQ(doc.oplog_vv().get(2), 1);
  EXPECT_TRUE(doc.has_container(ContainerID::root("waits", ContainerType::Kind::List)));
  EXPECT_EQ(doc.get_map("m").get("mine"), KesuValue(4));
  EXPECT_EQ(doc.get_list("waits").len(), 0u);

  txn->commit();
  EXPECT_EQ(doc.oplog_vv().get(1), 1);
  ASSERT_TRUE(doc.import(*src.export_updates()).ok());
  EXPECT_EQ(doc.parked_changes(), 0u);
  EXPECT_EQ(doc.get_list("waits").get(0), KesuValue(3));
  EXPECT_EQ(doc.get_map("m").get("b"), KesuValue(2));
}

// ---- a failing lock holder poisons the document ---------------------------------------

TEST(DocTxnRules, AnyHolderFailingUnderTheLockPoisonsTheDocument) {
  KesuDoc doc = doc_of(1), other = doc_of(2);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());
  doc.commit();
  ASSERT_TRUE(other.get_map("m").insert("o", KesuValue(2)).ok());
  auto blob = other.export_updates();
  ASSERT_TRUE(blob.ok());
  auto list = doc.get_list("l");
  auto movable = doc.get_movable_list("ml");
  auto text = doc.get_text("t");
  auto tree = doc.get_tree("tr");
  auto counter = doc.get_counter("c");
  auto node = tree.create(std::nullopt, std::nullopt);
  ASSERT_TRUE(node.ok());
  ASSERT_TRUE(movable.insert(0, KesuValue(1)).ok());
  doc.commit();
  EXPECT_THROW(doc.TEST_fail_under_lock(), InternalError);
  // Every edit of every handler is refused for the poison before its own
  // checks: out-of-range arguments report the poison too.
  const std::vector<std::pair<const char*, KesuResult<void>>> refused = {
      {"map insert", map.insert("k", KesuValue(2))},
      {"map erase", map.erase("k")},
      {"map container", outcome(map.insert_container("sub", ContainerType::Kind::Map))},
      {"list insert past the end", list.insert(5, KesuValue(1))},
      {"list erase past the end", list.erase(5, 1)},
      {"list container", outcome(list.insert_container(0, ContainerType::Kind::Text))},
      {"movable set past the end", movable.set(9, KesuValue(1))},
      {"movable move", movable.move(0, 0)},
      {"movable erase", movable.erase(0, 1)},
      {"text insert", text.insert(0, "x")},
      {"text erase past the end", text.erase(3, 1)},
      {"tree create", outcome(tree.create(std::nullopt, std::nullopt))},
      {"tree move", tree.move(*node, std::nullopt)},
      {"tree erase", tree.erase(*node)},
      {"counter", counter.increment(1)},
      {"handler deep value", outcome(map.get_deep_value())},
      {"transaction", outcome(doc.txn_with_origin(""))},
      {"import", outcome(doc.import(*blob))},
      {"checkout", doc.checkout(Frontiers())},
  };
  for (const auto& [what, r] : refused) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "poisoned KesuMutex");
  }
  // No operation goes on past the lock: the history and the state may be
  // half way through a change, and an export or a read could show a state
  // its history does not hold. Exports fail; reads, which have no error
  // result, stop with the lock's failure.
  auto updates = doc.export_updates();
  ASSERT_FALSE(updates.ok());
  EXPECT_EQ(updates.error().text(), "poisoned KesuMutex");
  auto snapshot = doc.export_blob(ExportMode::snapshot());
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().text(), "poisoned KesuMutex");
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"map value", [&] { (void)map.get("k"); }},
      {"map length", [&] { (void)map.len(); }},
      {"deep value", [&] { (void)doc.get_deep_value(); }},
      {"version", [&] { (void)doc.oplog_vv(); }},
      {"state version", [&] { (void)doc.state_frontiers(); }},
      {"text", [&] { (void)doc.get_text("t").to_string(); }},
      {"state bytes", [&] { (void)doc.export_state_bytes(); }},
      {"commit", [&] { doc.commit(); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    try {
      read();
      ADD_FAILURE() << "a poisoned document was read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "poisoned KesuMutex");
    }
  }
}

// The calls that have no result stop with the lock's failure on a poisoned
// document, as reads do: an options change or a transaction's commit that
// returned would let the caller take edits that are in no change for
// committed ones, and an auto-commit start or renewal would open a
// transaction no edit can use.
TEST(DocTxnRules, CallsWithoutAResultStopOnAPoisonedDocument) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());  // auto-commit is on
  doc.commit();
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(map.insert_with_txn(*txn, "t", KesuValue(2)).ok());
  EXPECT_THROW(doc.TEST_fail_under_lock(), InternalError);
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"transaction options",
       [&] {
         txn->set_options(CommitSettings{1, std::string("o"), std::nullopt, false});
       }},
      {"transaction commit", [&] { txn->commit(); }},
      {"auto-commit start", [&] { doc.start_auto_commit(); }},
      {"auto-commit renewal", [&] { doc.renew_txn_if_auto_commit(CommitSettings{}); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "a poisoned document went on";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "poisoned KesuMutex");
    }
  }
}

// A transaction's commit that fails inside poisons the document and tells
// its caller: the edits are in no change.
TEST(DocTxnRules, ATransactionsFailedCommitIsReported) {
  for (CommitFault where : {CommitFault::BeforeGraph, CommitFault::AfterGraph}) {
    SCOPED_TRACE(int(where));
    KesuDoc doc = doc_of(1);
    auto txn = doc.txn_with_origin("");
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(doc.get_map("m").insert_with_txn(*txn, "k", KesuValue(1)).ok());
    doc.TEST_fail_next_commit(where);
    EXPECT_THROW(txn->commit(), std::runtime_error);
    EXPECT_EQ(doc.txn_with_origin("").error().text(), "poisoned KesuMutex");
  }
}

// ---- settings changed after creation --------------------------------------------------

TEST(DocTxnRules, TheMergeWindowAndHidingEmptyRootsFollowTheirSetting) {
  KesuDoc doc = doc_of(1);
  EXPECT_EQ(doc.config().merge_window(), 1000);
  auto map = doc.get_map("m");
  auto commit_at = [&](int key, int64_t ts) {
    ASSERT_TRUE(map.insert(std::to_string(key), KesuValue(key)).ok());
    doc.commit(CommitOptions{"", std::nullopt, ts});
  };
  // 5000 s apart: two changes under the default window.
  commit_at(0, 0);
  commit_at(1, 5000);
  EXPECT_EQ(doc.change_timestamp(ID{1, 1}), 5000);
  // A wide window: the next commit joins the change before it.
  doc.config().set_merge_window(100000);
  commit_at(2, 9000);
  EXPECT_EQ(doc.change_timestamp(ID{1, 2}), 5000);
  doc.config().set_merge_window(0);
  commit_at(3, 9001);
  EXPECT_EQ(doc.change_timestamp(ID{1, 3}), 9001);

  ASSERT_TRUE(
      doc.ensure_root_container(ContainerID::root("empty", ContainerType::Kind::List)).ok());
  EXPECT_TRUE(doc.get_deep_value().as_map().contains("empty"));
  doc.config().set_hide_empty_roots(true);
  EXPECT_TRUE(doc.config().hide_empty_roots());
  EXPECT_FALSE(doc.get_deep_value().as_map().contains("empty"));
  EXPECT_TRUE(doc.get_deep_value().as_map().contains("m"));
  doc.config().set_hide_empty_roots(false);
  EXPECT_TRUE(doc.get_deep_value().as_map().contains("empty"));
}

// ---- the transaction forms of a detached handler --------------------------------------

// The checks a transaction form makes of any handler come first; only then
// does a detached handler refuse for lack of a document. A list insert
// checks its position before its value, attached or detached.
TEST(DocTxnRules, TheTransactionFormsCheckInOrder) {
  KesuDoc doc = doc_of(1);
  auto attached = doc.get_list("l");
  ASSERT_TRUE(attached.insert(0, KesuValue(1)).ok());
  doc.commit();
  auto txn = doc.txn_with_origin("");
  ASSERT_TRUE(txn.ok());
  auto map = MapHandler::new_detached();
  ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());
  auto list = ListHandler::new_detached();
  ASSERT_TRUE(list.insert(0, KesuValue(1)).ok());
  auto text = TextHandler::new_detached();
  ASSERT_TRUE(text.insert(0, "aé").ok());  // "é" takes two bytes
  const auto cid = KesuValue(ContainerID::root("x", ContainerType::Kind::Map));
  using Attrs = std::map<std::string, KesuValue>;
  struct Case {
    const char* name;
    KesuResult<void> got;
    std::optional<KesuErrorKind> want;  // none: success
  };
  const Case cases[] = {
      {"map: the value the key holds", map.insert_with_txn(*txn, "k", KesuValue(1)), std::nullopt},
      {"map: a container value", map.insert_with_txn(*txn, "k", cid), KesuErrorKind::ArgErr},
      {"map: another value", map.insert_with_txn(*txn, "k", KesuValue(2)),
       KesuErrorKind::MisuseDetachedContainer},
      {"map: erase", map.erase_with_txn(*txn, "k"), KesuErrorKind::MisuseDetachedContainer},
      {"list: delete nothing past the end", list.erase_with_txn(*txn, 5, 0), std::nullopt},
      {"list: delete past the end", list.erase_with_txn(*txn, 0, 2), KesuErrorKind::OutOfBound},
      {"list: delete", list.erase_with_txn(*txn, 0, 1), KesuErrorKind::MisuseDetachedContainer},
      {"list: insert past the end", list.insert_with_txn(*txn, 2, KesuValue(1)),
       KesuErrorKind::OutOfBound},
      {"list: insert", list.insert_with_txn(*txn, 1, KesuValue(1)),
       KesuErrorKind::MisuseDetachedContainer},
      {"list: push", list.push_with_txn(*txn, KesuValue(1)),
       KesuErrorKind::MisuseDetachedContainer},
      {"list: a container value past the end", list.insert_with_txn(*txn, 2, cid),
       KesuErrorKind::OutOfBound},
      {"list: a container value", list.insert_with_txn(*txn, 1, cid),
       KesuErrorKind::MisuseDetachedContainer},
      {"attached list: a container value past the end", attached.insert_with_txn(*txn, 2, cid),
       KesuErrorKind::OutOfBound},
      {"attached list: a nested container value past the end",
       attached.insert_with_txn(*txn, 2, KesuValue::list({KesuValue(1), cid})),
       KesuErrorKind::OutOfBound},
      {"attached list: a container value", attached.insert_with_txn(*txn, 1, cid),
       KesuErrorKind::ArgErr},
      {"attached list: a container value pushed", attached.push_with_txn(*txn, cid),
       KesuErrorKind::ArgErr},
      {"text: empty insert past the end", text.insert_with_txn(*txn, 9, ""), std::nullopt},
      {"text: code points past the end, no attributes", text.insert_with_txn(*txn, 9, "z"),
       KesuErrorKind::MisuseDetachedContainer},
      {"text: bytes past the end", text.insert_with_txn(*txn, 9, "z", TextUnit::Bytes),
       KesuErrorKind::OutOfBound},
      {"text: inside a character", text.insert_with_txn(*txn, 2, "z", TextUnit::Bytes),
       KesuErrorKind::UTF8InUnicodeCodePoint},
      {"text: with attributes past the end",
       outcome(text.insert_with_txn_and_attr(*txn, 9, "z", Attrs{})), KesuErrorKind::OutOfBound},
      {"text: with attributes", outcome(text.insert_with_txn_and_attr(*txn, 1, "z", Attrs{})),
       KesuErrorKind::MisuseDetachedContainer},
      {"text: delete nothing", text.erase_with_txn(*txn, 9, 0), std::nullopt},
      {"text: delete past the end", text.erase_with_txn(*txn, 1, 2), KesuErrorKind::OutOfBound},
      {"text: delete inside a character", text.erase_with_txn(*txn, 0, 2, TextUnit::Bytes),
       KesuErrorKind::UTF8InUnicodeCodePoint},
      {"text: delete", text.erase_with_txn(*txn, 0, 1), KesuErrorKind::MisuseDetachedContainer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.want) {
      EXPECT_TRUE(c.got.ok()) << c.got.error().message();
      continue;
    }
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().kind(), *c.want) << c.got.error().message();
  }
  // Nothing reached the detached values or the document.
  EXPECT_EQ(map.get("k"), std::optional<KesuValue>(KesuValue(1)));
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(text.to_string(), "aé");
  EXPECT_EQ(attached.len(), 1u);
  txn->commit();
  EXPECT_EQ(doc.oplog_vv().get(1), 1);
}

// ---- what counts as an empty document -------------------------------------------------

// A document that only handed out handlers (and read through them) holds
// nothing: a snapshot is taken whole, shallow ones included. A counter that
// has a state entry is never empty: such a snapshot is taken as changes.
TEST(DocTxnRules, NamingContainersLeavesTheDocumentEmptyForASnapshot) {
  KesuDoc src = doc_of(2);
  ASSERT_TRUE(src.get_map("m").insert("k", KesuValue(1)).ok());
  src.commit();
  ASSERT_TRUE(src.get_text("t").insert(0, "hi").ok());
  src.commit();
  const KesuValue want = src.get_deep_value();
  auto shallow = src.export_blob(ExportMode::shallow_snapshot(src.oplog_frontiers()));
  auto full = src.export_blob(ExportMode::snapshot());
  ASSERT_TRUE(shallow.ok() && full.ok());

  struct Case {
    const char* name;
    std::function<void(KesuDoc&)> touch;
  };
  const Case named[] = {
      {"a text handler", [](KesuDoc& d) { (void)d.get_text("t"); }},
      {"a text handler read",
       [](KesuDoc& d) {
         auto t = d.get_text("t");
         EXPECT_EQ(t.to_string(), "");
         EXPECT_EQ(t.len(), 0u);
       }},
      {"a map handler read and an empty root entry",
       [](KesuDoc& d) {
         EXPECT_FALSE(d.get_map("other").get("k"));
         ASSERT_TRUE(
             d.ensure_root_container(ContainerID::root("l", ContainerType::Kind::List)).ok());
       }},
      {"every kind of handler",
       [](KesuDoc& d) {
         (void)d.get_list("l");
         (void)d.get_movable_list("ml");
         (void)d.get_tree("tr");
         EXPECT_EQ(d.get_counter("c").value(), 0.0);
       }},
  };
  for (const auto& c : named)
    for (const Bytes* blob : {&*shallow, &*full}) {
      SCOPED_TRACE(std::string(c.name) + (blob == &*full ? ", snapshot" : ", shallow snapshot"));
      KesuDoc doc = doc_of(1);
      c.touch(doc);
      auto r = doc.import(*blob);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->imported.count(2), 1u);
      EXPECT_FALSE(r->pending);
      EXPECT_EQ(doc.parked_changes(), 0u);
      const KesuValue got = doc.get_deep_value();
      ASSERT_TRUE(got.as_map().contains("m"));
      EXPECT_EQ(got.as_map().at("m"), want.as_map().at("m"));
      EXPECT_EQ(doc.get_text("t").to_string(), "hi");
    }

  // A counter's state entry holds a value (0.0): not empty.
  KesuDoc doc = doc_of(1);
  ASSERT_TRUE(doc.ensure_root_container(ContainerID::root("c", ContainerType::Kind::Counter)).ok());
  auto r = doc.import(*shallow);
  EXPECT_FALSE(r.ok() && r->imported.count(2) && !r->pending);
  EXPECT_FALSE(doc.get_deep_value().as_map().contains("m"));
}

// ---- the version an event names -------------------------------------------------------

// A commit made while checked out (detached editing) moves the state to the
// change's last id; the history keeps its other heads. The event ends where
// the state is.
TEST(DocTxnRules, AnEventAfterADetachedEditEndsAtTheStatesVersion) {
  KesuDoc doc = doc_of(1), other = doc_of(2);
  doc.config().set_detached_editing(true);
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "a").ok());
  doc.commit();
  ASSERT_TRUE(other.get_text("t").insert(0, "b").ok());
  ASSERT_TRUE(doc.import(*other.export_updates()).ok());
  std::vector<std::pair<Frontiers, Frontiers>> seen;  // (from, to)
  doc.subscribe_root([&](const SubscriberEvent& e) {
    seen.emplace_back(e.batch->from, e.batch->to);
    return true;
  });
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
  ASSERT_TRUE(text.insert(1, "c").ok());
  doc.commit();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, Frontiers(ID{1, 0}));
  EXPECT_EQ(seen[1].first, Frontiers(ID{1, 0}));
  EXPECT_EQ(seen[1].second, Frontiers(ID{1, 1}));
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{1, 1}));
  // Back at the latest version the event names the history's heads.
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].first, Frontiers(ID{1, 1}));
  EXPECT_EQ(seen[2].second, doc.oplog_frontiers());
  EXPECT_EQ(seen[2].second, doc.state_frontiers());
}

// ---- which thread delivers ------------------------------------------------------------

// While one thread runs the document's event callbacks, an event raised on
// another thread waits for that pass to end and is delivered by the thread
// that raised it, before its call returns. A commit inside a document-event
// callback is told after the running batch, to every set.
TEST(DocTxnRules, EachThreadDeliversTheEventsItRaises) {
  KesuDoc doc = doc_of(1);
  auto map = doc.get_map("m");
  std::mutex mu;
  std::condition_variable cv;
  bool in_first_pass = false, release_first_pass = false;
  std::vector<std::pair<std::thread::id, size_t>> delivered;  // (thread, keys in map)
  doc.subscribe_root([&](const SubscriberEvent& e) {
    std::unique_lock l(mu);
    delivered.emplace_back(std::this_thread::get_id(), e.events.size());
    if (delivered.size() == 1) {
      in_first_pass = true;
      cv.notify_all();
      cv.wait(l, [&] { return release_first_pass; });
    }
    return true;
  });
  std::thread first([&] {
    ASSERT_TRUE(map.insert("a", KesuValue(1)).ok());
    doc.commit();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_first_pass; });
  }
  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    ASSERT_TRUE(map.insert("b", KesuValue(2)).ok());
    doc.commit();
    second_returned = true;
  });
  // The second commit waits for the first pass (its call does not return
  // before its event is delivered); give it time to reach the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_returned.load());
  const std::thread::id second_id = second.get_id();
  {
    std::lock_guard l(mu);
    release_first_pass = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].first, second_id);

  // A commit inside a document-event callback: told, events and bytes,
  // once the running batch was told to every subscriber (its bytes too), so
  // that the local-update subscriber hears the changes in commit order.
  KesuDoc d2 = doc_of(2);
  std::vector<std::string> order;
  d2.subscribe_local_update([&](const Bytes&) {
    order.push_back("update");
    return true;
  });
  bool nested = false;
  d2.subscribe_root([&](const SubscriberEvent&) {
    order.push_back("event");
    if (!std::exchange(nested, true)) {
      EXPECT_TRUE(d2.get_counter("c").increment(1).ok());
      d2.commit();
      order.push_back("event callback returns");
    }
    return true;
  });
  ASSERT_TRUE(d2.get_counter("c").increment(1).ok());
  d2.commit();
  EXPECT_EQ(order, (std::vector<std::string>{"event", "event callback returns", "update", "event",
                                             "update"}));
}

}  // namespace doc_txn_rules_test
}  // namespace kesu
