#!/usr/bin/env bash
# Replays the shared editing traces through tools/kesu_trace and, in the same
# run, through the two comparison libraries of bench/kesu/trace_compare
# (installed there with npm, no install scripts, when missing), then prints
# the ratios of their figures to the engine's; then the synthetic edits
# (`kesu_trace --synthetic`) beside the same edits in diamond-types; last,
# the Yjs anchors of the map-to-JSON and delta-frame benchmarks.
#
#   scripts/trace-compare.sh [build-dir] [trace ...]
#
# SYNTHETIC_EDITS (default 1000000) and SYNTHETIC_ROUNDS (default 3) size
# the synthetic comparison; each side runs pinned to one core
# (TRACE_COMPARE_CPU, default the last one), the two alternating, and the
# medians of the rounds are compared.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/bench/kesu/trace_compare"
build="${1:-$root/build/release}"
shift || true
traces=("$@")
if [ ${#traces[@]} -eq 0 ]; then
  # Every trace present, whatever its name: a trace added beside the others
  # is measured without touching this script.
  shopt -s nullglob
  traces=("$root/../shared/vectors/traces/"*.json.gz)
  shopt -u nullglob
  [ ${#traces[@]} -gt 0 ] || { echo "trace-compare: no traces in $root/../shared/vectors/traces" >&2; exit 1; }
fi

command -v node >/dev/null || { echo "trace-compare: Node.js is missing; run scripts/install-deps.sh" >&2; exit 1; }
command -v npm >/dev/null || { echo "trace-compare: npm is missing; run scripts/install-deps.sh" >&2; exit 1; }
installed() {
  local stamp="$dir/node_modules/.package-lock.json"
  [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ]
}
if ! installed; then
  exec 9>"$dir/.npm-install.lock"
  flock 9
  if ! installed; then
    echo "trace-compare: npm ci in bench/kesu/trace_compare"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund) || {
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

# The synthetic twin: one million single-character edits, typed at the end
# and at random positions, against the same edits in diamond-types.
edits="${SYNTHETIC_EDITS:-1000000}"
rounds="${SYNTHETIC_ROUNDS:-3}"
pin=()
if command -v taskset >/dev/null; then
  pin=(taskset -c "${TRACE_COMPARE_CPU:-$(($(nproc) - 1))}")
fi
echo "== synthetic edits ($edits, $rounds rounds, medians)"
kruns=()
druns=()
for ((r = 0; r < rounds; r++)); do
  kruns+=("$("${pin[@]}" "$tool" --synthetic "$edits")")
  druns+=("$("${pin[@]}" node "$dir/synthetic_anchor.mjs" "$edits")")
done
KESU="$(printf '%s\n' "${kruns[@]}")" OTHERS="$(printf '%s\n' "${druns[@]}")" node -e '
  const runs = (s) => s.split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
  const median = (xs) => { const v = [...xs].sort((a, b) => a - b); const m = v.length >> 1; return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2; };
  const k = runs(process.env.KESU), d = runs(process.env.OTHERS);
  const ok = k.every((x) => x.ok) && d.every((x) => x.ok);
  for (const p of ["typing", "random"]) {
    const f = (rs, key) => median(rs.map((x) => x[p][key]));
    const kc = f(k, "cpu_ms"), dc = f(d, "cpu_ms"), kb = f(k, "bytes_per_edit"), db = f(d, "bytes_per_edit");
    const r = (a, b) => (b > 0 ? (a / b).toFixed(2) + "x" : "n/a");
    console.log(`${p}: kesu cpu_ms ${kc.toFixed(0)} bytes/edit ${kb.toFixed(1)}; ` +
      `diamond-types cpu_ms ${dc.toFixed(0)} bytes/edit ${db.toFixed(1)}; ` +
      `ratio kesu/diamond-types: cpu ${r(kc, dc)}, bytes/edit ${r(kb, db)}` + (ok ? "" : " (a run did not end with every edit)"));
  }'

# The anchors of two bench_kesu / bench_datasync figures, in the same run:
# a 1,000-key map rendered as JSON (BM_MapToJson1000Keys) and one delta
# frame applied (BM_InboundDeltaFrame), each made with Yjs.
echo "== yjs anchors"
echo "map to JSON (toJSON + JSON.stringify): $(node "$dir/map_json_anchor.mjs")"
echo "delta frame (applyUpdate): $(node "$dir/delta_anchor.mjs")"
