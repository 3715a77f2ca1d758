// decodeZel against the native decoder: zeltool's decoded channel files,
// byte for byte, over the conformance streams and streams zeltool makes here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { decodeZel, loadZelDecoder, ZelError } from '../decode.js';
import { conformanceDir, firstDifference, interleave, outDir, rgbaOf, runZeltool, sharedDir,
    syntheticChannel, zeltool } from './helpers.mjs';

// Only the options that matter to a decode; zeltool takes the last of each.
function parseDecodeLine(line) {
    const words = line.trim().split(/\s+/);
    const run = { zel: null, bits: 0, reduction: 0, output: null };
    for (let i = 0; i < words.length; i++) {
        const w = words[i].replace(/^\//, '-').toLowerCase(), v = words[i + 1];
        if (w === '-d') run.zel = v;
        else if (w === '-db') run.bits = Number(v);
        else if (w === '-dr') run.reduction = Number(v);
        else if (w === '-o') run.output = v;
        else continue;
        i++;
    }
    return run;
}

function outputName(pattern, k) {
    const dot = pattern.lastIndexOf('.');
    return dot < 0 ? `${pattern}${k}.` : `${pattern.slice(0, dot)}${k}.${pattern.slice(dot + 1)}`;
}

async function expectSamples(zelBytes, opts, planes, label) {
    const got = await decodeZel(zelBytes, { ...opts, samples: true });
    assert.equal(got.channels, planes.length, `${label}: channels`);
    assert.equal(got.width * got.height, planes[0].length, `${label}: size`);
    const want = interleave(planes);
    assert.equal(firstDifference(got.samples, want), null, `${label}: samples differ`);
    assert.equal(firstDifference(got.imageData.data, rgbaOf(want, got.width, got.height, got.channels)), null,
        `${label}: RGBA differs`);
    return got;
}

describe('conformance streams', { skip: !fs.existsSync(conformanceDir) && 'no ../shared/conformance' }, () => {
    const cases = fs.existsSync(conformanceDir)
        ? fs.readdirSync(conformanceDir).filter((c) => fs.existsSync(path.join(conformanceDir, c, 'commands'))) : [];
    for (const c of cases) {
        const dir = path.join(conformanceDir, c), expected = path.join(dir, 'expected');
        const runs = fs.readFileSync(path.join(dir, 'commands'), 'utf8').split('\n')
            .filter((l) => /^[-/]d\s/.test(l)).map(parseDecodeLine)
            .filter((r) => r.output && fs.existsSync(path.join(expected, r.zel)));
        if (!runs.length) continue;
        test(c, async () => {
            for (const r of runs) {
                const bytes = fs.readFileSync(path.join(expected, r.zel));
                const label = `${c}: -d ${r.zel} -db ${r.bits} -dr ${r.reduction}`;
                const planes = [];
                for (let k = 0; fs.existsSync(path.join(expected, outputName(r.output, k))); k++)
                    planes.push(fs.readFileSync(path.join(expected, outputName(r.output, k))));
                if (planes.length) await expectSamples(bytes, r, planes, label);
                else await assert.rejects(decodeZel(bytes, r), ZelError, `${label}: should be refused`);
            }
        });
    }
});

// Streams made by this build's zeltool, decoded by both at prefixes and reductions.
describe('streams made by zeltool', { skip: !zeltool && 'ZEL_TOOL not set' }, () => {
    const shapes = [
        { name: 'grey lossless 37x29', w: 37, h: 29, channels: 1, args: [] },
        { name: 'grey 301x203 budget', w: 301, h: 203, channels: 1, args: ['-bits', '60000'] },
        { name: 'two channels 130x64', w: 130, h: 64, channels: 2, args: ['-bits', '20000'] },
        { name: 'rgb ycbcr 257x190', w: 257, h: 190, channels: 3, args: ['-y', '1', '-bits', '150000'] },
        { name: 'rgb ycbcr lossless 64x64', w: 64, h: 64, channels: 3, args: ['-y', '1'] },
        { name: 'rgb plain 200x120', w: 200, h: 120, channels: 3, args: ['-psnr', '36'] },
        { name: 'four channels ycbcr 96x80', w: 96, h: 80, channels: 4, args: ['-y', '1', '-bits', '40000'] },
        { name: 'five channels 64x48', w: 64, h: 48, channels: 5, args: ['-bits', '30000'] },
        { name: 'one row 513x1', w: 513, h: 1, channels: 1, args: [] },
    ];
    for (const s of shapes) {
        test(s.name, async () => {
            const dir = fs.mkdtempSync(path.join(outDir, 'zeltool-'));
            const inputs = [];
            for (let k = 0; k < s.channels; k++) {
                fs.writeFileSync(path.join(dir, `c${k}.raw`), syntheticChannel(s.w, s.h, k + 1));
                inputs.push('-i', `c${k}.raw`);
            }
            runZeltool(['-w', String(s.w), '-h', String(s.h), ...inputs, ...s.args, '-o', 'x.zel'], dir);
            const bytes = fs.readFileSync(path.join(dir, 'x.zel'));
            const info = (await loadZelDecoder()).readInfo(bytes);
            assert.equal(info.width, s.w);
            assert.equal(info.channels, s.channels);
            const bitsTotal = bytes.length * 8;
            const prefixes = [0, info.headerBits, info.headerBits + 1, 1024, Math.floor(bitsTotal / 3),
                Math.floor(bitsTotal * 0.7) + 3, bitsTotal - 1];
            const runs = [...prefixes.map((bits) => ({ bits, reduction: 0 })),
                ...[1, 2, 3, 20].map((reduction) => ({ bits: 0, reduction })),
                { bits: Math.floor(bitsTotal / 2), reduction: 1 }];
            for (const [i, r] of runs.entries()) {
                const o = `d${i}_.raw`;
                const args = ['-d', 'x.zel', '-o', o];
                if (r.bits) args.push('-db', String(r.bits));
                if (r.reduction) args.push('-dr', String(r.reduction));
                runZeltool(args, dir);
                const planes = [];
                for (let k = 0; k < s.channels; k++) planes.push(fs.readFileSync(path.join(dir, outputName(o, k))));
                const got = await expectSamples(bytes, r, planes, `${s.name} -db ${r.bits} -dr ${r.reduction}`);
                assert.equal(got.ycbcr, s.args.includes('-y'));
            }
            // The same prefix cut as bytes, not bits, decodes the same.
            const cut = bytes.subarray(0, Math.floor(bytes.length / 2));
            assert.deepEqual((await decodeZel(cut)).imageData.data,
                (await decodeZel(bytes, { bits: cut.length * 8 })).imageData.data);
            // A stream fed in pieces, with blocks decoded ahead, gives the
            // pictures of its prefixes at any reduction.
            const decoder = await loadZelDecoder();
            const stream = decoder.openStream();
            try {
                for (let at = 0, k = 0; at < bytes.length; k++) {
                    const next = Math.min(bytes.length, at + 1 + Math.floor(bytes.length / 9));
                    stream.append(bytes.subarray(at, next));
                    at = next;
                    if (k % 2) stream.advance(k % 3);
                    if (!decoder.readInfo(bytes.subarray(0, at))) continue;
                    const reduction = (k * 2) % 3;
                    assert.deepEqual(stream.picture({ reduction }).imageData.data,
                        decoder.decode(bytes.subarray(0, at), { reduction }).imageData.data, `${s.name}: ${at} bytes, reduction ${reduction}`);
                }
            } finally {
                stream.close();
            }
        });
    }
});

// The demo's pictures travel with the repository: tests that need a stream use them.
const demoZel = (name) => fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../demo', name));

describe('bad input', () => {
    const refused = async (bytes, code, label) => {
        await assert.rejects(decodeZel(bytes), (e) => {
            assert.ok(e instanceof ZelError, `${label}: ${e}`);
            assert.match(e.message, /^Invalid ZEL image: /);
            if (code) assert.equal(e.code, code, label);
            return true;
        });
    };

    test('empty, short, foreign and cut-in-header data give the error', async () => {
        const png = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 73, 72, 68, 82]);
        await refused(new Uint8Array(0), null, 'empty');
        await refused(new Uint8Array(10), 'invalid stream', 'ten zero bytes');
        await refused(png, 'invalid stream', 'a PNG signature');
        await refused(new TextEncoder().encode('<!doctype html><title>404</title>'), 'invalid stream', 'an HTML page');
        const zel = demoZel('camera.zel');
        for (let n = 1; n < 7; n++) await refused(zel.subarray(0, n), 'need more data', `first ${n} bytes`);
    });

    test('bad arguments are refused before the module sees them', async () => {
        await assert.rejects(decodeZel('not bytes'), TypeError);
        await assert.rejects(decodeZel(new Uint8Array(20), { bits: -1 }), RangeError);
        await assert.rejects(decodeZel(new Uint8Array(20), { reduction: 0.5 }), RangeError);
        await assert.rejects(decodeZel(new Uint8Array(20), { maxPixels: -1 }), RangeError);
    });

    // The limit counts the real samples after the reduction, and is checked before decoding.
    test('maxPixels refuses large pictures with a message naming the size and the option', async () => {
        const zel = demoZel('camera.zel');
        const info = (await loadZelDecoder()).readInfo(zel);
        const n = info.width * info.height * info.channels;
        for (const [opts, ok] of [[{ maxPixels: n }, true], [{ maxPixels: n - 1 }, false], [{ maxPixels: 0 }, true],
            [{ maxPixels: n / 4, reduction: 1 }, true], [{ maxPixels: n / 4 - 1, reduction: 1 }, false], [{}, true]]) {
            if (ok) { assert.equal((await decodeZel(zel, opts)).width, info.width >> (opts.reduction || 0)); continue; }
            await assert.rejects(decodeZel(zel, opts), (e) => {
                assert.ok(e instanceof ZelError);
                assert.equal(e.code, 'too large');
                assert.match(e.message, new RegExp(`${info.width >> (opts.reduction || 0)} x .* above the limit of ${opts.maxPixels} \\(the maxPixels option\\)`));
                return true;
            }, JSON.stringify(opts));
        }
    });

    // Every prefix and every damaged copy either decodes or gives a ZelError;
    // nothing traps inside the module, and the module stays usable after.
    test('truncated and damaged streams, and the fuzz corpus', async () => {
        const files = [];
        for (const c of fs.existsSync(conformanceDir) ? fs.readdirSync(conformanceDir) : []) {
            const e = path.join(conformanceDir, c, 'expected');
            if (fs.existsSync(e)) for (const f of fs.readdirSync(e)) if (f.endsWith('.zel')) files.push(path.join(e, f));
        }
        const corpus = path.join(sharedDir, 'fuzz-corpus/decoder');
        const fuzz = fs.existsSync(corpus) ? fs.readdirSync(corpus).map((f) => path.join(corpus, f)) : [];
        const tryDecode = async (bytes, label, opts) => {
            try {
                const r = await decodeZel(bytes, opts);
                assert.equal(r.imageData.data.length, r.width * r.height * 4, label);
            } catch (e) {
                assert.ok(e instanceof ZelError, `${label}: ${e && e.stack}`);
            }
        };
        let r = 12345;
        for (const f of files) {
            const bytes = fs.readFileSync(f);
            for (let n = 0; n <= bytes.length; n += Math.max(1, bytes.length >> 5)) await tryDecode(bytes.subarray(0, n), `${f} [0, ${n})`);
            for (let t = 0; t < 20; t++) {
                const copy = Uint8Array.from(bytes);
                r = (r * 1103515245 + 12345) >>> 0;
                copy[r % copy.length] ^= 1 << (r >>> 29);
                await tryDecode(copy, `${f} with a flipped bit`, { reduction: t % 3 });
            }
        }
        for (const f of fuzz) await tryDecode(fs.readFileSync(f), f);
        const ok = await decodeZel(demoZel('camera.zel'));
        assert.equal(ok.width, 512);
    });
});
