// The causal graph against a brute-force model of random histories:
// version conversions, common ancestors with their diff mode, and the
// causal iteration between two versions.
#include <gtest/gtest.h>

#include <set>

#include "dag_test_util.h"

namespace kesu {
namespace dag_common_ancestors_test {

using test::RandomHistory;

// Replays the history's changes, in the order it lists them, into a log made over the same arena.
// Graph and model then describe the same ops.
std::unique_ptr<OpLog> build(RandomHistory& h) {
  auto log = std::make_unique<OpLog>(h.arena());
  for (const Change& c : h.changes()) log->insert_new_change(c, false);
  return log;
}

// Ids are printed in sorted order, so equal frontiers give equal text whatever order they were
// pushed in. One check below compares these texts directly.
std::string str(const Frontiers& f) {
  std::string s = "[";
  for (ID id : f.to_sorted_vec()) s += id.to_string() + " ";
  return s + "]";
}

// Pushes the ids one by one, so the form the frontiers take is the one push arrives at, as in real
// use.
Frontiers make(const std::vector<ID>& ids) {
  Frontiers f;
  for (ID id : ids) f.push(id);
  return f;
}

// Removal needs the exact id: taking {1,5} out of {1,6} changes nothing. The second part replaces
// heads by a new change that depends on them.
TEST(DagVersions, FrontiersRemoveAndUpdateOnNewChange) {
  struct Case {
    const char* name;
    Frontiers f;
    ID remove;
    Frontiers want;
    // Set where the result must have left the map form because a single id remains. Rows with
    // false make no claim about the form.
    bool single;
  } cases[] = {
      {"empty", {}, {1, 5}, {}, false},
      {"the single id", make({{1, 5}}), {1, 5}, {}, false},
      {"another counter", make({{1, 6}}), {1, 5}, make({{1, 6}}), true},
      {"map of two leaves a single id", make({{1, 5}, {2, 1}}), {1, 5}, make({{2, 1}}), true},
      {"counter differs: unchanged", make({{1, 6}, {2, 1}}), {1, 5}, make({{1, 6}, {2, 1}}), false},
      {"map of three stays a map",
       make({{1, 5}, {2, 1}, {3, 0}}),
       {2, 1},
       make({{1, 5}, {3, 0}}),
       false},
  };
  for (auto& c : cases) {
    Frontiers shared = c.f;  // a copy sharing the map must not change
    Frontiers before = c.f;
    c.f.remove(c.remove);
    EXPECT_EQ(c.f, c.want) << c.name;
    EXPECT_EQ(shared, before) << c.name;
    if (c.single) {
      EXPECT_FALSE(c.f.is_map_form()) << c.name;
    }
  }
  // The new change depends on both heads, so it replaces both. In the next case it depends on
  // {2,1} alone, and {1,3} stays a head beside it.
  Frontiers f = make({{1, 3}, {2, 1}});
  frontiers_update_on_new_change(f, ID{3, 0}, make({{1, 3}, {2, 1}}));
  EXPECT_EQ(f, make({{3, 0}}));
  f = make({{1, 3}, {2, 1}});
  frontiers_update_on_new_change(f, ID{3, 0}, make({{2, 1}}));
  EXPECT_EQ(f, make({{1, 3}, {3, 0}}));
}

// The id passed in is that of the change's last op. With last {2,4} and dependency {2,1} the
// change covers counters 2 to 4, and the head of peer 2 moves from 1 to 4.
TEST(DagVersions, UpdateOnNewChangeReplacesTheDependencyAndLeavesSharedCopies) {
  struct Case {
    const char* name;
    std::vector<ID> f;
    ID last;
    // A head is replaced by a later op of its own peer even when the dependency names an older
    // one, as {2,0} does under head {2,1}. A head already past the change stays: {2,9} is not
    // pulled back to {2,4}.
    std::vector<ID> deps, want;
  } cases[] = {
      {"own run by another head", {{1, 3}, {2, 1}}, {2, 4}, {{2, 1}}, {{1, 3}, {2, 4}}},
      {"own dep not a head", {{1, 3}, {2, 1}}, {2, 4}, {{2, 0}}, {{1, 3}, {2, 4}}},
      {"own dep, peer no head", {{1, 3}, {3, 0}}, {2, 4}, {{2, 1}}, {{1, 3}, {2, 4}, {3, 0}}},
      {"own dep below a head", {{1, 3}, {2, 9}}, {2, 4}, {{2, 1}}, {{1, 3}, {2, 9}}},
      {"own dep, no heads", {}, {2, 4}, {{2, 1}}, {{2, 4}}},
      {"four heads",
       {{1, 3}, {2, 1}, {3, 0}, {4, 7}},
       {3, 2},
       {{3, 0}},
       {{1, 3}, {2, 1}, {3, 2}, {4, 7}}},
      {"five heads",
       {{1, 3}, {2, 1}, {3, 0}, {4, 7}, {5, 2}},
       {3, 2},
       {{3, 0}},
       {{1, 3}, {2, 1}, {3, 2}, {4, 7}, {5, 2}}},
      {"dep on another peer", {{1, 3}, {2, 1}}, {3, 0}, {{2, 1}}, {{1, 3}, {3, 0}}},
      {"merge of both heads", {{1, 3}, {2, 1}}, {2, 2}, {{1, 3}, {2, 1}}, {{2, 2}}},
  };
  for (const auto& c : cases) {
    Frontiers f = make(c.f);
    const Frontiers shared = f;  // a copy sharing the block must not change
    frontiers_update_on_new_change(f, c.last, make(c.deps));
    EXPECT_EQ(f, make(c.want)) << c.name << ": " << str(f);
    EXPECT_EQ(shared, make(c.f)) << c.name;
  }
}

// Both conversions are compared with the model separately. Checking only that one undoes the other
// would miss two errors that cancel out.
TEST(DagVersions, FrontiersAndVersionVectorsRoundTripAgainstBruteForce) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    RandomHistory h(seed, 2 + seed % 4, seed % 2 == 0);
    for (int i = 0; i < 60; ++i) h.step(0.4);
    auto log = build(h);
    const AppDag& dag = log->dag();
    // With every change inserted, the graph's own version and heads must be those of the whole
    // history.
    EXPECT_EQ(dag.vv(), h.all());
    EXPECT_EQ(dag.frontiers(), h.frontiers_of(h.all())) << str(dag.frontiers());
    for (int i = 0; i < 80; ++i) {
      VersionVector v = h.random_version();
      Frontiers f = h.frontiers_of(v);
      auto back = dag.frontiers_to_vv(f);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, v) << "seed " << seed << " " << str(f);
      EXPECT_EQ(dag.vv_to_frontiers(v), f) << "seed " << seed;
      // The next lamport is one more than the highest among the heads, and 0 when there are none.
      // Heads with lamports 4 and 9 give 10.
      Lamport next = 0;
      for (ID id : f.to_sorted_vec()) {
        EXPECT_EQ(dag.get_lamport(id), h.lamport_of(id));
        next = std::max(next, h.lamport_of(id) + 1);
      }
      EXPECT_EQ(dag.frontiers_to_next_lamport(f), next);
    }
    // Ids the graph does not hold give an empty optional, not a version or lamport made up from
    // the nearest known op.
    EXPECT_FALSE(dag.frontiers_to_vv(Frontiers(ID{999, 0})).has_value());
    EXPECT_FALSE(dag.get_lamport(ID{100, 1'000'000}).has_value());
  }
}

TEST(DagCommonAncestors, MatchBruteForceOnRandomGraphs) {
  // Counts how often each mode comes up, so that the loop at the end fails if the random histories
  // stop reaching one of them.
  std::map<DiffMode, int> seen;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    RandomHistory h(seed, 2 + seed % 5, true);
    for (int i = 0; i < 50; ++i) h.step(seed % 3 == 0 ? 0.8 : 0.3);
    auto log = build(h);
    const AppDag& dag = log->dag();
    for (int i = 0; i < 150; ++i) {
      VersionVector fv = h.random_version(), tv = h.random_version();
      // Random pairs need not include equal or ordered versions, so some are forced: i = 7
      // compares a version with itself, and i = 5 merges `from` into `to`.
      if (i % 7 == 0) tv = fv;
      if (i % 5 == 0) vv_merge(tv, fv);  // `to` after `from`
      Frontiers from = h.frontiers_of(fv), to = h.frontiers_of(tv);
      auto [common, mode] = dag.find_common_ancestors(from, to);
      seen[mode]++;
      std::string ctx = "seed " + std::to_string(seed) + " from " + str(from) + " to " + str(to);
      // An empty `to` shares nothing with any version, so the answer is empty and a checkout, even
      // if `from` is empty as well. The rules further down do not apply to it.
      if (to.empty()) {
        EXPECT_TRUE(common.empty()) << ctx;
        EXPECT_EQ(mode, DiffMode::Checkout) << ctx;
        continue;
      }
      // Every history starts at one root, so the answer is exact, except
      // for a version of several heads that `to` does not leave through
      // all of them: that falls back to the newest point every branch of
      // both passes through, as a checkout.
      Frontiers exact = h.frontiers_of(RandomHistory::meet(fv, tv));
      // The fallback is accepted only for several heads, as a checkout, and with precisely the
      // point the model computes. Any other inexact answer fails.
      if (!(common == exact)) {
        EXPECT_GE(from.size(), 2u) << ctx;
        EXPECT_EQ(mode, DiffMode::Checkout) << ctx;
        EXPECT_EQ(str(common), str(h.convergence_point(fv, tv))) << ctx;
        continue;
      }
      // Also true when the versions are equal, which is why the checks below test tv against fv
      // separately.
      bool to_after = vv_includes(tv, fv);
      switch (mode) {
        case DiffMode::Linear: {
          // Only one peer's ops lie between the two versions, in one chain.
          EXPECT_TRUE(to_after) << ctx;
          EXPECT_LE(from.size(), 1u) << ctx;
          // Goes over the ops in `to` that `from` lacks; each span must belong to the peer of the
          // single head. The test for an empty `from` comes first, as there is no element 0 to
          // read then.
          for (const IdSpan& s : tv.diff_iter(fv)) {
            EXPECT_TRUE(from.empty() || s.peer == from.to_sorted_vec()[0].peer) << ctx;
          }
          break;
        }
        case DiffMode::ImportGreaterUpdates:
          EXPECT_TRUE(to_after) << ctx;
          break;
        case DiffMode::Checkout:
          // Only a version that is not after `from`, or one equal to it, or
          // a fork from several heads, is a checkout.
          EXPECT_TRUE(!to_after || tv == fv || from.size() >= 2) << ctx;
          break;
        // This mode must not come out of the ancestor search at all, so meeting it is a failure in
        // itself.
        case DiffMode::Import:
          ADD_FAILURE() << "Import comes only from the causal iteration " << ctx;
      }
      // The switch checks what each mode implies about the versions. These two checks go the other
      // way, from the versions to the mode, so a search that answered Checkout too freely would
      // fail.
      if (!to_after) {
        EXPECT_EQ(mode, DiffMode::Checkout) << ctx;
      }
      // Limited to one head, because a `from` with several may fall back to a checkout although
      // `to` contains it.
      if (to_after && tv != fv && from.size() == 1) {
        EXPECT_NE(mode, DiffMode::Checkout) << ctx;
      }
    }
  }
  for (DiffMode m : {DiffMode::Checkout, DiffMode::ImportGreaterUpdates, DiffMode::Linear})
    EXPECT_GT(seen[m], 0) << diff_mode_name(m);
}

// With several roots the exact common part is not demanded. The answer must be a version the graph
// knows and must lie within what both sides contain.
TEST(DagCommonAncestors, DisjointHistoriesNeverClaimMoreThanTheCommonPart) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    RandomHistory h(seed, 3, false);
    for (int i = 0; i < 40; ++i) h.step(0.3);
    auto log = build(h);
    for (int i = 0; i < 100; ++i) {
      VersionVector fv = h.random_version(), tv = h.random_version();
      Frontiers from = h.frontiers_of(fv), to = h.frontiers_of(tv);
      auto [common, mode] = log->dag().find_common_ancestors(from, to);
      // Several roots: a fallback may answer less, never more.
      auto cv = log->dag().frontiers_to_vv(common);
      ASSERT_TRUE(cv.has_value());
      // The common part includes the answer, not the reverse: an answer that is too old passes,
      // while one op too many fails, since one side would be taken to have an op it lacks.
      EXPECT_TRUE(vv_includes(RandomHistory::meet(fv, tv), *cv)) << "seed " << seed;
      if (!vv_includes(tv, fv)) {
        EXPECT_EQ(mode, DiffMode::Checkout);
      }
    }
  }
}

// A small history written by hand, for cases where the exact graph matters. The arena is declared
// before the log because members are initialized in that order and the log is constructed from it.
struct Fixed {
  SharedArena arena;
  OpLog log{arena};
  // Inserts len characters as one change, one op each, so a length of 4 from counter 0 gives
  // counters 0 to 3. The caller supplies the lamport, which must be above those of the
  // dependencies.
  Change add(PeerID p, Counter c, Lamport l, Frontiers deps, uint32_t len) {
    test::ChangeBuilder b(arena, p, c, l);
    b.deps(std::move(deps)).text(test::kDagText, 0, std::string(len, 'x'));
    Change ch = b.build();
    log.insert_new_change(ch, false);
    return ch;
  }
};

TEST(DagCommonAncestors, CasesTheSearchDistinguishes) {
  // a0..a3 (one node); b0..b1 on a3; a4 on a3 and b1 (merge); c0 a root.
  Fixed f;
  // Lamports follow from the dependencies: a0 to a3 take 0 to 3, b0 and b1 take 4 and 5, and the
  // merge a4 comes after b1 with 6. c0 depends on nothing and starts again at 0.
  f.add(1, 0, 0, {}, 4);
  f.add(2, 0, 4, Frontiers(ID{1, 3}), 2);
  Frontiers m(ID{1, 3});
  m.push(ID{2, 1});
  f.add(1, 4, 6, m, 1);
  f.add(3, 0, 0, {}, 1);
  const AppDag& d = f.log.dag();
  Frontiers a1(ID{1, 1}), a2(ID{1, 2}), a3(ID{1, 3}), a4(ID{1, 4}), b1(ID{2, 1}), c0(ID{3, 0});
  Frontiers a1c0(ID{1, 1});
  a1c0.push(ID{3, 0});
  // a1 to a2 stays within one peer's run and is Linear, whereas a3 to b1 adds another peer's ops
  // and is not. Going from a1 to {a1, c0} yields an empty common version, although a1 is in both,
  // because c0 leads back to a root of its own.
  struct Case {
    const char* name;
    Frontiers from, to, common;
    DiffMode mode;
  } cases[] = {
      {"to empty", a2, {}, {}, DiffMode::Checkout},
      {"from empty, single-dep chain to a root", {}, a2, {}, DiffMode::Linear},
      {"from empty, merge on the way", {}, a4, {}, DiffMode::ImportGreaterUpdates},
      {"same id", a2, a2, a2, DiffMode::Checkout},
      {"earlier id of the same node", a1, a2, a1, DiffMode::Linear},
      {"later id of the same node", a2, a1, a1, DiffMode::Checkout},
      {"other peer chaining back", a3, b1, a3, DiffMode::ImportGreaterUpdates},
      {"disjoint histories", a2, c0, {}, DiffMode::Checkout},
      {"unrelated root in to", a1, a1c0, {}, DiffMode::Checkout},
      {"concurrent", b1, a3, a3, DiffMode::Checkout},
  };
  for (const auto& c : cases) {
    auto [common, mode] = d.find_common_ancestors(c.from, c.to);
    EXPECT_EQ(common, c.common) << c.name << " got " << str(common);
    EXPECT_EQ(mode, c.mode) << c.name << " got " << diff_mode_name(mode);
  }
}

// Replays the iteration one op at a time. Each op between the common version and the union of both
// must come exactly once, after everything it depends on within that range.
TEST(DagCausalIteration, YieldsEachOpOnceDependenciesFirst) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    RandomHistory h(seed, 2 + seed % 4, seed % 3 != 0);
    for (int i = 0; i < 50; ++i) h.step(0.5);
    auto log = build(h);
    for (int i = 0; i < 40; ++i) {
      VersionVector fv = h.random_version(), tv = h.random_version();
      Frontiers from = h.frontiers_of(fv), to = h.frontiers_of(tv);
      auto [common_vv, mode, it] = log->iter_changes_causally(fv, from, tv, to);
      VersionVector merged = fv;
      vv_merge(merged, tv);
      // The iteration may start earlier than the exact common part but not later, or ops that one
      // side lacks would be skipped.
      EXPECT_TRUE(vv_includes(RandomHistory::meet(fv, tv), common_vv));
      std::set<ID> seen;
      // The version reached so far. It starts at the common version, whose ops count as present,
      // and grows with each op yielded.
      VersionVector done = common_vv;
      while (auto item = it.next()) {
        const Change& whole = item->change.change();
        // The cell holds the version just before the change: its
        // dependencies' history and the peer's earlier ops.
        VersionVector before = h.op_vv(whole.id);
        // Entries are exclusive ends. Setting the peer's own entry to the change's first counter
        // leaves the change itself out: a change starting at 4 has ops 0 to 3 before it.
        before.set(whole.id.peer, whole.id.counter);
        // Walks the peers of both versions, since a peer present in just one of them would go
        // unnoticed if the other alone were walked.
        for (const VersionVector* v : {static_cast<const VersionVector*>(&before), item->vv.get()})
          for (const auto& [p, e] : v->entries())
            EXPECT_EQ(item->vv->get(p), before.get(p))
                << "seed " << seed << " version before " << whole.id.to_string();
        // The piece is what the iteration yields of the change, and it may start later than the
        // whole one. The version checked above belongs to the start of the whole change, so ops
        // are counted from the piece.
        const Change piece = item->piece();
        const auto* c = &piece;
        for (uint32_t k = 0; k < c->atom_len(); ++k) {
          ID id{c->id.peer, c->id.counter + Counter(k)};
          EXPECT_TRUE(seen.insert(id).second) << "twice " << id.to_string();
          // Everything the op depends on is either before the range or out.
          for (const auto& [p, e] : h.op_vv(id).entries()) {
            // On its own peer an op needs all earlier counters, so op 5 needs an end of 5; on
            // other peers it needs their recorded end. The minimum with merged drops what lies
            // outside both versions.
            Counter need = p == id.peer ? id.counter : e;
            EXPECT_GE(done.get(p), std::min(need, merged.get(p)))
                << "seed " << seed << " " << id.to_string() << " before its deps";
          }
          // The entry is an end, hence the plus one. Taking the maximum keeps it from moving back.
          done.set(id.peer, std::max(done.get(id.peer), id.counter + 1));
        }
      }
      // The set above rules out repeats, so comparing its size with the number of ops between the
      // common version and the union reveals any that were left out.
      size_t expected = 0;
      for (const IdSpan& s : merged.diff_iter(common_vv)) expected += s.counter.length();
      EXPECT_EQ(seen.size(), expected) << "seed " << seed;
      // For equal versions nothing may be yielded, so the common version must already be that
      // version and not some earlier point.
      if (fv == tv) {
        EXPECT_EQ(seen.size(), 0u);
      }
    }
  }
}

}  // namespace dag_common_ancestors_test
}  // namespace kesu
