// The level bytes' buffer that each thread keeps while a library call lasts.
#ifndef WAVELET_LEVEL_SCRATCH_H
#define WAVELET_LEVEL_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A thread's buffer for the level bytes, kept across blocks so that no block
// pays for fresh pages; grown while a library call lasts.
struct wv_level_scratch {
    uint8_t *bytes = nullptr;
    size_t capacity = 0;
    bool busy = false;
    int calls = 0;  // library calls open on this thread
    ~wv_level_scratch() { std::free(bytes); }
};

inline wv_level_scratch &wv_thread_level_scratch()
{
    static thread_local wv_level_scratch scratch;
    return scratch;
}

// Held by each public entry that codes blocks: the calling thread's buffer
// is given back when its outermost call returns, so that a long-lived caller
// (a viewer, a batch worker) keeps no block's worth of memory between
// pictures.  The library's own threads end with the call.
struct wv_level_scratch_scope {
    wv_level_scratch_scope() { wv_thread_level_scratch().calls++; }
    ~wv_level_scratch_scope()
    {
        wv_level_scratch &s = wv_thread_level_scratch();
        if (--s.calls == 0 && !s.busy) {
            std::free(s.bytes);
            s.bytes = nullptr;
            s.capacity = 0;
        }
    }
    wv_level_scratch_scope(const wv_level_scratch_scope &) = delete;
    wv_level_scratch_scope &operator=(const wv_level_scratch_scope &) = delete;
};

#endif
