// The compressor page's encoder (zel_encode in the second module) on a binary
// PPM, for whole-process comparisons with `zel encode FILE --size N -j 1`.
//   ZEL_WASM_DIR=BUILD/web/dist node encode.mjs IN.ppm BYTES OUT.zel
import fs from 'node:fs';

import { loadModule, wasmLocation } from '../decode.js';

const [input, bytes, output] = process.argv.slice(2);
const data = fs.readFileSync(input);
// P6, width, height, 255, one whitespace byte, then the samples.
const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(data.subarray(0, 64).toString('latin1'));
if (!m) { console.error(`${input}: not a binary 8-bit PPM`); process.exit(1); }
const [width, height] = [Number(m[1]), Number(m[2])];
const samples = data.subarray(m[0].length, m[0].length + width * height * 3);
const z = await loadModule('zel-encoder-wasm', wasmLocation());
const at = z._malloc(samples.length);
z.HEAPU8.set(samples, at);
const r = z._zelw_encode(at, width, height, 3, 1, Number(bytes), 1, -1);
if (z._zelw_stream_status(r) !== 0) { console.error(`${input}: cannot encode (status ${z._zelw_stream_status(r)})`); process.exit(1); }
const from = z._zelw_stream_data(r);
fs.writeFileSync(output, z.HEAPU8.subarray(from, from + z._zelw_stream_size(r)));
