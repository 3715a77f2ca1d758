/*
 * clipboard.cpp - the process-wide clipboard and the global memory blocks
 * that carry its text.
 */
#include <algorithm>
#include <new>

#include "internal.h"

namespace win {

using namespace detail;

namespace {

// The requested size is kept apart from the buffer because the buffer is never empty, even for a
// zero-byte request.
struct global_block {
    std::vector<unsigned char> data;
    size_t size = 0;
};

// Blocks that are currently allocated. Handles are looked up here before being dereferenced, so an
// unknown one is rejected without touching its memory.
std::set<global_block *> globals;

void free_clipboard_data(UINT format, HANDLE data)
{
    if (format == CF_BITMAP)
        DeleteObject(static_cast<HGDIOBJ>(data));
    else
        GlobalFree(data);
}

// Like a system clipboard, it owns what was put on it until the process ends.
struct clipboard_state {
    bool open = false;
    std::map<UINT, HANDLE> data;
    // Runs before globals is destroyed, since clipboard is declared after it; GlobalFree still
    // needs that set here.
    ~clipboard_state()
    {
        for (auto &d : data)
            free_clipboard_data(d.first, d.second);
    }
} clipboard;

}  // namespace

/* ---- clipboard ----------------------------------------------------------- */

BOOL OpenClipboard(HWND)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (clipboard.open)
        return FALSE;
    clipboard.open = true;
    return TRUE;
}

BOOL CloseClipboard()
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!clipboard.open)
        return FALSE;
    clipboard.open = false;
    return TRUE;
}

BOOL EmptyClipboard()
{
    if (injected_failure(failure::empty_clipboard))
        return FALSE;
    std::map<UINT, HANDLE> old;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!clipboard.open)
            return FALSE;
        // Take the entries out under the lock and free them after it is released: GlobalFree locks
        // registry_mutex itself, and a std::mutex must not be locked twice by one thread.
        old.swap(clipboard.data);
    }
    for (auto &d : old)
        free_clipboard_data(d.first, d.second);
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    if (!data || injected_failure(failure::set_clipboard_data))
        return nullptr;
    HANDLE old = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!clipboard.open)
            return nullptr;
        auto it = clipboard.data.find(format);
        if (it != clipboard.data.end())
            old = it->second;
        clipboard.data[format] = data;
    }
    // Setting the same handle again must not free it, as the map still holds it.
    if (old && old != data)
        free_clipboard_data(format, old);
    // From here the clipboard owns the handle. After a null return nothing was stored, so the
    // caller still has to free it.
    return data;
}

HANDLE GetClipboardData(UINT format)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!clipboard.open)
        return nullptr;
    // The handle returned stays owned by the clipboard, so callers must not free it.
    auto it = clipboard.data.find(format);
    return it == clipboard.data.end() ? nullptr : it->second;
}

/* ---- global memory ------------------------------------------------------- */

HGLOBAL GlobalAlloc(UINT, size_t size)
{
    if (injected_failure(failure::global_alloc))
        return nullptr;
    auto *g = new (std::nothrow) global_block;
    if (!g)
        return nullptr;
    try {
        // A size of 0 still gets one zeroed byte, so GlobalLock has a real address to return while
        // GlobalSize reports 0.
        g->data.assign(std::max<size_t>(size, 1), 0);
    } catch (const std::bad_alloc &) {
        delete g;
        return nullptr;
    }
    g->size = size;
    std::lock_guard<std::mutex> lock(registry_mutex);
    globals.insert(g);
    return g;
}

void *GlobalLock(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto *g = static_cast<global_block *>(block);
    // No lock count is kept; the pointer stays valid until GlobalFree, because the buffer is never
    // resized.
    return globals.count(g) ? g->data.data() : nullptr;
}

BOOL GlobalUnlock(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    return globals.count(static_cast<global_block *>(block)) ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto *g = static_cast<global_block *>(block);
    return globals.count(g) ? g->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    auto *g = static_cast<global_block *>(block);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Erasing both checks and claims the block, so of two calls with one handle only the first
        // deletes it. An unknown handle is returned unchanged to signal failure; null comes back
        // as null, just like success.
        if (!globals.erase(g))
            return block;
    }
    delete g;
    return nullptr;
}

}  // namespace win
