// What a page that shows pictures downloads, gzip -9 per file, and whether
// it stays under the budget:  node web/bench/weight.mjs DIST_DIR [BUDGET_BYTES]
// Exit 1 when the total reaches the budget (default 60000).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const webDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

// Everything <zel-image> loads: the element and what it imports, the worker,
// the page module and its glue.  The compressor's module is not among them.
export function pageFiles(dist) {
    return [
        ['zel-wasm.wasm', path.join(dist, 'zel-wasm.wasm')],
        ['zel-wasm.js (Emscripten glue)', path.join(dist, 'zel-wasm.js')],
        ['decode.js', path.join(webDir, 'decode.js')],
        ['zel-worker.js', path.join(webDir, 'zel-worker.js')],
        ['zel-image.js', path.join(webDir, 'zel-image.js')],
        ['schedule.js', path.join(webDir, 'schedule.js')],
    ];
}

export const gzipSize = (file) => zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length;

if (process.argv[1] && path.resolve(process.argv[1]) === new URL(import.meta.url).pathname) {
    const [dist, budgetArg] = process.argv.slice(2);
    if (!dist) {
        console.error('usage: node weight.mjs DIST_DIR [BUDGET_BYTES]');
        process.exit(2);
    }
    const budget = Number(budgetArg || 60000);
    let total = 0;
    for (const [name, file] of pageFiles(dist)) {
        if (!fs.existsSync(file)) {
            console.error(`weight.mjs: ${file}: missing (build it with web/build.sh)`);
            process.exit(2);
        }
        const raw = fs.statSync(file).size;
        const gz = gzipSize(file);
        total += gz;
        console.log(`  ${name}`.padEnd(36) + String(raw).padStart(9) + String(gz).padStart(9));
    }
    console.log(`  page total, gzip -9`.padEnd(45) + String(total).padStart(9) + `  (budget ${budget})`);
    if (total >= budget) {
        console.error(`weight.mjs: the page downloads ${total} bytes gzipped, over the budget of ${budget}`);
        process.exit(1);
    }
}
