// A checkout of a long text's document to a version a few operations back,
// from cold trackers (a document fresh from storage keeps none): its text
// diff either replays the text's whole history (the road every checkout took
// before) or starts a tracker at the common ancestor of the two versions and
// replays only the operations between them.
//
// The text is typed by one peer, one character per operation, with one
// operation in five deleting a character instead; 1,000 operations per
// commit. Args: operations in the history, distance of the target (in
// operations back from the latest version), 1 for the start-version road, 0
// for the whole-history one. Timed: the checkout to the target (the return
// to the latest version and the forgetting of trackers are not).
// The deletes are the document's own, so that a checkout undoing one can
// bring the deleted characters back by the names the delete gave them.
//
// Release preset, one pinned core of the shared machine (load average 18-23),
// both roads in one run, CPU medians of three repetitions (wall times were
// about 2.8 times these under the load), one checkout:
//   distance   start version   whole history
//   10         0.023 ms        1,881 ms
//   100        0.271 ms        1,723 ms
//   1,000      5.09 ms         1,294 ms
#include <benchmark/benchmark.h>

#include <string>

#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/kesu_doc.h"

namespace kesu {
namespace {

// Types `ops` operations of `doc`'s peer into its text "t".
void type_into(KesuDoc& doc, size_t ops) {
  auto t = doc.get_text("t");
  uint64_t x = 12345;
  for (size_t i = 0; i < ops; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const size_t len = t.len();
    const size_t r = size_t(x >> 33);
    if (i % 5 == 4 && len > 0)
      (void)t.erase(r % len, 1);
    else
      (void)t.insert(r % (len + 1), "x");
    if (i % 1000 == 999) doc.commit();
  }
  doc.commit();
}

void BM_CheckoutDiff(benchmark::State& st) {
  const size_t ops = size_t(st.range(0));
  const int32_t distance = int32_t(st.range(1));
  const bool from_start = st.range(2) != 0;
  static size_t built_ops = 0;
  static KesuDoc* doc = nullptr;
  if (built_ops != ops) {
    delete doc;
    doc = new KesuDoc(DocOptions{PeerID(1)});
    type_into(*doc, ops);
    built_ops = ops;
  }
  const VersionVector vv = doc->oplog_vv();
  Frontiers target;
  target.push(ID{1, Counter(vv.get(1) - 1 - distance)});
  const StartVersions was =
      TEST_set_start_versions(from_start ? StartVersions::Near : StartVersions::Off);
  for (auto _ : st) {
    st.PauseTiming();
    doc->release_diff_trackers();
    st.ResumeTiming();
    if (!doc->checkout(target).ok()) st.SkipWithError("checkout failed");
    st.PauseTiming();
    if (!doc->checkout_to_latest().ok()) st.SkipWithError("checkout back failed");
    st.ResumeTiming();
  }
  TEST_set_start_versions(was);
}

BENCHMARK(BM_CheckoutDiff)
    ->ArgsProduct({{1'000'000}, {10, 100, 1000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kesu
