// The type declarations name every export of the modules they describe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { webDir } from './helpers.mjs';

const exportsOf = (source) => new Set([...source.matchAll(/^export\s+(?:async\s+)?(?:function|class|const|let)\s+(\w+)/gm)].map((m) => m[1])
    .concat([...source.matchAll(/^export\s*\{([^}]*)\}/gm)].flatMap((m) => m[1].split(',').map((n) => n.trim().split(/\s+as\s+/).pop()).filter(Boolean))));

test('decode.d.ts and zel-image.d.ts cover the modules\' exports', () => {
    for (const name of ['decode', 'zel-image']) {
        const js = exportsOf(fs.readFileSync(path.join(webDir, `${name}.js`), 'utf8'));
        const dts = exportsOf(fs.readFileSync(path.join(webDir, `${name}.d.ts`), 'utf8').replace(/^export type .*$/gm, ''));
        for (const e of js) assert.ok(dts.has(e), `${name}.d.ts lacks ${e}`);
        for (const e of dts) assert.ok(js.has(e), `${name}.d.ts declares ${e}, which ${name}.js does not export`);
    }
});
