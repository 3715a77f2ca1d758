// Types of zel-image.js: the <zel-image> element.
export { decodeZel, DEFAULT_MAX_SAMPLES, loadZelDecoder, ZelError } from './decode.js';
export type { DecodedPicture, DecodeOptions, ZelBytes, ZelStatus } from './decode.js';

export const VERSION: string;

export interface ZelProgressDetail { bytesReceived: number; bytesTotal: number; bitsDecoded: number }
export interface ZelLoadDetail {
    /** The file itself ends inside a block. */
    truncated: boolean;
    /** The download stopped early: the box needed no more (fetchAll() gets the rest). */
    partial: boolean;
}
export interface ZelErrorDetail { reason: string; partial: boolean }
export interface ZelCommandDetail { action: string; error?: string }

export interface ZelImageEventMap extends HTMLElementEventMap {
    progress: CustomEvent<ZelProgressDetail>;
    load: CustomEvent<ZelLoadDetail>;
    error: CustomEvent<ZelErrorDetail>;
    sharp: Event;
    'zel-command': CustomEvent<ZelCommandDetail>;
}

export class ZelImage extends HTMLElement {
    src: string;
    alt: string;
    fit: 'fill' | 'contain';
    loading: 'eager' | 'lazy';
    /** 'all': always the whole file; 'auto': what the box needs. */
    fetch: 'auto' | 'all';
    crossOrigin: string | null;
    width: number;
    height: number;
    readonly naturalWidth: number;
    readonly naturalHeight: number;
    readonly channels: number;
    readonly ycbcr: boolean;
    readonly complete: boolean;
    readonly sharp: boolean;
    readonly error: string | null;
    readonly bytesReceived: number;
    readonly bytesTotal: number;
    readonly bitsDecoded: number;
    readonly reduction: number;
    readonly receivedBytes: Uint8Array;
    toBlob(): Promise<Blob | null>;
    fetchAll(): Promise<void>;
    addEventListener<K extends keyof ZelImageEventMap>(type: K, listener: (this: ZelImage, ev: ZelImageEventMap[K]) => unknown,
        options?: boolean | AddEventListenerOptions): void;
    addEventListener(type: string, listener: EventListenerOrEventListenerObject, options?: boolean | AddEventListenerOptions): void;
}

export function setWasmLocation(url: string | URL): void;
export function wasmLocation(): URL;
export function containRect(imageW: number, imageH: number, boxW: number, boxH: number): { x: number; y: number; w: number; h: number };
export function defaultSaveName(url: string): string;

declare global {
    interface HTMLElementTagNameMap { 'zel-image': ZelImage }
}
