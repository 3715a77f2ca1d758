// One process that decodes a file RUNS times with the wasm module of
// WASM_DIR, for timing whole processes against native_decode (hyperfine,
// /usr/bin/time -v):  node web/bench/decode.mjs WASM_DIR FILE.zel [RUNS]
import fs from 'node:fs';
import path from 'node:path';

const [dir, file, runsArg] = process.argv.slice(2);
if (!dir || !file) {
    console.error('usage: node decode.mjs WASM_DIR FILE.zel [RUNS]');
    process.exit(2);
}
process.env.ZEL_WASM_DIR = path.resolve(dir);
const { loadZelDecoder } = await import('../decode.js');
const d = await loadZelDecoder();
const bytes = fs.readFileSync(file);
for (let i = 0, runs = Number(runsArg || 10); i < runs; i++) d.decode(bytes);
