// The options put on a transaction (message, timestamp) reach its change
// whichever call commits it: an explicit commit, or any of the calls that
// commit the open auto-commit transaction on their way (import, export,
// checkout, peer renewal, the release of the last handle, which commits an
// explicit transaction too), with or without subscribers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"

namespace kesu {
namespace doc_commit_options_test {

constexpr PeerID kPeer = 1;
constexpr PeerID kRemote = 99;
constexpr int64_t kStamp = 4242;
const char* const kMessage = "typed on the train";

// The changes an update blob carries.
std::vector<Change> changes_of(const Bytes& blob) {
  auto h = parse_export_header(blob, true);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return {};
  SharedArena arena;
  auto r = decode_updates(h->body, VersionVector(), arena);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<Change>{};
}

// Message and timestamp of the one local change (a peer renewal may have
// changed its peer).
void expect_options_kept(const std::vector<Change>& changes) {
  const Change* first = nullptr;
  for (const Change& c : changes)
    if (c.id.peer != kRemote && c.id.counter == 0) first = &c;
  ASSERT_NE(first, nullptr) << "the edit was not committed";
  ASSERT_NE(first->message, nullptr) << "the message was dropped";
  EXPECT_EQ(*first->message, kMessage);
  EXPECT_EQ(first->timestamp, kStamp);
}

// An update blob of another peer, for the import paths.
Bytes remote_update() {
  DocOptions o;
  o.peer = kRemote;
  KesuDoc other(o);
  EXPECT_TRUE(other.get_map("remote").insert("k", KesuValue(1)).ok());
  auto b = other.export_updates();
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : Bytes{};
}

struct ImplicitCommit {
  const char* name;
  // Runs the call; the open transaction holds one edit with options set.
  std::function<void(KesuDoc&)> run;
};

const std::vector<ImplicitCommit>& implicit_commits() {
  static const std::vector<ImplicitCommit> kCases = {
      {"import", [](KesuDoc& d) { ASSERT_TRUE(d.import(remote_update()).ok()); }},
      {"export_updates", [](KesuDoc& d) { ASSERT_TRUE(d.export_updates().ok()); }},
      {"export_snapshot", [](KesuDoc& d) { ASSERT_TRUE(d.export_snapshot().ok()); }},
      {"export_blob state only",
       [](KesuDoc& d) { ASSERT_TRUE(d.export_blob(ExportMode::state_only()).ok()); }},
      // To the version the state shows: the document stays editable.
      {"checkout", [](KesuDoc& d) { ASSERT_TRUE(d.checkout(d.oplog_frontiers()).ok()); }},
      {"checkout_to_latest", [](KesuDoc& d) { ASSERT_TRUE(d.checkout_to_latest().ok()); }},
      {"renew_peer_id", [](KesuDoc& d) { ASSERT_TRUE(d.renew_peer_id().ok()); }},
      {"plain commit", [](KesuDoc& d) { d.commit(); }},
  };
  return kCases;
}

// Where the options were put: on an explicit transaction the edit went
// through, or on the auto-commit transaction (renewed with them) that a
// plain edit joined.
enum class Opened { Explicit, AutoCommit };

// Sets the options and makes one edit; the transaction stays open. The
// returned transaction (explicit only) must outlive the call under test.
std::optional<Transaction> open_with_options(KesuDoc& doc, Opened how) {
  const CommitSettings settings{kStamp, std::nullopt, std::string(kMessage), false};
  auto map = doc.get_map("m");
  if (how == Opened::Explicit) {
    auto txn = doc.txn_with_origin("");
    EXPECT_TRUE(txn.ok());
    txn->set_options(settings);
    EXPECT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(1)).ok());
    return std::move(txn).value();
  }
  doc.start_auto_commit();
  doc.commit();  // nothing to commit: the slot is free for the renewal
  doc.renew_txn_if_auto_commit(settings);
  EXPECT_TRUE(map.insert("k", KesuValue(1)).ok());
  return std::nullopt;
}

TEST(DocCommitOptions, EveryCallThatCommitsKeepsTheTransactionsOptions) {
  for (const Opened how : {Opened::Explicit, Opened::AutoCommit}) {
    for (const bool subscribed : {false, true}) {
      for (const ImplicitCommit& c : implicit_commits()) {
        SCOPED_TRACE(std::string(c.name) + (how == Opened::Explicit ? ", explicit" : ", auto") +
                     (subscribed ? ", subscribed" : ", nobody listens"));
        DocOptions o;
        o.peer = kPeer;
        KesuDoc doc(o);
        // A subscriber of any kind sends commits down the road that tells.
        if (subscribed) doc.subscribe_local_update([](const Bytes&) { return true; });
        {
          auto txn = open_with_options(doc, how);
          // An explicit transaction is its caller's: the calls that commit
          // on their way leave it open (or refuse while it holds edits), so
          // only the document's plain commit is run beside it, and then
          // the transaction's own commit.
          if (txn && std::string(c.name) != "plain commit") continue;
          c.run(doc);
          if (txn) {
            EXPECT_FALSE(txn->is_finished());
            txn->commit();
            EXPECT_TRUE(txn->is_finished());
          }
        }
        auto all = doc.export_updates();
        ASSERT_TRUE(all.ok());
        expect_options_kept(changes_of(*all));
      }
    }
  }
}

TEST(DocCommitOptions, TheReleaseOfTheLastHandleKeepsThem) {
  for (const Opened how : {Opened::Explicit, Opened::AutoCommit}) {
    SCOPED_TRACE(how == Opened::Explicit ? "explicit" : "auto");
    std::vector<Bytes> updates;
    std::optional<Transaction> txn;
    {
      DocOptions o;
      o.peer = kPeer;
      KesuDoc doc(o);
      doc.subscribe_local_update([&](const Bytes& b) {
        updates.push_back(b);
        return true;
      });
      if (auto opened = open_with_options(doc, how)) txn.emplace(std::move(*opened));
    }
    ASSERT_EQ(updates.size(), 1u);
    expect_options_kept(changes_of(updates[0]));
  }
}

// The options put on the auto-commit transaction before any edit survive a
// call that commits on its way: the empty transaction hands them to the
// next one, which the edit then joins. An explicit transaction opened
// instead takes none of them.
TEST(DocCommitOptions, AnEmptyTransactionHandsItsOptionsOn) {
  for (const bool explicit_next : {false, true}) {
    for (const ImplicitCommit& c : implicit_commits()) {
      if (std::string(c.name) == "plain commit") continue;
      SCOPED_TRACE(std::string(c.name) + (explicit_next ? ", then explicit" : ""));
      DocOptions o;
      o.peer = kPeer;
      KesuDoc doc(o);
      doc.start_auto_commit();
      doc.commit();
      doc.renew_txn_if_auto_commit(CommitSettings{kStamp, std::nullopt, std::string(kMessage)});
      c.run(doc);
      auto map = doc.get_map("m");
      if (explicit_next) {
        auto txn = doc.txn_with_origin("");
        ASSERT_TRUE(txn.ok());
        ASSERT_TRUE(map.insert_with_txn(*txn, "k", KesuValue(1)).ok());
      } else {
        ASSERT_TRUE(map.insert("k", KesuValue(1)).ok());
      }
      doc.commit();
      auto all = doc.export_updates();
      ASSERT_TRUE(all.ok());
      const auto changes = changes_of(*all);
      const Change* edit = nullptr;
      for (const Change& ch : changes)
        if (ch.id.peer != kRemote) edit = &ch;
      ASSERT_NE(edit, nullptr);
      if (explicit_next) {
        EXPECT_EQ(edit->message, nullptr);
        EXPECT_NE(edit->timestamp, kStamp);
      } else {
        ASSERT_NE(edit->message, nullptr) << "the options were dropped";
        EXPECT_EQ(*edit->message, kMessage);
        EXPECT_EQ(edit->timestamp, kStamp);
      }
    }
  }
}

}  // namespace doc_commit_options_test
}  // namespace kesu
