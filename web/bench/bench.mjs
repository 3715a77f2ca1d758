// The web decoder against the native one, in one run: decode time of
// 2048 x 2048 RGB streams (1 bit per pixel, 1 bit per sample, lossless) by
// zel_decode in C on one thread, by the wasm module (SIMD and plain builds)
// in Node and on a Chromium page, each as a ratio to native; the sizes a page
// downloads; and the time to the first picture of <zel-image> on a 1 MB/s
// stream.  Run through web/bench/run.sh.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startServer } from '../serve.mjs';
import { gzipSize, pageFiles } from './weight.mjs';

const [work, ...cases] = process.argv.slice(2);  // cases: "label=file.zel"
const runs = Number(process.env.RUNS || 10);
const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const files = cases.map((c) => {
    const [label, file] = c.split('=');
    return { label, file, name: path.basename(file), bytes: fs.readFileSync(file) };
});
// times[case][row] = [best, median]
const rows = ['native zel_decode (1 thread)'];
const times = files.map(() => ({}));

// Native medians, taken again before every wasm row: each row's ratio is to
// the native run just before it, so that the machine's drift cancels.
let native = [];
function nativeRow(row) {
    native = files.map((f, i) => {
        const out = execFileSync(path.join(work, 'native_decode'), [f.file, String(runs)], { encoding: 'utf8' });
        const [, best, med] = out.trim().split(' ').map(Number);
        times[i][row] = [best, med, med];
        return med;
    });
}
nativeRow(rows[0]);

for (const variant of ['simd', 'plain']) {
    const row = `wasm ${variant}, Node ${process.version}`;
    rows.push(row);
    nativeRow('(native)');
    process.env.ZEL_WASM_DIR = path.join(work, variant);
    const { loadZelDecoder } = await import(`../decode.js?${variant}`);
    const d = await loadZelDecoder();
    files.forEach((f, i) => {
        d.decode(f.bytes);  // warm-up: compilation tiers, memory growth
        const t = [];
        for (let k = 0; k < runs; k++) {
            const t0 = performance.now();
            d.decode(f.bytes);
            t.push(performance.now() - t0);
        }
        times[i][row] = [Math.min(...t), median(t), native[i]];
    });
}

// Chromium: the same decodes on the page's thread, and the element on a 1 MB/s stream.
const { chromium } = await import('playwright-core');
const server = await startServer({ root: webDir, dist: path.join(work, 'simd'),
    extra: { '/bench/': work, '/plain/': path.join(work, 'plain') } });
const browser = await chromium.launch({ executablePath: process.env.ZEL_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage();
await page.goto(server.url + 'bench/');
for (const [variant, dir] of [['simd', 'dist/'], ['plain', 'plain/']]) {
    const row = `wasm ${variant}, Chromium ${browser.version()}`;
    rows.push(row);
    nativeRow('(native)');
    const got = await page.evaluate(async ({ dir, runs, variant, names }) => {
        const m = await import(`/decode.js?${variant}`);
        m.setWasmLocation(new URL(`/${dir}`, location.href));
        const d = await m.loadZelDecoder();
        const out = [];
        for (const name of names) {
            const data = new Uint8Array(await (await fetch(`/bench/${name}`)).arrayBuffer());
            d.decode(data);
            const t = [];
            for (let i = 0; i < runs; i++) { const t0 = performance.now(); d.decode(data); t.push(performance.now() - t0); }
            out.push(t);
        }
        return out;
    }, { dir, runs, variant, names: files.map((f) => f.name) });
    got.forEach((t, i) => { times[i][row] = [Math.min(...t), median(t), native[i]]; });
}
// Native once more at the end: the machine's drift shows as the two native rows differing.
rows.push('native again');
nativeRow('native again');
files.forEach((f, i) => { times[i]['native again'][2] = times[i][rows[0]][1]; });  // the drift over the run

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
        el.setAttribute('fetch', 'all');
        el.setAttribute('src', `/bench/${name}?throttle=1000000&chunk=16384`);
        document.body.append(el);
        return result;
    }, name);
    firstPicture.push([name, r]);
    await p.close();
}
await browser.close();
await server.close();

const sizes = [
    ...pageFiles(path.join(work, 'simd')),
    ['zel-wasm.wasm (plain)', path.join(work, 'plain/zel-wasm.wasm')],
].map(([n, f]) => [n, fs.statSync(f).size, gzipSize(f)]);

console.log(`\nDecode of 2048 x 2048 RGB, ${runs} runs each after a warm-up; median ms (best), and the median's`);
console.log('ratio to the median of native decodes run just before the row:');
for (const [i, f] of files.entries()) {
    console.log(`\n  ${f.label}: ${f.name}, ${f.bytes.length} bytes`);
    for (const row of rows) {
        const [best, med, base] = times[i][row];
        console.log(`    ${row}`.padEnd(52) + `${med.toFixed(1)} (${best.toFixed(1)})`.padStart(16) + `  ${(med / base).toFixed(2)}x`);
    }
}
console.log('\nSizes, bytes (gzip -9):');
for (const [n, raw, g] of sizes) console.log(`  ${n}`.padEnd(36) + String(raw).padStart(9) + String(g).padStart(9));
console.log(`  page total (wasm + glue + decode.js + worker + element + schedule)`.padEnd(36) + ''.padStart(9) +
    String(sizes.filter((s) => !s[0].includes('plain')).reduce((a, s) => a + s[2], 0)).padStart(9));
console.log('\n<zel-image fetch="all"> on a 1 MB/s stream (16 KiB chunks), ms from insertion:');
for (const [n, r] of firstPicture)
    console.log(r.error ? `  ${n}: error ${r.error}` : `  ${n} (${r.bytes} bytes): first picture ${r.first.toFixed(0)}, load ${r.load.toFixed(0)}`);
