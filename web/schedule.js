// When <zel-image> decodes: its own schedule, from the stream's block
// boundaries where the decoder gives them, else from bytes.

// Decoding takes at most this share of a core: after a decode that took t,
// the next one waits (1 / share - 1) t.
export const DECODE_SHARE = 0.25;
// Without block boundaries: a first picture once this much follows the
// header, and later ones when the data has grown by a quarter (at least
// MIN_STEP bytes); inside a long block likewise.
export const FIRST_BYTES = 128;
export const MIN_STEP = 4096;
export const GROWTH = 1.25;

/**
 * Where a picture of a stream prefix stands, from its block layout (null:
 * unknown): `levelsWhole` counts the leading blocks whole in every channel;
 * `endOf(b)` is the byte where block b of the last channel ends (when known).
 */
export function layoutFacts(layout) {
    if (!layout) return null;
    const whole = new Map();
    for (const b of layout.blocks) {
        const w = whole.get(b.block);
        whole.set(b.block, { whole: (w ? w.whole : true) && b.whole, end: Math.max(w ? w.end : 0, b.bitOffset + b.bitLength) });
    }
    let levelsWhole = 0;
    while (whole.get(levelsWhole)?.whole) levelsWhole++;
    return {
        levelsWhole, complete: layout.complete,
        endOf: (block) => (whole.get(block)?.whole ? Math.ceil(whole.get(block).end / 8) : 0),
    };
}

/**
 * The element's schedule: whether to decode now, given the bytes that matter
 * to the picture (`bytes`), those of the last picture, the blocks whole then
 * and now, and when a decode may start again (cost share).  Returns
 * 'now', 'later' (a time in ms from now as `wait`) or 'no'.
 */
export function decodeDue({ bytes, lastBytes, headerBytes, levelsWhole, lastLevelsWhole, now, notBefore }) {
    if (bytes <= lastBytes) return { when: 'no' };
    let due;
    if (levelsWhole !== null && levelsWhole !== undefined) {
        // A first picture once the lowest band of every channel is in, then
        // one per completed level, and by bytes inside a long block.
        due = (levelsWhole >= 1 && lastBytes === 0) || levelsWhole > lastLevelsWhole ||
            (lastBytes > 0 && bytes >= Math.max(lastBytes * GROWTH, lastBytes + MIN_STEP));
    } else {
        due = lastBytes === 0 ? bytes >= headerBytes + FIRST_BYTES
            : bytes >= Math.max(lastBytes * GROWTH, lastBytes + MIN_STEP);
    }
    if (!due) return { when: 'no' };
    return now >= notBefore ? { when: 'now' } : { when: 'later', wait: notBefore - now };
}

