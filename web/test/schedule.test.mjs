// The element's schedule as a function of what has arrived: block
// boundaries first, bytes where the decoder gives none, and the cost share.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { decodeDue, layoutFacts, MIN_STEP } from '../schedule.js';

const base = { headerBytes: 7, lastLevelsWhole: 0, now: 1000, notBefore: 0 };

test('decodeDue: when a picture is due', () => {
    const cases = [
        // [what, arguments, expected]
        ['nothing new', { bytes: 500, lastBytes: 500, levelsWhole: 3, lastLevelsWhole: 2 }, 'no'],
        ['lowest band not yet whole', { bytes: 90, lastBytes: 0, levelsWhole: 0 }, 'no'],
        ['lowest band of every channel whole', { bytes: 90, lastBytes: 0, levelsWhole: 1 }, 'now'],
        ['a level completed', { bytes: 5000, lastBytes: 4000, levelsWhole: 4, lastLevelsWhole: 3 }, 'now'],
        ['inside a block, little new', { bytes: 5000, lastBytes: 4000, levelsWhole: 3, lastLevelsWhole: 3 }, 'no'],
        ['inside a long block, enough new', { bytes: 4000 + MIN_STEP, lastBytes: 4000, levelsWhole: 3, lastLevelsWhole: 3 }, 'now'],
        ['inside a long block, grown by a quarter', { bytes: 125000, lastBytes: 100000, levelsWhole: 3, lastLevelsWhole: 3 }, 'now'],
        ['no layout: header and a little', { bytes: 7 + 127, lastBytes: 0, levelsWhole: null }, 'no'],
        ['no layout: first picture', { bytes: 7 + 128, lastBytes: 0, levelsWhole: null }, 'now'],
        ['no layout: too little growth', { bytes: 9000, lastBytes: 8000, levelsWhole: null }, 'no'],
        ['no layout: grown', { bytes: 13000, lastBytes: 8000, levelsWhole: null }, 'now'],
        ['due, but the last decode was costly', { bytes: 90, lastBytes: 0, levelsWhole: 1, notBefore: 1300 }, 'later'],
    ];
    for (const [what, args, want] of cases) {
        const got = decodeDue({ ...base, ...args });
        assert.equal(got.when, want, what);
        if (want === 'later') assert.equal(got.wait, 300, what);
    }
});

test('layoutFacts: whole levels count only blocks whole in every channel', () => {
    const blk = (block, channel, bitOffset, bitLength, whole = true) => ({ block, channel, bitOffset, bitLength, whole });
    const facts = layoutFacts({ complete: false, blocks: [
        blk(0, 0, 55, 100), blk(0, 1, 155, 100), blk(1, 0, 255, 300), blk(1, 1, 555, 300),
        blk(2, 0, 855, 2000), blk(2, 1, 2855, 900, false)] });
    assert.equal(facts.levelsWhole, 2);
    assert.equal(facts.endOf(0), Math.ceil(255 / 8));
    assert.equal(facts.endOf(1), Math.ceil(855 / 8));
    assert.equal(facts.endOf(2), 0, 'a cut block has no end yet');
    assert.equal(facts.complete, false);
    assert.equal(layoutFacts(null), null);
});
