// Where a wasm decode spends its time, by function (self time), from V8's
// sampling profiler: in this Node process, or on a Chromium page (through
// Playwright's DevTools session).  Build the module with function names kept
// (ZEL_WASM_CMAKE_ARGS=-DCMAKE_EXE_LINKER_FLAGS=--profiling-funcs
// web/build.sh DIR), then:
//   node web/bench/profile.mjs [--chromium] DIR FILE.zel [RUNS]
// (--chromium needs playwright-core in web/node_modules: NODE_PATH=web/node_modules.)
import fs from 'node:fs';
import inspector from 'node:inspector/promises';
import path from 'node:path';

const args = process.argv.slice(2);
const inChromium = args[0] === '--chromium';
if (inChromium) args.shift();
const [dir, file, runsArg] = args;
if (!dir || !file) {
    console.error('usage: node profile.mjs [--chromium] WASM_DIR FILE.zel [RUNS]');
    process.exit(2);
}
const runs = Number(runsArg || 10);
const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

async function inNode() {
    process.env.ZEL_WASM_DIR = path.resolve(dir);
    const { loadZelDecoder } = await import('../decode.js');
    const d = await loadZelDecoder();
    const bytes = fs.readFileSync(file);
    d.decode(bytes);  // compilation tiers, memory growth
    const session = new inspector.Session();
    session.connect();
    await session.post('Profiler.enable');
    await session.post('Profiler.setSamplingInterval', { interval: 100 });
    await session.post('Profiler.start');
    for (let i = 0; i < runs; i++) d.decode(bytes);
    const { profile } = await session.post('Profiler.stop');
    session.disconnect();
    return profile;
}

async function onPage() {
    const { startServer } = await import('../serve.mjs');
    const { chromium } = await import('playwright-core');
    const server = await startServer({ root: webDir, dist: path.resolve(dir),
        extra: { '/profiled/': path.dirname(path.resolve(file)) } });
    const browser = await chromium.launch({ executablePath: process.env.ZEL_CHROMIUM || '/usr/bin/chromium',
        headless: true, args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync'] });
    try {
        const page = await browser.newPage();
        await page.goto(server.url + 'decode.js');
        const name = path.basename(file);
        await page.evaluate(async (name) => {
            const m = await import('/decode.js');
            m.setWasmLocation(new URL('/dist/', location.href));
            globalThis.decoder = await m.loadZelDecoder();
            globalThis.data = new Uint8Array(await (await fetch(`/profiled/${name}`)).arrayBuffer());
            globalThis.decoder.decode(globalThis.data);
        }, name);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
        await page.evaluate((runs) => { for (let i = 0; i < runs; i++) globalThis.decoder.decode(globalThis.data); }, runs);
        const { profile } = await cdp.send('Profiler.stop');
        return profile;
    } finally {
        await browser.close();
        await server.close();
    }
}

const profile = inChromium ? await onPage() : await inNode();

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
console.log(`${path.basename(file)} in ${inChromium ? 'Chromium' : `Node ${process.version}`}: ${runs} decodes, ${total} samples`);
for (const [name, n] of rows.slice(0, 25))
    console.log(`  ${(100 * n / total).toFixed(1).padStart(5)} %  ${name.replace(/^\(anonymous namespace\)::/, '').replace(/(.)\(.*$/, '$1')}`);
