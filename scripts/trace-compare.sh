#!/usr/bin/env bash
# Replays the shared editing traces through tools/kesu_trace and, in the same
# run, through the two comparison libraries of bench/kesu/trace_compare
# (installed there with npm, no install scripts, when missing), then prints
# the ratios of their figures to the engine's; last, the Yjs anchors of the
# map-to-JSON and delta-frame benchmarks.
#
#   scripts/trace-compare.sh [build-dir] [trace ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/bench/kesu/trace_compare"
build="${1:-$root/build/release}"
shift || true
traces=("$@")
if [ ${#traces[@]} -eq 0 ]; then
  traces=("$root/../shared/vectors/traces/automerge-paper.json.gz" "$root/../shared/vectors/traces/friendsforever.json.gz")
fi

command -v node >/dev/null || { echo "trace-compare: Node.js is missing; run scripts/install-deps.sh" >&2; exit 1; }
command -v npm >/dev/null || { echo "trace-compare: npm is missing; run scripts/install-deps.sh" >&2; exit 1; }
if [ ! -f "$dir/node_modules/yjs/package.json" ] || [ ! -f "$dir/node_modules/@automerge/automerge/package.json" ]; then
  exec 9>"$dir/.npm-install.lock"
  flock 9
  if [ ! -f "$dir/node_modules/yjs/package.json" ] || [ ! -f "$dir/node_modules/@automerge/automerge/package.json" ]; then
    echo "trace-compare: npm install in bench/kesu/trace_compare"
    (cd "$dir" && npm install --ignore-scripts --no-audit --no-fund) || {
      echo "trace-compare: npm install failed (is the npm registry reachable?)" >&2
      exit 1
    }
  fi
fi

tool="$build/tools/kesu_trace"
[ -x "$tool" ] || { echo "trace-compare: $tool is missing; build the release preset's kesu_trace" >&2; exit 1; }

for t in "${traces[@]}"; do
  echo "== $(basename "$t")"
  kesu="$("$tool" "$t")"
  echo "kesu $kesu"
  others="$(node "$dir/compare.mjs" "$t")"
  echo "$others"
  KESU="$kesu" OTHERS="$others" node -e '
    const k = JSON.parse(process.env.KESU);
    for (const line of process.env.OTHERS.split("\n")) {
      const i = line.indexOf("{");
      if (i < 0) continue;
      const o = JSON.parse(line.slice(i));
      const name = o.lib || line.slice(0, i).trim();
      const r = (a, b) => (b > 0 ? (a / b).toFixed(1) + "x" : "n/a");
      // CPU time where both give it: on a shared machine wall time mostly
      // measures the other loads.
      const cpu = o.replay_cpu_ms !== undefined && k.replay_cpu_ms !== undefined;
      const warm = o.warm_replay_cpu_ms !== undefined && k.warm_replay_cpu_ms !== undefined;
      console.log(`ratio ${name}/kesu: replay ${cpu ? r(o.replay_cpu_ms, k.replay_cpu_ms) + " (CPU)" : r(o.replay_ms, k.replay_ms)}, ` +
        (warm ? `warm replay ${r(o.warm_replay_cpu_ms, k.warm_replay_cpu_ms)} (CPU), ` : "") +
        `size ${r(o.encoded_bytes, k.encoded_bytes)}, load ` +
        (o.load_cpu_ms !== undefined && k.load_cpu_ms !== undefined
           ? r(o.load_cpu_ms, k.load_cpu_ms) + " (CPU)" : r(o.load_ms, k.load_ms)) +
        (o.ok && k.ok ? "" : " (a replay did not end at endContent)"));
    }'
done

# The anchors of two bench_kesu / bench_datasync figures, in the same run:
# a 1,000-key map rendered as JSON (BM_MapToJson1000Keys) and one delta
# frame applied (BM_InboundDeltaFrame), each made with Yjs.
echo "== yjs anchors"
echo "map to JSON (toJSON + JSON.stringify): $(node "$dir/map_json_anchor.mjs")"
echo "delta frame (applyUpdate): $(node "$dir/delta_anchor.mjs")"
