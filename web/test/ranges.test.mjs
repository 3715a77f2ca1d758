// One file for every display size, in Debian's Chromium against serve.mjs and
// Debian's nginx (started here on a loopback port with its own config; the
// nginx case is skipped without it): an element stops the download once the
// blocks its box needs are in, resumes it with Range + If-Range when it grows,
// and takes the whole file from a server without ranges or with fetch="all".
// The bytes each width fetched go to $ZEL_TEST_OUT/ranges.tsv.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startServer } from '../serve.mjs';
import { interleave, outDir, runZeltool, sharedDir, syntheticChannel, webDir, zeltool } from './helpers.mjs';

const chromiumPath = process.env.ZEL_CHROMIUM || '/usr/bin/chromium';
const nginxPath = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
let chromium = null;
try {
    ({ chromium } = await import('playwright-core'));
} catch { /* skipped below */ }
const skip = !chromium ? 'playwright-core not installed (npm ci in web/)'
    : !fs.existsSync(chromiumPath) ? `no Chromium at ${chromiumPath}` : !zeltool ? 'ZEL_TOOL not set' : false;

const dir = path.join(outDir, 'ranges');
const SIDE = 2048;

// 4 x 4 tiles of real photographs where ../shared is there, else synthetic planes.
function makeBig() {
    const images = path.join(sharedDir, 'images');
    const names = ['astronaut_512x512.png', 'seeding_512x512.png', 'text_512x512.png', 'camera_512x512_grey.png'];
    let planes;
    try {
        if (!names.every((n) => fs.existsSync(path.join(images, n)))) throw new Error('no pictures');
        const f = names.map((n) => path.join(images, n));
        const row = (a, b, c, d) => ['(', a, b, c, d, '+append', ')'];
        execFileSync('convert', [...row(f[0], f[1], f[2], f[3]), ...row(f[1], f[2], f[3], f[0]), ...row(f[2], f[3], f[0], f[1]),
            ...row(f[3], f[0], f[1], f[2]), '-append', '-colorspace', 'sRGB', '-type', 'TrueColor', path.join(dir, 'big.png')]);
        planes = ['R', 'G', 'B'].map((c) => execFileSync('convert', [path.join(dir, 'big.png'), '-channel', c, '-separate', '-depth', '8', 'gray:-'], { maxBuffer: 1 << 24 }));
    } catch {
        planes = [1, 2, 3].map((k) => syntheticChannel(SIDE, SIDE, k));
    }
    planes.forEach((p, k) => fs.writeFileSync(path.join(dir, `c${k}.raw`), p));
    // 1 bit per sample.
    runZeltool(['-w', String(SIDE), '-h', String(SIDE), '-i', 'c0.raw', '-i', 'c1.raw', '-i', 'c2.raw', '-y', '1',
        '-bits', String(SIDE * SIDE * 3), '-o', 'big.zel'], dir);
    return fs.readFileSync(path.join(dir, 'big.zel'));
}

async function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    });
}

// nginx with Range, ETag and gzip off for .zel, paced so that a stop is seen.
async function startNginx() {
    const root = path.join(dir, 'nginx');
    fs.mkdirSync(path.join(root, 'logs'), { recursive: true });
    const port = await freePort();
    const dist = process.env.ZEL_WASM_DIR || path.join(webDir, 'dist');
    fs.writeFileSync(path.join(root, 'nginx.conf'), `
daemon off; master_process off; worker_processes 1;
pid ${root}/nginx.pid; error_log ${root}/logs/error.log;
events { worker_connections 64; }
http {
  types { text/html html; text/javascript js mjs; application/wasm wasm; image/x-zel zel; image/png png; }
  log_format ranges '$request_uri $status "$http_range" "$http_if_range" $body_bytes_sent';
  access_log ${root}/logs/access.log ranges;
  client_body_temp_path ${root}/tmp; proxy_temp_path ${root}/tmp; fastcgi_temp_path ${root}/tmp;
  uwsgi_temp_path ${root}/tmp; scgi_temp_path ${root}/tmp;
  gzip off; etag on; sendfile off; output_buffers 1 16k;
  server {
    listen 127.0.0.1:${port};
    location / { root ${webDir}; }
    location /dist/ { alias ${dist}/; }
    location /pictures/ { alias ${dir}/; limit_rate 4m; }
  }
}`);
    const proc = spawn(nginxPath, ['-p', root, '-c', path.join(root, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    for (let i = 0; i < 100; i++) {
        const up = await new Promise((resolve) => {
            const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); }).on('error', () => resolve(false));
        });
        if (up) break;
        if (proc.exitCode !== null) throw new Error(`nginx did not start: ${stderr}`);
        await new Promise((r) => setTimeout(r, 100));
    }
    return {
        url: `http://127.0.0.1:${port}/`,
        log: () => fs.readFileSync(path.join(root, 'logs', 'access.log'), 'utf8').trim().split('\n').filter(Boolean)
            .map((l) => { const [uri, status, range, ifRange, sent] = l.match(/^(\S+) (\d+) "([^"]*)" "([^"]*)" (\d+)$/).slice(1); return { uri, status: Number(status), range, ifRange, sent: Number(sent) }; }),
        close: () => { proc.kill('SIGTERM'); return new Promise((r) => proc.once('exit', r)); },
    };
}

describe('one file for every display size', { skip, timeout: 1200000 }, () => {
    let browser, bytes, table = [];
    const servers = {};
    before(async () => {
        fs.mkdirSync(dir, { recursive: true });
        bytes = makeBig();
        servers.node = await startServer({ root: webDir, dist: process.env.ZEL_WASM_DIR || path.join(webDir, 'dist'),
            extra: { '/pictures/': dir }, chunk: 16384 });
        if (nginxPath) servers.nginx = await startNginx();
        browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
            args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
    });
    after(async () => {
        await browser?.close();
        await servers.node?.close();
        await servers.nginx?.close();
        if (table.length) fs.writeFileSync(path.join(outDir, 'ranges.tsv'),
            ['server\twidth\treduction\tbytes needed\tshare\tbytes fetched\tshare', ...table.map((r) => r.join('\t'))].join('\n') + '\n');
    });

    // Fresh context per page: nothing comes from the browser's cache.
    async function open(base, attrs) {
        const context = await browser.newContext({ viewport: { width: 2100, height: 2100 }, acceptDownloads: true });
        const page = await context.newPage();
        page.on('close', () => context.close().catch(() => {}));
        await page.goto(`${base}pictures/page.html`);
        await page.evaluate((attrs) => new Promise((resolve, reject) => {
            const s = document.createElement('script');
            s.type = 'module';
            s.textContent = `import '/zel-image.js'; window.ready = true;`;
            document.head.append(s);
            const el = document.createElement('zel-image');
            for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
            el.id = 'z';
            window.events = [];
            for (const t of ['load', 'error', 'sharp']) el.addEventListener(t, (e) => window.events.push({ type: t, detail: e.detail, received: el.bytesReceived }));
            document.body.append(el);
            const wait = () => (window.events.some((e) => e.type === 'load' || e.type === 'error') ? resolve() : setTimeout(wait, 20));
            wait();
            setTimeout(() => reject(new Error('no load event')), 120000);
        }), attrs);
        return page;
    }

    // What the element has must decode, at its reduction, as the whole file does.
    const state = (page) => page.evaluate(async () => {
        const el = document.getElementById('z');
        const { decodeZel, loadZelDecoder } = await import('/decode.js');
        const { layoutFacts } = await import('/schedule.js');
        const whole = new Uint8Array(await (await fetch('big.zel', { cache: 'no-store' })).arrayBuffer());
        const decoder = await loadZelDecoder();
        const needed = layoutFacts(decoder.readLayout(whole)).endOf(decoder.readInfo(whole).levels - el.reduction);
        const a = await decodeZel(el.receivedBytes, { reduction: el.reduction });
        const b = await decodeZel(whole, { reduction: el.reduction });
        let same = a.width === b.width && a.height === b.height;
        for (let i = 0; same && i < a.imageData.data.length; i++) same = a.imageData.data[i] === b.imageData.data[i];
        return { needed, received: el.bytesReceived, total: el.bytesTotal, reduction: el.reduction, sharp: el.sharp, complete: el.complete,
            sameAsWhole: same, events: window.events };
    });

    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'page.html'), '<!doctype html><meta charset="utf-8"><style>body{margin:0}</style><body></body>');

    for (const name of ['node', 'nginx']) {
        test(`${name}: stops when the box has what it needs, resumes with Range when it grows`, async (t) => {
            const server = servers[name];
            if (!server) { t.skip('nginx not installed (scripts/setup.sh installs nginx-light)'); return; }
            const q = name === 'node' ? '?throttle=4000000' : '';
            for (const width of [128, 256, 512, 1024, 2048]) {
                const page = await open(server.url, { src: `big.zel${q}`, width: String(width) });
                const r = await state(page);
                assert.ok(r.sameAsWhole, `${width}: the bytes fetched do not give the whole file's picture at reduction ${r.reduction}`);
                assert.equal(r.reduction, Math.log2(SIDE / width));
                assert.equal(r.sharp, true);
                assert.deepEqual(r.events.map((e) => e.type), ['sharp', 'load']);
                assert.equal(r.events[1].detail.partial, r.received < bytes.length);
                if (width <= 512) assert.ok(r.received < bytes.length, `${width}: the whole file was fetched`);
                assert.ok(r.received >= r.needed);
                table.push([name, width, r.reduction, r.needed, (r.needed / bytes.length).toFixed(3), r.received, (r.received / bytes.length).toFixed(3)]);
                if (width === 256) {
                    // Grown to full size: the rest comes with one Range request.
                    const log0 = name === 'nginx' ? server.log().length : server.requests.length;
                    await page.evaluate(() => new Promise((resolve) => {
                        const el = document.getElementById('z');
                        el.addEventListener('sharp', resolve, { once: true });
                        el.setAttribute('width', '2048');
                    }));
                    const g = await state(page);
                    assert.equal(g.received, bytes.length);
                    assert.equal(g.reduction, 0);
                    assert.ok(g.sameAsWhole);
                    const px = await page.evaluate(async () => {
                        const el = document.getElementById('z');
                        const c = el.shadowRoot.querySelector('canvas');
                        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                        const { decodeZel } = await import('/decode.js');
                        const w = await decodeZel(new Uint8Array(await (await fetch('big.zel', { cache: 'no-store' })).arrayBuffer()));
                        let diff = 0;
                        for (let i = 0; i < d.length; i++) if (d[i] !== w.imageData.data[i]) diff++;
                        return diff;
                    });
                    assert.equal(px, 0, 'the final pixels differ from decodeZel of the whole file');
                    const resumes = (name === 'nginx' ? server.log() : server.requests).slice(log0)
                        .filter((e) => (e.uri || e.path).includes('big.zel') && e.range && e.range !== '-');
                    assert.equal(resumes.length, 1, JSON.stringify(resumes));
                    assert.equal(resumes[0].range, `bytes=${r.received}-`);
                    assert.equal(resumes[0].status, 206);
                    assert.ok(resumes[0].ifRange.length > 0, 'no If-Range');
                }
                await page.close();
            }
        });
    }

    test('Save as ZEL from a stopped element fetches the rest first', async () => {
        const page = await open(servers.node.url, { src: 'big.zel?throttle=4000000', width: '128' });
        const before = await state(page);
        assert.ok(before.received < bytes.length);
        const download = page.waitForEvent('download');
        await page.locator('#z').click({ button: 'right' });
        await page.locator('#z >> [role=menuitem]', { hasText: 'Save as ZEL' }).click();
        const file = await download;
        assert.ok(fs.readFileSync(await file.path()).equals(bytes), 'the saved file is not the whole file');
        assert.equal((await state(page)).received, bytes.length);
        await page.close();
    });

    test('a resume that breaks off keeps the picture and says why', async () => {
        const page = await open(servers.node.url, { src: 'big.zel?throttle=4000000&rangecut=1000', width: '128' });
        const stopped = (await state(page)).received;
        const r = await page.evaluate(() => new Promise((resolve) => {
            const el = document.getElementById('z');
            el.addEventListener('error', (e) => resolve({ ...e.detail, error: el.error, received: el.bytesReceived, bits: el.bitsDecoded }), { once: true });
            el.setAttribute('width', '2048');
        }));
        assert.equal(r.partial, true);
        assert.ok(r.error, 'no reason');
        assert.ok(r.received >= stopped && r.received <= stopped + 1000, `${r.received} bytes after ${stopped}`);
        assert.ok(r.bits > 0);
        await page.close();
    });

    test('a server without ranges gets one full fetch; fetch="all" takes the whole file', async () => {
        const server = servers.node;
        for (const [attrs, label] of [[{ src: 'big.zel?noranges&throttle=4000000', width: '128' }, 'no ranges'],
            [{ src: 'big.zel?throttle=4000000', width: '128', fetch: 'all' }, 'fetch="all"']]) {
            const n0 = server.requests.length;
            const page = await open(server.url, attrs);
            const r = await state(page);
            assert.equal(r.received, bytes.length, label);
            assert.ok(r.sameAsWhole, label);
            assert.equal(r.events.find((e) => e.type === 'load').detail.partial, false, label);
            const fetches = server.requests.slice(n0).filter((e) => e.path.endsWith('big.zel') && e.search.includes('throttle'));
            assert.equal(fetches.length, 1, `${label}: ${JSON.stringify(fetches)}`);
            await page.close();
        }
    });
});
