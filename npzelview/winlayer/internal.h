/*
 * internal.h - the window system's objects and registries, shared by its
 * files (one per concern) and by the test library (testing.cpp), which reads
 * them but is linked only into tests.
 */
#ifndef NPZELVIEW_WINLAYER_INTERNAL_H
#define NPZELVIEW_WINLAYER_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "winlayer.h"

namespace win {

struct window {
    std::string title;
    WNDPROC proc = nullptr;
    HWND parent = nullptr;
    int id = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> surface;  // client area, top-down
    std::vector<std::pair<std::string, HANDLE>> props;
    std::vector<HWND> children;
    bool invalid = false;  // guarded by registry_mutex: InvalidateRect comes from any thread
    bool erase = false;
    int invalidation_count = 0;
    std::string text;
    std::vector<int> tab_stops;
    // modal dialogs
    DLGPROC dialog_proc = nullptr;
    bool ended = false;
    INT_PTR result = 0;
};

struct gdi_object {
    enum kind_t { pen, brush, bitmap } kind = pen;
    bool stock = false;
    bool null = false;  // pens and brushes that draw nothing
    uint32_t colour = 0;
    int width = 0;
    int height = 0;
    bool bottom_up = false;  // rows of pixels lie bottom-up (DIB sections)
    bool dib = false;
    std::vector<uint32_t> pixels;
};

struct dc {
    HWND hwnd = nullptr;       // window DCs draw into the window's surface
    HBITMAP bitmap = nullptr;  // memory DCs draw into the selected bitmap
    HBITMAP default_bitmap = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ brush = nullptr;
    int stretch_mode = BLACKONWHITE;
};

struct menu {
    struct item {
        UINT id;
        std::string text;
        HMENU sub;
    };
    std::vector<item> items;
};

namespace detail {

/* The largest window or bitmap, in pixels (1 GiB of 32-bit pixels): a size
   beyond it is refused rather than attempted. */
constexpr int64_t max_pixels = int64_t(1) << 28;

/* White, what DefWindowProc erases with. */
constexpr uint32_t background_colour = 0xFFFFFF;

/* Pixels keep their low 24 bits (0x00RRGGBB). */
constexpr uint32_t rgb_mask = 0xFFFFFF;

/* Guards the windows' shared state, the registries and the clipboard. */
extern std::mutex registry_mutex;
extern std::set<window *> windows;
/* Bitmaps not yet deleted.  Never destroyed: the clipboard deletes what it
   holds when the process ends, after other files' statics may be gone. */
std::set<gdi_object *> &objects();

/* Set only by the test library: asked before a service that can fail on a
   desktop does its work; true makes that call fail. */
extern std::atomic<bool (*)(failure)> fault_hook;

inline bool injected_failure(failure which)
{
    bool (*hook)(failure) = fault_hook.load();
    return hook && hook(which);
}

/* Callers hold registry_mutex. */
inline bool live_window(HWND hwnd) { return hwnd && windows.count(hwnd) != 0; }

host &the_host();

/* 32-bit pixels as rows, whatever their order in memory. */
struct surface {
    uint32_t *base = nullptr;  // top row
    int width = 0;
    int height = 0;
    ptrdiff_t stride = 0;  // in pixels; negative for bottom-up memory
    uint32_t &at(int x, int y) const { return base[y * stride + x]; }
};

/* What a HANDLE of a file or a thread points at; CloseHandle deletes it. */
struct kernel_object {
    virtual ~kernel_object() = default;
};

HANDLE register_kernel(kernel_object *k);
/* The object, or null when the handle is not open. */
kernel_object *find_kernel(HANDLE h);

surface bitmap_surface(gdi_object *b);
surface dc_surface(HDC hdc);
void fill(const surface &s, int left, int top, int right, int bottom, uint32_t colour);
/* A registered bitmap of zero pixels, or null when the size is refused or
   the memory is not there. */
gdi_object *new_bitmap(int width, int height, bool bottom_up, bool dib);

}  // namespace detail
}  // namespace win

#endif
