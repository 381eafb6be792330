// The anchor of `kesu_trace --synthetic <edits>`: the same single-character
// edits into one diamond-types document, at the end (typing) and at the
// positions of the same 64-bit LCG (random). Prints one JSON line with, per
// pattern, cpu_ms (the process's CPU time over the edits) and heap_kb /
// bytes_per_edit (what the document holds: V8 heap plus external memory,
// which takes in the WebAssembly memory, after a full collection, minus the
// same before).
// The positions are worked out before the clock starts. Each pattern runs
// in a process of its own: WebAssembly memory never shrinks, so a second
// document in the same process would reuse the first one's pages.
//
//   node synthetic_anchor.mjs <edits>
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import DT from 'diamond-types-node';

const edits = Number(process.argv[2]);
const pattern = process.argv[3];
if (!Number.isInteger(edits) || edits <= 0) {
  console.error('usage: node synthetic_anchor.mjs <edits>');
  process.exit(2);
}

function positions(random) {
  const out = new Uint32Array(edits);
  const mask = (1n << 64n) - 1n;
  let x = 0x9e3779b97f4a7c15n;
  for (let i = 0; i < edits; i++) {
    if (!random) {
      out[i] = i;
      continue;
    }
    x = (x * 6364136223846793005n + 1442695040888963407n) & mask;
    out[i] = Number((x >> 33n) % BigInt(i + 1));
  }
  return out;
}

function held() {
  gc();
  gc();
  const m = process.memoryUsage();
  return m.heapUsed + m.external;
}

function run(random) {
  const pos = positions(random);
  const letters = Array.from({ length: 26 }, (_, i) => String.fromCharCode(97 + i));
  // Compiles the calls and settles the memory of the start-up before the
  // figure's starting point.
  const warm = new DT.Doc('w');
  for (let i = 0; i < 64; i++) warm.ins(0, letters[i % 26]);
  warm.free();
  const before = held();
  const c0 = process.cpuUsage();
  const doc = new DT.Doc('a');
  for (let i = 0; i < edits; i++) doc.ins(pos[i], letters[i % 26]);
  const c = process.cpuUsage(c0);
  const bytes = held() - before;
  // `pos` is read after the figure, so the collector cannot free it (4 bytes
  // an edit) inside the measurement.
  const ok = doc.get().length === edits && pos.length === edits;
  const out = {
    ok,
    cpu_ms: (c.user + c.system) / 1000,
    heap_kb: Math.round(bytes / 1024),
    bytes_per_edit: bytes / edits,
  };
  doc.free();
  return out;
}

if (pattern === 'typing' || pattern === 'random') {
  console.log(JSON.stringify(run(pattern === 'random')));
} else {
  const child = (p) =>
    JSON.parse(execFileSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), String(edits), p]));
  const typing = child('typing');
  const random = child('random');
  console.log(JSON.stringify({ lib: 'diamond-types', ok: typing.ok && random.ok, edits, typing, random }));
}
