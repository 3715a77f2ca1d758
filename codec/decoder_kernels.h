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

#endif
