// The block decoder's hot loop (decoder_kernels.cpp), for the decoder and its tests.
#ifndef WAVELET_DECODER_KERNELS_H
#define WAVELET_DECODER_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "dsp.h"

class wv_bit_reader;

// Bitmaps of a block's scratch, a 64-bit word each per 64 samples: those not
// yet significant, the signs, and up to 15 magnitude planes (a 4-bit count).
constexpr size_t wv_block_bitmaps = 2 + 15;

// 64-bit words of scratch that decoding a block of n coefficients needs.
size_t wv_block_work_words(int n);
// Decodes one block of n coefficients into c (every one written) by the
// table's decode_bitmaps and reconstruct; work holds wv_block_work_words(n) words.
void wv_decode_block_words(int16_t *c, int n, wv_bit_reader &in, uint64_t *work, const wv_dsp &dsp = wv_dsp_get());
// The same in two steps, for decoding a block in pieces: its bitmaps into
// work (returns the planes, 0 when every sample is 0, and the quantiser),
// then the samples of words first .. last - 1 (64 each, the last up to n)
// into c, which receives sample 64 * first.
int wv_decode_block_bitmaps(int n, wv_bit_reader &in, uint64_t *work, int *quantiser, const wv_dsp &dsp = wv_dsp_get());
void wv_reconstruct_words(const uint64_t *work, int n, int planes, int quantiser, int first, int last, int16_t *c,
                          const wv_dsp &dsp = wv_dsp_get());

// A block decoded from data that may end inside it, kept plane by plane so
// that a try with more of the data goes on from the planes that were wholly
// in (the incremental decoder tries its cut block again as data arrives).
// A state between two events of a plane (the block decoder's), all of whose
// bits were in the data.
struct wv_block_mark {
    bool set;
    int w, at, found, placed, left, skip, k;
    uint64_t u0, fresh, sg, refinements;
    int64_t bits;  // from the plane's first
};
struct wv_block_progress {
    int planes = -1;  // the block's, once its head is wholly in
    int quantiser = 0;
    int whole = 0;         // planes wholly in the data
    int k = 0, open = 0;   // the run state after them
    int64_t bits = 0;      // the bits of the head and those planes
    wv_block_mark mark{};  // inside the next plane
};
// Decodes the block of n coefficients on from p (f at its bit p.bits, or
// p.bits + p.mark.bits with a mark; work as the last call left it), the bits
// past f's end read as 0 as in a one-shot decode; saved holds two words per
// 64 samples.  Without samples it stops where the data ends (work is then
// good for the next call only).  Returns the planes (0: every sample is 0)
// and the quantiser; the block is whole when p.whole == p.planes.
int wv_decode_block_progress(int n, bit_file *f, uint64_t *work, uint64_t *saved, wv_block_progress &p, int *quantiser,
                             bool samples, const wv_dsp &dsp = wv_dsp_get());

#endif
