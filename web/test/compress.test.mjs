// The compressor page in Debian's Chromium: a picture opened through the
// file input, coded in the page, and the downloaded file byte for byte what
// the zel converter writes with the same settings.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startServer } from '../serve.mjs';
import { outDir, sharedDir, webDir } from './helpers.mjs';

const chromiumPath = process.env.ZEL_CHROMIUM || '/usr/bin/chromium';
const converter = process.env.ZEL_CONVERTER || '';
let chromium = null;
try {
    ({ chromium } = await import('playwright-core'));
} catch { /* skipped below */ }
const hasConvert = (() => { try { execFileSync('convert', ['-version']); return true; } catch { return false; } })();
const skip = !chromium ? 'playwright-core not installed (npm ci in web/)'
    : !fs.existsSync(chromiumPath) ? `no Chromium at ${chromiumPath}`
    : !converter ? 'ZEL_CONVERTER not set' : !hasConvert ? 'no ImageMagick convert' : false;

describe('the compressor page', { skip, timeout: 1200000 }, () => {
    let browser, server, png;
    before(async () => {
        const dir = path.join(outDir, 'compress');
        fs.mkdirSync(dir, { recursive: true });
        png = path.join(dir, 'photo.png');
        // A real photograph when ../shared is there, else a generated colour picture.
        const photo = path.join(sharedDir, 'images', 'astronaut_512x512.png');
        execFileSync('convert', fs.existsSync(photo) ? [photo, '-resize', '240x180!', `png24:${png}`]
            : ['-seed', '7', '-size', '240x180', 'plasma:fractal', `png24:${png}`]);
        server = await startServer({ root: webDir, dist: process.env.ZEL_WASM_DIR || path.join(webDir, 'dist') });
        browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
            args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
    });
    after(async () => {
        await browser?.close();
        await server?.close();
    });

    test('downloads equal `zel encode` with the same size, quality or lossless', async () => {
        const page = await browser.newPage({ acceptDownloads: true });
        const errors = [];
        page.on('pageerror', (e) => errors.push(e.message));
        await page.goto(`${server.url}compress/`);
        await page.setInputFiles('#file', png);
        await page.locator('#download').waitFor({ state: 'visible', timeout: 120000 });
        const cases = [
            { mode: 'size', value: '6000', args: ['--size', '6000'] },
            { mode: 'size', value: '2.5k', args: ['--size', '2500'] },
            { mode: 'quality', value: '60', args: ['-q', '60'] },
            { mode: 'quality', value: '75', args: [] },  // the default of both
            { mode: 'lossless', args: ['--lossless'] },
        ];
        for (const [i, c] of cases.entries()) {
            await page.check(`input[name=mode][value=${c.mode}]`);
            if (c.mode === 'size') await page.fill('#size', c.value);
            if (c.mode === 'quality') await page.fill('#quality', c.value);
            await page.locator('#quality').dispatchEvent('change');
            await page.click('#encode');
            await page.waitForFunction(() => !document.getElementById('encode').disabled, null, { timeout: 120000 });
            assert.match(await page.textContent('#status'), /^Done/, `${c.mode} ${c.value}: ${await page.textContent('#status')}`);
            const download = page.waitForEvent('download');
            await page.click('#download');
            const file = await download;
            assert.equal(file.suggestedFilename(), 'photo.zel');
            const got = fs.readFileSync(await file.path());
            const want = path.join(path.dirname(png), `want${i}.zel`);
            execFileSync(converter, ['encode', png, '-o', want, '-f', ...c.args]);
            assert.ok(got.equals(fs.readFileSync(want)), `${c.mode} ${c.value ?? ''}: ${got.length} bytes, the converter wrote ${fs.statSync(want).size}`);
            if (c.mode === 'size') assert.ok(got.length <= Number(c.args[1]));
            if (c.mode === 'lossless') assert.match(await page.textContent('#stat-psnr'), /lossless/);
        }
        assert.equal(await page.locator('#previews canvas').count(), 3);
        await page.screenshot({ path: path.join(outDir, 'compressor.png'), fullPage: true });
        assert.deepEqual(errors, []);
    });

    // Cancel terminates the worker: once the encode has reported progress,
    // Cancel ends it, and the next encode runs in a new worker.
    test('progress and cancel', async () => {
        const big = path.join(outDir, 'compress', 'big.png');
        execFileSync('convert', [png, '-resize', '2048x1536!', `png24:${big}`]);
        const page = await browser.newPage();
        await page.goto(`${server.url}compress/`);
        await page.check('input[name=mode][value=lossless]');
        await page.setInputFiles('#file', big);
        await page.waitForFunction(() => document.getElementById('progress').value > 0, null, { timeout: 120000, polling: 'raf' });
        await page.click('#cancel');
        assert.equal(await page.textContent('#status'), 'Cancelled.');
        assert.equal(await page.isDisabled('#cancel'), true);
        assert.equal(await page.isVisible('#download'), false);
        await page.setInputFiles('#file', png);
        await page.locator('#download').waitFor({ state: 'visible', timeout: 120000 });
        assert.match(await page.textContent('#status'), /^Done/);
    });

    test('a size the grammar refuses, and a file that is no picture, say why', async () => {
        const page = await browser.newPage();
        await page.goto(`${server.url}compress/`);
        const bad = path.join(outDir, 'compress', 'notes.png');
        fs.writeFileSync(bad, 'not a picture');
        await page.setInputFiles('#file', bad);
        await page.waitForFunction(() => document.getElementById('status').classList.contains('error'), null, { timeout: 60000 });
        assert.match(await page.textContent('#status'), /notes\.png: this browser cannot read it as a picture/);
        await page.setInputFiles('#file', png);
        await page.locator('#download').waitFor({ state: 'visible', timeout: 120000 });
        await page.check('input[name=mode][value=size]');
        await page.fill('#size', '20kb');
        await page.click('#encode');
        assert.match(await page.textContent('#status'), /"20kb" is no size/);
    });
});
