// <zel-image src="pic.zel" fit="contain|fill" alt="...">: a ZEL picture that
// appears from the first bytes and sharpens while it downloads.  The stream is
// ordered coarse to fine, so the element fetches only what its box needs: it
// stops the download once the levels for its size are in, and resumes it with
// a Range request when the box grows.  Decoding runs in a worker (the codec's
// own decoder as WebAssembly), at the reduction the box needs.
import { DEFAULT_MAX_SAMPLES, loadZelDecoder, setWasmLocation as setPageWasmLocation, wasmLocation, ZelError }
    from './decode.js';
import { decodeDue, layoutFacts } from './schedule.js';

export { decodeZel, DEFAULT_MAX_SAMPLES, loadZelDecoder, ZelError } from './decode.js';

export const VERSION = '2.7.0';

const INVALID_TEXT = 'Invalid ZEL image';
let explicitWasm = null;

/** Where the module's zel-wasm.js and .wasm are, for pages that move them from dist/. */
export function setWasmLocation(url) {
    explicitWasm = new URL(String(url).replace(/\/?$/, '/'), document.baseURI).href;
    setPageWasmLocation(explicitWasm);
}

// Shrinks to fit and centres, never enlarging (the full-page view), in whole pixels.
export function containRect(imageW, imageH, boxW, boxH) {
    let w = imageW, h = imageH;
    if (w > boxW) { h = Math.trunc(h * boxW / w); w = boxW; }
    if (h > boxH) { w = Math.trunc(w * boxH / h); h = boxH; }
    return { x: w < boxW ? Math.trunc((boxW - w) / 2) : 0, y: h < boxH ? Math.trunc((boxH - h) / 2) : 0, w, h };
}

// A proposed file name: the URL's last part when it ends in .zel.
export function defaultSaveName(url) {
    const text = String(url || '').replace(/[?#].*$/, '');
    const dot = text.lastIndexOf('.') + 1;
    const part = Math.max(text.lastIndexOf('/'), text.lastIndexOf(':'), text.lastIndexOf('=')) + 1;
    if (dot > 0 && text.slice(dot).toLowerCase() === 'zel') return text.slice(part);
    return '';
}

// ---------------------------------------------------------------------------
// Decoding off the page's thread: a few workers shared by all elements.

class DecoderPool {
    #workers = [];
    #pending = new Map();
    #nextId = 1;
    #module = null;
    #broken = typeof Worker !== 'function';
    #size = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));

    #spawn() {
        const worker = new Worker(new URL('./zel-worker.js', import.meta.url), { type: 'module' });
        const entry = { worker, jobs: new Set() };
        worker.onmessage = ({ data }) => this.#settle(entry, data.id, data);
        worker.onerror = (e) => {
            e.preventDefault();
            // A worker that cannot start fails its jobs; decoding moves to the page.
            this.#broken = true;
            this.#workers = this.#workers.filter((w) => w !== entry);
            for (const id of entry.jobs) this.#settle(entry, id, { id, error: { name: 'Error', message: e.message || 'worker failed' } });
            worker.terminate();
        };
        this.#workers.push(entry);
        if (this.#module) worker.postMessage({ warm: true, wasm: explicitWasm, module: this.#module });
        return entry;
    }

    #settle(entry, id, data) {
        const job = this.#pending.get(id);
        if (!job) return;
        this.#pending.delete(id);
        entry.jobs.delete(id);
        if (data.error) {
            const e = data.error.name === 'ZelError' ? new ZelError(data.error.message, data.error.code) : new Error(data.error.message);
            job.reject(e);
        } else {
            job.resolve(data);
        }
    }

    // Starts a worker with the page's compiled module while the first bytes
    // are on their way.
    warm(decoder) {
        this.#module ||= decoder.m.wasmModule;
        if (this.#broken || this.#workers.length) return;
        try {
            this.#spawn();
        } catch {
            this.#broken = true;
        }
    }

    // A worker to give a job to: an idle one, a new one, or the least busy.
    #pick() {
        return this.#workers.find((w) => w.jobs.size === 0) ||
            (this.#workers.length < this.#size ? this.#spawn() : this.#workers.reduce((a, b) => (a.jobs.size <= b.jobs.size ? a : b)));
    }

    #post(entry, message, transfer) {
        const id = this.#nextId++;
        entry.jobs.add(id);
        return new Promise((resolve, reject) => {
            this.#pending.set(id, { resolve, reject });
            entry.worker.postMessage({ id, wasm: explicitWasm, ...message }, transfer);
        });
    }

    /** Whether streams can be kept in workers. */
    get usable() {
        return !this.#broken;
    }

    // A stream kept in one worker, which gets each of its bytes once and
    // keeps the blocks it decoded (zel_decoder): {key, entry, sent}.
    openSession() {
        return { key: this.#nextId++, entry: null, sent: 0 };
    }

    // Sends the bytes of buffer from what the worker has up to end, then has
    // it decode the whole blocks ahead (picture false) or make a picture.
    async stream(session, buffer, end, reduction, picture) {
        if (this.#broken) throw Object.assign(new Error('worker unavailable'), { retry: true });
        if (!session.entry || !this.#workers.includes(session.entry)) {
            session.entry = this.#pick();
            session.sent = 0;
        }
        const at = session.sent;
        const bytes = buffer.slice(at, Math.max(at, end));
        session.sent = at + bytes.length;
        try {
            return await this.#post(session.entry, { stream: session.key, at, bytes, reduction, picture }, [bytes.buffer]);
        } catch (e) {
            // The worker dropped it (or died): the next job starts it again.
            session.entry = null;
            session.sent = 0;
            throw e;
        }
    }

    closeSession(session) {
        if (session?.entry && this.#workers.includes(session.entry))
            session.entry.worker.postMessage({ stream: session.key, close: true });
        if (session) session.entry = null;
    }

    async decode(bytes, reduction) {
        if (!this.#broken) {
            try {
                return await this.#post(this.#pick(), { bytes, reduction }, [bytes.buffer]);
            } catch (e) {
                if (!this.#broken || e instanceof ZelError) throw e;
                // The worker could not start: the bytes went with it, so the caller retries.
                throw Object.assign(new Error('worker unavailable'), { retry: true });
            }
        }
        const decoder = await loadZelDecoder();
        const r = decoder.decode(bytes, { reduction, maxPixels: 0 });
        return { width: r.width, height: r.height, channels: r.channels, ycbcr: r.ycbcr, rgba: r.imageData.data };
    }
}

let pool = null;
const decoderPool = () => (pool ||= new DecoderPool());

async function decodeOffThread(bytes, reduction) {
    try {
        return await decoderPool().decode(bytes.slice(), reduction);
    } catch (e) {
        if (e.retry) return decoderPool().decode(bytes.slice(), reduction);
        throw e;
    }
}

// In a worker that keeps the stream's blocks, else at once.
async function decodeInWorker(s, end, reduction) {
    const pool = decoderPool();
    if (pool.usable) {
        s.session ||= pool.openSession();
        try {
            return await pool.stream(s.session, s.buffer, end, reduction, true);
        } catch (e) {
            if (e instanceof ZelError) throw e;
        }
    }
    return decodeOffThread(s.buffer.subarray(0, end), reduction);
}

const SMALL_PICTURE = 128 * 128;
// Bytes between the worker's decodes of whole blocks ahead of a picture.
const ADVANCE_STEP = 8192;
// Walks of the layout (to find block boundaries) take at most this share of a core.
const WALK_SHARE = 0.25;

function pageDecode(decoder, bytes, reduction) {
    const r = decoder.decode(bytes, { reduction, maxPixels: 0 });
    return { width: r.width, height: r.height, channels: r.channels, ycbcr: r.ycbcr, rgba: r.imageData.data };
}

async function toBitmap(result) {
    if (result.bitmap) return result.bitmap;
    const data = new ImageData(new Uint8ClampedArray(result.rgba.buffer || result.rgba), result.width, result.height);
    return createImageBitmap(data, { premultiplyAlpha: 'none' });
}

// ---------------------------------------------------------------------------

const STYLE = `
:host { display: inline-block; position: relative; overflow: hidden; vertical-align: baseline;
  box-sizing: content-box; }
:host(:focus-visible) { outline: 2px solid Highlight; outline-offset: 1px; }
canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; display: block; }
.fallback { display: none; font: 13px system-ui, sans-serif; color: CanvasText; padding: 2px 4px 0; }
.message { display: none; padding: 2px 4px 4px; font: 13px system-ui, sans-serif; color: #a00;
  text-align: left; overflow-wrap: anywhere; }
/* A failed load: a box like a broken <img>, with the fallback (children or
   alt text) and the reason, never collapsed to nothing. */
:host(.failed) { border: 1px solid #bbb; box-sizing: border-box; min-height: calc(1.4em + 6px); min-width: 2em;
  background: Canvas; }
:host(.failed) canvas { display: none; }
:host(.failed) .fallback, :host(.failed) .message { display: block; }
.menu { position: fixed; inset: auto; margin: 0; padding: 4px 0; min-width: 190px; border: 1px solid #999;
  background: Canvas; color: CanvasText; box-shadow: 2px 3px 8px rgba(0,0,0,.3); font: 13px system-ui, sans-serif; }
.menu button { display: block; width: 100%; text-align: left; padding: 5px 16px; border: 0; background: none;
  color: inherit; font: inherit; cursor: default; }
.menu button:focus, .menu button:hover { background: Highlight; color: HighlightText; outline: none; }
.menu button[aria-disabled="true"] { color: GrayText; }
.menu button[aria-disabled="true"]:focus { background: #ddd; color: GrayText; }
.menu hr { border: 0; border-top: 1px solid #ccc; margin: 4px 0; }
dialog { font: 13px system-ui, sans-serif; min-width: 320px; max-width: 90vw; }
dialog h2 { font-size: 15px; margin: 0 0 8px; }
dialog table { border-collapse: collapse; margin-bottom: 12px; }
dialog th { text-align: left; padding: 2px 16px 2px 0; font-weight: 600; vertical-align: top; }
dialog td { padding: 2px 0; word-break: break-all; }
dialog p { margin: 0 0 8px; color: #555; }
`;

// One stylesheet for every element (where the browser can share one).
let sharedSheet;
function styleSheet() {
    if (sharedSheet === undefined) {
        try {
            sharedSheet = new CSSStyleSheet();
            sharedSheet.replaceSync(STYLE);
        } catch {
            sharedSheet = null;
        }
    }
    return sharedSheet;
}

const MENU = [
    ['save-zel', 'Save as ZEL…'],
    ['save-png', 'Save as PNG…'],
    ['copy-image', 'Copy image'],
    ['copy-address', 'Copy image address'],
    ['open-image', 'Open image in new tab'],
    null,
    ['about', 'About this image…'],
];

const sameOrigin = (url) => { try { return new URL(url).origin === location.origin; } catch { return false; } };

// Why a fetch failed, in words: a cross-origin file the server does not
// share (CORS) is told apart from a network failure by an opaque probe.
async function fetchFailure(url, e, signal) {
    if (e.name === 'AbortError') return 'the download was stopped';
    if (!sameOrigin(url) && e instanceof TypeError) {
        try {
            await fetch(url, { mode: 'no-cors', method: 'HEAD', signal, cache: 'no-store' });
            return `the server at ${new URL(url).origin} does not allow this page to read the file ` +
                '(no CORS Access-Control-Allow-Origin header for it)';
        } catch { /* not reachable at all */ }
    }
    return e.message || String(e);
}

export class ZelImage extends HTMLElement {
    static get observedAttributes() { return ['src', 'fit', 'alt', 'width', 'height', 'loading', 'fetch', 'crossorigin']; }

    #canvas; #message; #fallbackText; #sizeStyle; #menu; #about;
    #state = null;
    #picture = null;
    #box = { w: 0, h: 0, dpr: 1 };
    #resizeObserver;
    #observer = null;
    #sizeDirty = false;
    #menuFocusBack = false;

    constructor() {
        super();
        const root = this.attachShadow({ mode: 'open' });
        const sheet = styleSheet();
        if (sheet) root.adoptedStyleSheets = [sheet];
        root.innerHTML = `${sheet ? '' : `<style>${STYLE}</style>`}<style class="size"></style>
<canvas part="canvas" aria-hidden="true"></canvas><div class="fallback" part="fallback"><slot></slot><span class="alt"></span></div>
<div class="message" part="message" aria-hidden="true"></div>
<div class="menu" part="menu" role="menu" popover="auto" aria-label="Image"></div>
<dialog part="about" aria-labelledby="about-title"><h2 id="about-title">About this image</h2>
<table></table><p></p><form method="dialog"><button value="ok" autofocus>OK</button></form></dialog>`;
        this.#canvas = root.querySelector('canvas');
        this.#message = root.querySelector('.message');
        this.#fallbackText = root.querySelector('.alt');
        this.#sizeStyle = root.querySelector('style.size');
        this.#menu = root.querySelector('.menu');
        this.#about = root.querySelector('dialog');
        for (const item of MENU) {
            if (!item) { this.#menu.append(document.createElement('hr')); continue; }
            const b = document.createElement('button');
            b.setAttribute('role', 'menuitem');
            b.dataset.action = item[0];
            b.textContent = item[1];
            b.tabIndex = -1;
            this.#menu.append(b);
        }
        this.#menu.addEventListener('click', (e) => {
            const b = e.target.closest('button');
            if (b && b.getAttribute('aria-disabled') !== 'true') this.#runCommand(b.dataset.action);
        });
        this.#menu.addEventListener('keydown', (e) => this.#menuKey(e));
        this.#menu.addEventListener('toggle', (e) => { if (e.newState === 'closed' && this.#menuFocusBack) this.focus(); });
        this.addEventListener('contextmenu', (e) => this.#openMenu(e));
        this.#resizeObserver = new ResizeObserver((entries) => this.#resized(entries[entries.length - 1]));
    }

    // -- the img-like surface -------------------------------------------------

    get src() { return this.getAttribute('src') ? new URL(this.getAttribute('src'), document.baseURI).href : ''; }
    set src(v) { this.setAttribute('src', v); }
    get alt() { return this.getAttribute('alt') || ''; }
    set alt(v) { this.setAttribute('alt', v); }
    get fit() { return this.getAttribute('fit') === 'contain' ? 'contain' : 'fill'; }
    set fit(v) { this.setAttribute('fit', v); }
    get loading() { return this.getAttribute('loading') === 'lazy' ? 'lazy' : 'eager'; }
    set loading(v) { this.setAttribute('loading', v); }
    /** 'all': always the whole file; 'auto' (default): what the box needs. */
    get fetch() { return this.getAttribute('fetch') === 'all' ? 'all' : 'auto'; }
    set fetch(v) { this.setAttribute('fetch', v); }
    get crossOrigin() { return this.getAttribute('crossorigin'); }
    set crossOrigin(v) { if (v === null) this.removeAttribute('crossorigin'); else this.setAttribute('crossorigin', v); }
    get width() { return this.#dimension('width') ?? (this.#box.w || 0); }
    set width(v) { this.setAttribute('width', v); }
    get height() { return this.#dimension('height') ?? (this.#box.h || 0); }
    set height(v) { this.setAttribute('height', v); }
    get naturalWidth() { return this.#state?.info?.width || 0; }
    get naturalHeight() { return this.#state?.info?.height || 0; }
    get channels() { return this.#state?.info?.channels || 0; }
    get ycbcr() { return !!this.#state?.info?.ycbcr; }
    /** True when nothing is under way: the picture for the box is drawn (or the load failed). */
    get complete() { const s = this.#state; return !s || (s.done && !s.fetching && !s.decoding); }
    /** True once the picture drawn is as sharp as the box needs (the `sharp` event says when). */
    get sharp() { return !!this.#state?.sharp; }
    /** Why the last load failed or broke off (null when it did not). */
    get error() { return this.#state?.error || null; }
    get bytesReceived() { return this.#state?.received || 0; }
    /** The file's size as the server gave it (0 while unknown). */
    get bytesTotal() { return this.#state?.total || 0; }
    get bitsDecoded() { return this.#picture ? (this.#state?.pictureBytes || 0) * 8 : 0; }
    /** How many times the shown picture was halved to fit the element (0: full size). */
    get reduction() { return this.#picture ? this.#state?.pictureReduction || 0 : 0; }
    /** The bytes received so far, as a ZEL file. */
    get receivedBytes() { return this.#state ? this.#state.buffer.slice(0, this.#state.received) : new Uint8Array(0); }

    /** The full-size picture of everything received so far, as a PNG blob (null without a picture). */
    async toBlob() {
        const bitmap = await this.#fullPicture();
        if (!bitmap) return null;
        const canvas = document.createElement('canvas');
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        canvas.getContext('2d').drawImage(bitmap, 0, 0);
        return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    }

    /** Fetches the rest of the file (what a smaller box did not need); resolves when it is in. */
    async fetchAll() {
        const s = this.#state;
        if (!s || s.ended || (s.done && !s.info)) return;
        if (s.total && s.received >= s.total) { s.ended = true; return; }
        s.wantAll = true;
        const whole = new Promise((resolve) => s.wholeWaiters.push(resolve));
        if (s.stopped && !s.fetching) this.#download(s, s.received);
        await whole;
    }

    connectedCallback() {
        if (!this.hasAttribute('role')) this.setAttribute('role', 'img');
        if (!this.hasAttribute('tabindex')) this.tabIndex = 0;
        this.#updateLabel();
        this.#updateSize();
        try {
            this.#resizeObserver.observe(this, { box: 'device-pixel-content-box' });
        } catch {
            this.#resizeObserver.observe(this);
        }
        if (!this.#state && this.getAttribute('src')) this.#scheduleLoad();
    }

    disconnectedCallback() {
        this.#resizeObserver.disconnect();
        this.#observer?.disconnect();
        this.#observer = null;
        // A removed element stops downloading; put back, it starts again.
        if (this.#state && !this.complete) this.#cancel();
    }

    attributeChangedCallback(name, old, value) {
        if (old === value) return;
        if (name === 'src' || (name === 'crossorigin' && this.#state)) {
            this.#cancel();
            this.#picture = null;
            this.#clear();
            if (this.isConnected && this.getAttribute('src')) this.#scheduleLoad();
        } else if (name === 'alt') {
            this.#updateLabel();
        } else if (name === 'width' || name === 'height') {
            this.#updateSize();
        } else if (name === 'fit') {
            this.#draw();
        } else if (name === 'fetch' && value === 'all') {
            this.fetchAll();
        } else if (name === 'loading' && value !== 'lazy' && this.#observer) {
            this.#observer.disconnect();
            this.#observer = null;
            this.#load();
        }
    }

    // -- loading ----------------------------------------------------------------

    #scheduleLoad() {
        if (this.loading !== 'lazy' || typeof IntersectionObserver !== 'function') { this.#load(); return; }
        this.#observer?.disconnect();
        this.#observer = new IntersectionObserver((entries) => {
            if (entries.some((e) => e.isIntersecting)) {
                this.#observer.disconnect();
                this.#observer = null;
                this.#load();
            }
        }, { rootMargin: '1250px 0px' });  // about a screen ahead, as browsers do for lazy images
        this.#observer.observe(this);
    }

    #cancel() {
        const s = this.#state;
        if (!s) return;
        s.cancelled = true;
        decoderPool().closeSession(s.session);
        clearTimeout(s.timer);
        s.abort?.abort();
        for (const f of s.wholeWaiters) f();
        this.#state = null;
    }

    #load() {
        this.#cancel();
        this.classList.remove('failed');
        const s = {
            url: this.src, abort: null, cancelled: false, fetching: false, stopping: false, stopped: false,
            started: performance.now(), costPerPixel: 0,
            ended: false, done: false, failure: null, error: null, decoder: null,
            buffer: new Uint8Array(0), received: 0, total: 0, validator: '', ranges: false, wantAll: false,
            info: null, facts: null, factsAt: -1,
            decoding: false, pictureBytes: 0, pictureReduction: 0, pictureFor: 0, pictureLevels: 0, decodeEnded: 0, decodeCost: 0,
            walkNotBefore: 0, timer: 0, session: null, advancing: false,
            sharp: false, wholeWaiters: [],
        };
        this.#state = s;
        this.#showMessage('');
        this.#updateSize();
        loadZelDecoder().then((d) => decoderPool().warm(d), () => {});
        this.#download(s, 0);
    }

    #credentials() {
        return this.crossOrigin === 'use-credentials' ? 'include' : 'same-origin';
    }

    // Fetches the file from byte `from` on (a Range request with If-Range
    // after a stop), appending to what is there.
    async #download(s, from) {
        s.fetching = true;
        s.stopped = false;
        const abort = s.abort = new AbortController();
        try {
            const headers = {};
            if (from > 0) {
                headers.Range = `bytes=${from}-`;
                // If-Range is no CORS-safe header: cross-origin resumes check the total instead.
                if (s.validator && sameOrigin(s.url)) headers['If-Range'] = s.validator;
            }
            const [response, decoder] = await Promise.all([
                fetch(s.url, { signal: abort.signal, headers, mode: 'cors', credentials: this.#credentials() }),
                loadZelDecoder()]);
            s.decoder = decoder;
            if (s.cancelled) return;
            const encoded = !!response.headers.get('content-encoding');
            if (from > 0 && response.status === 206) {
                const m = /^bytes (\d+)-\d+\/(\d+|\*)$/.exec(response.headers.get('content-range') || '');
                if (!m || Number(m[1]) !== from || (m[2] !== '*' && s.total && Number(m[2]) !== s.total)) {
                    // Not the rest of the same file: start again from its beginning.
                    abort.abort();
                    this.#restart(s);
                    return this.#download(s, 0);
                }
            } else {
                if (!response.ok) throw new Error(`HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`);
                if (from > 0) this.#restart(s);  // the whole file again (changed, or no ranges after all)
                s.total = encoded ? 0 : Number(response.headers.get('content-length')) || 0;
                s.validator = response.headers.get('etag') || response.headers.get('last-modified') || '';
                // Stopping early pays only where the rest can be had later.
                s.ranges = !encoded && s.total > 0 && /\bbytes\b/i.test(response.headers.get('accept-ranges') || '');
                if (s.total && s.buffer.length < s.total) {
                    const b = new Uint8Array(s.total);
                    b.set(s.buffer.subarray(0, s.received));
                    s.buffer = b;
                }
            }
            const reader = response.body.getReader();
            for (;;) {
                const { done, value } = await reader.read();
                if (s.cancelled) return;
                if (done) break;
                this.#append(s, value);
                if (!s.info && this.#readHeader(s)) return;
                this.#afterData(s);
                if (s.stopping) { abort.abort(); throw new DOMException('stopped', 'AbortError'); }
            }
            if (s.total && s.received < s.total && !encoded)
                throw new Error(`the connection closed after ${s.received} of ${s.total} bytes`);
            s.ended = true;
        } catch (e) {
            if (s.cancelled) return;
            if (s.stopping) {
                s.stopping = false;
                s.stopped = true;
            } else {
                s.failure = await fetchFailure(s.url, e, undefined);
                if (s.cancelled) return;
                if (!s.received) { s.fetching = false; this.#fail(s, 'Could not load image', s.failure); return; }
                s.ended = true;  // broken off: the picture of what came stays
            }
        }
        s.fetching = false;
        if (!s.info && this.#readHeader(s, true)) return;
        this.#progress(s);
        this.#settle(s);
    }

    #restart(s) {
        decoderPool().closeSession(s.session);
        s.session = null;
        s.received = 0;
        s.info = null;
        s.facts = null;
        s.factsAt = -1;
        s.pictureBytes = 0;
        s.total = 0;
    }

    #append(s, chunk) {
        const end = s.received + chunk.length;
        if (end > s.buffer.length) {
            // Unannounced or longer than announced: grow geometrically.
            const grown = new Uint8Array(Math.max(end, s.buffer.length * 2, 65536));
            grown.set(s.buffer.subarray(0, s.received));
            s.buffer = grown;
        }
        s.buffer.set(chunk, s.received);
        s.received = end;
    }

    // Reads the header once enough has arrived; true when the stream turned out
    // invalid (and the element failed).
    #readHeader(s, atEnd = false) {
        let info = null;
        try {
            info = s.decoder.readInfo(s.buffer.subarray(0, s.received));
        } catch (e) {
            s.abort?.abort();
            s.fetching = false;
            this.#fail(s, INVALID_TEXT, e.message);
            return true;
        }
        const refused = info && s.decoder.planesError(info);
        if (refused) {
            s.abort?.abort();
            s.fetching = false;
            this.#fail(s, INVALID_TEXT, refused.message);
            return true;
        }
        if (info) {
            s.info = info;
            this.#updateSize();
        } else if (atEnd) {
            this.#fail(s, INVALID_TEXT, s.failure || 'Invalid ZEL image: the data ends inside the ZEL header');
            return true;
        }
        return false;
    }

    // Block boundaries of what has arrived, where the decoder can tell them.
    #updateFacts(s, force = false) {
        if (!s.info || !s.decoder?.readLayout) return;
        // Each walk reads the whole prefix: walking again after an eighth more
        // keeps the cost near eight walks of the file.  Where no stop can come
        // of it, at most a quarter of a core's time too.
        const canStop = s.ranges && this.fetch !== 'all' && !s.wantAll && this.#wantedReduction(s.info) > 0;
        if (!force && (s.received - s.factsAt < Math.max(1024, s.factsAt / 8) ||
            (!canStop && performance.now() < s.walkNotBefore))) return;
        const t0 = performance.now();
        try {
            s.facts = layoutFacts(s.decoder.readLayout(s.buffer.subarray(0, s.received)));
        } catch {
            s.facts = null;
        }
        s.factsAt = s.received;
        s.walkNotBefore = performance.now() + (performance.now() - t0) * (1 / WALK_SHARE - 1);
    }

    // The last block a picture for the box needs, and whether it is whole.
    #needed(s) {
        const r = this.#wantedReduction(s.info);
        const block = Math.max(0, s.info.levels - r);
        const facts = s.facts;
        const enough = !!facts && facts.levelsWhole > block;
        return { reduction: r, block, enough, end: enough ? Math.min(s.received, facts.endOf(block) || s.received) : s.received };
    }

    #afterData(s) {
        this.#progress(s);
        if (!s.info) return;
        this.#updateFacts(s);
        const need = this.#needed(s);
        if (need.enough && s.ranges && s.received < s.total && !s.wantAll && this.fetch !== 'all') s.stopping = true;
        this.#advance(s, need);
        this.#maybeDecode(s);
    }

    // Has the worker decode the blocks that have come whole, between
    // pictures: the one at the end then costs little more than its last blocks.
    #advance(s, need) {
        const pool = decoderPool();
        if (s.advancing || !pool.usable) return;
        if (s.session?.entry && need.end - s.session.sent < ADVANCE_STEP) return;
        s.session ||= pool.openSession();
        s.advancing = true;
        pool.stream(s.session, s.buffer, need.end, need.reduction, false).catch(() => {}).finally(() => { s.advancing = false; });
    }

    #maybeDecode(s) {
        if (!s.info || s.decoding || s.cancelled || s.done && !s.fetching) return;
        const need = this.#needed(s);
        const now = performance.now();
        const reduced = !!this.#picture && s.pictureFor > need.reduction;  // the box grew
        const levelsWhole = s.facts ? Math.min(s.facts.levelsWhole, need.block + 1) : null;
        // How long the rest of the file needs, and the next decode should take.
        const rate = s.received / Math.max(1, now - s.started);
        const reductionNext = levelsWhole ? Math.max(need.reduction, s.info.levels - levelsWhole) : need.reduction;
        const cost = s.costPerPixel * (s.info.width >> reductionNext) * (s.info.height >> reductionNext);
        const due = decodeDue(s.decoder, {
            bytes: need.end, shownBytes: this.#picture ? s.pictureBytes : 0, headerBits: s.info.headerBits,
            levelsWhole, shownLevelsWhole: s.pictureLevels, sinceMs: now - s.decodeEnded, decodeMs: s.decodeCost,
            restMs: s.total ? (s.total - s.received) / rate : 0, nextDecodeMs: cost, resized: reduced,
        });
        if (due.when === 'now') this.#decode(s, need, levelsWhole);
        else if (due.when === 'later' && !s.timer)
            s.timer = setTimeout(() => { s.timer = 0; this.#maybeDecode(s); }, Math.ceil(due.wait) + 1);
    }

    // The download is over (ended or stopped): the last picture for the box,
    // then load or error.
    #settle(s) {
        if (s.decoding || s.cancelled || !s.info) return;
        clearTimeout(s.timer);
        s.timer = 0;
        const need = this.#needed(s);
        // (A picture of more bytes than the reduction needs is the same picture.)
        if (!this.#picture || s.pictureBytes < need.end || s.pictureReduction !== need.reduction) {
            if (!s.finalTried || s.finalTried.end !== need.end || s.finalTried.reduction !== need.reduction) {
                s.finalTried = { end: need.end, reduction: need.reduction };
                this.#decode(s, need, s.facts ? Math.min(s.facts.levelsWhole, need.block + 1) : null);
                return;
            }
        }
        if (!this.#picture) { this.#fail(s, INVALID_TEXT, s.failure || 'Invalid ZEL image: nothing could be decoded'); return; }
        const sharp = !s.failure && (s.ended || need.enough);
        if (sharp && !s.sharp) {
            s.sharp = true;
            this.dispatchEvent(new Event('sharp'));
        }
        if (!s.done) {
            // The worker's copy of the stream and its blocks go: a box that
            // grows later starts one again.
            decoderPool().closeSession(s.session);
            // Whether the file ends inside a block: one walk of it all, after its picture is drawn.
            if (s.ended && !s.failure) this.#updateFacts(s, true);
            s.done = true;
            s.error = s.failure;
            if (s.failure) {
                this.dispatchEvent(new CustomEvent('error', { detail: { reason: s.failure, partial: true } }));
            } else {
                const truncated = s.ended && !!s.facts && !s.facts.complete;
                this.dispatchEvent(new CustomEvent('load', { detail: { truncated, partial: !s.ended } }));
            }
        } else if (s.failure && !s.error) {
            // A resume that broke off: the picture it had stays.
            s.error = s.failure;
            this.dispatchEvent(new CustomEvent('error', { detail: { reason: s.failure, partial: true } }));
        }
        if (s.ended || s.failure) for (const f of s.wholeWaiters.splice(0)) f();
        else if (s.wantAll && s.stopped) this.#download(s, s.received);
    }

    async #decode(s, need, levelsWhole) {
        s.decoding = true;
        const t0 = performance.now();
        try {
            const forBox = this.#wantedReduction(s.info);
            const end = forBox === need.reduction ? need.end : this.#needed(s).end;
            // While only the coarse levels are in, a picture of those levels
            // alone shows the same and costs a fraction: the canvas enlarges it.
            let reduction = s.fetching && levelsWhole ? Math.max(forBox, Math.min(s.info.levels - 1, s.info.levels - levelsWhole)) : forBox;
            // The very first picture comes small, on the page, at once; the
            // worker (still starting) makes the next ones.
            while (s.fetching && !this.#picture && reduction < s.info.levels - 1 &&
                (s.info.width >> reduction) * (s.info.height >> reduction) > SMALL_PICTURE) reduction++;
            // Small pictures (the first ones) decode here at once: no worker to wait for.
            const small = s.decoder && (s.info.width >> reduction) * (s.info.height >> reduction) <= SMALL_PICTURE;
            const result = small ? pageDecode(s.decoder, s.buffer.subarray(0, end), reduction)
                : await decodeInWorker(s, end, reduction);
            const bitmap = await toBitmap(result);
            if (s.cancelled) { bitmap.close?.(); return; }
            this.#picture?.close?.();
            this.#picture = bitmap;
            s.pictureBytes = end;
            s.pictureLevels = levelsWhole ?? 0;
            s.pictureFor = forBox;
            s.pictureReduction = result.width < s.info.width ? Math.round(Math.log2(s.info.width / result.width)) : 0;
            this.#draw();
        } catch (e) {
            // The picture keeps its last content; this snapshot is not decoded again.
            if (s.cancelled) return;
            s.lastDecodeError = e.message;
        } finally {
            // The schedule keeps decoding to its share of a core from these.
            const cost = performance.now() - t0;
            s.decodeEnded = performance.now();
            s.decodeCost = cost;
            // Decoding costs about the same per pixel of the picture made.
            if (this.#picture) s.costPerPixel = cost / Math.max(1, this.#picture.width * this.#picture.height);
            s.decoding = false;
        }
        if (s.cancelled) return;
        this.#progress(s);
        if (s.fetching) this.#maybeDecode(s);
        else this.#settle(s);
    }

    #fail(s, text, reason) {
        s.done = true;
        s.ended = true;
        s.error = reason;
        clearTimeout(s.timer);
        this.classList.add('failed');
        this.#updateSize();
        this.#showMessage(text);
        this.#message.title = reason || '';
        for (const f of s.wholeWaiters.splice(0)) f();
        this.dispatchEvent(new CustomEvent('error', { detail: { reason, partial: false } }));
    }

    #progress(s) {
        this.dispatchEvent(new CustomEvent('progress', {
            detail: { bytesReceived: s.received, bytesTotal: s.total, bitsDecoded: this.bitsDecoded },
        }));
    }

    // -- size and drawing ---------------------------------------------------------

    #dimension(name) {
        const v = this.getAttribute(name);
        if (v === null || !/^\s*\d+(\.\d+)?\s*$/.test(v)) return null;
        return Number(v);
    }

    #updateLabel() {
        if (this.hasAttribute('alt')) this.setAttribute('aria-label', this.alt);
        else this.removeAttribute('aria-label');
        this.#message.title = this.alt;
        this.#fallbackText.textContent = this.alt;
    }

    // Like <img>: the attributes, else the picture's own size, with its aspect
    // ratio for whichever side CSS leaves open.  Author CSS wins over these.
    // A failed load without a picture sizes to its fallback and message.
    #updateSize() {
        const w = this.#dimension('width'), h = this.#dimension('height');
        const info = this.#state?.info;
        const failed = this.classList.contains('failed') && !info;
        const rules = [];
        const ratio = info ? `${info.width} / ${info.height}` : w && h ? `${w} / ${h}` : null;
        if (ratio && !failed) rules.push(`aspect-ratio: ${ratio}`);
        if (w !== null) rules.push(`width: ${w}px`);
        else if (h === null && !failed) rules.push(`width: ${info ? info.width : 0}px`);
        if (h !== null) rules.push(`height: ${h}px`);
        else if (!ratio && !failed) rules.push('height: 0px');
        const text = `:host { ${rules.join('; ')} }`;
        if (text !== this.#sizeStyle.textContent) {
            this.#sizeStyle.textContent = text;
            this.#sizeDirty = this.isConnected;
        }
        // Children are the fallback; without any, the alt text is.
        const hasChildren = [...this.childNodes].some((n) => n.nodeType === 1 || (n.nodeType === 3 && n.data.trim()));
        this.#fallbackText.hidden = hasChildren;
    }

    #resized(entry) {
        const dpr = window.devicePixelRatio || 1;
        const dev = entry.devicePixelContentBoxSize?.[0];
        const css = entry.contentBoxSize?.[0];
        const w = css ? css.inlineSize : entry.contentRect.width, h = css ? css.blockSize : entry.contentRect.height;
        // The exact device pixels where the browser gives them (and they agree with the ratio).
        const exact = dev && Math.abs(dev.inlineSize - w * dpr) <= 1 && Math.abs(dev.blockSize - h * dpr) <= 1;
        this.#box = { w, h, dpr, devW: exact ? dev.inlineSize : Math.round(w * dpr), devH: exact ? dev.blockSize : Math.round(h * dpr) };
        this.#sizeDirty = false;
        this.#draw();
        // Grown beyond what the picture was decoded for: fetch and decode finer.
        const s = this.#state;
        if (!s?.info || !this.#picture || s.pictureFor <= this.#wantedReduction(s.info)) return;
        s.sharp = false;
        if (s.fetching) this.#maybeDecode(s);
        else if (s.stopped && !this.#needed(s).enough) this.#download(s, s.received);
        else this.#settle(s);
    }

    // The coarsest reduction that still gives at least a device pixel per
    // picture pixel where the picture is drawn, and that keeps the picture
    // within the default limit of samples.
    #wantedReduction(info) {
        if (!info) return 0;
        const most = Math.max(0, info.levels - 1);
        let a = 0;
        // The box may not have been reported since the size rules changed
        // (the header gave the aspect ratio): ask for it at once.
        if (this.#sizeDirty && this.isConnected) {
            const b = this.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
            if (b.width && b.height) this.#box = { ...this.#box, w: b.width, h: b.height, dpr, devW: Math.round(b.width * dpr), devH: Math.round(b.height * dpr) };
        }
        if (this.#box.devW && this.#box.devH) {
            let tw = this.#box.devW, th = this.#box.devH;
            if (this.fit === 'contain') {
                const r = containRect(info.width, info.height, this.#box.w, this.#box.h);
                tw = r.w * this.#box.dpr;
                th = r.h * this.#box.dpr;
            }
            while (a < most && (info.width >> (a + 1)) >= tw && (info.height >> (a + 1)) >= th) a++;
        }
        while (a < most && (info.width >> a) * (info.height >> a) * info.channels > DEFAULT_MAX_SAMPLES) a++;
        return a;
    }

    #clear() {
        const c = this.#canvas;
        c.getContext('2d').clearRect(0, 0, c.width, c.height);
        this.#showMessage('');
        this.classList.remove('failed');
    }

    #draw() {
        const c = this.#canvas, { devW, devH, dpr, w: boxW, h: boxH } = this.#box;
        if (!devW || !devH) return;
        if (c.width !== devW || c.height !== devH) { c.width = devW; c.height = devH; }
        const ctx = c.getContext('2d');
        const picture = this.#picture, info = this.#state?.info;
        ctx.clearRect(0, 0, devW, devH);
        if (!picture || !info) return;
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        if (this.fit === 'contain') {
            // Shrunk to fit and centred on white, never enlarged; sized in CSS pixels.
            const r = containRect(info.width, info.height, boxW, boxH);
            ctx.fillStyle = '#fff';
            ctx.fillRect(0, 0, devW, devH);
            const x = Math.round(r.x * dpr), y = Math.round(r.y * dpr);
            ctx.drawImage(picture, x, y, Math.round((r.x + r.w) * dpr) - x, Math.round((r.y + r.h) * dpr) - y);
        } else {
            ctx.drawImage(picture, 0, 0, devW, devH);
        }
    }

    #showMessage(text) {
        this.#message.textContent = text;
    }

    // The full-size picture of everything received: the drawn one when it is
    // that, else a decode at full size.
    async #fullPicture() {
        const s = this.#state;
        if (!s || !this.#picture) return null;
        if (!s.pictureReduction && s.pictureBytes === s.received) return this.#picture;
        const result = await decodeOffThread(s.buffer.subarray(0, s.received), 0);
        return toBitmap(result);
    }

    // -- context menu and its commands ------------------------------------------------

    #available() {
        const s = this.#state, loaded = !!(s && s.done && !s.failure && this.#picture);
        return {
            'save-zel': loaded, 'save-png': loaded, 'copy-image': loaded, 'open-image': loaded,
            'copy-address': !!this.getAttribute('src'), about: true,
        };
    }

    #openMenu(e) {
        e.preventDefault();
        const available = this.#available();
        for (const b of this.#menu.querySelectorAll('button'))
            b.setAttribute('aria-disabled', String(!available[b.dataset.action]));
        // From the keyboard the event has no pointer position: open at the element.
        const rect = this.getBoundingClientRect();
        const fromKeyboard = e.button !== 2 && e.clientX === 0 && e.clientY === 0;
        let x = fromKeyboard ? rect.left + 4 : e.clientX, y = fromKeyboard ? rect.top + 4 : e.clientY;
        this.#menu.showPopover();
        const m = this.#menu.getBoundingClientRect();
        x = Math.max(0, Math.min(x, window.innerWidth - m.width));
        y = Math.max(0, Math.min(y, window.innerHeight - m.height));
        this.#menu.style.left = `${x}px`;
        this.#menu.style.top = `${y}px`;
        this.#menuFocusBack = true;
        this.#menu.querySelector('button').focus();
    }

    #menuKey(e) {
        const items = [...this.#menu.querySelectorAll('button')];
        const at = items.indexOf(this.shadowRoot.activeElement);
        const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
        if (move !== undefined) {
            e.preventDefault();
            items[(move + items.length) % items.length].focus();
        } else if (e.key === 'Tab') {
            e.preventDefault();
            this.#menu.hidePopover();
        }
    }

    async #runCommand(action) {
        this.#menuFocusBack = action !== 'about';
        this.#menu.hidePopover();
        const s = this.#state;
        const name = defaultSaveName(this.src) || 'image.zel';
        try {
            // Saving, copying and opening give the whole file, whatever the box needed.
            // (The clipboard takes a promise, so that the click's activation is not spent waiting.)
            if (['save-zel', 'save-png', 'open-image'].includes(action)) await this.fetchAll();
            switch (action) {
            case 'save-zel':
                this.#save(new Blob([this.receivedBytes], { type: 'image/x-zel' }), name);
                break;
            case 'save-png':
                this.#save(await this.toBlob(), name.replace(/\.zel$/i, '') + '.png');
                break;
            case 'copy-image':
                await navigator.clipboard.write([new ClipboardItem({ 'image/png': this.fetchAll().then(() => this.toBlob()) })]);
                break;
            case 'copy-address':
                await navigator.clipboard.writeText(this.src);
                break;
            case 'open-image': {
                const url = URL.createObjectURL(await this.toBlob());
                window.open(url, '_blank');
                setTimeout(() => URL.revokeObjectURL(url), 60000);
                break;
            }
            case 'about':
                this.#showAbout(s);
                break;
            }
            this.dispatchEvent(new CustomEvent('zel-command', { detail: { action } }));
        } catch (e) {
            this.dispatchEvent(new CustomEvent('zel-command', { detail: { action, error: e.message || String(e) } }));
        }
    }

    #save(blob, name) {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = name;
        this.shadowRoot.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }

    #showAbout(s) {
        const rows = [['URL', this.src || '(none)']];
        if (s?.info) {
            if (s.ended && !s.failure) rows.push(['Size', `${s.received.toLocaleString('en')} bytes`]);
            else rows.push(['Received', `${s.received.toLocaleString('en')} bytes${s.total ? ` of ${s.total.toLocaleString('en')}` : ''}${s.failure ? ' (broken off)' : s.stopped ? ' (all this size needs)' : ''}`]);
            rows.push(['Dimensions', `${s.info.width} × ${s.info.height} pixels`],
                ['Channels', String(s.info.channels)], ['YCbCr', s.info.ycbcr ? 'yes' : 'no']);
            if (this.#picture && s.pictureReduction) rows.push(['Shown at', `1/${1 << s.pictureReduction} size`]);
        }
        const table = this.#about.querySelector('table');
        table.replaceChildren(...rows.map(([k, v]) => {
            const tr = document.createElement('tr');
            const th = document.createElement('th'), td = document.createElement('td');
            th.textContent = k;
            td.textContent = v;
            tr.append(th, td);
            return tr;
        }));
        loadZelDecoder().then((d) => {
            this.#about.querySelector('p').textContent = `<zel-image> ${VERSION}, decoder libwavelet ${d.version} (WebAssembly)`;
        }, () => {});
        this.#about.querySelector('p').textContent = `<zel-image> ${VERSION}`;
        this.#about.addEventListener('close', () => this.focus(), { once: true });
        this.#about.showModal();
    }
}

if (!customElements.get('zel-image')) customElements.define('zel-image', ZelImage);

export { wasmLocation };
