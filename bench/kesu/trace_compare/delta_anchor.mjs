// The anchor of bench_datasync's BM_InboundDeltaFrame: the same edits (one
// map write per update, 64 keys in turn, "value <i>") made in one Yjs
// document, each update then applied to a second document with
// Y.applyUpdate, one at a time. Prints one JSON line: the median of
// `runs` runs of the microseconds per applied update.
//
//   node delta_anchor.mjs [updates] [runs]
import { performance } from 'node:perf_hooks';
import * as Y from 'yjs';

const count = Number(process.argv[2] ?? 4000);
const runs = Number(process.argv[3] ?? 7);

function once() {
  const src = new Y.Doc();
  const updates = [];
  src.on('update', (u) => updates.push(u));
  const m = src.getMap('m');
  for (let i = 0; i < count; ++i) m.set('k' + (i % 64), 'value ' + i);
  const dst = new Y.Doc();
  const t0 = performance.now();
  for (const u of updates) Y.applyUpdate(dst, u);
  const us = ((performance.now() - t0) * 1000) / updates.length;
  if (dst.getMap('m').get('k' + ((count - 1) % 64)) !== 'value ' + (count - 1))
    throw new Error('the applied document differs');
  return { us, maxBytes: Math.max(...updates.map((u) => u.length)) };
}

const all = [];
for (let r = 0; r < runs; ++r) all.push(once());
all.sort((a, b) => a.us - b.us);
const mid = all[Math.floor(all.length / 2)];
console.log(JSON.stringify({ lib: 'yjs', apply_update_us: mid.us, max_update_bytes: mid.maxBytes }));
