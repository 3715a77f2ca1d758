// The element's schedule is the library's: the table every client's test
// reads (testing/schedule_cases.tsv), asked through the module as the
// element asks it; and the block facts the element gives it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { loadZelDecoder } from '../decode.js';
import { decodeDue, layoutFacts } from '../schedule.js';
import { webDir } from './helpers.mjs';

// The table's field names, as decodeDue takes them (bytes and milliseconds).
const FIELDS = {
    bytes: ['bytes', 1], decoded_bits: ['shownBytes', 1 / 8], elapsed: ['sinceMs', 1000],
    decode_seconds: ['decodeMs', 1000], finished: ['finished', 1], header_bits: ['headerBits', 1],
    levels_whole: ['levelsWhole', 1], shown_levels_whole: ['shownLevelsWhole', 1], resized: ['resized', 1],
    rest_seconds: ['restMs', 1000], next_decode_seconds: ['nextDecodeMs', 1000],
};

test('decodeDue: the table of cases, by the library\'s rule', async () => {
    const decoder = await loadZelDecoder();
    const table = fs.readFileSync(path.join(webDir, '../testing/schedule_cases.tsv'), 'utf8');
    const rows = table.split('\n').filter((l) => l && !l.startsWith('#'));
    assert.ok(rows.length > 0);
    for (const row of rows) {
        const [what, fields, want] = row.split('\t');
        const args = { bytes: 0 };
        for (const pair of fields.split(' ').filter(Boolean)) {
            const [name, value] = pair.split('=');
            assert.ok(FIELDS[name], `${what}: unknown field ${name}`);
            const [key, scale] = FIELDS[name];
            args[key] = Number(value) * scale;
        }
        args.finished = !!args.finished;
        args.resized = !!args.resized;
        const got = decodeDue(decoder, args);
        const [when, wait] = want.split(' ');
        assert.equal(got.when, when, what);
        if (wait) assert.ok(Math.abs(got.wait - Number(wait) * 1000) < 1e-6, `${what}: waits ${got.wait} ms`);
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
