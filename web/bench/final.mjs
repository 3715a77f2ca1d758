// The picture at the end of a download, in one process: the stream decoder
// fed the file in chunks, the whole blocks decoded ahead as the element's
// worker does, then its last picture; against a one-shot decode of the whole
// file (what the element's last picture cost before it kept blocks).
//   node web/bench/final.mjs WASM_DIR FILE.zel [CHUNK_BYTES] [ROUNDS]
import fs from 'node:fs';
import path from 'node:path';

const [dir, file, chunkArg, roundsArg] = process.argv.slice(2);
if (!dir || !file) {
    console.error('usage: node final.mjs WASM_DIR FILE.zel [CHUNK_BYTES] [ROUNDS]');
    process.exit(2);
}
process.env.ZEL_WASM_DIR = path.resolve(dir);
const { loadZelDecoder } = await import('../decode.js');
const d = await loadZelDecoder();
const bytes = fs.readFileSync(file);
const chunk = Number(chunkArg || 8192), rounds = Number(roundsArg || 7);
const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
const last = [], whole = [];
for (let r = 0; r < rounds; r++) {
    const s = d.openStream();
    for (let at = 0; at < bytes.length; at += chunk) {
        s.append(bytes.subarray(at, Math.min(bytes.length, at + chunk)));
        s.advance(0);
    }
    let t = performance.now();
    s.picture();
    last.push(performance.now() - t);
    s.close();
    t = performance.now();
    d.decode(bytes);
    whole.push(performance.now() - t);
}
const a = median(last), b = median(whole);
console.log(`${path.basename(file)}: last picture of the stream ${a.toFixed(1)} ms, one-shot decode ${b.toFixed(1)} ms, ` +
    `ratio ${(a / b).toFixed(2)} (medians of ${rounds})`);
