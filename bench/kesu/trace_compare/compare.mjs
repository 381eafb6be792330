// Replays an editing trace into Yjs and Automerge with the same rules as
// tools/kesu_trace (one transaction per trace transaction; for concurrent
// traces one document per agent, which takes in exactly what its parents
// saw before each of its transactions, and a merge at the end) and prints
// one JSON line per library: replay_ms (replay_cpu_ms: the process's CPU
// time over the replay, garbage-collector threads included; load_cpu_ms
// likewise), warm_replay_cpu_ms (the same replay run again right after),
// encoded_bytes (the saved document),
// save_ms (saving it), load_ms (loading it into a new document), ok (final
// text matches).
//
//   node compare.mjs <trace.json[.gz]> [yjs|automerge ...]
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { performance } from 'node:perf_hooks';
import * as Y from 'yjs';
import * as A from '@automerge/automerge';

const path = process.argv[2];
const which = process.argv.length > 3 ? process.argv.slice(3) : ['yjs', 'automerge'];
let raw = readFileSync(path);
if (raw[0] === 0x1f && raw[1] === 0x8b) raw = gunzipSync(raw);
const trace = JSON.parse(raw.toString('utf8'));
const concurrent = trace.kind === 'concurrent';
const agents = concurrent ? trace.numAgents : 1;

// Positions of the traces count code points; both libraries count UTF-16
// units. The shared traces are ASCII; others are converted per patch.
const ascii = /^[\x00-\x7f]*$/.test(trace.endContent) &&
  trace.txns.every((t) => t.patches.every((p) => /^[\x00-\x7f]*$/.test(p[2])));
function toUnits(text, pos) {
  let units = 0, cps = 0;
  for (const ch of text) {
    if (cps === pos) break;
    units += ch.length;
    cps++;
  }
  return units;
}

const libs = {
  yjs: {
    create(i) {
      const doc = new Y.Doc();
      // Fixed client ids (as the Automerge actors below): concurrent
      // inserts at one place are ordered by them, so random ones made the
      // merged text, and so "ok", vary from run to run.
      doc.clientID = i + 1;
      const updates = [];
      return { doc, text: doc.getText('text'), updates };
    },
    edit(d, patches) {
      let last = null;
      const h = (u) => { last = u; };
      d.doc.on('update', h);
      d.doc.transact(() => {
        for (const [pos, del, ins] of patches) {
          if (ascii) {
            if (del) d.text.delete(pos, del);
            if (ins) d.text.insert(pos, ins);
            continue;
          }
          const s = d.text.toString();
          const p = toUnits(s, pos);
          if (del) d.text.delete(p, toUnits(s.slice(p), del));
          if (ins) d.text.insert(p, ins);
        }
      });
      d.doc.off('update', h);
      return last;
    },
    apply(d, update) { if (update) Y.applyUpdate(d.doc, update); },
    merge(a, b) {
      Y.applyUpdate(a.doc, Y.encodeStateAsUpdate(b.doc, Y.encodeStateVector(a.doc)));
    },
    text(d) { return d.text.toString(); },
    save(d) { return Y.encodeStateAsUpdate(d.doc); },
    load(bytes) { const doc = new Y.Doc(); Y.applyUpdate(doc, bytes); return doc.getText('text').toString(); },
  },
  automerge: {
    create(i) {
      // Every agent starts from one document holding the text object, so
      // that their edits meet in the same object.
      const actor = (i + 1).toString(16).padStart(32, '0');
      if (!this.base) this.base = A.from({ text: '' }, { actor: '00'.repeat(16) });
      return { doc: A.clone(this.base, { actor }) };
    },
    edit(d, patches) {
      d.doc = A.change(d.doc, (x) => {
        for (const [pos, del, ins] of patches) A.splice(x, ['text'], pos, del, ins);
      });
      return A.getLastLocalChange(d.doc);
    },
    apply(d, change) { if (change) [d.doc] = A.applyChanges(d.doc, [change]); },
    applyAll(d, changes) { [d.doc] = A.applyChanges(d.doc, changes.filter((c) => c)); },
    merge(a, b) { a.doc = A.merge(a.doc, b.doc); },
    text(d) { return d.doc.text; },
    save(d) { return A.save(d.doc); },
    load(bytes) { return A.load(bytes).text; },
  },
};

function replay(lib) {
  const docs = [];
  for (let i = 0; i < agents; i++) docs.push(lib.create(i));
  if (!concurrent) {
    if (trace.startContent) lib.edit(docs[0], [[0, 0, trace.startContent]]);
    for (const t of trace.txns) lib.edit(docs[0], t.patches);
    return docs;
  }
  // The update each transaction made, and which transactions each agent's
  // document holds.
  const made = new Array(trace.txns.length);
  const has = docs.map(() => new Uint8Array(trace.txns.length));
  trace.txns.forEach((t, i) => {
    const a = t.agent;
    // Everything the parents saw, dependencies first.
    const need = [];
    const stack = [...t.parents];
    const seen = new Set();
    while (stack.length) {
      const j = stack.pop();
      if (has[a][j] || seen.has(j)) continue;
      seen.add(j);
      need.push(j);
      for (const p of trace.txns[j].parents) stack.push(p);
    }
    need.sort((x, y) => x - y);
    if (lib.applyAll) lib.applyAll(docs[a], need.map((j) => made[j]));
    else for (const j of need) lib.apply(docs[a], made[j]);
    for (const j of need) has[a][j] = 1;
    made[i] = lib.edit(docs[a], t.patches);
    has[a][i] = 1;
  });
  for (let i = 1; i < agents; i++) lib.merge(docs[0], docs[i]);
  for (let i = 1; i < agents; i++) lib.merge(docs[i], docs[0]);
  return docs;
}

for (const name of which) {
  const lib = libs[name];
  const c0 = process.cpuUsage();
  const t0 = performance.now();
  let docs = replay(lib);
  const replayMs = performance.now() - t0;
  const cpu = process.cpuUsage(c0);
  const replayCpuMs = (cpu.user + cpu.system) / 1000;
  const text = lib.text(docs[0]);
  const t2 = performance.now();
  let bytes = lib.save(docs[0]);
  const saveMs = performance.now() - t2;
  const l0 = process.cpuUsage();
  const t1 = performance.now();
  const back = lib.load(bytes);
  const firstOk = text === trace.endContent && back === trace.endContent &&
    docs.every((d) => lib.text(d) === text);
  const encodedBytes = bytes.length;
  const loadMs = performance.now() - t1;
  const lc = process.cpuUsage(l0);
  const loadCpuMs = (lc.user + lc.system) / 1000;
  // The same replay once more, as kesu_trace does, with the heap the first
  // one grew (and the code it compiled) warm, and the first documents
  // dropped: the collector should not pay for them during the second.
  docs = null;
  bytes = null;
  const w0 = process.cpuUsage();
  const again = replay(lib);
  const wc = process.cpuUsage(w0);
  const warmCpuMs = (wc.user + wc.system) / 1000;
  const ok = firstOk && lib.text(again[0]) === text;
  console.log(JSON.stringify({ lib: name, ok, replay_ms: replayMs, replay_cpu_ms: replayCpuMs,
    warm_replay_cpu_ms: warmCpuMs, encoded_bytes: encodedBytes,
    save_ms: saveMs, load_ms: loadMs, load_cpu_ms: loadCpuMs, final_len: [...text].length }));
}
