// The size grammar every front end shares: a whole or decimal number, an
// optional space, a unit (k, K, kB = 1000; KiB = 1024; M, MB = 10^6; MiB =
// 2^20).  Whole bytes that fit in 63 bits, as a BigInt; anything else throws.
const UNITS = { '': 1n, k: 1000n, K: 1000n, kB: 1000n, KiB: 1024n, M: 1000000n, MB: 1000000n, MiB: 1048576n };
const MAX = (1n << 63n) - 1n;

export function parseSize(text) {
    const m = /^(\d+)(?:\.(\d+))?(?: ?(k|K|kB|KiB|M|MB|MiB))?$/.exec(String(text));
    if (!m || (m[2] !== undefined && m[3] === undefined))  // a fraction needs a unit
        throw new RangeError(`"${text}" is no size: a number of bytes, e.g. 20000, 20k, 20KiB or 1.5M`);
    const unit = UNITS[m[3] || ''];
    const fraction = m[2] || '';
    const scale = 10n ** BigInt(fraction.length);
    const scaled = (BigInt(m[1]) * scale + BigInt(fraction || '0')) * unit;
    if (scaled % scale !== 0n) throw new RangeError(`"${text}" is not a whole number of bytes`);
    const bytes = scaled / scale;
    if (bytes > MAX) throw new RangeError(`"${text}" is too large a size`);
    return bytes;
}
