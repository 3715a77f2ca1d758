// <zel-image> end to end in Debian's Chromium, against the throttling server:
// progressive pictures, final pixels equal to zeltool's, errors, geometry of
// both fit modes, sizing, lazy loading and the context menu.  Screenshots go
// to $ZEL_TEST_OUT.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { startServer } from '../serve.mjs';
import { outDir, rgbaOf, runZeltool, sharedDir, syntheticChannel, webDir, zeltool } from './helpers.mjs';

const chromiumPath = process.env.ZEL_CHROMIUM || '/usr/bin/chromium';
let chromium = null;
try {
    ({ chromium } = await import('playwright-core'));
} catch { /* skipped below */ }
const skip = !chromium ? 'playwright-core not installed (npm ci in web/)'
    : !fs.existsSync(chromiumPath) ? `no Chromium at ${chromiumPath}`
    : !zeltool ? 'ZEL_TOOL not set' : false;

const pictures = path.join(outDir, 'pictures');
const expected = {};  // name -> {width, height, rgba} as zeltool decodes it

function channelsOf(image, w, h, channels) {
    // Real photographs when ../shared is there (ImageMagick cuts them to size), else synthetic ones.
    const file = image ? path.join(sharedDir, 'images', image) : '';
    if (image && fs.existsSync(file)) {
        const planes = [];
        for (const c of channels === 1 ? ['Gray'] : ['R', 'G', 'B'].slice(0, channels)) {
            const args = [file, '-resize', `${w}x${h}!`];
            if (channels === 1) args.push('-colorspace', 'Gray'); else args.push('-channel', c, '-separate');
            planes.push(execFileSync('convert', [...args, '-depth', '8', 'gray:-'], { maxBuffer: 1 << 26 }));
        }
        return planes;
    }
    return Array.from({ length: channels }, (_, k) => syntheticChannel(w, h, k + 1));
}

function makePicture(name, { image, w, h, channels, args = [], planes }) {
    const dir = path.join(pictures, name + '.work');
    fs.mkdirSync(dir, { recursive: true });
    planes ||= channelsOf(image, w, h, channels);
    const inputs = planes.flatMap((p, k) => {
        fs.writeFileSync(path.join(dir, `c${k}.raw`), p);
        return ['-i', `c${k}.raw`];
    });
    runZeltool(['-w', String(w), '-h', String(h), ...inputs, ...args, '-o', `../${name}.zel`], dir);
    runZeltool(['-d', `../${name}.zel`, '-o', 'd.raw'], dir);
    const decoded = planes.map((_, k) => fs.readFileSync(path.join(dir, `d${k}.raw`)));
    const samples = new Uint8Array(w * h * planes.length);
    decoded.forEach((p, k) => { for (let i = 0; i < w * h; i++) samples[i * planes.length + k] = p[i]; });
    expected[name] = { width: w, height: h, rgba: rgbaOf(samples, w, h, planes.length) };
    return fs.statSync(path.join(pictures, `${name}.zel`)).size;
}

// Dark pictures, so that the white around a contained one shows exactly where it lies.
const dark = (w, h) => [syntheticChannel(w, h, 3).map((v) => v >> 1)];

let browser, server;
const contexts = [];

// In the page: the element's canvas as an array, and helpers the tests share.
const PAGE_HELPERS = `
// Load events of every element, from the start (they do not bubble: captured).
window.loads = {};
document.addEventListener('load', (e) => {
  if (e.target.localName === 'zel-image') loads[e.target.id] = { ...e.detail, received: e.target.bytesReceived };
}, true);
window.rawPixels = (el) => {
  const c = el.shadowRoot.querySelector('canvas');
  return c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
};
// Base64, which crosses to the test far faster than an array of numbers.
window.pixels = (el) => {
  const d = rawPixels(el);
  let s = '';
  for (let i = 0; i < d.length; i += 32768) s += String.fromCharCode.apply(null, d.subarray(i, i + 32768));
  return btoa(s);
};
window.settled = (el) => new Promise((resolve) => {
  if (el.complete && (el.bitsDecoded || el.error))
    return resolve(el.error ? { type: 'error', reason: el.error, partial: !!el.bitsDecoded } : { type: 'load' });
  el.addEventListener('load', () => resolve({ type: 'load' }), { once: true });
  el.addEventListener('error', (e) => resolve({ type: 'error', reason: e.detail.reason, partial: e.detail.partial }), { once: true });
});
window.bbox = (el) => {
  const c = el.shadowRoot.querySelector('canvas');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
  for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
    const i = (y * c.width + x) * 4;
    if (d[i] < 250 || d[i + 1] < 250 || d[i + 2] < 250) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
  }
  return { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1, cw: c.width, ch: c.height };
};`;

async function openPage(body, { dpr = 1, viewport = { width: 1000, height: 800 } } = {}) {
    const context = await browser.newContext({ viewport, deviceScaleFactor: dpr, acceptDownloads: true });
    contexts.push(context);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.errors = errors;
    fs.writeFileSync(path.join(pictures, 'page.html'), `<!doctype html><meta charset="utf-8">
<style>body{margin:0;background:#ddd} zel-image{margin:8px}</style>
<script type="module" src="/zel-image.js"></script><script>${PAGE_HELPERS}</script><body>${body}</body>`);
    await page.goto(server.url + 'pictures/page.html');
    await page.waitForFunction(() => customElements.get('zel-image'));
    return page;
}

const shot = (page, name) => page.screenshot({ path: path.join(outDir, `${name}.png`) });

describe('<zel-image> in Chromium', { skip, timeout: 1200000 }, () => {
    const sizes = {};
    before(async () => {
        fs.mkdirSync(pictures, { recursive: true });
        fs.writeFileSync(path.join(pictures, 'ten.zel'), Buffer.alloc(10, 0x5a));
        sizes.grey = makePicture('grey', { image: 'camera_512x512_grey.png', w: 512, h: 512, channels: 1, args: ['-bits', '400000'] });
        sizes.colour = makePicture('colour', { image: 'astronaut_512x512.png', w: 512, h: 512, channels: 3, args: ['-y', '1', '-bits', '500000'] });
        makePicture('two', { w: 96, h: 64, channels: 2, args: ['-bits', '20000'] });
        makePicture('four', { w: 96, h: 64, channels: 4, args: ['-bits', '40000'] });
        makePicture('wide', { w: 800, h: 600, planes: dark(800, 600), args: ['-bits', '100000'] });
        makePicture('tall', { w: 300, h: 900, planes: dark(300, 900), args: ['-bits', '100000'] });
        makePicture('small', { w: 100, h: 50, planes: dark(100, 50) });
        server = await startServer({ root: webDir, dist: process.env.ZEL_WASM_DIR || path.join(webDir, 'dist'),
            extra: { '/pictures/': pictures } });
        browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
            args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
    });
    // Slow downloads of a finished test stop with its pages.
    afterEach(async () => {
        for (const c of contexts.splice(0)) await c.close();
    });
    after(async () => {
        await browser?.close();
        await server?.close();
    });

    // The server holds the file after a quarter of it until the first
    // picture is shown, so what the picture was made from does not depend on
    // how fast this machine decodes.
    test('pictures sharpen while they arrive, and end on the native decoder\'s pixels', async () => {
        const hold = Math.floor(sizes.grey / 4);
        const page = await openPage(`<zel-image id="a" src="grey.zel?throttle=60000&chunk=1024&hold=${hold}" alt="Camera man"></zel-image>`);
        await page.evaluate(() => {
            const el = document.getElementById('a');
            // A picture may be drawn before this runs: it is the first one seen.
            window.seen = el.bitsDecoded ? [{ bits: el.bitsDecoded, received: el.bytesReceived, px: rawPixels(el) }] : [];
            el.addEventListener('progress', (e) => {
                if (e.detail.bitsDecoded && e.detail.bitsDecoded !== seen.at(-1)?.bits)
                    seen.push({ bits: e.detail.bitsDecoded, received: e.detail.bytesReceived, px: rawPixels(el) });
            });
            window.end = settled(el);
        });
        await page.waitForFunction(() => window.seen.length > 0, null, { timeout: 120000 });
        server.release();
        const frames = await page.evaluate(async () => {
            const el = document.getElementById('a');
            const end = await window.end;
            const final = rawPixels(el);
            const mse = (px) => { let e = 0; for (let i = 0; i < px.length; i += 4) e += (px[i] - final[i]) ** 2; return e / (px.length / 4); };
            // A strip of the pictures as they came, for people to look at.
            const strip = document.createElement('canvas');
            strip.width = 128 * seen.length; strip.height = 128;
            seen.forEach((f, i) => {
                const c = new OffscreenCanvas(512, 512);
                c.getContext('2d').putImageData(new ImageData(f.px, 512, 512), 0, 0);
                strip.getContext('2d').drawImage(c, i * 128, 0, 128, 128);
            });
            const result = { end, final: pixels(el), seen: seen.map((f) => ({ bits: f.bits, received: f.received, mse: mse(f.px) })) };
            document.body.replaceChildren(strip);
            return result;
        });
        assert.equal(frames.end.type, 'load');
        const want = expected.grey.rgba;
        assert.deepEqual(new Uint8Array(Buffer.from(frames.final, 'base64')), new Uint8Array(want), 'final pixels differ from zeltool -d');
        const errors = frames.seen.map((f) => f.mse);
        assert.ok(frames.seen.length >= 2, `only ${frames.seen.length} pictures`);
        assert.ok(frames.seen[0].received <= hold, `the first picture waited for ${frames.seen[0].received} bytes`);
        assert.ok(frames.seen[0].bits <= hold * 8);
        for (let i = 1; i < errors.length; i++) {
            assert.ok(frames.seen[i].bits > frames.seen[i - 1].bits);
            // Early pictures are decoded at the levels that are in and enlarged by
            // the canvas, which is not the transform's own enlargement: a hair of slack.
            assert.ok(errors[i] <= errors[i - 1] * 1.02, `error rose: ${errors.join(', ')}`);
        }
        assert.ok(errors[0] > errors.at(-1), 'no sharpening');
        assert.equal(frames.seen.at(-1).bits, sizes.grey * 8);
        await shot(page, 'progressive-strip');
        assert.deepEqual(page.errors, []);
    });

    // Held at half, a colour file still gets a picture before its end.
    test('bigger pictures are shown before their file ends', async () => {
        const hold = Math.floor(sizes.colour / 2);
        const page = await openPage(`<zel-image id="c" src="colour.zel?throttle=64000&chunk=2048&hold=${hold}"></zel-image>`);
        await page.evaluate(() => {
            const el = document.getElementById('c');
            window.seen = el.bitsDecoded ? [{ bits: el.bitsDecoded, received: el.bytesReceived }] : [];
            el.addEventListener('progress', (e) => {
                if (e.detail.bitsDecoded && e.detail.bitsDecoded !== seen.at(-1)?.bits)
                    seen.push({ bits: e.detail.bitsDecoded, received: e.detail.bytesReceived });
            });
            window.end = settled(el);
        });
        await page.waitForFunction(() => window.seen.length > 0, null, { timeout: 120000 });
        server.release();
        const r = await page.evaluate(async () => ({ end: await window.end, seen, all: document.getElementById('c').bytesReceived }));
        assert.equal(r.end.type, 'load');
        assert.ok(r.seen[0].received <= hold, `first picture from ${r.seen[0].received} bytes`);
        for (let i = 1; i < r.seen.length; i++) assert.ok(r.seen[i].bits > r.seen[i - 1].bits, `pictures at ${JSON.stringify(r.seen)}`);
        assert.equal(r.seen.at(-1).received, r.all);
    });

    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.  A canvas keeps colours
    // premultiplied, so where a picture has alpha the exact check is decodeZel's.
    test('channels shown as grey, grey + alpha, RGB and RGBA', async () => {
        const page = await openPage(`<zel-image id="c" src="colour.zel"></zel-image><zel-image id="t" src="two.zel"></zel-image>
<zel-image id="f" src="four.zel"></zel-image>`);
        for (const [id, name] of [['c', 'colour'], ['t', 'two'], ['f', 'four']]) {
            const r = await page.evaluate(async ([id, name]) => {
                const el = document.getElementById(id);
                await settled(el);
                const { decodeZel } = await import('/decode.js');
                const d = await decodeZel(await (await fetch(`${name}.zel`)).arrayBuffer());
                const b64 = (a) => { let s = ''; for (let i = 0; i < a.length; i += 32768) s += String.fromCharCode.apply(null, a.subarray(i, i + 32768)); return btoa(s); };
                return { canvas: pixels(el), decoded: b64(d.imageData.data) };
            }, [id, name]);
            const want = new Uint8Array(expected[name].rgba);
            assert.deepEqual(new Uint8Array(Buffer.from(r.decoded, 'base64')), want, `${name}: decodeZel's pixels differ`);
            const canvas = new Uint8Array(Buffer.from(r.canvas, 'base64'));
            for (let i = 0; i < want.length; i += 4) {
                const a = want[i + 3];
                assert.equal(canvas[i + 3], a, `${name}: alpha of pixel ${i / 4}`);
                // What premultiplying by alpha can lose, back in 0..255.
                const slack = a === 255 ? 0 : a === 0 ? 255 : Math.ceil(255 / a);
                for (let k = 0; k < 3; k++)
                    assert.ok(Math.abs(canvas[i + k] - want[i + k]) <= slack, `${name}: pixel ${i / 4} channel ${k}: ${canvas[i + k]} vs ${want[i + k]}`);
            }
        }
        await shot(page, 'channels');
    });

    test('a 10-byte file shows and raises the error', async () => {
        const page = await openPage(`<zel-image id="e" src="ten.zel" width="200" height="100" alt="broken"></zel-image>`);
        const end = await page.evaluate(() => settled(document.getElementById('e')));
        assert.equal(end.type, 'error');
        assert.match(end.reason, /Invalid ZEL image/);
        const text = await page.evaluate(() => document.getElementById('e').shadowRoot.querySelector('.message').textContent);
        assert.equal(text, 'Invalid ZEL image');
        await shot(page, 'invalid');
    });

    test('planes larger than the picture needs are refused with the reason', async () => {
        // two.zel (96 x 64, planes of 128 x 64) told it is 48 x 64: the real
        // width is the 16 bits after the header's first 34.
        const bytes = Buffer.from(fs.readFileSync(path.join(pictures, 'two.zel')));
        let bits = [...bytes].map((b) => b.toString(2).padStart(8, '0')).join('');
        assert.equal(bits[33], '1', 'a header with the real size');
        bits = bits.slice(0, 34) + (48 - 1).toString(2).padStart(16, '0') + bits.slice(50);
        for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(bits.slice(8 * i, 8 * i + 8), 2);
        fs.writeFileSync(path.join(pictures, 'loose.zel'), bytes);
        const page = await openPage(`<zel-image id="e" src="loose.zel" alt="loose"></zel-image>`);
        const end = await page.evaluate(() => settled(document.getElementById('e')));
        assert.equal(end.type, 'error');
        assert.match(end.reason, /^Invalid ZEL image: .*planes of 128 x 64 for a picture of 48 x 64/);
    });

    // The connection breaks only once the page has the bytes before the cut.
    // Like a broken <img>: the fallback (children, else the alt text) in a box
    // that keeps at least a line's height; the element's children show before
    // it upgrades, so a page without scripts shows them.
    test('failed loads keep a visible box with the fallback; children show without JS', async () => {
        fs.writeFileSync(path.join(pictures, 'fallback.png'), Buffer.from(
            'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mP8z8BQz0AEYBxVSF+FAAhKDveksOjmAAAAAElFTkSuQmCC', 'base64'));
        const page = await openPage(`
<zel-image id="alt" src="missing.zel" width="240" alt="A missing picture"></zel-image>
<zel-image id="kids" src="ten.zel" width="240"><img id="png" src="fallback.png" width="16" height="16" alt="fallback"> and text</zel-image>`);
        const r = await page.evaluate(async () => {
            const out = {};
            for (const el of document.querySelectorAll('zel-image')) {
                const end = await settled(el);
                const b = el.getBoundingClientRect();
                const alt = el.shadowRoot.querySelector('.alt');
                out[el.id] = { end, w: b.width, h: b.height, message: el.shadowRoot.querySelector('.message').textContent,
                    altShown: !alt.hidden && alt.getBoundingClientRect().height > 0 ? alt.textContent : null };
            }
            out.png = document.getElementById('png').getBoundingClientRect().height;
            return out;
        });
        assert.equal(r.alt.end.type, 'error');
        assert.match(r.alt.message, /Could not load image/);
        assert.equal(r.alt.altShown, 'A missing picture');
        assert.equal(r.alt.w, 240);
        assert.ok(r.alt.h >= 16, `the box is ${r.alt.h} px high`);
        assert.equal(r.kids.altShown, null, 'children replace the alt text');
        assert.equal(r.png, 16, 'the child <img> is not shown');
        assert.ok(r.kids.h >= 16);
        await shot(page, 'fallbacks');

        const bare = await browser.newContext();
        contexts.push(bare);
        const noScript = await bare.newPage();
        fs.writeFileSync(path.join(pictures, 'nojs.html'), '<!doctype html><zel-image src="grey.zel" alt="x"><span id="t">Camera man</span></zel-image>');
        await noScript.goto(server.url + 'pictures/nojs.html');
        assert.ok(await noScript.evaluate(() => document.getElementById('t').getBoundingClientRect().height > 0));
    });

    // Another port is another origin: a server that does not share the file is
    // named as the reason (CORS); one that does shares it, ranges included.
    test('crossorigin: a file refused by CORS says so; a shared one loads', async () => {
        const other = await startServer({ root: webDir, extra: { '/pictures/': pictures } });
        try {
            const page = await openPage(`
<zel-image id="no" src="${other.url}pictures/grey.zel" width="200" alt="Not shared"></zel-image>
<zel-image id="yes" crossorigin="anonymous" src="${other.url}pictures/grey.zel?cors"></zel-image>`);
            const r = await page.evaluate(async () => {
                const out = {};
                for (const el of document.querySelectorAll('zel-image')) out[el.id] = { end: await settled(el), px: el.error ? null : pixels(el) };
                return out;
            });
            assert.equal(r.no.end.type, 'error');
            assert.match(r.no.end.reason, /CORS/);
            assert.equal(r.yes.end.type, 'load');
            assert.deepEqual(new Uint8Array(Buffer.from(r.yes.px, 'base64')), new Uint8Array(expected.grey.rgba));
            await shot(page, 'cors');
        } finally {
            await other.close();
        }
    });

    test('a connection cut mid-stream keeps the partial picture and says why', async () => {
        const cut = Math.floor(sizes.colour / 3);
        const page = await openPage(`<zel-image id="p" src="colour.zel?cut=${cut}&hold=${cut}&throttle=400000&chunk=4096"></zel-image>`);
        await page.waitForFunction((cut) => document.getElementById('p').bytesReceived >= cut, cut, { timeout: 120000 });
        server.release();
        const r = await page.evaluate(async () => {
            const el = document.getElementById('p');
            const end = await settled(el);
            const px = rawPixels(el);
            let sum = 0;
            for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
            return { end, received: el.bytesReceived, complete: el.complete, mean: sum / (px.length / 4 * 3) };
        });
        assert.equal(r.end.type, 'error');
        assert.equal(r.end.partial, true);
        assert.ok(r.end.reason.length > 0);
        assert.ok(r.received > 0 && r.received <= cut, `received ${r.received}`);
        assert.ok(r.mean > 30, 'no partial picture drawn');
        await shot(page, 'cut-connection');
    });

    // A file that itself ends inside a block (cut on the server) decodes, and says so.
    test('load tells a truncated file from a whole one', async () => {
        fs.writeFileSync(path.join(pictures, 'half.zel'), fs.readFileSync(path.join(pictures, 'grey.zel')).subarray(0, Math.floor(sizes.grey / 2)));
        const page = await openPage(`<zel-image id="h" src="half.zel"></zel-image><zel-image id="w" src="grey.zel"></zel-image>`);
        const r = await page.evaluate(async () => {
            for (const el of document.querySelectorAll('zel-image')) await settled(el);
            return [loads.h, loads.w];
        });
        assert.deepEqual(r[0], { truncated: true, partial: false, received: Math.floor(sizes.grey / 2) });
        assert.deepEqual(r[1], { truncated: false, partial: false, received: sizes.grey });
    });

    test('fit modes give the plug-in\'s geometry', async () => {
        const page = await openPage(`
<zel-image id="w" fit="contain" src="wide.zel" style="width:400px;height:400px"></zel-image>
<zel-image id="t" fit="contain" src="tall.zel" style="width:400px;height:300px"></zel-image>
<zel-image id="s" fit="contain" src="small.zel" style="width:400px;height:300px"></zel-image>
<zel-image id="f" fit="fill" src="small.zel" style="width:400px;height:300px"></zel-image>`);
        const boxes = await page.evaluate(async () => {
            const out = {};
            for (const el of document.querySelectorAll('zel-image')) { await settled(el); out[el.id] = bbox(el); }
            return out;
        });
        assert.deepEqual(boxes.w, { x: 0, y: 50, w: 400, h: 300, cw: 400, ch: 400 });
        assert.deepEqual(boxes.t, { x: 150, y: 0, w: 100, h: 300, cw: 400, ch: 300 });
        assert.deepEqual(boxes.s, { x: 150, y: 125, w: 100, h: 50, cw: 400, ch: 300 });
        assert.deepEqual(boxes.f, { x: 0, y: 0, w: 400, h: 300, cw: 400, ch: 300 });
        await shot(page, 'fit-modes');
    });

    test('sizes like an <img>: attributes, CSS, device pixels; decodes reduced when small', async () => {
        const page = await openPage(`
<zel-image id="n" src="colour.zel"></zel-image>
<zel-image id="w" src="colour.zel" width="128"></zel-image>
<zel-image id="h" src="wide.zel" height="150"></zel-image>
<zel-image id="css" src="colour.zel" style="width:64px"></zel-image>`, { dpr: 2 });
        const r = await page.evaluate(async () => {
            const out = {};
            for (const el of document.querySelectorAll('zel-image')) {
                await settled(el);
                const b = el.getBoundingClientRect(), c = el.shadowRoot.querySelector('canvas');
                out[el.id] = { w: b.width, h: b.height, cw: c.width, ch: c.height, reduction: el.reduction };
            }
            return out;
        });
        assert.deepEqual(r.n, { w: 512, h: 512, cw: 1024, ch: 1024, reduction: 0 });
        assert.deepEqual(r.w, { w: 128, h: 128, cw: 256, ch: 256, reduction: 1 });
        assert.deepEqual(r.h, { w: 200, h: 150, cw: 400, ch: 300, reduction: 1 });
        assert.deepEqual(r.css, { w: 64, h: 64, cw: 128, ch: 128, reduction: 2 });
        // Made larger, it decodes again at full size.
        await page.evaluate(() => {
            const el = document.getElementById('css');
            el.style.width = '600px';
        });
        await page.waitForFunction(() => document.getElementById('css').reduction === 0, null, { timeout: 60000 }).catch(() => {});
        const grownReduction = await page.evaluate(() => document.getElementById('css').reduction);
        assert.equal(grownReduction, 0);
        await shot(page, 'sizing-dpr2');
    });

    test('lazy elements wait for the viewport; a new src cancels the old download', async () => {
        const page = await openPage(`<zel-image id="slow" src="colour.zel?throttle=5000&chunk=512"></zel-image>
<div style="height:5000px"></div><zel-image id="lazy" loading="lazy" src="grey.zel?lazy"></zel-image>`);
        await page.waitForTimeout(400);
        assert.ok(!server.requests.some((q) => q.search === '?lazy'), 'the lazy element loaded at once');
        await page.evaluate(() => { document.getElementById('slow').src = 'small.zel'; });
        await page.evaluate(() => settled(document.getElementById('slow')));
        await page.evaluate(() => document.getElementById('lazy').scrollIntoView());
        await page.evaluate(() => settled(document.getElementById('lazy')));
        assert.ok(server.requests.some((q) => q.search === '?lazy'));
        const slow = server.requests.find((q) => q.path === '/pictures/colour.zel' && q.search.includes('throttle=5000'));
        for (let i = 0; i < 600 && !slow.aborted && !slow.finished; i++) await new Promise((r) => setTimeout(r, 100));
        assert.equal(slow.aborted, true, 'the old download ran on');
        assert.equal(await page.evaluate(() => document.getElementById('slow').naturalWidth), 100);
    });

    test('the context menu: mouse and keyboard, every command', async () => {
        const page = await openPage(`<zel-image id="m" src="colour.zel" alt="Astronaut"></zel-image>`);
        await page.evaluate(() => settled(document.getElementById('m')));
        const el = page.locator('#m');
        assert.match(await el.ariaSnapshot(), /img "Astronaut"/);

        await el.click({ button: 'right', position: { x: 100, y: 80 } });
        const menu = page.locator('#m >> [role=menu]');
        await menu.waitFor({ state: 'visible' });
        assert.deepEqual(await menu.locator('[role=menuitem]').allTextContents(),
            ['Save as ZEL…', 'Save as PNG…', 'Copy image', 'Copy image address', 'Open image in new tab', 'About this image…']);
        await shot(page, 'context-menu');

        const command = (name) => page.evaluate((name) => new Promise((resolve) =>
            document.getElementById('m').addEventListener('zel-command', (e) => resolve(e.detail), { once: true })), name);

        let download = page.waitForEvent('download');
        await menu.getByText('Save as ZEL…').click();
        let file = await download;
        assert.equal(file.suggestedFilename(), 'colour.zel');
        assert.deepEqual(fs.readFileSync(await file.path()), fs.readFileSync(path.join(pictures, 'colour.zel')));

        // From the keyboard: Shift+F10 opens, arrows move, Enter runs.
        await el.focus();
        download = page.waitForEvent('download');
        await page.keyboard.press('Shift+F10');
        await menu.waitFor({ state: 'visible' });
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        file = await download;
        assert.equal(file.suggestedFilename(), 'colour.png');
        const png = fs.readFileSync(await file.path());
        const pngPixels = await page.evaluate(async (b64) => {
            const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
            const bmp = await createImageBitmap(blob);
            const c = new OffscreenCanvas(bmp.width, bmp.height);
            c.getContext('2d').drawImage(bmp, 0, 0);
            const d = c.getContext('2d').getImageData(0, 0, bmp.width, bmp.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 32768) s += String.fromCharCode.apply(null, d.subarray(i, i + 32768));
            return btoa(s);
        }, png.toString('base64'));
        assert.deepEqual(new Uint8Array(Buffer.from(pngPixels, 'base64')), new Uint8Array(expected.colour.rgba), 'the PNG is not the decoded picture');

        let done = command();
        await el.click({ button: 'right' });
        await menu.getByText('Copy image address').click();
        assert.equal((await done).error, undefined);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${server.url}pictures/colour.zel`);

        done = command();
        await el.click({ button: 'right' });
        await menu.getByText('Copy image', { exact: true }).click();
        assert.equal((await done).error, undefined);
        const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => i.types));
        assert.ok(types.includes('image/png'), `clipboard holds ${types}`);

        const popup = page.waitForEvent('popup');
        await el.click({ button: 'right' });
        await menu.getByText('Open image in new tab').click();
        const tab = await popup;
        await tab.waitForLoadState();
        assert.match(tab.url(), /^blob:/);
        const shown = await tab.evaluate(() => { const i = document.querySelector('img'); return i && [i.naturalWidth, i.naturalHeight]; });
        assert.deepEqual(shown, [512, 512]);
        await tab.close();

        await el.focus();
        await page.keyboard.press('Shift+F10');
        await page.keyboard.press('End');
        await page.keyboard.press('Enter');
        const about = page.locator('#m >> dialog');
        await about.waitFor({ state: 'visible' });
        const text = await about.textContent();
        for (const want of [/Size\s*[\d,]+ bytes/, /512 × 512 pixels/, /Channels\s*3/, /YCbCr\s*yes/, /libwavelet 2\.\d+\.\d+/])
            assert.match(text, want);
        await shot(page, 'about-box');
        await page.keyboard.press('Escape');
        await about.waitFor({ state: 'hidden' });
        assert.equal(await page.evaluate(() => document.activeElement.id), 'm');
        assert.deepEqual(page.errors, []);
    });

    test('while loading, the commands that need the whole picture are disabled', async () => {
        const page = await openPage(`<zel-image id="m" src="colour.zel?throttle=5000&chunk=512"></zel-image>`);
        await page.locator('#m').click({ button: 'right' });
        const disabled = await page.locator('#m >> [role=menuitem][aria-disabled=true]').allTextContents();
        assert.deepEqual(disabled, ['Save as ZEL…', 'Save as PNG…', 'Copy image', 'Open image in new tab']);
    });
});
