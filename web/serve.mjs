#!/usr/bin/env node
// A small static server for the demo and the tests, on localhost only, that can
// deliver .zel files slowly so that a picture can be watched sharpening.
//
//   node serve.mjs [--port 8080] [--root DIR] [--dist DIR] [--throttle BYTES_PER_SECOND]
//                  [--chunk BYTES] [--no-ranges] [--cors]
//
// --dist serves the built module at /dist/ (default: web/dist).  Per request,
// a .zel URL may carry ?throttle=B&chunk=N to change the pace, ?cut=N to
// drop the connection after N bytes, as a failing network would, and
// ?noranges to answer as a server without Range support (--no-ranges: all),
// ?rangecut=N to cut only answers to Range requests, and ?cors to share it
// with pages of other origins (--cors: every file).
// Range requests get 206 with the part, honouring If-Range (ETag or date).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const TYPES = {
    '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
    '.json': 'application/json', '.wasm': 'application/wasm', '.png': 'image/png',
    '.zel': 'image/x-zel', '.svg': 'image/svg+xml', '.txt': 'text/plain; charset=utf-8',
};

function resolveFile(roots, pathname) {
    for (const [prefix, dir] of roots) {
        if (!pathname.startsWith(prefix)) continue;
        const rel = decodeURIComponent(pathname.slice(prefix.length));
        const file = path.resolve(dir, '.' + path.posix.normalize('/' + rel));
        if (file !== dir && !file.startsWith(dir + path.sep)) return null;  // no way out of the root
        let stat;
        try { stat = fs.statSync(file); } catch { continue; }
        if (stat.isDirectory()) {
            const index = path.join(file, 'index.html');
            if (fs.existsSync(index)) return index;
            continue;
        }
        return file;
    }
    return null;
}

// Writes `data` in chunks of `chunk` bytes at `rate` bytes a second; stops
// (destroying the socket) after `cut` bytes when cut >= 0; after `hold` bytes
// waits for `held` to resolve, so that a test decides when the rest comes.
function trickle(res, data, { rate, chunk, cut, hold = -1, held = null, entry = null }) {
    let at = 0, waited = false;
    let started = Date.now();
    const step = () => {
        if (res.destroyed) return;
        if (hold >= 0 && at >= hold && !waited) {
            waited = true;
            held.then(() => { started = Date.now() - (at / (rate || Infinity)) * 1000; step(); });
            return;
        }
        const limit = cut >= 0 ? Math.min(cut, data.length) : data.length;
        if (at >= limit) {
            if (cut >= 0 && cut < data.length) res.socket?.destroy();
            else res.end();
            return;
        }
        const n = Math.min(chunk, limit - at, hold > at && !waited ? hold - at : Infinity);
        res.write(data.subarray(at, at + n));
        at += n;
        if (entry) entry.body = at;
        // Paced against the start, so timer slack does not add up.
        const due = rate > 0 ? started + (at / rate) * 1000 : Date.now();
        setTimeout(step, Math.max(0, due - Date.now()));
    };
    step();
}

// The one byte range "bytes=A-" or "bytes=A-B" within size, or null.
function parseRange(header, size) {
    const m = /^bytes=(\d+)-(\d*)$/.exec(header || '');
    if (!m) return null;
    const start = Number(m[1]), end = m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
    return start <= end ? { start, end } : null;
}

export function startServer({ port = 0, root = here, dist = path.join(here, 'dist'), throttle = 0, chunk = 16384,
    extra = {}, ranges = true, cors = false } = {}) {
    const roots = [...Object.entries(extra).map(([p, d]) => [p, path.resolve(d)]),
        ['/dist/', path.resolve(dist)], ['/', path.resolve(root)]];
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://localhost');
        if (req.method === 'OPTIONS' && (cors || url.searchParams.has('cors'))) {
            res.writeHead(204, { 'access-control-allow-origin': '*', 'access-control-allow-methods': 'GET, HEAD',
                'access-control-allow-headers': 'range, if-range', 'access-control-max-age': '600' });
            res.end();
            return;
        }
        const file = req.method === 'GET' || req.method === 'HEAD' ? resolveFile(roots, url.pathname) : null;
        if (!file) {
            res.writeHead(404, { 'content-type': 'text/plain' });
            res.end('not found\n');
            return;
        }
        const whole = fs.readFileSync(file);
        const stat = fs.statSync(file);
        const ext = path.extname(file).toLowerCase();
        const q = url.searchParams;
        const headers = {
            'content-type': TYPES[ext] || 'application/octet-stream',
            'cache-control': 'no-store',
        };
        if (cors || q.has('cors')) {
            // What a cross-origin reader of partial files needs to see.
            headers['access-control-allow-origin'] = '*';
            headers['access-control-expose-headers'] = 'accept-ranges, content-range, content-length, etag, last-modified';
        }
        let data = whole, status = 200;
        if (ranges && !q.has('noranges')) {
            const etag = `"${stat.size.toString(16)}-${Math.floor(stat.mtimeMs).toString(16)}"`;
            const modified = new Date(Math.floor(stat.mtimeMs / 1000) * 1000).toUTCString();
            Object.assign(headers, { 'accept-ranges': 'bytes', etag, 'last-modified': modified });
            const ifRange = req.headers['if-range'];
            const range = parseRange(req.headers.range, whole.length);
            if (req.headers.range && (!ifRange || ifRange === etag || ifRange === modified)) {
                if (!range) {
                    res.writeHead(416, { 'content-range': `bytes */${whole.length}` });
                    res.end();
                    return;
                }
                data = whole.subarray(range.start, range.end + 1);
                status = 206;
                headers['content-range'] = `bytes ${range.start}-${range.end}/${whole.length}`;
            }
        }
        headers['content-length'] = data.length;
        res.writeHead(status, headers);
        if (req.method === 'HEAD') { res.end(); return; }
        const rate = Number(q.get('throttle') ?? (ext === '.zel' ? throttle : 0)) || 0;
        // ?rangecut=N cuts only the answers to Range requests (a resume that breaks off).
        const cut = q.has('cut') ? Number(q.get('cut')) : status === 206 && q.has('rangecut') ? Number(q.get('rangecut')) : -1;
        const hold = q.has('hold') ? Number(q.get('hold')) : -1;
        const entry = { path: url.pathname, search: url.search, finished: false, status, body: 0,
            range: req.headers.range || '', ifRange: req.headers['if-range'] || '' };
        server.requests.push(entry);
        if (server.requests.length > 1000) server.requests.shift();
        res.on('finish', () => { entry.finished = true; });
        res.on('close', () => { if (!entry.finished) entry.aborted = true; });
        // Other files are paced too when their URL asks (the benchmark's JPEG and WebP).
        if ((ext === '.zel' || q.has('throttle')) && (rate > 0 || cut >= 0 || hold >= 0))
            trickle(res, data, { rate, chunk: Number(q.get('chunk')) || chunk, cut, hold, held: server.held, entry });
        else {
            entry.body = data.length;
            res.end(data);
        }
    });
    server.requests = [];  // what was asked for, and whether it was delivered whole
    // ?hold=N: responses pause after N bytes until release() (tests only).
    let release;
    server.held = new Promise((r) => { release = r; });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => {
            const { port: p } = server.address();
            resolve({ server, requests: server.requests, url: `http://127.0.0.1:${p}/`,
                release: () => { release(); server.held = new Promise((r) => { release = r; }); }, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) });
        });
    });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const args = process.argv.slice(2);
    const opt = {};
    for (let i = 0; i < args.length; i++) {
        const [name, value] = [args[i], args[i + 1]];
        if (name === '--port') opt.port = Number(value);
        else if (name === '--root') opt.root = path.resolve(value);
        else if (name === '--dist') opt.dist = path.resolve(value);
        else if (name === '--throttle') opt.throttle = Number(value);
        else if (name === '--chunk') opt.chunk = Number(value);
        else if (name === '--no-ranges') { opt.ranges = false; continue; }
        else if (name === '--cors') { opt.cors = true; continue; }
        else { console.error(`serve.mjs: unknown option ${name}\nusage: node serve.mjs [--port N] [--root DIR] [--dist DIR] [--throttle BYTES_PER_SECOND] [--chunk BYTES] [--no-ranges] [--cors]`); process.exit(2); }
        i++;
        if (value === undefined || (name !== '--root' && name !== '--dist' && !Number.isFinite(Number(value)))) {
            console.error(`serve.mjs: ${name} needs a ${name === '--root' || name === '--dist' ? 'folder' : 'number'}`);
            process.exit(2);
        }
    }
    opt.port ??= 8080;
    const { url } = await startServer(opt);
    console.log(`serving ${opt.root || here} at ${url}  (demo: ${url}demo/)${opt.throttle ? `, .zel at ${opt.throttle} bytes/s` : ''}`);
}
