// Shared by the tests: where things are, and the native decoder's output.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const sharedDir = path.resolve(webDir, '../../shared');
export const conformanceDir = path.join(sharedDir, 'conformance');
export const zeltool = process.env.ZEL_TOOL || '';
export const outDir = process.env.ZEL_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'zel-web-'));
fs.mkdirSync(outDir, { recursive: true });

export function runZeltool(args, cwd) {
    return execFileSync(zeltool, args, { cwd, encoding: 'utf8' });
}

// Channels as pictures: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA, more the first three as RGB.
export function rgbaOf(samples, width, height, channels) {
    const out = new Uint8ClampedArray(width * height * 4);
    const g = channels >= 3 ? 1 : 0, b = channels >= 3 ? 2 : 0;
    const a = channels === 2 ? 1 : channels === 4 ? 3 : -1;
    for (let i = 0; i < width * height; i++) {
        const s = i * channels;
        out.set([samples[s], samples[s + g], samples[s + b], a < 0 ? 255 : samples[s + a]], i * 4);
    }
    return out;
}

// A picture with smooth areas, edges and noise, so that every band codes something.
export function syntheticChannel(width, height, seed) {
    const out = new Uint8Array(width * height);
    let r = seed * 2654435761 >>> 0;
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            r = (r * 1103515245 + 12345) >>> 0;
            const smooth = 128 + 90 * Math.sin((x + seed * 7) / 23) * Math.cos((y - seed * 3) / 17);
            const edge = ((x >> 4) + (y >> 4) + seed) & 1 ? 40 : -40;
            out[y * width + x] = Math.max(0, Math.min(255, Math.round(smooth + edge + ((r >>> 24) % 24) - 12)));
        }
    }
    return out;
}

// Interleaves zeltool's per-channel raw files.
export function interleave(planes) {
    const n = planes.length, count = planes[0].length;
    const out = new Uint8Array(count * n);
    for (let k = 0; k < n; k++) for (let i = 0; i < count; i++) out[i * n + k] = planes[k][i];
    return out;
}

// Where two byte arrays first differ, for a message that says where.
export function firstDifference(a, b) {
    if (a.length !== b.length) return `lengths ${a.length} and ${b.length}`;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return `byte ${i}: ${a[i]} vs ${b[i]}`;
    return null;
}
