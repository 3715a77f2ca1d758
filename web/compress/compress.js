// The compressor page: a picture decoded by the browser, coded as ZEL by the
// library's zel_encode in a worker, shown beside the original.
import { parseSize } from './size.js';

const $ = (id) => document.getElementById(id);
const DEFAULT_QUALITY = 75;

let picture = null;   // {name, width, height, channels, colour, samples, rgba}
let worker = null;
let job = 0;
let downloadUrl = null;

function status(text, error = false) {
    $('status').textContent = text;
    $('status').classList.toggle('error', error);
}

// The channels the converter would code for this file: PNG says in its header
// (tRNS becomes alpha, palettes RGB, as libpng expands them); other formats by
// their pixels (alpha where any pixel is not opaque, grey where R = G = B).
function pngChannels(bytes) {
    const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    if (bytes.length < 33 || sig.some((b, i) => bytes[i] !== b)) return 0;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const type = bytes[25];
    let trns = false;
    for (let at = 8; at + 8 <= bytes.length;) {
        const length = view.getUint32(at), name = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
        if (name === 'tRNS') trns = true;
        if (name === 'IDAT' || name === 'IEND') break;
        at += 12 + length;
    }
    const base = { 0: 1, 2: 3, 3: 3, 4: 2, 6: 4 }[type];
    if (!base) return 0;
    return base + (trns && (base === 1 || base === 3) ? 1 : 0);
}

function channelsFromPixels(rgba) {
    let alpha = false, grey = true;
    for (let i = 0; i < rgba.length && (grey || !alpha); i += 4) {
        if (rgba[i + 3] !== 255) alpha = true;
        if (rgba[i] !== rgba[i + 1] || rgba[i] !== rgba[i + 2]) grey = false;
    }
    return (grey ? 1 : 3) + (alpha ? 1 : 0);
}

function samplesOf(rgba, channels) {
    if (channels === 4) return new Uint8Array(rgba);
    const n = rgba.length / 4, out = new Uint8Array(n * channels);
    const pick = { 1: [0], 2: [0, 3], 3: [0, 1, 2] }[channels];
    for (let i = 0; i < n; i++) for (let k = 0; k < channels; k++) out[i * channels + k] = rgba[i * 4 + pick[k]];
    return out;
}

async function open(file) {
    status(`Reading ${file.name}…`);
    try {
        const head = new Uint8Array(await file.slice(0, 1 << 20).arrayBuffer());
        // Pixels as stored: no colour management, no premultiplied alpha.
        const bitmap = await createImageBitmap(file, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(bitmap, 0, 0);
        const rgba = ctx.getImageData(0, 0, bitmap.width, bitmap.height, { colorSpace: 'srgb' }).data;
        const channels = pngChannels(head) || channelsFromPixels(rgba);
        picture = { name: file.name, width: bitmap.width, height: bitmap.height, channels, colour: channels >= 3,
            samples: samplesOf(rgba, channels), rgba };
        bitmap.close();
    } catch (e) {
        picture = null;
        status(`${file.name}: this browser cannot read it as a picture (${e.message || e})`, true);
        return;
    }
    $('source').textContent = `${picture.name}: ${picture.width} × ${picture.height}, ${picture.channels} channel${picture.channels > 1 ? 's' : ''}`;
    const original = $('original');
    original.width = picture.width;
    original.height = picture.height;
    original.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(picture.rgba), picture.width, picture.height), 0, 0);
    updateSizeFromSlider();
    encode();
}

// The size slider runs on a log scale from 256 bytes to the raw size.
function sizeRange() {
    const raw = picture ? picture.width * picture.height * picture.channels : 1 << 20;
    return [Math.log(256), Math.log(Math.max(512, raw))];
}
function updateSizeFromSlider() {
    const [lo, hi] = sizeRange();
    const bytes = Math.round(Math.exp(lo + (hi - lo) * $('size-slider').value / 1000));
    $('size').value = String(bytes);
    $('size-note').textContent = picture ? `${(bytes * 8 / (picture.width * picture.height)).toFixed(3)} bits per pixel` : '';
}
function updateSliderFromSize() {
    try {
        const bytes = Number(parseSize($('size').value.trim()));
        const [lo, hi] = sizeRange();
        $('size-slider').value = String(Math.round(1000 * (Math.log(Math.max(1, bytes)) - lo) / (hi - lo)));
        $('size-note').textContent = picture ? `${(bytes * 8 / (picture.width * picture.height)).toFixed(3)} bits per pixel` : '';
    } catch (e) {
        $('size-note').textContent = e.message;
    }
}

function mode() { return new FormData($('settings')).get('mode'); }

function updateMode() {
    $('quality-row').hidden = mode() !== 'quality';
    $('size-row').hidden = mode() !== 'size';
}

function updateQuality(from) {
    const q = Math.max(1, Math.min(100, Math.round(Number(from.value) || DEFAULT_QUALITY)));
    $('quality').value = $('quality-slider').value = String(q);
    $('quality-note').textContent = q === 100 ? 'without loss' : `at least ${(10 + 0.4 * q).toFixed(1)} dB PSNR`;
}

function cancel() {
    worker?.terminate();
    worker = null;
    job++;
    busy(false);
    status('Cancelled.');
}

function busy(on) {
    $('encode').disabled = on;
    $('cancel').disabled = !on;
    $('progress').hidden = !on;
    if (on) $('progress').value = 0;
}

function encode() {
    if (!picture) { status('Open a picture first.', true); return; }
    let m, amount = 0;
    if (mode() === 'lossless') {
        m = 0;
    } else if (mode() === 'size') {
        try {
            amount = Number(parseSize($('size').value.trim()));
        } catch (e) {
            status(e.message, true);
            return;
        }
        if (amount < 1) { status('The size must be at least 1 byte.', true); return; }
        m = 1;
    } else {
        m = 2;
        amount = Number($('quality').value);
    }
    worker?.terminate();
    // A fresh worker per encode: cancelling one is terminating it.
    worker = new Worker(new URL('./compress-worker.js', import.meta.url), { type: 'module' });
    const id = ++job;
    busy(true);
    status(`Compressing ${picture.name}…`);
    worker.onmessage = ({ data }) => {
        if (data.id !== job) return;
        if (data.progress !== undefined) { $('progress').value = data.progress; return; }
        busy(false);
        if (data.error) { status(`${picture.name}: ${data.error}`, true); return; }
        show(data);
    };
    worker.onerror = (e) => { if (id === job) { busy(false); status(`The encoder failed: ${e.message || 'could not start'}`, true); } };
    const samples = picture.samples.slice();
    worker.postMessage({ id, pixels: samples.buffer, width: picture.width, height: picture.height, channels: picture.channels,
        colour: picture.colour, mode: m, amount }, [samples.buffer]);
}

function show(r) {
    const { width, height } = picture;
    const result = $('result');
    result.width = width;
    result.height = height;
    result.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.decoded.buffer), width, height), 0, 0);
    $('compare').hidden = false;
    moveDivider($('divider-slider').value / 1000);

    $('stat-size').textContent = `${r.stream.length.toLocaleString('en')} bytes (${(100 * r.stream.length / (width * height * picture.channels)).toFixed(2)} % of the raw samples)`;
    $('stat-bpp').textContent = (r.stream.length * 8 / (width * height)).toFixed(3);
    $('stat-psnr').textContent = Number.isFinite(r.psnr) ? `${r.psnr.toFixed(2)} dB` : '∞ (lossless)';
    $('stat-time').textContent = `${Math.round(r.time)} ms`;
    $('stats').hidden = false;

    const previews = $('previews');
    previews.replaceChildren(...r.previews.map((p) => {
        const figure = document.createElement('figure');
        const c = document.createElement('canvas');
        c.width = p.width;
        c.height = p.height;
        c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(p.rgba.buffer), p.width, p.height), 0, 0);
        const caption = document.createElement('figcaption');
        caption.textContent = `1/${p.part} of the file: ${p.bytes.toLocaleString('en')} bytes`;
        figure.append(c, caption);
        return figure;
    }));
    $('strip').hidden = false;

    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(new Blob([r.stream], { type: 'image/x-zel' }));
    const a = $('download');
    a.href = downloadUrl;
    a.download = picture.name.replace(/\.[^.]*$/, '') + '.zel';
    a.hidden = false;
    status(`Done: ${r.stream.length.toLocaleString('en')} bytes.`);
}

// The divider: ZEL on its left, the original on its right.
function moveDivider(t) {
    const f = Math.max(0, Math.min(1, t));
    $('result').style.clipPath = `inset(0 ${(100 * (1 - f)).toFixed(2)}% 0 0)`;
    $('divider').style.left = `${(100 * f).toFixed(2)}%`;
    $('divider-slider').value = String(Math.round(f * 1000));
}

const view = $('view');
view.addEventListener('pointerdown', (e) => {
    view.setPointerCapture(e.pointerId);
    const move = (ev) => { const b = $('original').getBoundingClientRect(); moveDivider((ev.clientX - b.left) / b.width); };
    move(e);
    view.onpointermove = move;
    view.onpointerup = () => { view.onpointermove = null; };
});
$('divider-slider').addEventListener('input', (e) => moveDivider(e.target.value / 1000));

$('file').addEventListener('change', (e) => { if (e.target.files[0]) open(e.target.files[0]); });
const drop = $('input');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer.files[0]) open(e.dataTransfer.files[0]);
});
$('settings').addEventListener('submit', (e) => { e.preventDefault(); encode(); });
$('settings').addEventListener('change', (e) => { if (e.target.name === 'mode') updateMode(); });
$('cancel').addEventListener('click', cancel);
$('quality-slider').addEventListener('input', (e) => updateQuality(e.target));
$('quality').addEventListener('change', (e) => updateQuality(e.target));
$('size-slider').addEventListener('input', updateSizeFromSlider);
$('size').addEventListener('change', updateSliderFromSize);
updateMode();
updateQuality($('quality'));
