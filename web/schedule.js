// When <zel-image> decodes: the library's progressive schedule
// (zel_decode_wait, the one rule of every viewer), asked through the module,
// with the block boundaries it needs read from the stream's layout.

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
 * Whether to decode now, by the library's rule: `bytes` the picture would
 * use, `shownBytes` those of the picture shown (0: none), the blocks whole
 * then and now (null: unknown), the last decode's cost and how long ago it
 * ended (ms), the time the rest of the file needs and the next decode's
 * expected cost (ms, 0: unknown), `resized` when the box needs a larger
 * picture, `finished` at the end.  Returns {when: 'now'}, {when: 'later',
 * wait} (ms) or {when: 'no'}.
 */
export function decodeDue(decoder, {
    bytes, shownBytes = 0, headerBits = 0, levelsWhole = null, shownLevelsWhole = 0, sinceMs = 0, decodeMs = 0,
    restMs = 0, nextDecodeMs = 0, resized = false, finished = false,
}) {
    const wait = decoder.decodeWait({ bytes, decodedBits: shownBytes * 8, elapsed: sinceMs / 1000,
        decodeSeconds: decodeMs / 1000, finished, headerBits, levelsWhole, shownLevelsWhole, resized,
        restSeconds: restMs / 1000, nextDecodeSeconds: nextDecodeMs / 1000 });
    if (wait < 0) return { when: 'no' };
    return wait === 0 ? { when: 'now' } : { when: 'later', wait: wait * 1000 };
}
