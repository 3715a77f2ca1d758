// The web decoder against the native one: decode time of a 2048 x 2048 RGB
// stream at 1 bit per sample in Node and in Chromium (SIMD and plain builds)
// against zel_decode in C, the sizes a page downloads, and the time to the
// first picture when the stream arrives at 1 MB/s.  Run through bench/run.sh.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { startServer } from '../serve.mjs';

const [work, zelFile, nativeLine] = process.argv.slice(2);
const runs = Number(process.env.RUNS || 10);
const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const bytes = fs.readFileSync(zelFile);
const rows = [];
const [, nativeBest, nativeMedian] = nativeLine.split(' ').map(Number);
rows.push(['native zel_decode (libwavelet Release, 1 thread)', nativeBest, nativeMedian]);

for (const variant of ['simd', 'plain']) {
    process.env.ZEL_WASM_DIR = path.join(work, variant);
    const { loadZelDecoder } = await import(`../decode.js?${variant}`);
    const d = await loadZelDecoder();
    const times = [];
    d.decode(bytes);  // warm-up: compilation tiers, memory growth
    for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        d.decode(bytes);
        times.push(performance.now() - t0);
    }
    rows.push([`wasm ${variant} in Node ${process.version}`, Math.min(...times), median(times)]);
}

// Chromium: the same decode on the page's thread, and the element on a 1 MB/s stream.
const { chromium } = await import('playwright-core');
const server = await startServer({ root: webDir, dist: path.join(work, 'simd'), extra: { '/bench/': work, '/plain/': path.join(work, 'plain') } });
const browser = await chromium.launch({ executablePath: process.env.ZEL_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage();
await page.goto(server.url + 'bench/');
const chromiumVersion = browser.version();
for (const [variant, dir] of [['simd', 'dist/'], ['plain', 'plain/']]) {
    const times = await page.evaluate(async ({ dir, runs, variant }) => {
        const m = await import(`/decode.js?${variant}`);
        m.setWasmLocation(new URL(`/${dir}`, location.href));
        const d = await m.loadZelDecoder();
        const data = new Uint8Array(await (await fetch('/bench/big.zel')).arrayBuffer());
        d.decode(data);
        const t = [];
        for (let i = 0; i < runs; i++) { const t0 = performance.now(); d.decode(data); t.push(performance.now() - t0); }
        return t;
    }, { dir, runs, variant });
    rows.push([`wasm ${variant} in Chromium ${chromiumVersion}`, Math.min(...times), median(times)]);
}

const firstPicture = [];
for (const name of ['big.zel', 'grey512.zel', 'colour512.zel']) {
    const p = await browser.newPage();
    await p.goto(server.url + 'bench/');
    const r = await p.evaluate(async (name) => {
        await import('/zel-image.js');
        const el = document.createElement('zel-image');
        const t0 = performance.now();
        let first = 0;
        const result = new Promise((resolve) => {
            el.addEventListener('progress', (e) => { if (e.detail.bitsDecoded && !first) first = performance.now() - t0; });
            el.addEventListener('load', () => resolve({ first, load: performance.now() - t0, bytes: el.bytesReceived }));
            el.addEventListener('error', (e) => resolve({ error: e.detail.reason }));
        });
        el.setAttribute('src', `/bench/${name}?throttle=1000000&chunk=16384`);
        document.body.append(el);
        return result;
    }, name);
    firstPicture.push([name, r]);
    await p.close();
}
await browser.close();
await server.close();

const gz = (file) => zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length;
const sizes = [
    ['zel-wasm.wasm (SIMD)', path.join(work, 'simd/zel-wasm.wasm')],
    ['zel-wasm.wasm (plain)', path.join(work, 'plain/zel-wasm.wasm')],
    ['zel-wasm.js (Emscripten glue)', path.join(work, 'simd/zel-wasm.js')],
    ['decode.js', path.join(webDir, 'decode.js')],
    ['zel-worker.js', path.join(webDir, 'zel-worker.js')],
    ['zel-image.js', path.join(webDir, 'zel-image.js')],
].map(([n, f]) => [n, fs.statSync(f).size, gz(f)]);

console.log(`\nDecode of ${path.basename(zelFile)} (${bytes.length} bytes, 2048 x 2048 RGB, YCbCr, 1 bit per sample), ${runs} runs, ms:`);
console.log('  what'.padEnd(50) + 'best'.padStart(9) + 'median'.padStart(9) + '  vs native');
for (const [n, best, med] of rows)
    console.log(`  ${n}`.padEnd(50) + best.toFixed(1).padStart(9) + med.toFixed(1).padStart(9) + `  ${(med / nativeMedian).toFixed(2)}x`);
console.log('\nSizes, bytes (gzip -9):');
for (const [n, raw, g] of sizes) console.log(`  ${n}`.padEnd(36) + String(raw).padStart(9) + String(g).padStart(9));
console.log(`  page total (wasm + glue + decode.js + worker + element)`.padEnd(36) + ''.padStart(9) +
    String(sizes.filter((s) => !s[0].includes('plain')).reduce((a, s) => a + s[2], 0)).padStart(9));
console.log('\n<zel-image> on a 1 MB/s stream (16 KiB chunks), ms from insertion:');
for (const [n, r] of firstPicture)
    console.log(r.error ? `  ${n}: error ${r.error}` : `  ${n} (${r.bytes} bytes): first picture ${r.first.toFixed(0)}, load ${r.load.toFixed(0)}`);
