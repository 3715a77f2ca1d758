// <zel-image src="pic.zel" fit="contain|fill" alt="...">: a ZEL picture that
// appears early and sharpens while it downloads.  The stream is fetched with a
// streaming reader; what has arrived is decoded again and again in a worker
// (the codec's own decoder as WebAssembly) on the schedule of the old browser
// plug-in, and drawn into a canvas.
import { loadZelDecoder, setWasmLocation as setPageWasmLocation, wasmLocation, ZelError } from './decode.js';

export { decodeZel, loadZelDecoder, ZelError } from './decode.js';

export const VERSION = '2.7.0';

const FIRST_DECODE_STEP = 1024;      // bits before the first progressive decode
const DECODE_STEP_GROWTH = 3;        // each later one waits for three times as many new bits
const INVALID_TEXT = 'Invalid ZEL image';

let explicitWasm = null;

/** Where the module's zel-wasm.js and .wasm are, for pages that move them from dist/. */
export function setWasmLocation(url) {
    explicitWasm = new URL(String(url).replace(/\/?$/, '/'), document.baseURI).href;
    setPageWasmLocation(explicitWasm);
}

// Seconds between progressive decodes: larger pictures with more channels
// decode less often.  Sizes are the coded (power-of-two) planes'.
export function decodeInterval(info) {
    return Math.trunc(2 * info.channels * (info.paddedWidth + info.paddedHeight) / 3072);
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
    const text = String(url || '');
    const dot = text.lastIndexOf('.') + 1;
    const part = Math.max(text.lastIndexOf('/'), text.lastIndexOf(':'), text.lastIndexOf('=')) + 1;
    if (dot > 0 && text.slice(dot).toLowerCase() === 'zel') return text.slice(part);
    return '';
}

// ---------------------------------------------------------------------------
// Decoding off the page's thread: a few workers shared by all elements.

class DecoderPool {
    constructor() {
        this.workers = [];
        this.pending = new Map();
        this.nextId = 1;
        this.broken = typeof Worker !== 'function';
        this.size = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
    }

    spawn() {
        const worker = new Worker(new URL('./zel-worker.js', import.meta.url), { type: 'module' });
        const entry = { worker, jobs: new Set() };
        worker.onmessage = ({ data }) => this.settle(entry, data.id, data);
        worker.onerror = (e) => {
            e.preventDefault();
            // A worker that cannot start fails its jobs; decoding moves to the page.
            this.broken = true;
            this.workers = this.workers.filter((w) => w !== entry);
            for (const id of entry.jobs) this.settle(entry, id, { id, error: { name: 'Error', message: e.message || 'worker failed' } });
            worker.terminate();
        };
        this.workers.push(entry);
        return entry;
    }

    settle(entry, id, data) {
        const job = this.pending.get(id);
        if (!job) return;
        this.pending.delete(id);
        entry.jobs.delete(id);
        if (data.error) {
            const e = data.error.name === 'ZelError' ? new ZelError(data.error.message, data.error.code) : new Error(data.error.message);
            job.reject(e);
        } else {
            job.resolve(data);
        }
    }

    async decode(bytes, bits, reduction) {
        if (!this.broken) {
            try {
                let entry = this.workers.find((w) => w.jobs.size === 0);
                if (!entry) entry = this.workers.length < this.size ? this.spawn()
                    : this.workers.reduce((a, b) => (a.jobs.size <= b.jobs.size ? a : b));
                const id = this.nextId++;
                entry.jobs.add(id);
                return await new Promise((resolve, reject) => {
                    this.pending.set(id, { resolve, reject });
                    entry.worker.postMessage({ id, wasm: explicitWasm, bytes, bits, reduction }, [bytes.buffer]);
                });
            } catch (e) {
                if (!this.broken || e instanceof ZelError) throw e;
                // The worker could not start: the bytes went with it, so the caller retries.
                throw Object.assign(new Error('worker unavailable'), { retry: true });
            }
        }
        const decoder = await loadZelDecoder();
        const r = decoder.decode(bytes, { bits, reduction });
        return { width: r.width, height: r.height, channels: r.channels, ycbcr: r.ycbcr, rgba: r.imageData.data };
    }
}

let pool = null;
const decoderPool = () => (pool ||= new DecoderPool());

async function decodeOffThread(bytes, bits, reduction) {
    try {
        return await decoderPool().decode(bytes.slice(), bits, reduction);
    } catch (e) {
        if (e.retry) return decoderPool().decode(bytes.slice(), bits, reduction);
        throw e;
    }
}

async function toBitmap(result) {
    if (result.bitmap) return result.bitmap;
    const data = new ImageData(new Uint8ClampedArray(result.rgba.buffer || result.rgba), result.width, result.height);
    return createImageBitmap(data);
}

// ---------------------------------------------------------------------------

const STYLE = `
:host { display: inline-block; position: relative; overflow: hidden; vertical-align: baseline;
  box-sizing: content-box; }
:host(:focus-visible) { outline: 2px solid Highlight; outline-offset: 1px; }
canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; display: block; }
.message { position: absolute; inset: 0; display: none; align-items: center; justify-content: center;
  padding: 4px; font: 13px system-ui, sans-serif; color: #a00; background: #fff; border: 1px solid #ccc;
  box-sizing: border-box; text-align: center; overflow: hidden; }
.message.shown { display: flex; }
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

const MENU = [
    ['save-zel', 'Save as ZEL…'],
    ['save-png', 'Save as PNG…'],
    ['copy-image', 'Copy image'],
    ['copy-address', 'Copy image address'],
    ['open-image', 'Open image in new tab'],
    null,
    ['about', 'About this image…'],
];

export class ZelImage extends HTMLElement {
    static get observedAttributes() { return ['src', 'fit', 'alt', 'width', 'height', 'loading']; }

    constructor() {
        super();
        const root = this.attachShadow({ mode: 'open' });
        root.innerHTML = `<style>${STYLE}</style><style class="size"></style>
<canvas part="canvas" aria-hidden="true"></canvas><div class="message" part="message" aria-hidden="true"></div>
<div class="menu" part="menu" role="menu" popover="auto" aria-label="Image"></div>
<dialog part="about" aria-labelledby="about-title"><h2 id="about-title">About this image</h2>
<table></table><p></p><form method="dialog"><button value="ok" autofocus>OK</button></form></dialog>`;
        this._canvas = root.querySelector('canvas');
        this._message = root.querySelector('.message');
        this._sizeStyle = root.querySelector('style.size');
        this._menu = root.querySelector('.menu');
        this._about = root.querySelector('dialog');
        for (const item of MENU) {
            if (!item) { this._menu.append(document.createElement('hr')); continue; }
            const b = document.createElement('button');
            b.setAttribute('role', 'menuitem');
            b.dataset.action = item[0];
            b.textContent = item[1];
            b.tabIndex = -1;
            this._menu.append(b);
        }
        this._menu.addEventListener('click', (e) => {
            const b = e.target.closest('button');
            if (b && b.getAttribute('aria-disabled') !== 'true') this._runCommand(b.dataset.action);
        });
        this._menu.addEventListener('keydown', (e) => this._menuKey(e));
        this._menu.addEventListener('toggle', (e) => { if (e.newState === 'closed' && this._menuFocusBack) this.focus(); });
        this.addEventListener('contextmenu', (e) => this._openMenu(e));
        this._state = null;
        this._picture = null;
        this._box = { w: 0, h: 0, dpr: 1 };
        this._resizeObserver = new ResizeObserver((entries) => this._resized(entries[entries.length - 1]));
        this._observer = null;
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
    get width() { return this._dimension('width') ?? (this._box.w || 0); }
    set width(v) { this.setAttribute('width', v); }
    get height() { return this._dimension('height') ?? (this._box.h || 0); }
    set height(v) { this.setAttribute('height', v); }
    get naturalWidth() { return this._state?.info?.width || 0; }
    get naturalHeight() { return this._state?.info?.height || 0; }
    get channels() { return this._state?.info?.channels || 0; }
    get ycbcr() { return !!this._state?.info?.ycbcr; }
    /** True once the whole stream has arrived and its final picture is drawn (or it failed). */
    get complete() { return !this._state || this._state.done; }
    /** Why the last load failed or broke off (null when it did not). */
    get error() { return this._state?.error || null; }
    get bytesReceived() { return this._state?.received || 0; }
    get bitsDecoded() { return this._state?.pictureBits || 0; }
    /** How many times the shown picture was halved to fit the element (0: full size). */
    get reduction() { return this._picture ? this._state?.pictureReduction || 0 : 0; }
    /** The bytes received so far, as a ZEL file. */
    get receivedBytes() { return this._state ? this._state.buffer.slice(0, this._state.received) : new Uint8Array(0); }

    /** The full-size picture of everything received so far, as a PNG blob (null without a picture). */
    async toBlob() {
        const bitmap = await this._fullPicture();
        if (!bitmap) return null;
        const canvas = document.createElement('canvas');
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        canvas.getContext('2d').drawImage(bitmap, 0, 0);
        return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    }

    connectedCallback() {
        if (!this.hasAttribute('role')) this.setAttribute('role', 'img');
        if (!this.hasAttribute('tabindex')) this.tabIndex = 0;
        this._updateLabel();
        this._updateSize();
        try {
            this._resizeObserver.observe(this, { box: 'device-pixel-content-box' });
        } catch {
            this._resizeObserver.observe(this);
        }
        if (!this._state && this.getAttribute('src')) this._scheduleLoad();
    }

    disconnectedCallback() {
        this._resizeObserver.disconnect();
        this._observer?.disconnect();
        this._observer = null;
        // A removed element stops downloading; put back, it starts again.
        if (this._state && !this._state.done) this._cancel();
    }

    attributeChangedCallback(name, old, value) {
        if (old === value) return;
        if (name === 'src') {
            this._cancel();
            this._picture = null;
            this._clear();
            if (this.isConnected && value) this._scheduleLoad();
        } else if (name === 'alt') {
            this._updateLabel();
        } else if (name === 'width' || name === 'height') {
            this._updateSize();
        } else if (name === 'fit') {
            this._draw();
        } else if (name === 'loading' && value !== 'lazy' && this._observer) {
            this._observer.disconnect();
            this._observer = null;
            this._load();
        }
    }

    // -- loading ----------------------------------------------------------------

    _scheduleLoad() {
        if (this.loading !== 'lazy' || typeof IntersectionObserver !== 'function') { this._load(); return; }
        this._observer?.disconnect();
        this._observer = new IntersectionObserver((entries) => {
            if (entries.some((e) => e.isIntersecting)) {
                this._observer.disconnect();
                this._observer = null;
                this._load();
            }
        }, { rootMargin: '1250px 0px' });  // about a screen ahead, as browsers do for lazy images
        this._observer.observe(this);
    }

    _cancel() {
        if (!this._state) return;
        this._state.cancelled = true;
        clearTimeout(this._state.timer);
        this._state.abort.abort();
        this._state = null;
    }

    async _load() {
        this._cancel();
        const url = this.src;
        const s = {
            url, abort: new AbortController(), cancelled: false, done: false, ended: false, failure: null,
            buffer: new Uint8Array(0), received: 0, total: 0,
            info: null, decodedBits: 0, decodeStep: FIRST_DECODE_STEP, lastDecodeTime: performance.now() / 1000,
            decoding: false, pictureBits: 0, pictureReduction: 0, loaded: false, timer: 0,
        };
        this._state = s;
        this._showMessage('');
        let decoder;
        try {
            const [response, d] = await Promise.all([fetch(url, { signal: s.abort.signal }), loadZelDecoder()]);
            decoder = d;
            if (s.cancelled) return;
            if (!response.ok) throw new Error(`HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`);
            s.total = Number(response.headers.get('content-length')) || 0;
            if (!response.headers.get('content-encoding') && s.total) s.buffer = new Uint8Array(s.total);
            const reader = response.body.getReader();
            for (;;) {
                const { done, value } = await reader.read();
                if (s.cancelled) return;
                if (done) break;
                this._append(s, value);
                if (!s.info && this._readHeader(s, decoder)) return;
                this._progress(s);
                this._maybeDecode(s);
            }
            if (s.total && s.received < s.total && !response.headers.get('content-encoding'))
                throw new Error(`the connection closed after ${s.received} of ${s.total} bytes`);
        } catch (e) {
            if (s.cancelled || s.done) return;
            s.failure = e.name === 'AbortError' ? 'the download was stopped' : (e.message || String(e));
            if (!decoder) { this._fail(s, `Could not load image: ${s.failure}`, s.failure); return; }
        }
        if (s.cancelled || s.done) return;
        s.ended = true;
        if (!s.info && s.failure && !s.received) { this._fail(s, 'Could not load image', s.failure); return; }
        if (!s.info && this._readHeader(s, decoder, true)) return;
        s.loaded = !s.failure;
        this._finalDecode(s);
    }

    _append(s, chunk) {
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
    _readHeader(s, decoder, atEnd = false) {
        let info = null;
        try {
            info = decoder.readInfo(s.buffer.subarray(0, s.received));
        } catch (e) {
            s.abort.abort();
            this._fail(s, INVALID_TEXT, e.message);
            return true;
        }
        if (info) {
            s.info = info;
            this._updateSize();
        } else if (atEnd) {
            this._fail(s, INVALID_TEXT, s.failure || 'Invalid ZEL image: the data ends inside the ZEL header');
            return true;
        }
        return false;
    }

    _maybeDecode(s) {
        if (!s.info || s.decoding || s.cancelled || s.ended) return;
        const receivedBits = s.received * 8;
        if (receivedBits - s.decodedBits < s.decodeStep) return;
        const wait = decodeInterval(s.info) - (performance.now() / 1000 - s.lastDecodeTime);
        if (wait > 0) {
            // Enough has arrived: decode when the interval is over, even if the stream stalls till then.
            s.timer ||= setTimeout(() => { s.timer = 0; this._maybeDecode(s); }, wait * 1000 + 1);
            return;
        }
        if (receivedBits === s.decodedBits && this._picture) return;
        s.lastDecodeTime = performance.now() / 1000;
        s.decodeStep *= DECODE_STEP_GROWTH;
        this._decode(s);
    }

    _finalDecode(s) {
        if (s.decoding) return;  // runs again when the current decode is drawn
        if (s.received * 8 !== s.decodedBits || !this._picture || s.pictureReduction > this._wantedReduction(s.info))
            this._decode(s);
        else
            this._finish(s);
    }

    async _decode(s) {
        s.decoding = true;
        s.decodedBits = s.received * 8;
        const bits = s.decodedBits;
        try {
            await this._sizeSettled();
            const reduction = this._wantedReduction(s.info);
            const result = await decodeOffThread(s.buffer.subarray(0, s.received), 0, reduction);
            const bitmap = await toBitmap(result);
            if (s.cancelled) { bitmap.close?.(); return; }
            this._picture?.close?.();
            this._picture = bitmap;
            s.pictureBits = bits;
            s.pictureReduction = result.width < s.info.width ? Math.round(Math.log2(s.info.width / result.width)) : 0;
            this._draw();
        } catch (e) {
            // The picture keeps its last content; this snapshot is not decoded again.
            if (s.cancelled) return;
            if (!this._picture && s.ended) { s.decoding = false; this._fail(s, INVALID_TEXT, e.message); return; }
        }
        s.decoding = false;
        this._progress(s);
        if (s.ended) this._finalDecode(s);
        else this._maybeDecode(s);
    }

    _finish(s) {
        if (s.done) return;
        s.done = true;
        s.error = s.failure;
        if (s.failure) this.dispatchEvent(new CustomEvent('error', { detail: { reason: s.failure, partial: !!this._picture } }));
        else this.dispatchEvent(new Event('load'));
    }

    _fail(s, text, reason) {
        s.done = true;
        s.ended = true;
        s.error = reason;
        this._showMessage(text);
        this.dispatchEvent(new CustomEvent('error', { detail: { reason, partial: false } }));
    }

    _progress(s) {
        this.dispatchEvent(new CustomEvent('progress', {
            detail: { bytesReceived: s.received, bytesTotal: s.total, bitsDecoded: s.pictureBits },
        }));
    }

    // -- size and drawing ---------------------------------------------------------

    _dimension(name) {
        const v = this.getAttribute(name);
        if (v === null || !/^\s*\d+(\.\d+)?\s*$/.test(v)) return null;
        return Number(v);
    }

    _updateLabel() {
        if (this.hasAttribute('alt')) this.setAttribute('aria-label', this.alt);
        else this.removeAttribute('aria-label');
        this._message.title = this.alt;
    }

    // Like <img>: the attributes, else the picture's own size, with its aspect
    // ratio for whichever side CSS leaves open.  Author CSS wins over these.
    _updateSize() {
        const w = this._dimension('width'), h = this._dimension('height');
        const info = this._state?.info;
        const rules = [];
        const ratio = info ? `${info.width} / ${info.height}` : w && h ? `${w} / ${h}` : null;
        if (ratio) rules.push(`aspect-ratio: ${ratio}`);
        if (w !== null) rules.push(`width: ${w}px`);
        else if (h === null) rules.push(`width: ${info ? info.width : 0}px`);
        if (h !== null) rules.push(`height: ${h}px`);
        else if (!ratio) rules.push('height: 0px');
        const text = `:host { ${rules.join('; ')} }`;
        if (text !== this._sizeStyle.textContent) {
            this._sizeStyle.textContent = text;
            this._sizeDirty = this.isConnected;
        }
    }

    // Resolves once the element's box reflects its latest size rules (the
    // reduction depends on it); a box that does not change reports nothing, so
    // this waits a little at most.
    _sizeSettled() {
        if (!this._sizeDirty) return Promise.resolve();
        return new Promise((resolve) => {
            const done = () => { this._sizeWaiters = (this._sizeWaiters || []).filter((f) => f !== done); resolve(); };
            (this._sizeWaiters ||= []).push(done);
            setTimeout(done, 100);
        });
    }

    _resized(entry) {
        const dpr = window.devicePixelRatio || 1;
        const dev = entry.devicePixelContentBoxSize?.[0];
        const css = entry.contentBoxSize?.[0];
        const w = css ? css.inlineSize : entry.contentRect.width, h = css ? css.blockSize : entry.contentRect.height;
        // The exact device pixels where the browser gives them (and they agree with the ratio).
        const exact = dev && Math.abs(dev.inlineSize - w * dpr) <= 1 && Math.abs(dev.blockSize - h * dpr) <= 1;
        this._box = { w, h, dpr, devW: exact ? dev.inlineSize : Math.round(w * dpr), devH: exact ? dev.blockSize : Math.round(h * dpr) };
        this._sizeDirty = false;
        for (const f of this._sizeWaiters || []) f();
        this._draw();
        // Grown beyond what the picture was decoded for: decode finer.
        const s = this._state;
        if (s?.info && this._picture && !s.decoding && s.pictureReduction > this._wantedReduction(s.info)) {
            if (s.ended) this._decode(s);
        }
    }

    // The coarsest reduction that still gives at least a device pixel per
    // picture pixel where the picture is drawn.
    _wantedReduction(info) {
        if (!info || !this._box.devW || !this._box.devH) return 0;
        let tw = this._box.devW, th = this._box.devH;
        if (this.fit === 'contain') {
            const r = containRect(info.width, info.height, this._box.w, this._box.h);
            tw = r.w * this._box.dpr;
            th = r.h * this._box.dpr;
        }
        let a = 0;
        while (a < info.levels - 1 && (info.width >> (a + 1)) >= tw && (info.height >> (a + 1)) >= th) a++;
        return a;
    }

    _clear() {
        const c = this._canvas;
        c.getContext('2d').clearRect(0, 0, c.width, c.height);
        this._showMessage('');
    }

    _draw() {
        const c = this._canvas, { devW, devH, dpr, w: boxW, h: boxH } = this._box;
        if (!devW || !devH) return;
        if (c.width !== devW || c.height !== devH) { c.width = devW; c.height = devH; }
        const ctx = c.getContext('2d');
        const picture = this._picture, info = this._state?.info;
        if (!picture || !info) { ctx.clearRect(0, 0, devW, devH); return; }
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

    _showMessage(text) {
        this._message.textContent = text;
        this._message.classList.toggle('shown', !!text);
    }

    // The full-size picture: the drawn one, or a decode at full size when the
    // element shows a reduced one.
    async _fullPicture() {
        const s = this._state;
        if (!s || !this._picture) return null;
        if (!s.pictureReduction) return this._picture;
        const result = await decodeOffThread(s.buffer.subarray(0, s.pictureBits / 8), 0, 0);
        return toBitmap(result);
    }

    // -- context menu and its commands ------------------------------------------------

    _available() {
        const s = this._state, loaded = !!(s && s.done && s.loaded && this._picture);
        return {
            'save-zel': loaded, 'save-png': loaded, 'copy-image': loaded, 'open-image': loaded,
            'copy-address': !!this.getAttribute('src'), about: true,
        };
    }

    _openMenu(e) {
        e.preventDefault();
        const available = this._available();
        for (const b of this._menu.querySelectorAll('button'))
            b.setAttribute('aria-disabled', String(!available[b.dataset.action]));
        // From the keyboard the event has no pointer position: open at the element.
        const rect = this.getBoundingClientRect();
        const fromKeyboard = e.button !== 2 && e.clientX === 0 && e.clientY === 0;
        let x = fromKeyboard ? rect.left + 4 : e.clientX, y = fromKeyboard ? rect.top + 4 : e.clientY;
        this._menu.showPopover();
        const m = this._menu.getBoundingClientRect();
        x = Math.max(0, Math.min(x, window.innerWidth - m.width));
        y = Math.max(0, Math.min(y, window.innerHeight - m.height));
        this._menu.style.left = `${x}px`;
        this._menu.style.top = `${y}px`;
        this._menuFocusBack = true;
        this._menu.querySelector('button').focus();
    }

    _menuKey(e) {
        const items = [...this._menu.querySelectorAll('button')];
        const at = items.indexOf(this.shadowRoot.activeElement);
        const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
        if (move !== undefined) {
            e.preventDefault();
            items[(move + items.length) % items.length].focus();
        } else if (e.key === 'Tab') {
            e.preventDefault();
            this._menu.hidePopover();
        }
    }

    async _runCommand(action) {
        this._menuFocusBack = action !== 'about';
        this._menu.hidePopover();
        const s = this._state;
        const name = defaultSaveName(this.src) || 'image.zel';
        try {
            switch (action) {
            case 'save-zel':
                this._download(new Blob([this.receivedBytes], { type: 'image/x-zel' }), name);
                break;
            case 'save-png':
                this._download(await this.toBlob(), name.replace(/\.zel$/i, '') + '.png');
                break;
            case 'copy-image':
                await navigator.clipboard.write([new ClipboardItem({ 'image/png': this.toBlob() })]);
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
                this._showAbout(s);
                break;
            }
            this.dispatchEvent(new CustomEvent('zel-command', { detail: { action } }));
        } catch (e) {
            this.dispatchEvent(new CustomEvent('zel-command', { detail: { action, error: e.message || String(e) } }));
        }
    }

    _download(blob, name) {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = name;
        this.shadowRoot.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }

    _showAbout(s) {
        const rows = [['URL', this.src || '(none)']];
        if (s?.info) {
            if (s.done && s.loaded) rows.push(['Size', `${s.received.toLocaleString('en')} bytes`]);
            else rows.push(['Received', `${s.received.toLocaleString('en')} bytes${s.total ? ` of ${s.total.toLocaleString('en')}` : ''}${s.failure ? ' (broken off)' : ''}`]);
            rows.push(['Dimensions', `${s.info.width} × ${s.info.height} pixels`],
                ['Channels', String(s.info.channels)], ['YCbCr', s.info.ycbcr ? 'yes' : 'no']);
            if (this._picture && s.pictureReduction) rows.push(['Shown at', `1/${1 << s.pictureReduction} size`]);
        }
        const table = this._about.querySelector('table');
        table.replaceChildren(...rows.map(([k, v]) => {
            const tr = document.createElement('tr');
            const th = document.createElement('th'), td = document.createElement('td');
            th.textContent = k;
            td.textContent = v;
            tr.append(th, td);
            return tr;
        }));
        loadZelDecoder().then((d) => {
            this._about.querySelector('p').textContent = `<zel-image> ${VERSION}, decoder libwavelet ${d.version} (WebAssembly)`;
        }, () => {});
        this._about.querySelector('p').textContent = `<zel-image> ${VERSION}`;
        this._about.addEventListener('close', () => this.focus(), { once: true });
        this._about.showModal();
    }
}

if (!customElements.get('zel-image')) customElements.define('zel-image', ZelImage);

export { wasmLocation };
