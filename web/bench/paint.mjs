// First paint, each sharpening and the final picture of <zel-image> against
// progressive JPEG and WebP of the same picture at the same size, in Chromium,
// with the picture paced at several rates.  Every frame Chromium paints is
// recorded (DevTools screencast) with its time since the page's start;
// paint_report.py turns them into the table and the strips.
//   node paint.mjs WORK_DIR FILE.zel FILE.jpg FILE.webp [RATES]
import fs from 'node:fs';
import path from 'node:path';

import { startServer } from '../serve.mjs';

const [work, ...files] = process.argv.slice(2, 5 + 1);
const rates = (process.argv[6] || '20000,100000,1000000').split(',').map(Number);
const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const { chromium } = await import('playwright-core');

const CSS = 1024;  // shown 1024 CSS px wide at a device pixel ratio of 2: every format needs all its bytes
const server = await startServer({ root: webDir, dist: process.env.ZEL_WASM_DIR || path.join(webDir, 'dist'),
    extra: { '/paint/': work }, chunk: 2048 });
const browser = await chromium.launch({ executablePath: process.env.ZEL_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });

const runs = [];
for (const rate of rates) {
    for (const file of files) {
        const name = path.basename(file);
        const ext = path.extname(name).slice(1);
        const url = `/paint/${name}?throttle=${rate}&chunk=${Math.max(512, Math.round(rate / 50))}`;
        // Magenta shows where nothing is painted yet.
        const tag = ext === 'zel'
            ? `<zel-image src="${url}" width="${CSS}" height="${CSS}"></zel-image>`
            : `<img src="${url}" width="${CSS}" height="${CSS}">`;
        fs.writeFileSync(path.join(work, `${ext}.html`), `<!doctype html><meta charset="utf-8">
<style>html,body{margin:0;background:#f0f} img,zel-image{display:block}</style>
${ext === 'zel' ? '<script type="module" src="/zel-image.js"></script>' : ''}<body>${tag}</body>`);
        const context = await browser.newContext({ viewport: { width: CSS, height: CSS }, deviceScaleFactor: 2 });
        const page = await context.newPage();
        const cdp = await context.newCDPSession(page);
        const dir = path.join(work, 'frames', `${ext}-${rate}`);
        fs.rmSync(dir, { recursive: true, force: true });
        fs.mkdirSync(dir, { recursive: true });
        const frames = [];
        cdp.on('Page.screencastFrame', ({ data, metadata, sessionId }) => {
            const f = `${String(frames.length).padStart(4, '0')}.jpg`;
            fs.writeFileSync(path.join(dir, f), Buffer.from(data, 'base64'));
            frames.push({ file: f, wall: metadata.timestamp * 1000 });
            cdp.send('Page.screencastFrameAck', { sessionId }).catch(() => {});
        });
        await cdp.send('Page.startScreencast', { format: 'jpeg', quality: 85, maxWidth: 512, maxHeight: 512, everyNthFrame: 1 });
        await page.goto(`${server.url}paint/${ext}.html`);
        // Done once the file is in and drawn; then a moment for the last paint.
        await page.waitForFunction(() => {
            const el = document.querySelector('zel-image, img');
            return el.localName === 'img' ? el.complete : el.complete && el.bitsDecoded > 0;
        }, null, { timeout: 600000, polling: 50 });
        await page.waitForTimeout(500);
        const origin = await page.evaluate(() => performance.timeOrigin);
        await cdp.send('Page.stopScreencast');
        await context.close();
        runs.push({ format: ext, rate, bytes: fs.statSync(file).size, dir,
            frames: frames.map((f) => ({ file: f.file, ms: Math.round(f.wall - origin) })) });
        console.error(`${ext} at ${rate} B/s: ${frames.length} frames`);
    }
}
fs.writeFileSync(path.join(work, 'frames.json'), JSON.stringify(runs, null, 1));
await browser.close();
await server.close();
