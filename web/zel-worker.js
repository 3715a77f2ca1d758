// The decoding worker of <zel-image>: one job at a time, in order, off the
// page's thread.  Messages in: {id, wasm, module, bytes, reduction} (a picture of
// those bytes), or for a stream kept here {id, stream, at, bytes, reduction,
// picture, close}: the bytes from offset `at` on are appended, the blocks
// that are whole decoded ahead, and with `picture` a picture made; `close`
// frees it.  Out: {id, width, height, channels, ycbcr, bitmap} or {id,
// error: {name, code, message}}; a stream's append without a picture
// answers {id}.
import { loadZelDecoder, setWasmLocation } from './decode.js';

let configured = false;
const streams = new Map();

function reply(id, r) {
    return { id, width: r.width, height: r.height, channels: r.channels, ycbcr: r.ycbcr };
}

// The stream's decoder, holding every byte before `at`; a new one (from
// the stream's start) when this one holds something else.
function streamFor(decoder, key, at) {
    let s = streams.get(key);
    if (s && s.size !== at) {
        s.close();
        s = null;
    }
    if (!s) {
        if (at !== 0) throw Object.assign(new Error('stream out of step'), { name: 'StreamLost' });
        s = decoder.openStream();
        streams.set(key, s);
    }
    return s;
}

// Jobs one after another: a picture's pixels stay in the module's memory
// until its bitmap is made, so no other job may touch the module meanwhile.
let queue = Promise.resolve();
self.onmessage = ({ data: job }) => {
    queue = queue.then(() => run(job));
};

async function run(job) {
    try {
        if (!configured && job.wasm) setWasmLocation(job.wasm);
        configured = true;
        // The page posts the module it compiled, so that it is compiled once.
        const decoder = await loadZelDecoder(job.module || null);
        if (job.warm) return;
        const bitmaps = typeof createImageBitmap === 'function';
        let r, release = null;
        if (job.stream !== undefined) {
            if (job.close) {
                streams.get(job.stream)?.close();
                streams.delete(job.stream);
                return;
            }
            const s = streamFor(decoder, job.stream, job.at);
            if (job.bytes.length) s.append(job.bytes);
            if (!job.picture) {
                s.advance(job.reduction || 0);
                self.postMessage({ id: job.id });
                return;
            }
            const options = { reduction: job.reduction || 0, maxPixels: 0 };
            // The bitmap is made straight from the decoder's memory: no copy of our own.
            if (bitmaps) ({ picture: r, release } = s.pictureView(options));
            else r = s.picture(options);
        } else {
            // The element picks the reduction within the limit of samples itself.
            r = decoder.decode(job.bytes, { reduction: job.reduction || 0, maxPixels: 0 });
        }
        let bitmap;
        try {
            // A bitmap is drawn without another copy on the page's side.
            bitmap = bitmaps ? await createImageBitmap(r.imageData, { premultiplyAlpha: 'none' }) : null;
        } finally {
            release?.();
        }
        if (bitmap) self.postMessage({ ...reply(job.id, r), bitmap }, [bitmap]);
        else self.postMessage({ ...reply(job.id, r), rgba: r.imageData.data }, [r.imageData.data.buffer]);
    } catch (e) {
        if (job.stream !== undefined && job.close === undefined) {
            streams.get(job.stream)?.close();
            streams.delete(job.stream);
        }
        self.postMessage({ id: job.id, error: { name: e?.name || 'Error', code: e?.code, message: String(e?.message || e) } });
    }
}
