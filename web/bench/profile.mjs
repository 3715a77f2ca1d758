// Where a wasm decode spends its time, by function (self time), from V8's
// sampling profiler in this process.  Build the module with function names
// kept (ZEL_WASM_CMAKE_ARGS=-DCMAKE_EXE_LINKER_FLAGS=--profiling-funcs
// web/build.sh DIR), then:
//   node web/bench/profile.mjs DIR FILE.zel [RUNS]
import fs from 'node:fs';
import inspector from 'node:inspector/promises';
import path from 'node:path';

const [dir, file, runsArg] = process.argv.slice(2);
if (!dir || !file) {
    console.error('usage: node profile.mjs WASM_DIR FILE.zel [RUNS]');
    process.exit(2);
}
process.env.ZEL_WASM_DIR = path.resolve(dir);
const { loadZelDecoder } = await import('../decode.js');
const d = await loadZelDecoder();
const bytes = fs.readFileSync(file);
const runs = Number(runsArg || 10);
d.decode(bytes);  // compilation tiers, memory growth

const session = new inspector.Session();
session.connect();
await session.post('Profiler.enable');
await session.post('Profiler.setSamplingInterval', { interval: 100 });
await session.post('Profiler.start');
for (let i = 0; i < runs; i++) d.decode(bytes);
const { profile } = await session.post('Profiler.stop');
session.disconnect();

// Self time per function: the samples whose top frame it is.
const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const hits = new Map();
for (const id of profile.samples) {
    const f = byId.get(id).callFrame;
    const name = f.functionName || `(anonymous ${path.basename(f.url)}:${f.lineNumber})`;
    hits.set(name, (hits.get(name) || 0) + 1);
}
const total = profile.samples.length;
const rows = [...hits].sort((a, b) => b[1] - a[1]);
console.log(`${path.basename(file)}: ${runs} decodes, ${total} samples`);
for (const [name, n] of rows.slice(0, 25))
    console.log(`  ${(100 * n / total).toFixed(1).padStart(5)} %  ${name}`);
