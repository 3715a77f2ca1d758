// The compressor's worker: zel_encode (the second module, which pages that
// only show pictures never load), then the measurements of the result.  A
// running encode is stopped by terminating the worker.
//   in:  {id, wasm, pixels, width, height, channels, colour, mode, amount, effort}
//   out: {id, progress} ... then {id, stream, time, psnr, decoded, previews} or {id, error}
import { Decoder, loadModule, setWasmLocation } from '../decode.js';

let module = null;

const STATUS = ['ok', 'need more data', 'invalid argument', 'invalid stream', 'too large',
    'out of memory', 'cannot meet target', 'cancelled'];

async function encoder(wasm) {
    if (!module) {
        if (wasm) setWasmLocation(wasm);
        module = await loadModule('zel-encoder-wasm');
    }
    return module;
}

function psnrOf(a, b) {
    let sum = 0;
    for (let i = 0; i < a.length; i++) { const d = a[i] - b[i]; sum += d * d; }
    const mse = sum / a.length;
    return mse === 0 ? Infinity : 10 * Math.log10(255 * 255 / mse);
}

self.onmessage = async ({ data: job }) => {
    try {
        const m = await encoder(job.wasm);
        m.onProgress = (percent) => { self.postMessage({ id: job.id, progress: percent }); return 0; };
        const pixels = new Uint8Array(job.pixels);
        const at = m._malloc(pixels.length);
        if (!at) throw new Error('out of memory');
        const t0 = performance.now();
        let stream;
        try {
            m.HEAPU8.set(pixels, at);
            const r = m._zelw_encode(at, job.width, job.height, job.channels, job.mode, job.amount, job.colour ? 1 : 0, job.effort ?? -1);
            if (!r) throw new Error('out of memory');
            try {
                const status = m._zelw_stream_status(r);
                if (status !== 0) {
                    const text = status === 6 ? `no coding of the picture fits in ${job.amount} bytes` : STATUS[status] || 'failed';
                    throw new Error(`cannot encode: ${text}`);
                }
                const from = m._zelw_stream_data(r);
                stream = m.HEAPU8.slice(from, from + m._zelw_stream_size(r));
            } finally {
                m._zelw_stream_free(r);
            }
        } finally {
            m._free(at);
        }
        const time = performance.now() - t0;
        const decoder = new Decoder(m);
        const back = decoder.decode(stream, { samples: true, maxPixels: 0 });
        const psnr = psnrOf(pixels, back.samples);
        // How the file looks when only part of it has arrived.
        const previews = [64, 16, 4].map((part) => {
            const bytes = Math.max(1, Math.floor(stream.length / part));
            const p = decoder.decode(stream.subarray(0, bytes), { maxPixels: 0 });
            return { part, bytes, width: p.width, height: p.height, rgba: p.imageData.data };
        });
        const transfer = [stream.buffer, back.imageData.data.buffer, ...previews.map((p) => p.rgba.buffer)];
        self.postMessage({ id: job.id, stream, time, psnr, decoded: back.imageData.data, previews }, transfer);
    } catch (e) {
        self.postMessage({ id: job.id, error: String(e?.message || e) });
    }
};
