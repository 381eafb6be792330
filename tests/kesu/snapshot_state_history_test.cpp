// A snapshot carries its history and the state that history made; the
// importer takes the state as stored instead of replaying the history. A
// stored state that names operations its history does not hold (a tree node
// no change creates, an element past the history's end) would read one way
// after the import and another once a checkout rebuilds it from the
// history: such a snapshot is refused whole, and the document stays empty.
#include <gtest/gtest.h>

#include <functional>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/kv_store/kv_wrapper.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/state/container_codec.h"
#include "kesu/state/container_wrapper.h"

namespace kesu {
namespace snapshot_state_history_test {

// One peer's history, one op per container kind (Lamport = counter): the map
// write is op 0; the tree's two nodes are created last, both at the top.
struct Source {
  KesuDoc doc{DocOptions{PeerID(1)}};
  TreeID a, b;
  // The calls below fix the op ids the cases rely on. Peer 1 writes alone and imports nothing, so
  // its Lamport times run level with its counters, and all its ops stay well below counter 40,
  // which the cases use as an id past the end.
  Source() {
    EXPECT_TRUE(doc.get_map("m").insert("k", KesuValue(1)).ok());
    EXPECT_TRUE(doc.get_list("l").insert(0, KesuValue(1)).ok());
    EXPECT_TRUE(doc.get_text("t").insert(0, "hi").ok());
    EXPECT_TRUE(doc.get_movable_list("ml").insert(0, KesuValue(1)).ok());
    a = *doc.get_tree("tr").create(std::nullopt);
    b = *doc.get_tree("tr").create(std::nullopt);
    doc.commit();
  }
  // A node's id is the id of the op that created it, so only the Lamport has to be filled in.
  // Taking it from the counter is right only while Source has a single peer.
  IdFull op_of(TreeID n) const { return IdFull{n.peer, Lamport(n.counter), n.counter}; }
};

// The order is peer, Lamport, counter. The op does exist in the history, so a tree node credited
// to it can only be refused for the kind of the op, not for a missing id.
const IdFull kMapWrite{1, 0, 0};
const Bytes kPos{0x80};

// Replaces the stored state of `id` by what `damage` makes of it.
void edit(KvWrapper& kv, const ContainerID& id,
          const std::function<void(ContainerState&)>& damage) {
  // An ASSERT that fails in here leaves only this function: the test is marked as failed, but the
  // caller goes on with the entry unchanged.
  const Bytes key = id.to_bytes();
  auto stored = kv.get(key);
  ASSERT_TRUE(stored.has_value()) << id.to_string();
  // The header is parsed apart from the state because encode_entry needs the depth and the parent
  // again. Both are written back as they were, so that the state is all that differs.
  auto header = parse_entry_header(stored->view());
  ASSERT_TRUE(header.ok());
  auto w = ContainerWrapper::from_bytes(*stored);
  ASSERT_TRUE(w.ok());
  // No document is involved, so the index is made up: slot 0 with the type of the id.
  ASSERT_TRUE(w->decode_state(ContainerIdx::make(0, id.container_type())).ok());
  damage(w->state());
  kv.with_store([&](KvStore& s) {
    s.set(SharedBytes::from_vector(Bytes(key)),
          SharedBytes::from_vector(encode_entry(w->state(), header->depth, header->parent)));
  });
}

// Takes a snapshot apart, lets `damage` change the state entries in a memory store, and puts it
// together again. The history and the shallow root go back byte for byte, so any disagreement
// comes from the state. The envelope is written anew for the changed body instead of being copied.
// The checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
Bytes snapshot_with(const Bytes& blob, const std::function<void(KvWrapper&)>& damage) {
  auto h = parse_export_header(blob, true);
  EXPECT_TRUE(h.ok());
  auto parts = split_fast_snapshot(h->mode, h->body);
  EXPECT_TRUE(parts.ok() && parts->state);
  KvWrapper kv(std::make_unique<MemKvStore>());
  EXPECT_TRUE(kv.import_all(*parts->state).ok());
  damage(kv);
  const SharedBytes state = kv.export_all();
  auto out = write_export_blob(EncodeMode::FastSnapshot, 64, [&](Bytes& o) {
    write_fast_snapshot_body(o, parts->history.view(), state.view(), parts->shallow_root.view());
    return KesuResult<void>();
  });
  EXPECT_TRUE(out.ok());
  return *out;
}

struct Case {
  const char* name;
  // Gets the Source as well, so that a case can mix real node ids with false ones.
  std::function<void(KvWrapper&, const Source&)> damage;
  const char* names;  // what the refusal names; empty: the snapshot is sound
};

const ContainerID kTree = ContainerID::root("tr", ContainerType::Kind::Tree);

// Every case starts from the same sound snapshot and gets a new document. The first case changes
// nothing, which shows that taking a snapshot apart and re-encoding it is not itself a reason for
// refusal.
TEST(KesuSnapshotStateHistory, AStateItsHistoryNeverMadeIsRefusedAndTheDocumentStaysEmpty) {
  const Case cases[] = {
      {"re-encoded unchanged",
       [](KvWrapper& kv, const Source&) { edit(kv, kTree, [](ContainerState&) {}); }, ""},
      {"a tree node of the largest peer under a node of the history",
       [](KvWrapper& kv, const Source& s) {
         // The parent and the placing op are real; only the node is foreign. Its counter 0 and
         // peer 2^64 - 1 give the expected text 0@18446744073709551615.
         edit(kv, kTree, [&](ContainerState& st) {
           (void)std::get<TreeState>(st).mov(TreeID{UINT64_MAX, 0}, TreeParentId::of(s.a),
                                             s.op_of(s.a), kPos, false);
         });
       },
       "0@18446744073709551615"},
      {"a tree node placed by an op of the history that is no tree op",
       [](KvWrapper& kv, const Source&) {
         // The node takes the id of the map write, counter 0 of peer 1, so node and placing op
         // both read 0@1.
         edit(kv, kTree, [&](ContainerState& st) {
           (void)std::get<TreeState>(st).mov(TreeID{1, 0}, TreeParentId::root(), kMapWrite, kPos,
                                             false);
         });
       },
       "node 0@1 placed by 0@1, which its history never did"},
      {"a tree node of the history last placed by an op that is no tree op",
       [](KvWrapper& kv, const Source& s) {
         edit(kv, kTree, [&](ContainerState& st) {
           (void)std::get<TreeState>(st).mov(s.b, TreeParentId::root(), kMapWrite, kPos, false);
         });
       },
       "placed by 0@1, which its history never did"},
      {"a tree node under a parent its last move never asked for",
       [](KvWrapper& kv, const Source& s) {
         // Node and op belong together here, but that op created b at the top, not under a.
         edit(kv, kTree, [&](ContainerState& st) {
           (void)std::get<TreeState>(st).mov(s.b, TreeParentId::of(s.a), s.op_of(s.b), kPos, false);
         });
       },
       "which its history never did"},
      {"a map entry written by a peer without changes",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("m", ContainerType::Kind::Map), [](ContainerState& st) {
           // MapValue holds the value, the Lamport and the peer. Map entries carry no counter, so
           // the refusal names the writer by Lamport: L0@99.
           std::get<MapState>(st).insert(InternalString("x"), MapValue{KesuValue(2), 0, 99});
         });
       },
       "L0@99"},
      {"a map entry at a Lamport past the history's",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("m", ContainerType::Kind::Map), [](ContainerState& st) {
           std::get<MapState>(st).insert(InternalString("x"), MapValue{KesuValue(2), 1000, 1});
         });
       },
       "L1000@1"},
      {"a map value naming a container no op created",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("m", ContainerType::Kind::Map), [](ContainerState& st) {
           const ContainerID child = ContainerID::normal(1, 40, ContainerType::Kind::Text);
           // The writer, Lamport 0 of peer 1, is real; only the child's id, 40@1, has no op behind
           // it.
           std::get<MapState>(st).insert(InternalString("x"), MapValue{KesuValue(child), 0, 1});
         });
       },
       "40@1"},
      {"a list element past the history's end",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("l", ContainerType::Kind::List), [](ContainerState& st) {
           // Index 1 is just after the one element the list holds, so the position is valid and
           // only the id is wrong.
           std::get<ListState>(st).insert(1, {KesuValue(2)}, IdFull{1, 40, 40});
         });
       },
       "40@1"},
      {"a text run past the history's end",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("t", ContainerType::Kind::Text), [](ContainerState& st) {
           const Bytes z{'z'};
           // The op is applied to the bare state, so the text gains a run that no history records.
           ASSERT_TRUE(std::get<TextState>(st)
                           .apply_local_op(IdFull{1, 40, 40},
                                           TextInsertOp{BytesSlice::from_bytes(z), 0, 1, 0})
                           .ok());
         });
       },
       "40@1"},
      {"a movable-list item past the history's end",
       [](KvWrapper& kv, const Source&) {
         edit(kv, ContainerID::root("ml", ContainerType::Kind::MovableList),
              [](ContainerState& st) {
                const IdLp e{40, 1};
                // IdLp puts the Lamport first, IdFull the peer. The same id serves as the
                // element's key and as both ids inside it, so the item agrees with itself and only
                // the history speaks against it.
                std::get<MovableListState>(st).push_decoded(
                    IdFull{1, 40, 40}, std::make_pair(e, MovableListElement{KesuValue(3), e, e}));
              });
       },
       "40@1"},
  };
  Source src;
  const Bytes good = *src.doc.export_snapshot();
  const KesuValue empty = KesuDoc(DocOptions{PeerID(5)}).get_deep_value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = snapshot_with(good, [&](KvWrapper& kv) { c.damage(kv, src); });
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(blob);
    if (std::string(c.names).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(fresh.get_deep_value(), src.doc.get_deep_value());
      // What the state says is what the history makes of it.
      ASSERT_TRUE(fresh.checkout(Frontiers(ID{1, 0})).ok());
      // Going back to the first op and forward again makes the document build the later state from
      // its history, so the next comparison no longer tests the state as stored.
      ASSERT_TRUE(fresh.checkout_to_latest().ok());
      EXPECT_EQ(fresh.get_deep_value(), src.doc.get_deep_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeError);
    EXPECT_NE(r.error().message().find(c.names), std::string::npos) << r.error().message();
    // Nothing of the snapshot stayed: the document takes the sound one.
    EXPECT_EQ(fresh.oplog_vv(), VersionVector());
    // The version vector speaks only for the history; this comparison would catch state left
    // behind by the refused import.
    EXPECT_EQ(fresh.get_deep_value(), empty);
    ASSERT_TRUE(fresh.import(good).ok());
    EXPECT_EQ(fresh.get_deep_value(), src.doc.get_deep_value());
  }
}

}  // namespace snapshot_state_history_test
}  // namespace kesu
