// The decoding worker of <zel-image>: one decode at a time, off the page's
// thread.  Messages in: {id, wasm, bytes, reduction}; out: {id, width,
// height, channels, ycbcr, bitmap} or {id, error: {name, code, message}}.
import { loadZelDecoder, setWasmLocation } from './decode.js';

let configured = false;

self.onmessage = async ({ data: job }) => {
    try {
        if (!configured && job.wasm) setWasmLocation(job.wasm);
        configured = true;
        // The page posts the module it compiled, so that it is compiled once.
        const decoder = await loadZelDecoder(job.module || null);
        if (job.warm) return;
        // The element picks the reduction within the limit of samples itself.
        const r = decoder.decode(job.bytes, { reduction: job.reduction || 0, maxPixels: 0 });
        // A bitmap is drawn without another copy on the page's side.
        const bitmap = typeof createImageBitmap === 'function'
            ? await createImageBitmap(r.imageData, { premultiplyAlpha: 'none' }) : null;
        const reply = { id: job.id, width: r.width, height: r.height, channels: r.channels, ycbcr: r.ycbcr };
        if (bitmap) self.postMessage({ ...reply, bitmap }, [bitmap]);
        else self.postMessage({ ...reply, rgba: r.imageData.data }, [r.imageData.data.buffer]);
    } catch (e) {
        self.postMessage({ id: job.id, error: { name: e?.name || 'Error', code: e?.code, message: String(e?.message || e) } });
    }
};
