// Types of decode.js: decodeZel and the loaded decoder.

/** zel.h's status names, as ZelError.code. */
export type ZelStatus = 'need more data' | 'invalid argument' | 'invalid stream' | 'too large' |
    'out of memory' | 'cannot meet target' | 'cancelled' | 'unknown';

/** A stream the decoder refused. */
export class ZelError extends Error {
    readonly name: 'ZelError';
    readonly code: ZelStatus;
    constructor(message: string, code: ZelStatus);
}

export type ZelBytes = Uint8Array | ArrayBuffer | SharedArrayBuffer | ArrayBufferView;

export interface DecodeOptions {
    /** Decode only the stream's first bits (the colour bit included); 0: all. */
    bits?: number;
    /** Halve the size this many times (limited to what the stream has). */
    reduction?: number;
    /** Also give the decoded channels, interleaved, as `samples`. */
    samples?: boolean;
    /** Refuse pictures of more samples (width x height x channels after the reduction); 0: no limit. */
    maxPixels?: number;
}

export interface DecodedPicture {
    width: number;
    height: number;
    channels: number;
    ycbcr: boolean;
    /** RGBA: 1 channel grey, 2 grey + alpha, 3 RGB, 4 RGBA, more the first three as RGB. */
    imageData: ImageData;
    samples?: Uint8Array;
}

export interface ZelInfo {
    width: number;
    height: number;
    channels: number;
    ycbcr: boolean;
    levels: number;
    paddedWidth: number;
    paddedHeight: number;
    headerBits: number;
    /** False for planes larger than the picture needs, which decoding refuses. */
    tightPlanes: boolean;
}

export interface BlockLayout {
    block: number;
    channel: number;
    level: number;
    quantiser: number;
    /** From the file's first bit. */
    bitOffset: number;
    bitLength: number;
    whole: boolean;
}

export interface StreamLayout {
    /** Every block of every channel is whole. */
    complete: boolean;
    blocks: BlockLayout[];
}

export class Decoder {
    readonly version: string;
    /** The loaded module (its wasmModule can be posted to a worker). */
    readonly m: { wasmModule: WebAssembly.Module };
    /** The header, or null while the bytes end inside it. */
    readInfo(bytes: ZelBytes): ZelInfo | null;
    /** Where each block lies, or null while the bytes end inside the header. */
    readLayout(bytes: ZelBytes): StreamLayout | null;
    /** The error decoding gives a header whose planes are larger than the picture needs, else null. */
    planesError(info: ZelInfo | null): ZelError | null;
    decode(bytes: ZelBytes, options?: DecodeOptions): DecodedPicture;
    /** A stream decoded as it arrives, keeping the blocks decoded for earlier pictures. */
    openStream(): ZelStream;
    /** The library's progressive schedule: seconds until a picture is due (0 now, below 0 not yet). */
    decodeWait(state: {
        bytes: number; decodedBits?: number; elapsed?: number; decodeSeconds?: number; finished?: boolean;
        headerBits?: number; levelsWhole?: number | null; shownLevelsWhole?: number; resized?: boolean;
        restSeconds?: number; nextDecodeSeconds?: number;
    }): number;
}

/** A stream decoded as it arrives: each picture equals Decoder.decode of the bytes appended. */
export class ZelStream {
    /** Bytes appended so far. */
    readonly size: number;
    append(bytes: ZelBytes): void;
    /** Decodes ahead the blocks that are whole, for pictures down to this reduction. */
    advance(reduction?: number): void;
    picture(options?: { reduction?: number; maxPixels?: number }): DecodedPicture;
    /** The picture without a copy: its imageData lies in the module's memory, valid until release() or the next call. */
    pictureView(options?: { reduction?: number; maxPixels?: number }): { picture: DecodedPicture; release(): void };
    /** Frees its memory; unusable after. */
    close(): void;
}

/** The default of maxPixels: 2^28 samples. */
export const DEFAULT_MAX_SAMPLES: number;

export function decodeZel(bytes: ZelBytes, options?: DecodeOptions): Promise<DecodedPicture>;
export function loadZelDecoder(compiled?: WebAssembly.Module | null): Promise<Decoder>;
/** Instantiates a module of dist/ (zel-wasm, zel-encoder-wasm) by name. */
export function loadModule(name: string, base?: URL, settings?: object, compiled?: WebAssembly.Module | null): Promise<unknown>;
/** Where zel-wasm.js and zel-wasm.wasm live (a folder URL); before the first decode. */
export function setWasmLocation(url: string | URL): void;
export function wasmLocation(): URL;
