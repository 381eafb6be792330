// A large dense raw diff applied to unstyled text: the changes of an import
// or checkout that touched the text every few characters. The text has
// 100,000 characters in 1,000 runs; the diff changes it every 10 entities
// (one-character inserts and deletes in turn). Timed: apply_diff on a state
// loaded beforehand.
//
// Release preset, one pinned core of the shared machine (load average 13),
// binaries applying item by item and by the rebuild's cost rule alternated,
// five runs each, CPU medians of three repetitions per run:
//   changed items   item by item      cost rule (rebuild)
//   1,000           328-341 us        134-176 us
//   10,000          3,557-3,805 us    828-938 us
// Reference in the same runs, BM_TextSnapshotEncode: 618-752 us and 802 us
// (one outlier run at 6 ms under load).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_state.h"
#include "kesu_text_sections.h"

namespace kesu {
namespace {

// 1,000 runs of 100 characters typed at the end by two peers in turn.
testing::TextSections unstyled_text(SharedArena& arena, ContainerIdx idx) {
  TextState t(idx);
  const std::string run(100, 'x');
  for (int i = 0; i < 1000; ++i) {
    auto at = arena.alloc_str(run);
    RawOp op{{uint64_t(1 + i % 2), uint32_t(i * 1000), i * 1000},
             idx,
             TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, uint32_t(t.len_entity())},
             {}};
    (void)t.apply_local_op(op);
  }
  return testing::text_sections(t);
}

TextRawDiff dense_diff(SharedArena& arena, size_t changed) {
  TextRawDiff d;
  for (size_t i = 0; i < changed; ++i) {
    d.items.push_back({9, std::nullopt, 0});
    if (i % 2) {
      d.items.push_back({0, std::nullopt, 1});
      continue;
    }
    d.items.push_back(
        testing::text_item(arena, "y", IdFull{9, uint32_t(2'000'000 + i), int32_t(2'000'000 + i)}));
  }
  return d;
}

void BM_TextDenseDiff(benchmark::State& st) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  const testing::TextSections sec = unstyled_text(arena, idx);
  const TextRawDiff d = dense_diff(arena, size_t(st.range(0)));
  std::optional<TextState> s;
  for (auto _ : st) {
    st.PauseTiming();
    s.reset();
    s.emplace(std::move(TextState::decode(idx, sec.text, sec.state)).value());
    benchmark::DoNotOptimize(&s->inner());  // loaded outside the timing
    st.ResumeTiming();
    benchmark::DoNotOptimize(s->apply_diff(d).ok());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_TextDenseDiff)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesu
