// The anchor of bench_kesu's BM_MapToJson1000Keys: a Yjs map of 1,000 keys
// ("key-<i>", inserted in a shuffled order) holding short strings
// ("hello <i>"), rendered as the document JSON {"m": {...}} with toJSON and
// JSON.stringify. `changed` writes a new value to one key before every
// rendering, as the engine's second case does. Prints one JSON line: the
// median of `runs` runs of the microseconds per rendering, for both cases.
//
//   node map_json_anchor.mjs [renderings] [runs]
import { performance } from 'node:perf_hooks';
import * as Y from 'yjs';

const renderings = Number(process.argv[2] ?? 2000);
const runs = Number(process.argv[3] ?? 7);

function build() {
  const doc = new Y.Doc();
  const m = doc.getMap('m');
  const keys = [];
  for (let i = 0; i < 1000; ++i) keys.push('key-' + i);
  // A fixed shuffle, so that every run inserts in the same order.
  let x = 3;
  for (let i = keys.length - 1; i > 0; --i) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const j = x % (i + 1);
    [keys[i], keys[j]] = [keys[j], keys[i]];
  }
  keys.forEach((k, i) => m.set(k, 'hello ' + i));
  return { m, keys };
}

function once(changed) {
  const { m, keys } = build();
  let bytes = 0;
  const t0 = performance.now();
  for (let i = 0; i < renderings; ++i) {
    if (changed) m.set(keys[i % keys.length], 'changed');
    bytes = JSON.stringify({ m: m.toJSON() }).length;
  }
  const us = ((performance.now() - t0) * 1000) / renderings;
  return { us, bytes };
}

function median(changed) {
  const all = [];
  for (let r = 0; r < runs; ++r) all.push(once(changed));
  all.sort((a, b) => a.us - b.us);
  return all[Math.floor(all.length / 2)];
}

// One run first, so that both cases meet compiled code.
once(false);
const unchanged = median(false);
const changed = median(true);
console.log(JSON.stringify({ lib: 'yjs', unchanged_us: unchanged.us, one_value_changed_us: changed.us,
                             json_bytes: unchanged.bytes }));
