#!/usr/bin/env bash
# Compares this tree's speed with a baseline commit's on the same benchmarks:
#
#   scripts/bench-against.sh BASE_COMMIT
#
# The baseline is checked out in a temporary git worktree (under build/, so
# that ccache shares what the two builds have in common) and built with the
# release preset, as this tree is. Both sides run the same benchmark source:
# this tree's bench/<area>/ is copied over the baseline's, so only the
# library differs. The two binaries then run in turn, the side that goes
# first changing every round (B A, A B, ...), so that a machine whose speed
# drifts during the call moves both alike. Printed for each benchmark: the
# median of each side over the rounds, the ratio of the medians, and the
# median and spread of the ratios taken round by round.
#
# Settings (environment):
#   ROUNDS        rounds of one run a side (default 7; a busy machine needs
#                 more for a ratio to settle)
#   BENCH_AREA    the benchmark executable's area, bench_<area> (default e2e)
#   BENCH_FILTER  the benchmarks compared (default the file-store burst
#                 receive and launch)
#   BENCH_CPU     a processor list for taskset; unset: no pinning
#   JOBS          build jobs (default 2)
#   KEEP_BASE=1   keeps the baseline worktree (its path is printed)
# The figures of a benchmark are its counters named median_* (the median
# of its iterations' wall times, which a few stalls of a shared disk do not
# move) and cpu_* (the process's CPU time: the work without the waits), when
# it has them, else its own time (real time, or the manual time it set).
# Quote the wall figures with the spread of their per-round ratios: on a
# busy machine a single round can be off by half.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BASE_COMMIT" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
base="$(git rev-parse --verify "$1^{commit}")"
rounds="${ROUNDS:-7}"
area="${BENCH_AREA:-e2e}"
filter="${BENCH_FILTER:-^BM_FileStore(BurstReceive|Launch)/}"
jobs="${JOBS:-2}"
target="bench_$area"
# Paths below this directory are hashed relative to the build, so the two
# trees share their compiled objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"

mkdir -p build
worktree="$(mktemp -d "$root/build/bench-against.XXXXXX")"
results="$worktree.results"
mkdir -p "$results"
cleanup() {
  if [ "${KEEP_BASE:-0}" = 1 ]; then
    echo "bench-against: baseline worktree kept at $worktree" >&2
  else
    git -C "$root" worktree remove --force "$worktree" 2>/dev/null || rm -rf "$worktree"
    git -C "$root" worktree prune
  fi
  rm -rf "$results"
}
trap cleanup EXIT

echo "== building this tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- || echo ', with uncommitted changes'))"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target "$target"

echo "== building the baseline $(git rev-parse --short "$base") in $worktree"
git worktree add --detach --quiet "$worktree" "$base"
if ! diff -rq "$root/bench/$area" "$worktree/bench/$area" >/dev/null 2>&1; then
  echo "   (bench/$area differs there: this tree's copy is used)"
  rm -rf "${worktree:?}/bench/$area"
  cp -r "$root/bench/$area" "$worktree/bench/$area"
fi
(cd "$worktree" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "$jobs" --target "$target")

current_bin="$root/build/release/bench/$target"
base_bin="$worktree/build/release/bench/$target"
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")

run() {  # side round
  local bin="$current_bin"
  [ "$1" = base ] && bin="$base_bin"
  echo "   round $2: $1"
  "${pin[@]}" "$bin" --benchmark_filter="$filter" --benchmark_format=json \
    --benchmark_out_format=json --benchmark_out="$results/$1-$2.json" >/dev/null
}

echo "== $rounds rounds, filter $filter"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    run base "$r"
    run current "$r"
  else
    run current "$r"
    run base "$r"
  fi
done

python3 - "$results" "$rounds" "$(git rev-parse --short "$base")" <<'PY'
import json, statistics, sys

results, rounds, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def figures(side, r):
    out = {}
    for b in json.load(open(f"{results}/{side}-{r}.json"))["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            sys.exit(f"bench-against: {side} round {r}: {b['name']}: {b.get('error_message')}")
        named = sorted(k for k in b
                       if k.startswith(("median_", "cpu_")) and k != "cpu_time")
        for k in named:
            out[(b["name"], k)] = b[k]
        if not named:
            out[(b["name"], b["time_unit"])] = b["real_time"]
    return out

runs = {side: [figures(side, r) for r in range(1, rounds + 1)] for side in ("base", "current")}
keys = list(runs["current"][0])
width = max(len(n) for n, _ in keys)
fig = max(len(f) for _, f in keys)
print(f"\nbaseline {base} against this tree, {rounds} rounds "
      "(medians over the rounds; ratio = this tree / baseline)")
print(f"{'benchmark':<{width}}  {'figure':<{fig}}  {'baseline':>10}  {'this tree':>10}  "
      f"{'ratio':>6}  per-round ratio: median [min, max]")
for key in keys:
    b = [run[key] for run in runs["base"]]
    c = [run[key] for run in runs["current"]]
    pairs = [x / y for x, y in zip(c, b)]
    mb, mc = statistics.median(b), statistics.median(c)
    print(f"{key[0]:<{width}}  {key[1]:<{fig}}  {mb:>10.3f}  {mc:>10.3f}  {mc / mb:>6.3f}  "
          f"{statistics.median(pairs):.3f} [{min(pairs):.3f}, {max(pairs):.3f}]")
PY
