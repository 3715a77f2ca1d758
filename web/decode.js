// decodeZel: ZEL streams to pixels with the codec's own decoder, compiled to
// WebAssembly.  The same module runs in a page, a worker and Node.

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string' &&
    typeof window === 'undefined';

let wasmBase = null;
let loading = null;

// Statuses of zel.h, by value.
const STATUS = ['ok', 'need more data', 'invalid argument', 'invalid stream', 'too large',
    'out of memory', 'cannot meet target', 'cancelled'];

/** A stream the decoder refused; `code` is zel.h's status name. */
export class ZelError extends Error {
    constructor(message, code) {
        super(message);
        this.name = 'ZelError';
        this.code = code;
    }
}

function defaultLocation() {
    if (isNode && process.env.ZEL_WASM_DIR) {
        const dir = process.env.ZEL_WASM_DIR.replace(/\/?$/, '/');
        return new URL(dir.startsWith('/') ? 'file://' + dir : dir, 'file:///');
    }
    return new URL('./dist/', import.meta.url);
}

/** Where zel-wasm.js and zel-wasm.wasm live (a folder URL); before the first decode. */
export function setWasmLocation(url) {
    wasmBase = new URL(String(url).replace(/\/?$/, '/'), isNode ? 'file:///' : globalThis.location?.href);
    loading = null;
}

/** The folder the module is loaded from. */
export function wasmLocation() {
    return wasmBase || defaultLocation();
}

async function compileWasm(url) {
    if (url.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        return WebAssembly.compile(await readFile(url));
    }
    const response = await fetch(url);
    if (!response.ok) throw new Error(`cannot load ${url}: HTTP ${response.status}`);
    if (WebAssembly.compileStreaming &&
        (response.headers.get('content-type') || '').startsWith('application/wasm'))
        return WebAssembly.compileStreaming(response);
    return WebAssembly.compile(await response.arrayBuffer());
}

function cString(heap, at) {
    let end = at;
    while (heap[end]) end++;
    return new TextDecoder().decode(heap.subarray(at, end));
}

function makeImageData(data, width, height) {
    if (typeof ImageData === 'function') return new ImageData(data, width, height);
    return { width, height, data, colorSpace: 'srgb' };
}

function toBytes(bytes) {
    if (bytes instanceof Uint8Array) return bytes;
    if (bytes instanceof ArrayBuffer || (typeof SharedArrayBuffer === 'function' && bytes instanceof SharedArrayBuffer))
        return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    throw new TypeError('decodeZel: bytes must be a Uint8Array, an ArrayBuffer or a typed array');
}

/** The default limit of decoded samples (width x height x channels after the reduction). */
export const DEFAULT_MAX_SAMPLES = 2 ** 28;

/** The calls of a loaded module (the decoder's, or the compressor's which holds them too). */
export class Decoder {
    constructor(m) {
        this.m = m;
        this.version = cString(m.HEAPU8, m._zelw_version());
    }

    statusError(status) {
        const code = STATUS[status] || 'unknown';
        const text = cString(this.m.HEAPU8, this.m._zelw_status_text(status));
        return new ZelError(`Invalid ZEL image: ${text}`, code);
    }

    // Copies the bytes into the module's memory for the call of fn(pointer, size).
    withBytes(bytes, fn) {
        const data = toBytes(bytes);
        const m = this.m;
        const at = m._malloc(Math.max(data.length, 1) + 32);
        if (!at) throw new ZelError('Out of memory', 'out of memory');
        try {
            m.HEAPU8.set(data, at);
            return fn(at, data.length);
        } finally {
            m._free(at);
        }
    }

    /** The header: {width, height, channels, ycbcr, levels, paddedWidth, paddedHeight, headerBits,
        tightPlanes}, or null while the bytes end inside it.  Throws ZelError on what is no ZEL
        stream; a header with larger planes than the picture needs is read (tightPlanes false). */
    readInfo(bytes) {
        return this.infoBy((out) => this.withBytes(bytes, (at, size) => this.m._zelw_read_info(at, size, out)));
    }

    // The header as read(out) fills it (a glue call), or null before it is whole.
    infoBy(read) {
        const m = this.m;
        const out = m._malloc(36);
        try {
            const status = this.guarded(() => read(out));
            if (status === 1) return null;
            if (status !== 0) throw this.statusError(status);
            const v = new Int32Array(m.HEAPU8.buffer, out, 9);
            return { width: v[0], height: v[1], channels: v[2], ycbcr: !!v[3], levels: v[4],
                paddedWidth: v[5], paddedHeight: v[6], headerBits: v[7], tightPlanes: !!v[8] };
        } finally {
            m._free(out);
        }
    }

    /** The error every front end gives a header whose planes are larger than the
        picture needs (which the decoder refuses: they can cost thousands of times
        the picture), or null for any other header. */
    planesError(info) {
        if (!info || info.tightPlanes) return null;
        return new ZelError(`Invalid ZEL image: a damaged ZEL header (planes of ${info.paddedWidth} x ` +
            `${info.paddedHeight} for a picture of ${info.width} x ${info.height})`, 'invalid stream');
    }

    // The planes' reason in place of the bare status where that is why.
    refusal(status, info) {
        return (status === 3 && this.planesError(info)) || this.statusError(status);
    }

    /**
     * Where each block of each channel lies in a stream or prefix:
     * {complete, blocks: [{block, channel, level, quantiser, bitOffset, bitLength, whole}]}
     * (bits from the file's start), or null when this module cannot tell.
     */
    readLayout(bytes) {
        const m = this.m;
        if (!m._zelw_read_layout) return null;
        return this.guarded(() => this.withBytes(bytes, (at, size) => {
            const r = m._zelw_read_layout(at, size);
            if (!r) throw new ZelError('Out of memory', 'out of memory');
            try {
                const status = m._zelw_layout_status(r);
                if (status === 1) return null;
                if (status !== 0) throw this.statusError(status);
                const blocks = [];
                for (let i = 0, n = m._zelw_layout_count(r); i < n; i++) {
                    blocks.push({ block: m._zelw_layout_block(r, i), channel: m._zelw_layout_channel(r, i),
                        level: m._zelw_layout_level(r, i), quantiser: m._zelw_layout_quantiser(r, i),
                        bitOffset: m._zelw_layout_bit_offset(r, i), bitLength: m._zelw_layout_bit_length(r, i),
                        whole: !!m._zelw_layout_whole(r, i) });
                }
                return { complete: !!m._zelw_layout_complete(r), blocks };
            } finally {
                m._zelw_layout_free(r);
            }
        }));
    }

    /** The library's schedule (zel_decode_wait): seconds until a picture is due,
        0 now, below 0 not yet.  Counts in bytes and bits, times in seconds;
        levelsWhole null when the blocks are not known. */
    decodeWait({ bytes, decodedBits = 0, elapsed = 0, decodeSeconds = 0, finished = false, headerBits = 0,
        levelsWhole = null, shownLevelsWhole = 0, resized = false, restSeconds = 0, nextDecodeSeconds = 0 }) {
        return this.m._zelw_decode_wait(bytes, decodedBits, elapsed, decodeSeconds, finished ? 1 : 0, headerBits,
            levelsWhole === null || levelsWhole === undefined ? -1 : levelsWhole, shownLevelsWhole, resized ? 1 : 0,
            restSeconds, nextDecodeSeconds);
    }

    /** As decodeZel, at once. */
    decode(bytes, { bits = 0, reduction = 0, samples = false, maxPixels = DEFAULT_MAX_SAMPLES } = {}) {
        if (!(bits >= 0) || !Number.isFinite(bits)) throw new RangeError('decodeZel: bits must be 0 or more');
        if (!Number.isInteger(reduction)) throw new RangeError('decodeZel: reduction must be a whole number');
        if (!(maxPixels >= 0) || !Number.isFinite(maxPixels)) throw new RangeError('decodeZel: maxPixels must be 0 (no limit) or more');
        const m = this.m;
        return this.guarded(() => this.withBytes(bytes, (at, size) => {
            const r = m._zelw_decode(at, size, Math.floor(bits), Math.max(0, Math.min(reduction, 64)),
                Math.floor(maxPixels), samples ? 1 : 0);
            if (!r) throw new ZelError('Out of memory', 'out of memory');
            try {
                if (m._zelw_result_status(r) === 3)
                    throw this.refusal(3, this.infoBy((out) => m._zelw_read_info(at, size, out)));
                return this.readResult(r, maxPixels, samples);
            } finally {
                m._zelw_result_free(r);
            }
        }));
    }

    /** A stream decoded as it arrives: pictures keep the blocks decoded for
        earlier ones, so the last costs little more than its last blocks. */
    openStream() {
        return new ZelStream(this);
    }

    // The picture of a result record, its pixels copied once into an ImageData
    // (with view, an ImageData over the module's memory: valid until the
    // record is freed or the module called again).
    readResult(r, maxPixels, samples, view = false) {
        const m = this.m;
        const status = m._zelw_result_status(r);
        const width = m._zelw_result_width(r), height = m._zelw_result_height(r), channels = m._zelw_result_channels(r);
        if (status === 4 && maxPixels && width * height * channels > maxPixels)
            throw new ZelError(`Picture too large: ${width} x ${height} x ${channels} = ${width * height * channels} samples, ` +
                `above the limit of ${maxPixels} (the maxPixels option)`, 'too large');
        if (status !== 0) throw this.statusError(status);
        // The one copy of the pixels: out of the module's memory into the ImageData's.
        const from = m._zelw_result_rgba(r);
        const rgba = view ? new Uint8ClampedArray(m.HEAPU8.buffer, from, width * height * 4)
            : new Uint8ClampedArray(m.HEAPU8.buffer.slice(from, from + width * height * 4));
        const result = { width, height, channels, ycbcr: !!m._zelw_result_ycbcr(r), imageData: makeImageData(rgba, width, height) };
        if (samples) {
            const at = m._zelw_result_samples(r);
            result.samples = m.HEAPU8.slice(at, at + width * height * channels);
        }
        return result;
    }

    // A trap inside the module (memory it could not grow, say) leaves it
    // unusable: the next call loads a fresh one, and this one reports a ZelError.
    guarded(fn) {
        try {
            return fn();
        } catch (e) {
            if (e instanceof ZelError || e instanceof TypeError || e instanceof RangeError) throw e;
            if (loading && this.m.dead !== true) { this.m.dead = true; loading = null; }
            throw new ZelError(`Invalid ZEL image: the decoder stopped (${e && e.message ? e.message : e})`, 'out of memory');
        }
    }
}

/** A stream decoded as it arrives (Decoder.openStream). */
export class ZelStream {
    #decoder;
    #handle;
    /** Bytes appended so far. */
    size = 0;

    constructor(decoder) {
        this.#decoder = decoder;
        this.#handle = decoder.m._zelw_decoder_create();
        if (!this.#handle) throw new ZelError('Out of memory', 'out of memory');
    }

    /** Appends the next bytes of the stream. */
    append(bytes) {
        const d = this.#decoder;
        const status = d.guarded(() => d.withBytes(bytes, (at, size) => d.m._zelw_decoder_append(this.#handle, at, size)));
        if (status === 3) throw d.refusal(status, d.infoBy((out) => d.m._zelw_decoder_read_info(this.#handle, out)));
        if (status !== 0) throw d.statusError(status);
        this.size += toBytes(bytes).length;
    }

    /** Decodes ahead the blocks that are whole, for pictures down to `reduction`. */
    advance(reduction = 0) {
        const d = this.#decoder;
        const status = d.guarded(() => d.m._zelw_decoder_advance(this.#handle, reduction));
        if (status !== 0 && status !== 1) throw d.statusError(status);
    }

    /** The picture of what was appended, as Decoder.decode gives it. */
    picture(options = {}) {
        const v = this.pictureView(options);
        try {
            return { ...v.picture, imageData: makeImageData(new Uint8ClampedArray(v.picture.imageData.data), v.picture.width, v.picture.height) };
        } finally {
            v.release();
        }
    }

    /** The same without a copy: {picture, release}, its imageData over the
        module's memory, valid until release() or the next call into the module. */
    pictureView({ reduction = 0, maxPixels = DEFAULT_MAX_SAMPLES } = {}) {
        const d = this.#decoder;
        return d.guarded(() => {
            const r = d.m._zelw_decoder_picture(this.#handle, Math.max(0, Math.min(reduction, 64)), Math.floor(maxPixels));
            if (!r) throw new ZelError('Out of memory', 'out of memory');
            try {
                return { picture: d.readResult(r, maxPixels, false, true), release: () => d.m._zelw_result_free(r) };
            } catch (e) {
                d.m._zelw_result_free(r);
                throw e;
            }
        });
    }

    /** Frees the decoder's memory; the stream is unusable after. */
    close() {
        if (this.#handle) this.#decoder.m._zelw_decoder_destroy(this.#handle);
        this.#handle = 0;
    }
}

/** Instantiates the module `name` (zel-wasm, zel-encoder-wasm) from `base`. */
export async function loadModule(name, base = wasmLocation(), settings = {}, compiled = null) {
    const [{ default: create }, wasm] = await Promise.all([
        import(new URL(`${name}.js`, base).href), compiled || compileWasm(new URL(`${name}.wasm`, base))]);
    const m = await create({
        ...settings,
        instantiateWasm(imports, done) {
            WebAssembly.instantiate(wasm, imports).then((instance) => done(instance, wasm));
            return {};
        },
    });
    m.wasmModule = wasm;
    return m;
}

/** The decoder, loaded once per page, worker or process; `compiled`: its
    WebAssembly.Module when another thread compiled it already. */
export function loadZelDecoder(compiled = null) {
    if (!loading) {
        loading = loadModule('zel-wasm', wasmLocation(), {}, compiled).then((m) => new Decoder(m));
        loading.catch(() => { loading = null; });
    }
    return loading;
}

/**
 * Decodes a ZEL stream, or any prefix of one.
 *   bits: decode only the stream's first bits (the colour bit included); 0: all.
 *   reduction: halve the size this many times (limited to 0..what the stream has).
 *   samples: also give the decoded channels, interleaved, as `samples`.
 *   maxPixels: refuse, before decoding, pictures of more samples (width x
 *     height x channels after the reduction); default 2^28, 0 for none.
 * Resolves to {width, height, channels, ycbcr, imageData}: imageData holds RGBA
 * with one channel as grey, two as grey and alpha, three as RGB, four as RGBA
 * and more as the first three as RGB.  Rejects with a ZelError ("Invalid ZEL
 * image: ...") on data that is no ZEL stream or ends inside its header, and
 * ("Picture too large: ...", code 'too large') above maxPixels.
 */
export async function decodeZel(bytes, options = {}) {
    const decoder = await loadZelDecoder();
    return decoder.decode(bytes, options);
}
