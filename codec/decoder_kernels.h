// The block decoder's hot loop (decoder_kernels.cpp), for the decoder and its tests.
#ifndef WAVELET_DECODER_KERNELS_H
#define WAVELET_DECODER_KERNELS_H

#include <cstddef>
#include <cstdint>

class wv_bit_reader;

// 64-bit words of scratch that decoding a block of n coefficients needs.
size_t wv_block_work_words(int n);
// Whether this processor can run the deposit path, and whether it is the
// faster one here.
bool wv_deposit_path_available();
bool wv_fast_deposit();
// Decodes one block of n coefficients into c (every one written); work holds
// wv_block_work_words(n) words.  use_deposit only where wv_deposit_path_available().
void wv_decode_block_words(int16_t *c, int n, wv_bit_reader &in, uint64_t *work, bool use_deposit);

#endif
