/*
 * winlayer.cpp - the shared window system: windows, drawing, resources,
 * clipboard, files, threads and time.
 */
#include "winlayer.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>

namespace win {

/* ---- objects ----------------------------------------------------------- */

struct window {
    // The address of this struct is the HWND itself. Membership in g_windows decides whether a
    // handle is alive, so it must be checked before any field is read.
    std::string title;
    WNDPROC proc = nullptr;
    HWND parent = nullptr;
    int id = 0;
    int width = 0;
    int height = 0;
    // Holds width * height pixels, row after row. Whatever changes the size must reassign it,
    // since dc_surface() takes the size from the two fields.
    std::vector<uint32_t> surface;  // client area, top-down
    // The handles are stored but not owned: destroying the window drops the list without freeing
    // what it points to.
    std::vector<std::pair<std::string, HANDLE>> props;
    std::vector<HWND> children;
    bool invalid = false;  // guarded by g_mutex: InvalidateRect comes from any thread
    // Stays set until the next BeginPaint(), even when later invalidations do not ask for erasing.
    bool erase = false;
    int invalidation_count = 0;
    std::string text;
    std::vector<int> tab_stops;
    // modal dialogs
    DLGPROC dialog_proc = nullptr;
    // Set by EndDialog(). Until then result has no meaning, and DialogBoxParamA() reports -1.
    bool ended = false;
    INT_PTR result = 0;
};

// Pens, brushes and bitmaps share one type, and kind says which fields count. Stock objects are
// statics outside g_objects and must never be deleted.
struct gdi_object {
    enum kind_t { pen, brush, bitmap } kind = pen;
    bool stock = false;
    bool null = false;      // pens and brushes that draw nothing
    uint32_t colour = 0;
    int width = 0;
    int height = 0;
    bool bottom_up = false;  // rows of pixels lie bottom-up (DIB sections)
    bool dib = false;
    std::vector<uint32_t> pixels;
};

struct dc {
    // When this is set, the DC draws into the window and bitmap is ignored. Such a DC refuses
    // bitmaps in SelectObject() and is refused by DeleteDC().
    HWND hwnd = nullptr;            // window DCs draw into the window's surface
    HBITMAP bitmap = nullptr;       // memory DCs draw into the selected bitmap
    // The 1 x 1 bitmap a memory DC starts with. It is remembered apart from the selected one so
    // that DeleteDC() can free it whatever is selected then.
    HBITMAP default_bitmap = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ brush = nullptr;
    int stretch_mode = BLACKONWHITE;
};

struct menu {
    // An entry is either a command with an id or a popup with sub set, which the menu owns. Id
    // lookups skip popups.
    struct item {
        UINT id;
        std::string text;
        HMENU sub;
    };
    std::vector<item> items;
};

namespace {

// Common base for handles. The virtual destructor lets CloseHandle() delete any kind, and makes
// the type polymorphic so that dynamic_cast can tell files from threads.
struct kernel_object {
    virtual ~kernel_object() = default;
};

struct file_object : kernel_object {
    FILE *file = nullptr;
    // Closing the stream also flushes what WriteFile() left in its buffer.
    ~file_object() override {
        if (file)
            fclose(file);
    }
};

// Held by shared_ptr from both the handle and the worker, because the handle may be closed while
// the worker still has to report that it is done.
struct thread_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

struct thread_object : kernel_object {
    std::thread thread;
    std::shared_ptr<thread_state> state;
    ~thread_object() override {
        // Destroying a std::thread that is still joinable ends the process, so it has to be joined
        // or detached here.
        if (thread.joinable()) {
            // Closing a handle never stops a thread; join if it has finished.
            bool done;
            {
                // The flag is copied under the lock and acted on after release. A finished worker
                // has little left to run, so the join is short.
                std::lock_guard<std::mutex> lock(state->mutex);
                done = state->done;
            }
            if (done)
                thread.join();
            else
                thread.detach();
        }
    }
};

// size keeps the requested length, while data holds at least one byte.
struct global_block {
    std::vector<unsigned char> data;
    size_t size = 0;
};

struct surface {
    uint32_t *base = nullptr;  // top row
    int width = 0;
    int height = 0;
    ptrdiff_t stride = 0;  // in pixels; negative for bottom-up memory
    // Row 0 is the top row in either memory order, since the sign of stride hides the difference.
    // There is no bounds check; callers clip first.
    uint32_t &at(int x, int y) const { return base[y * stride + x]; }
};

// This mutex is not recursive. Code holding it must not call functions that take it, such as
// DeleteObject() or SendMessageA(), or the thread deadlocks. Hence the pattern below: look up
// under the lock, release, then act.
std::mutex g_mutex;  // windows' shared state, registries, clipboard, failures
std::set<window *> g_windows;
std::set<gdi_object *> g_objects;
std::set<kernel_object *> g_kernel;
std::set<global_block *> g_globals;
std::map<failure, int> g_failures;

void free_clipboard_data(UINT format, HANDLE data);

// Like a system clipboard, it owns what was put on it until the process ends.
struct clipboard_state {
    bool open = false;
    std::map<UINT, HANDLE> data;
    ~clipboard_state()
    {
        for (auto &d : data)
            free_clipboard_data(d.first, d.second);
    }
} g_clipboard;

host g_default_host;
// Atomic because worker threads read it too. It never holds null: set_host() stores the default
// host instead.
std::atomic<host *> g_host{&g_default_host};
std::atomic<int32_t (*)()> g_clock{nullptr};

// Guards the running count alone, apart from g_mutex, so that waiting for threads does not block
// the window functions they call.
std::mutex g_thread_mutex;
std::condition_variable g_thread_cv;
int g_threads_running = 0;
std::atomic<int> g_threads_created{0};

gdi_object make_stock(gdi_object::kind_t kind, bool null, uint32_t colour) {
    gdi_object o;
    o.kind = kind;
    o.stock = true;
    o.null = null;
    o.colour = colour;
    return o;
}

gdi_object g_white_brush = make_stock(gdi_object::brush, false, 0xFFFFFF);
gdi_object g_ltgray_brush = make_stock(gdi_object::brush, false, 0xC0C0C0);
gdi_object g_black_brush = make_stock(gdi_object::brush, false, 0x000000);
gdi_object g_null_brush = make_stock(gdi_object::brush, true, 0);
gdi_object g_black_pen = make_stock(gdi_object::pen, false, 0x000000);
gdi_object g_null_pen = make_stock(gdi_object::pen, true, 0);

// Uses up one planned failure. It takes g_mutex itself, so callers ask before they lock. Once the
// count is 0, calls go through again.
bool take_failure(failure which) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_failures.find(which);
    if (it == g_failures.end() || it->second <= 0)
        return false;
    --it->second;
    return true;
}

// The caller must hold g_mutex. Only the pointer value is looked up, so a destroyed handle is not
// dereferenced here.
bool live_window(HWND hwnd) {
    return hwnd && g_windows.count(hwnd) != 0;
}

host &the_host() {
    return *g_host.load();
}

surface bitmap_surface(gdi_object *b) {
    surface s;
    // Null, a pen or brush, or no pixels gives a surface with a null base, which callers test for.
    if (!b || b->kind != gdi_object::bitmap || b->pixels.empty())
        return s;
    s.width = b->width;
    s.height = b->height;
    if (b->bottom_up) {
        // The top row is last in memory. For 4 x 3 pixels the base is at offset 8 with stride -4,
        // so at(1, 2) reaches 8 - 8 + 1 = 1, in the first stored row.
        s.base = b->pixels.data() + static_cast<size_t>(b->height - 1) * b->width;
        s.stride = -static_cast<ptrdiff_t>(b->width);
    } else {
        s.base = b->pixels.data();
        s.stride = b->width;
    }
    return s;
}

surface dc_surface(HDC hdc) {
    surface s;
    if (!hdc)
        return s;
    // A window surface is looked up anew for every call, so a DC follows the window when
    // MoveWindow() replaces the pixels.
    if (hdc->hwnd) {
        window *w = hdc->hwnd;
        if (w->surface.empty())
            return s;
        s.base = w->surface.data();
        s.width = w->width;
        s.height = w->height;
        s.stride = w->width;
        return s;
    }
    return bitmap_surface(hdc->bitmap);
}

// Right and bottom are exclusive. Clipping to the surface lets callers pass any rectangle, and an
// empty surface, having width and height 0, is never touched.
void fill(const surface &s, int left, int top, int right, int bottom, uint32_t colour) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, s.width);
    bottom = std::min(bottom, s.height);
    for (int y = top; y < bottom; y++)
        for (int x = left; x < right; x++)
            s.at(x, y) = colour;
}

gdi_object *new_bitmap(int width, int height, bool bottom_up, bool dib) {
    // The product is formed in 64 bits so that it cannot wrap before the test. The limit of 2^28
    // pixels is one gibibyte of memory.
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > (int64_t(1) << 28))
        return nullptr;
    auto *b = new (std::nothrow) gdi_object;
    if (!b)
        return nullptr;
    // The pixels are allocated before the object is registered, so a failure has only the object
    // itself to delete. New bitmaps are all zero.
    try {
        b->pixels.assign(static_cast<size_t>(width) * height, 0);
    } catch (const std::bad_alloc &) {
        delete b;
        return nullptr;
    }
    b->kind = gdi_object::bitmap;
    b->width = width;
    b->height = height;
    b->bottom_up = bottom_up;
    b->dib = dib;
    // Registration comes last, when the fields are complete. From here on DeleteObject() can free
    // it and live_bitmaps() counts it.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_objects.insert(b);
    return b;
}

// Both branches take g_mutex, so the caller must not hold it. The format decides how the handle is
// freed: CF_BITMAP is a GDI object, and everything else is treated as global memory.
void free_clipboard_data(UINT format, HANDLE data) {
    if (format == CF_BITMAP)
        DeleteObject(static_cast<HGDIOBJ>(data));
    else
        GlobalFree(data);
}

/* Box weights of the source samples that cover one destination sample. */
struct tap {
    int index;
    double weight;
};

// Builds the weights for one axis. StretchDIBits() multiplies a row tap with a column tap to get
// the area. Shrinking 3 samples to 2 gives d = 0 the taps (0, 1.0) and (1, 0.5), and d = 1 the
// taps (1, 0.5) and (2, 1.0). The weights add up to src / dst, so the result must be divided by
// their total.
std::vector<std::vector<tap>> box_taps(int dst, int src, int src_start, int src_limit) {
    std::vector<std::vector<tap>> taps(dst);
    for (int d = 0; d < dst; d++) {
        double lo = static_cast<double>(d) * src / dst;
        double hi = static_cast<double>(d + 1) * src / dst;
        for (int i = static_cast<int>(std::floor(lo)); i < static_cast<int>(std::ceil(hi)); i++) {
            double w = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            // Drops slivers that come from rounding of lo and hi. The clamp makes a source
            // rectangle that leaves the DIB repeat its edge samples instead of reading outside it.
            if (w > 1e-12)
                taps[d].push_back({std::clamp(src_start + i, 0, src_limit - 1), w});
        }
    }
    return taps;
}

// Maps the centre of sample d, (d + 0.5) * src / dst, rounded down. Doubling both sides keeps it
// in whole numbers: 5 samples onto 2 gives 5 / 4 = 1 and 15 / 4 = 3.
int nearest(int d, int dst, int src) {
    return static_cast<int>((2 * static_cast<int64_t>(d) + 1) * src / (2 * static_cast<int64_t>(dst)));
}

LRESULT control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == EM_SETTABSTOPS) {
        const int *stops = reinterpret_cast<const int *>(lp);
        // wp is the number of stops and lp points to them. With a null pointer the range is empty,
        // so the old stops are cleared.
        hwnd->tab_stops.assign(stops, stops + (stops ? wp : 0));
        return TRUE;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT dialog_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // A zero result means the dialog procedure did not handle the message. An unhandled close is
    // turned into the Cancel command, which gives the procedure its chance to call EndDialog().
    INT_PTR handled = hwnd->dialog_proc ? hwnd->dialog_proc(hwnd, msg, wp, lp) : FALSE;
    if (!handled && msg == WM_CLOSE && hwnd->dialog_proc)
        hwnd->dialog_proc(hwnd, WM_COMMAND, IDCANCEL, 0);
    return handled;
}

}  // namespace

/* ---- host ---------------------------------------------------------------- */

host::~host() = default;

// The default host runs without a user: messages go to standard error and count as answered with
// OK.
int host::message_box(HWND, const std::string &text, const std::string &caption, UINT) {
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return IDOK;
}

// Zero means that nothing was chosen, which TrackPopupMenuEx() treats as a dismissed menu.
UINT host::track_popup_menu(HMENU, UINT, int, int, HWND) {
    return 0;
}

// False stands for a cancelled dialog, so GetSaveFileNameA() fails and leaves the caller's buffer
// alone.
bool host::save_file_name(OPENFILENAMEA &, std::string &) {
    return false;
}

// Presses OK once. If the dialog procedure does not end the dialog on that, DialogBoxParamA() goes
// on to close it.
void host::run_dialog(HWND dialog) {
    SendMessageA(dialog, WM_COMMAND, IDOK, 0);
}

POINT host::cursor_pos() {
    return POINT{0, 0};
}

void host::thread_starting() {}
void host::thread_wait() {}

// Returns the previous host so that a caller can restore it. The host is not owned and must
// outlive its use, also by threads still running. Null brings back the default.
host *set_host(host *h) {
    return g_host.exchange(h ? h : &g_default_host);
}

// A replacement clock makes time_seconds() repeatable; null goes back to the system clock.
void set_clock(int32_t (*clock)()) {
    g_clock.store(clock);
}

int32_t time_seconds() {
    if (auto clock = g_clock.load())
        return clock();
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

const char *version_value(HINSTANCE module, const char *key) {
    if (!module || !module->version || !key)
        return nullptr;
    // Keys are compared with their case, and the first match wins. The returned text belongs to
    // the module's table.
    for (int i = 0; i < module->version->count; i++)
        if (strcmp(module->version->strings[i].key, key) == 0)
            return module->version->strings[i].value;
    return nullptr;
}

/* ---- windows ------------------------------------------------------------- */

HWND create_window(const std::string &title, WNDPROC proc, int width, int height, HWND parent,
                   int id) {
    auto *w = new window;
    w->title = title;
    // A window always has a procedure, so SendMessageA() can call it without a null test.
    w->proc = proc ? proc : DefWindowProcA;
    w->parent = parent;
    w->id = id;
    w->width = std::max(width, 0);
    w->height = std::max(height, 0);
    w->surface.assign(static_cast<size_t>(w->width) * w->height, 0);
    // The window becomes visible to other functions only now, fully built. A parent that is no
    // longer alive is kept as a pointer but gets no child entry.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_windows.insert(w);
    if (parent && live_window(parent))
        parent->children.push_back(w);
    return w;
}

BOOL DestroyWindow(HWND hwnd) {
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd))
            return FALSE;
        // The child list is copied and the window taken out of the registry under one lock. Nobody
        // can then find it alive while its children are being destroyed.
        children = hwnd->children;
        g_windows.erase(hwnd);
        if (hwnd->parent && live_window(hwnd->parent)) {
            auto &c = hwnd->parent->children;
            c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
        }
    }
    for (HWND child : children) {
        // Cutting the link first keeps the recursive call from going back to this window, which is
        // already being taken down.
        child->parent = nullptr;
        DestroyWindow(child);
    }
    delete hwnd;
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return live_window(hwnd);
}

// GWLP_WNDPROC is the one index supported. The old procedure is returned so that a subclass can
// pass messages on with CallWindowProcA() and later restore it. Zero means failure.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || index != GWLP_WNDPROC || !value)
        return 0;
    LONG_PTR old = reinterpret_cast<LONG_PTR>(hwnd->proc);
    hwnd->proc = reinterpret_cast<WNDPROC>(value);
    return old;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || index != GWLP_WNDPROC)
        return 0;
    return reinterpret_cast<LONG_PTR>(hwnd->proc);
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return proc ? proc(hwnd, msg, wp, lp) : 0;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd))
            return 0;
        // The procedure is copied under the lock and called after release, because handlers call
        // back into functions that take the same mutex.
        proc = hwnd->proc;
    }
    return proc(hwnd, msg, wp, lp);
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        // Even without drawing, a begin and end pair is needed: BeginPaint() clears the invalid
        // flag and sends the erase message.
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        fill(dc_surface(reinterpret_cast<HDC>(wp)), 0, 0, hwnd->width, hwnd->height, 0xFFFFFF);
        // Nonzero reports the background as erased, which makes fErase false in BeginPaint().
        return 1;
    case WM_SETTEXT:
        hwnd->text = lp ? reinterpret_cast<const char *>(lp) : "";
        return TRUE;
    case WM_GETTEXT: {
        char *out = reinterpret_cast<char *>(lp);
        if (!out || wp == 0)
            return 0;
        // wp counts the terminator too: for "hello" and wp = 4, three characters and a zero are
        // written and 3 is returned.
        size_t n = std::min(hwnd->text.size(), static_cast<size_t>(wp) - 1);
        memcpy(out, hwnd->text.data(), n);
        out[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    default:
        return 0;
    }
}

// Setting an existing name replaces its handle in place. The old handle is not returned or freed,
// so a caller that owns it must fetch it first.
BOOL SetPropA(HWND hwnd, const char *name, HANDLE data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || !name)
        return FALSE;
    for (auto &p : hwnd->props)
        if (p.first == name) {
            p.second = data;
            return TRUE;
        }
    hwnd->props.emplace_back(name, data);
    return TRUE;
}

HANDLE GetPropA(HWND hwnd, const char *name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || !name)
        return nullptr;
    for (auto &p : hwnd->props)
        if (p.first == name)
            return p.second;
    return nullptr;
}

// Hands the stored handle back to the caller, who then has to free it if needed. Null also comes
// back when there was no such property.
HANDLE RemovePropA(HWND hwnd, const char *name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || !name)
        return nullptr;
    for (auto it = hwnd->props.begin(); it != hwnd->props.end(); ++it)
        if (it->first == name) {
            HANDLE data = it->second;
            hwnd->props.erase(it);
            return data;
        }
    return nullptr;
}

BOOL GetClientRect(HWND hwnd, RECT *rect) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd) || !rect)
        return FALSE;
    *rect = RECT{0, 0, hwnd->width, hwnd->height};
    return TRUE;
}

// The rectangle is ignored and the whole window becomes invalid. No message is sent here; painting
// waits for UpdateWindow() or a WM_PAINT from elsewhere.
BOOL InvalidateRect(HWND hwnd, const RECT *, BOOL erase) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(hwnd))
        return FALSE;
    hwnd->invalid = true;
    hwnd->erase = hwnd->erase || erase;
    hwnd->invalidation_count++;
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd))
            return FALSE;
        if (!hwnd->invalid)
            return TRUE;
    }
    // Sent after the lock is gone, since painting calls BeginPaint(), which locks again.
    SendMessageA(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int, int, int width, int height, BOOL repaint) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd))
            return FALSE;
    }
    hwnd->width = std::max(width, 0);
    hwnd->height = std::max(height, 0);
    // The old picture is not carried over: the surface starts again from zeros. With repaint set,
    // an erasing invalidation follows, but the painting itself is left to a later call.
    hwnd->surface.assign(static_cast<size_t>(hwnd->width) * hwnd->height, 0);
    if (repaint)
        InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT *ps) {
    bool erase;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd) || !ps)
            return nullptr;
        erase = hwnd->erase;
        // Both flags are cleared before any painting, so an InvalidateRect() that arrives while
        // the window paints is kept for the next round.
        hwnd->invalid = false;
        hwnd->erase = false;
    }
    auto *hdc = new dc;
    hdc->hwnd = hwnd;
    hdc->pen = &g_black_pen;
    hdc->brush = &g_white_brush;
    ps->hdc = hdc;
    ps->rcPaint = RECT{0, 0, hwnd->width, hwnd->height};
    // The erase message carries the new DC in wp and runs outside the lock. fErase ends up true
    // only if erasing was wanted and the handler returned zero.
    ps->fErase = erase ? !SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0)
                       : FALSE;
    return hdc;
}

// Frees the DC made by BeginPaint(), so it must be called once for each successful begin and the
// DC not used afterwards.
BOOL EndPaint(HWND, const PAINTSTRUCT *ps) {
    if (!ps || !ps->hdc)
        return FALSE;
    delete ps->hdc;
    return TRUE;
}

pixels window_pixels(HWND hwnd) {
    pixels p;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!live_window(hwnd))
            return p;
    }
    p.width = hwnd->width;
    p.height = hwnd->height;
    p.data = hwnd->surface;
    return p;
}

bool is_invalid(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return live_window(hwnd) && hwnd->invalid;
}

// Counts calls to InvalidateRect(), not paints, and painting does not reset it.
int invalidations(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return live_window(hwnd) ? hwnd->invalidation_count : 0;
}

std::string window_text(HWND hwnd) {
    return IsWindow(hwnd) ? hwnd->text : std::string();
}

std::vector<int> tab_stops(HWND hwnd) {
    return IsWindow(hwnd) ? hwnd->tab_stops : std::vector<int>();
}

/* ---- drawing ------------------------------------------------------------- */

HGDIOBJ GetStockObject(int which) {
    switch (which) {
    case WHITE_BRUSH: return &g_white_brush;
    case LTGRAY_BRUSH: return &g_ltgray_brush;
    case BLACK_BRUSH: return &g_black_brush;
    case NULL_BRUSH: return &g_null_brush;
    case BLACK_PEN: return &g_black_pen;
    case NULL_PEN: return &g_null_pen;
    default: return nullptr;
    }
}

// Returns the object that was replaced so that the caller can put it back. The DC does not own its
// selection, except for the default bitmap noted in default_bitmap.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    if (!hdc || !object)
        return nullptr;
    HGDIOBJ old = nullptr;
    switch (object->kind) {
    case gdi_object::pen:
        old = hdc->pen;
        hdc->pen = object;
        break;
    case gdi_object::brush:
        old = hdc->brush;
        hdc->brush = object;
        break;
    case gdi_object::bitmap:
        // A window DC always draws into its window, so selecting a bitmap fails and changes
        // nothing.
        if (hdc->hwnd)
            return nullptr;
        old = hdc->bitmap;
        hdc->bitmap = object;
        break;
    }
    return old;
}

BOOL DeleteObject(HGDIOBJ object) {
    if (!object)
        return FALSE;
    // Stock objects report success and stay, so callers need not tell them apart from their own.
    if (object->stock)
        return TRUE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Leaving the registry under the lock decides which caller does the delete.
        if (!g_objects.erase(object))
            return FALSE;
    }
    delete object;
    return TRUE;
}

// Includes the 1 x 1 default bitmap of every memory DC not yet deleted, so an undeleted DC shows
// up in this count as well.
int live_bitmaps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (gdi_object *o : g_objects)
        n += o->kind == gdi_object::bitmap;
    return n;
}

HDC CreateCompatibleDC(HDC) {
    auto *hdc = new dc;
    hdc->default_bitmap = new_bitmap(1, 1, false, false);
    hdc->bitmap = hdc->default_bitmap;
    hdc->pen = &g_black_pen;
    hdc->brush = &g_white_brush;
    return hdc;
}

BOOL DeleteDC(HDC hdc) {
    if (!hdc || hdc->hwnd)
        return FALSE;
    // A bitmap selected by the caller is left alone; it stays the caller's to delete.
    DeleteObject(hdc->default_bitmap);
    delete hdc;
    return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    surface s = dc_surface(hdc);
    if (!hdc)
        return FALSE;
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    // An empty window or bitmap has nothing to draw on, which still counts as success.
    if (!s.base)
        return TRUE;
    bool pen = hdc->pen && !hdc->pen->null;
    bool brush = hdc->brush && !hdc->brush->null;
    if (!pen) {
        // Without a pen the figure lacks its right column and bottom row.
        if (brush)
            fill(s, left, top, right - 1, bottom - 1, hdc->brush->colour);
        return TRUE;
    }
    // The inside is one pixel smaller on every side. For (0, 0, 5, 4) the brush fills columns 1..3
    // and rows 1..2, and the pen draws columns 0 and 4 and rows 0 and 3.
    if (brush)
        fill(s, left + 1, top + 1, right - 1, bottom - 1, hdc->brush->colour);
    uint32_t c = hdc->pen->colour;
    fill(s, left, top, right, top + 1, c);
    fill(s, left, bottom - 1, right, bottom, c);
    fill(s, left, top, left + 1, bottom, c);
    fill(s, right - 1, top, right, bottom, c);
    return TRUE;
}

// The accepted modes form one range from BLACKONWHITE to HALFTONE. Zero reports an error;
// otherwise the previous mode is returned for restoring.
int SetStretchBltMode(HDC hdc, int mode) {
    if (!hdc || mode < BLACKONWHITE || mode > HALFTONE)
        return 0;
    int old = hdc->stretch_mode;
    hdc->stretch_mode = mode;
    return old;
}

// Draws a source rectangle scaled into the DC. Mirroring by negative sizes is not supported and
// returns 0. Once the arguments pass, the result is src_height even if nothing was visible.
int StretchDIBits(HDC hdc, int x, int y, int width, int height, int src_x, int src_y,
                  int src_width, int src_height, const void *bits, const BITMAPINFO *info,
                  UINT usage, DWORD rop) {
    if (!hdc || !bits || !info || usage != DIB_RGB_COLORS || rop != SRCCOPY)
        return 0;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0)
        return 0;
    if (width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0)
        return 0;
    surface dst = dc_surface(hdc);
    if (!dst.base)
        return src_height;

    const int dib_w = h.biWidth;
    const int dib_h = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    const bool bottom_up = h.biHeight > 0;
    const auto *mem = static_cast<const uint32_t *>(bits);
    // Source rows counted from the top of the image; a bottom-up DIB counts
    // its source origin from the bottom.
    const int top_row = bottom_up ? dib_h - src_y - src_height : src_y;
    // Takes rows counted from the top and flips them for bottom-up memory. Indices must be inside
    // the DIB; the taps and the clamps below see to that.
    auto src_at = [&](int sx, int sy_top_down) {
        int row = bottom_up ? dib_h - 1 - sy_top_down : sy_top_down;
        return mem[static_cast<size_t>(row) * dib_w + sx];
    };

    // Visible range in destination coordinates. With x = -3, width 30 and a surface 24 wide,
    // columns 3..26 are drawn and land on 0..23. Clipping limits the loops without changing the
    // scale.
    const int x0 = std::max(0, -x), x1 = std::min(width, dst.width - x);
    const int y0 = std::max(0, -y), y1 = std::min(height, dst.height - y);
    if (x0 >= x1 || y0 >= y1)
        return src_height;

    if (hdc->stretch_mode == HALFTONE) {
        // Weights are built once per axis for the full destination size, so clipped pixels keep
        // the same weights as in an unclipped picture.
        auto cols = box_taps(width, src_width, src_x, dib_w);
        auto rows = box_taps(height, src_height, top_row, dib_h);
        for (int dy = y0; dy < y1; dy++) {
            for (int dx = x0; dx < x1; dx++) {
                double acc[3] = {0, 0, 0}, total = 0;
                for (const tap &ty : rows[dy])
                    for (const tap &tx : cols[dx]) {
                        uint32_t p = src_at(tx.index, ty.index);
                        double w = tx.weight * ty.weight;
                        acc[0] += w * ((p >> 16) & 0xFF);
                        acc[1] += w * ((p >> 8) & 0xFF);
                        acc[2] += w * (p & 0xFF);
                        total += w;
                    }
                uint32_t out = 0;
                for (int c = 0; c < 3; c++) {
                    // Dividing by the weight total turns the sum into a mean, rounded to nearest.
                    // The clamp guards the byte range before the channels are packed as red,
                    // green, blue.
                    long v = total > 0 ? std::lround(acc[c] / total) : 0;
                    out = (out << 8) | static_cast<uint32_t>(std::clamp(v, 0L, 255L));
                }
                dst.at(x + dx, y + dy) = out;
            }
        }
    } else {
        for (int dy = y0; dy < y1; dy++) {
            // The row is found once per line. The clamps repeat the edge when the source rectangle
            // leaves the DIB.
            int sy = std::clamp(top_row + nearest(dy, height, src_height), 0, dib_h - 1);
            for (int dx = x0; dx < x1; dx++) {
                int sx = std::clamp(src_x + nearest(dx, width, src_width), 0, dib_w - 1);
                dst.at(x + dx, y + dy) = src_at(sx, sy) & 0xFFFFFF;
            }
        }
    }
    return src_height;
}

BOOL GdiFlush() {
    return TRUE;  // drawing is never batched here
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO *info, UINT usage, void **bits, HANDLE, DWORD) {
    // The output is cleared first, so a caller sees null on every failure path below.
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS)
        return nullptr;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    // INT32_MIN is refused because its negation, needed for a top-down height, does not fit in an
    // int. Zero and negative widths are refused by new_bitmap().
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biHeight == 0 ||
        h.biHeight == INT32_MIN)
        return nullptr;
    // Asked after the argument checks, so an invalid call does not use up a planned failure.
    if (take_failure(failure::create_dib_section))
        return nullptr;
    gdi_object *b = new_bitmap(h.biWidth, h.biHeight > 0 ? h.biHeight : -h.biHeight,
                               h.biHeight > 0, true);
    // This points into the bitmap's own vector. It stays valid until DeleteObject(), and the
    // vector must not be resized meanwhile.
    if (b && bits)
        *bits = b->pixels.data();
    return b;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void *bits) {
    if (planes != 1 || bits_per_pixel != 32)
        return nullptr;
    // bits, when given, must hold width * height pixels of 32 bits with the top row first; they
    // are copied. Without bits the bitmap stays zero.
    gdi_object *b = new_bitmap(width, height, false, false);
    if (b && bits)
        memcpy(b->pixels.data(), bits, b->pixels.size() * 4);
    return b;
}

pixels bitmap_pixels(HBITMAP bitmap) {
    pixels p;
    surface s = bitmap_surface(bitmap);
    if (!s.base)
        return p;
    p.width = s.width;
    p.height = s.height;
    p.data.resize(static_cast<size_t>(s.width) * s.height);
    // Reading through the surface puts the rows top-down for either layout, and the mask removes
    // the unused top byte.
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            p.data[static_cast<size_t>(y) * s.width + x] = s.at(x, y) & 0xFFFFFF;
    return p;
}

/* ---- menus --------------------------------------------------------------- */

HMENU LoadMenuA(HINSTANCE module, const char *name) {
    if (!module || !name)
        return nullptr;
    for (int i = 0; i < module->menu_count; i++) {
        const menu_resource &r = module->menus[i];
        if (strcasecmp(r.name, name) != 0)
            continue;
        auto *bar = new menu;
        for (int p = 0; p < r.count; p++) {
            auto *popup = new menu;
            for (int k = 0; k < r.popups[p].count; k++)
                popup->items.push_back({r.popups[p].items[k].id, r.popups[p].items[k].text, nullptr});
            // Popup entries get id 0 and own their submenu.
            bar->items.push_back({0, r.popups[p].text, popup});
        }
        return bar;
    }
    return nullptr;
}

BOOL DestroyMenu(HMENU m) {
    if (!m)
        return FALSE;
    // Commands have a null sub, for which the call returns at once. A submenu must not be
    // destroyed on its own, or it would be deleted twice.
    for (auto &item : m->items)
        DestroyMenu(item.sub);
    delete m;
    return TRUE;
}

HMENU GetSubMenu(HMENU m, int position) {
    if (!m || position < 0 || position >= static_cast<int>(m->items.size()))
        return nullptr;
    return m->items[position].sub;
}

int GetMenuItemCount(HMENU m) {
    return m ? static_cast<int>(m->items.size()) : -1;
}

// Popups have no command id and give -1 like a bad position does.
UINT GetMenuItemID(HMENU m, int position) {
    if (!m || position < 0 || position >= static_cast<int>(m->items.size()) ||
        m->items[position].sub)
        return static_cast<UINT>(-1);
    return m->items[position].id;
}

int GetMenuStringA(HMENU m, UINT item, char *text, int size, UINT flags) {
    if (!m)
        return 0;
    const menu::item *found = nullptr;
    if (flags & MF_BYPOSITION) {
        if (item < m->items.size())
            found = &m->items[item];
    } else {
        // Searches this level only and skips popups. If an id occurs twice, the last entry is the
        // one found.
        for (auto &i : m->items)
            if (i.id == item && !i.sub)
                found = &i;
    }
    if (!found)
        return 0;
    // Without a buffer the full length is returned, so a caller can size one. With a buffer the
    // text is cut to size - 1 characters plus a zero.
    if (!text || size <= 0)
        return static_cast<int>(found->text.size());
    size_t n = std::min(found->text.size(), static_cast<size_t>(size) - 1);
    memcpy(text, found->text.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

BOOL TrackPopupMenuEx(HMENU m, UINT flags, int x, int y, HWND owner, void *) {
    if (!m)
        return FALSE;
    UINT command = the_host().track_popup_menu(m, flags, x, y, owner);
    bool known = false;
    // The host's answer counts only if it is a command directly in this menu; anything else is
    // treated as no choice.
    for (auto &i : m->items)
        known = known || (command != 0 && i.id == command && !i.sub);
    if (!known)
        command = 0;
    // With TPM_RETURNCMD the command is the return value and no message goes out. Otherwise the
    // owner gets WM_COMMAND unless TPM_NONOTIFY is set.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(command);
    if (command && !(flags & TPM_NONOTIFY))
        SendMessageA(owner, WM_COMMAND, command, 0);
    return command != 0;
}

BOOL GetCursorPos(POINT *point) {
    if (!point)
        return FALSE;
    *point = the_host().cursor_pos();
    return TRUE;
}

/* ---- dialogs and boxes --------------------------------------------------- */

INT_PTR DialogBoxParamA(HINSTANCE module, const char *name, HWND owner, DLGPROC proc,
                        LPARAM param) {
    if (!module || !name || !proc)
        return -1;
    const dialog_resource *r = nullptr;
    for (int i = 0; i < module->dialog_count; i++)
        if (strcasecmp(module->dialogs[i].name, name) == 0)
            r = &module->dialogs[i];
    if (!r)
        return -1;
    HWND dialog = create_window(r->caption, dialog_window_proc, r->cx, r->cy, nullptr, 0);
    dialog->text = r->caption;
    dialog->dialog_proc = proc;
    (void)owner;
    HWND focus = nullptr;
    for (int i = 0; i < r->count; i++) {
        const dialog_control_resource &c = r->controls[i];
        HWND control = create_window(c.kind, control_proc, c.cx, c.cy, dialog, c.id);
        control->text = c.text ? c.text : "";
        // The first control with WS_TABSTOP is handed to the procedure as the focus candidate.
        if (!focus && (c.style & WS_TABSTOP))
            focus = control;
    }
    // All controls exist by now, so the procedure can fill them in with SetDlgItemTextA(). Its
    // return value is not used.
    proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    the_host().run_dialog(dialog);
    // A host that leaves the dialog open triggers a close, which dialog_window_proc() offers to
    // the procedure as Cancel.
    if (!dialog->ended)
        SendMessageA(dialog, WM_CLOSE, 0, 0);
    // The result is read before the window is destroyed, as it is stored there.
    INT_PTR result = dialog->ended ? dialog->result : -1;
    DestroyWindow(dialog);
    return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    if (!IsWindow(dialog) || !dialog->dialog_proc)
        return FALSE;
    // Only marks the dialog as ended. The window lives on until DialogBoxParamA() has read the
    // result, so the procedure may still use its controls after this call.
    dialog->ended = true;
    dialog->result = result;
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!live_window(dialog))
        return nullptr;
    // Looks at direct children in order of creation; the first with the id wins.
    for (HWND c : dialog->children)
        if (c->id == id)
            return c;
    return nullptr;
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char *text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<BOOL>(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)))
             : FALSE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageA(c, msg, wp, lp) : 0;
}

int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type) {
    return the_host().message_box(owner, text ? text : "", caption ? caption : "", type);
}

BOOL GetSaveFileNameA(OPENFILENAMEA *ofn) {
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0)
        return FALSE;
    std::string name;
    if (!the_host().save_file_name(*ofn, name) || name.empty())
        return FALSE;
    // base is where the file name begins, so that a dot in a directory name is not taken for an
    // extension. In "/tmp/a.b/pic" base is 9 and the last dot is at 6, so there is no extension.
    // With the default "zel" the name becomes "/tmp/a.b/pic.zel", dot is 12 and nFileExtension 13.
    size_t base = name.find_last_of('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.find_last_of('.');
    bool has_extension = dot != std::string::npos && dot >= base;
    if (!has_extension && ofn->lpstrDefExt && *ofn->lpstrDefExt) {
        dot = name.size();
        name += '.';
        name += ofn->lpstrDefExt;
        has_extension = true;
    }
    // The terminator needs room as well, and the two offsets are 16-bit fields. On failure the
    // caller's buffer is still unchanged.
    if (name.size() + 1 > ofn->nMaxFile || name.size() > 0xFFFF)
        return FALSE;  // the caller's buffer is too small
    memcpy(ofn->lpstrFile, name.c_str(), name.size() + 1);
    ofn->nFileOffset = static_cast<WORD>(base);
    ofn->nFileExtension = static_cast<WORD>(has_extension ? dot + 1 : name.size());
    return TRUE;
}

/* ---- clipboard and global memory ----------------------------------------- */

BOOL OpenClipboard(HWND) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // There is one flag for the whole process, so a second open fails even from the same thread
    // until CloseClipboard().
    if (g_clipboard.open)
        return FALSE;
    g_clipboard.open = true;
    return TRUE;
}

BOOL CloseClipboard() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_clipboard.open)
        return FALSE;
    g_clipboard.open = false;
    return TRUE;
}

BOOL EmptyClipboard() {
    if (take_failure(failure::empty_clipboard))
        return FALSE;
    std::map<UINT, HANDLE> old;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_clipboard.open)
            return FALSE;
        // The contents are moved out under the lock and freed after it, because freeing takes the
        // same mutex.
        old.swap(g_clipboard.data);
    }
    for (auto &d : old)
        free_clipboard_data(d.first, d.second);
    return TRUE;
}

// On success the clipboard owns data and frees it later. On a null result the caller still owns it
// and has to free it.
HANDLE SetClipboardData(UINT format, HANDLE data) {
    if (!data || take_failure(failure::set_clipboard_data))
        return nullptr;
    HANDLE old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_clipboard.open)
            return nullptr;
        auto it = g_clipboard.data.find(format);
        if (it != g_clipboard.data.end())
            old = it->second;
        g_clipboard.data[format] = data;
    }
    // Setting the same handle again must not free it, hence the comparison.
    if (old && old != data)
        free_clipboard_data(format, old);
    return data;
}

// The handle stays the clipboard's property: the caller must not free it, and it ends when the
// data is replaced or emptied.
HANDLE GetClipboardData(UINT format) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_clipboard.open)
        return nullptr;
    auto it = g_clipboard.data.find(format);
    return it == g_clipboard.data.end() ? nullptr : it->second;
}

HGLOBAL GlobalAlloc(UINT, size_t size) {
    if (take_failure(failure::global_alloc))
        return nullptr;
    auto *g = new (std::nothrow) global_block;
    if (!g)
        return nullptr;
    try {
        // At least one byte is allocated so that locking a block of size 0 has storage to point
        // to. The memory starts as zeros, whatever the flags say.
        g->data.assign(std::max<size_t>(size, 1), 0);
    } catch (const std::bad_alloc &) {
        delete g;
        return nullptr;
    }
    g->size = size;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_globals.insert(g);
    return g;
}

// There is no lock count and the block never moves, so the pointer stays good until GlobalFree().
// Unknown handles give null.
void *GlobalLock(HGLOBAL block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto *g = static_cast<global_block *>(block);
    return g_globals.count(g) ? g->data.data() : nullptr;
}

BOOL GlobalUnlock(HGLOBAL block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_globals.count(static_cast<global_block *>(block)) ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto *g = static_cast<global_block *>(block);
    return g_globals.count(g) ? g->size : 0;
}

// Null means success; a handle that is not registered is returned unchanged, following the Win32
// convention.
HGLOBAL GlobalFree(HGLOBAL block) {
    auto *g = static_cast<global_block *>(block);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_globals.erase(g))
            return block;
    }
    delete g;
    return nullptr;
}

/* ---- files, threads, locks ----------------------------------------------- */

namespace {

// Taking the base type here makes sure that the stored handle is a kernel_object pointer.
// find_kernel() casts back to exactly that type.
HANDLE register_kernel(kernel_object *k) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_kernel.insert(k);
    return k;
}

// Handles that are not registered give null. The object is returned without the lock held, so it
// must not be closed while another thread is using it.
kernel_object *find_kernel(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto *k = static_cast<kernel_object *>(h);
    return g_kernel.count(k) ? k : nullptr;
}

}  // namespace

HANDLE CreateFileA(const char *name, DWORD access, DWORD, void *, DWORD disposition, DWORD,
                   HANDLE) {
    // Supports creating or overwriting a file for writing. Failures return
    // WIN_INVALID_HANDLE_VALUE rather than null, so callers must compare with that.
    if (!name || access != GENERIC_WRITE || disposition != CREATE_ALWAYS)
        return WIN_INVALID_HANDLE_VALUE;
    FILE *f = fopen(name, "wb");
    if (!f)
        return WIN_INVALID_HANDLE_VALUE;
    auto *k = new file_object;
    k->file = f;
    return register_kernel(k);
}

BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *) {
    // The cast yields null for a thread handle as well as for an unknown one, and both fail below.
    auto *f = dynamic_cast<file_object *>(find_kernel(file));
    if (written)
        *written = 0;
    if (!f || (!data && size))
        return FALSE;
    // A write of size 0 succeeds without touching the stream, even with null data. A short write
    // returns FALSE, but written still tells how much was accepted.
    size_t n = size ? fwrite(data, 1, size, f->file) : 0;
    if (written)
        *written = static_cast<DWORD>(n);
    return n == size;
}

BOOL CloseHandle(HANDLE handle) {
    kernel_object *k = find_kernel(handle);
    if (!k)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_kernel.erase(k);
    }
    // Runs the destructor of the real type: a file is closed, a thread is joined or left to run
    // on.
    delete k;
    return TRUE;
}

HANDLE CreateThread(void *, size_t, LPTHREAD_START_ROUTINE start, void *param, DWORD,
                    DWORD *thread_id) {
    if (!start || take_failure(failure::create_thread))
        return nullptr;
    auto *t = new thread_object;
    t->state = std::make_shared<thread_state>();
    {
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        // Counted before the thread starts, so wait_for_threads() cannot see zero between creation
        // and the first step of the worker.
        g_threads_running++;
    }
    g_threads_created++;
    // The worker captures its own reference to the state and never touches t, which CloseHandle()
    // may have deleted by then.
    std::shared_ptr<thread_state> state = t->state;
    try {
        t->thread = std::thread([state, start, param] {
            the_host().thread_starting();
            start(param);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // The flag is set under the mutex that the waiter holds while testing it, so the
                // wake-up that follows cannot be missed.
                state->done = true;
            }
            state->cv.notify_all();
            {
                std::lock_guard<std::mutex> lock(g_thread_mutex);
                g_threads_running--;
            }
            g_thread_cv.notify_all();
        });
    } catch (const std::system_error &) {
        {
            // No worker will run to lower the count, so it is taken back here; otherwise
            // wait_for_threads() would wait forever.
            std::lock_guard<std::mutex> lock(g_thread_mutex);
            g_threads_running--;
        }
        delete t;
        return nullptr;
    }
    if (thread_id)
        *thread_id = static_cast<DWORD>(std::hash<std::thread::id>()(t->thread.get_id()));
    return register_kernel(t);
}

// Waits for threads only; any other handle gives WAIT_FAILED. A timeout of 0 just asks whether the
// thread has finished.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto *t = dynamic_cast<thread_object *>(find_kernel(handle));
    if (!t)
        return WAIT_FAILED;
    {
        std::unique_lock<std::mutex> lock(t->state->mutex);
        if (!t->state->done) {
            if (milliseconds == 0)
                return WAIT_TIMEOUT;
            // The host is called without the lock, because the worker needs this mutex to report
            // that it is done. The waits below test done first, so a worker finishing meanwhile is
            // noticed.
            lock.unlock();
            the_host().thread_wait();
            lock.lock();
            if (milliseconds == INFINITE) {
                t->state->cv.wait(lock, [&] { return t->state->done; });
            } else if (!t->state->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                              [&] { return t->state->done; })) {
                return WAIT_TIMEOUT;
            }
        }
    }
    // After done the worker has only its last bookkeeping left. Joining makes sure that it is
    // gone; a second wait finds the thread no longer joinable and returns at once.
    if (t->thread.joinable())
        t->thread.join();
    return WAIT_OBJECT_0;
}

int threads_created() {
    return g_threads_created.load();
}

// Also covers threads whose handles were closed and which were detached, since the count does not
// depend on handles.
void wait_for_threads() {
    std::unique_lock<std::mutex> lock(g_thread_mutex);
    g_thread_cv.wait(lock, [] { return g_threads_running == 0; });
}

void InitializeCriticalSection(CRITICAL_SECTION *section) {
    // The mutex is built inside the caller's storage, so the section must not be copied or moved.
    // It is recursive because a Win32 critical section may be entered again by its owner, with one
    // leave per enter.
    new (section->storage) std::recursive_mutex;
}

void EnterCriticalSection(CRITICAL_SECTION *section) {
    std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage))->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION *section) {
    std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage))->unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION *section) {
    using mutex = std::recursive_mutex;
    // Ends the mutex without freeing storage, which belongs to the caller. No thread may hold it
    // at this point.
    std::launder(reinterpret_cast<mutex *>(section->storage))->~mutex();
}

void fail_next(failure which, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces the remaining count instead of adding to it: after a count of 2, the next two calls
    // of that kind fail and the third works.
    g_failures[which] = count;
}

void clear_failures() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures.clear();
}

}  // namespace win
