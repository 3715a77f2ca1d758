/*
 * windows.cpp - windows and their messages: creation and destruction,
 * window procedures, properties, invalidation and painting, and the host
 * that answers for the user.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"

namespace win {

namespace detail {

// Guards the set of windows and is held around every live_window check here. It is not recursive:
// code that holds it must not call IsWindow, SendMessageA or other functions that lock it.
std::mutex registry_mutex;
// Windows that exist now. create_window adds to it and DestroyWindow removes, so a handle is
// checked against this set before it is followed.
std::set<window *> windows;
std::atomic<bool (*)(failure)> fault_hook{nullptr};

namespace {

host default_host;
// Never null, since set_host puts default_host in place of a null argument; the_host can therefore
// dereference it unchecked.
std::atomic<host *> current_host{&default_host};

}  // namespace

host &the_host() { return *current_host.load(); }

}  // namespace detail

using namespace detail;

namespace {

/* A client area of width x height, or false when the size is refused or
   the memory is not there. */
bool make_surface(std::vector<uint32_t> &out, int width, int height)
{
    // Widened before multiplying, because 65536 x 65536 does not fit a 32-bit int and could slip
    // past the limit.
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > max_pixels)
        return false;
    try {
        // The zeroed buffer is built apart and swapped in, so a failed allocation leaves out as it
        // was.
        std::vector<uint32_t>(static_cast<size_t>(width) * height, 0).swap(out);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace

/* ---- host ---------------------------------------------------------------- */

host::~host() = default;

int host::message_box(HWND, const std::string &text, const std::string &caption, UINT)
{
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return IDOK;
}

// Zero means nothing was chosen, so by default TrackPopupMenuEx sends no command.
UINT host::track_popup_menu(HMENU, UINT, int, int, HWND) { return 0; }

bool host::save_file_name(OPENFILENAMEA &, std::string &) { return false; }

// The default user presses OK once. If the dialog does not end on that, DialogBoxParamA closes it.
void host::run_dialog(HWND dialog) { SendMessageA(dialog, WM_COMMAND, IDOK, 0); }

POINT host::cursor_pos() { return POINT{0, 0}; }

void host::thread_starting() {}
void host::thread_wait() {}

// Returns the host in force until now, so a caller can put it back later. Neither host is deleted
// here; the one installed must stay alive while it is current.
host *set_host(host *h) { return current_host.exchange(h ? h : &default_host); }

/* ---- windows ------------------------------------------------------------- */

HWND create_window(const std::string &title, WNDPROC proc, int width, int height, HWND parent, int id)
{
    auto *w = new (std::nothrow) window;
    if (!w)
        return nullptr;
    // Negative sizes are treated as 0, giving a window with an empty surface; a size over the
    // limit makes creation fail.
    if (!make_surface(w->surface, std::max(width, 0), std::max(height, 0))) {
        delete w;
        return nullptr;
    }
    w->title = title;
    // A window always has a procedure, and SetWindowLongPtrA refuses a null one, so SendMessageA
    // can call proc without a test.
    w->proc = proc ? proc : DefWindowProcA;
    w->parent = parent;
    w->id = id;
    w->width = std::max(width, 0);
    w->height = std::max(height, 0);
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Registered only when its fields are filled in, so no other thread can find a half-built
    // window through the registry.
    windows.insert(w);
    if (parent && live_window(parent))
        parent->children.push_back(w);
    return w;
}

// Removes the window from the registry first, then destroys its children and frees it last. From
// the moment it is removed, other calls treat the handle as dead.
BOOL DestroyWindow(HWND hwnd)
{
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!live_window(hwnd))
            return FALSE;
        // Copied because the children are destroyed after the lock is released: the recursive call
        // takes the same mutex.
        children = hwnd->children;
        windows.erase(hwnd);
        if (hwnd->parent && live_window(hwnd->parent)) {
            auto &c = hwnd->parent->children;
            c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
        }
    }
    for (HWND child : children) {
        // Cut off first, so the child's own destruction does not look for a parent that is going
        // away.
        child->parent = nullptr;
        DestroyWindow(child);
    }
    delete hwnd;
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    return live_window(hwnd);
}

// Position is ignored; only the size counts. The new surface starts zeroed, and the old pixels are
// not carried over.
BOOL MoveWindow(HWND hwnd, int, int, int width, int height, BOOL repaint)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!live_window(hwnd))
            return FALSE;
    }
    // A size that cannot be had leaves the window as it was.
    std::vector<uint32_t> surface;
    // Done before any field changes, so width, height and surface change together or not at all.
    if (!make_surface(surface, std::max(width, 0), std::max(height, 0)))
        return FALSE;
    hwnd->surface.swap(surface);
    hwnd->width = std::max(width, 0);
    hwnd->height = std::max(height, 0);
    if (repaint)
        InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT *rect)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || !rect)
        return FALSE;
    *rect = RECT{0, 0, hwnd->width, hwnd->height};
    return TRUE;
}

/* ---- procedures and messages --------------------------------------------- */

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Only the window procedure can be replaced. Zero reports a dead window, another index or a
    // null procedure.
    if (!live_window(hwnd) || index != GWLP_WNDPROC || !value)
        return 0;
    LONG_PTR old = reinterpret_cast<LONG_PTR>(hwnd->proc);
    hwnd->proc = reinterpret_cast<WNDPROC>(value);
    // A replacement procedure keeps this value and hands it to CallWindowProcA for the messages it
    // does not handle itself.
    return old;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || index != GWLP_WNDPROC)
        return 0;
    return reinterpret_cast<LONG_PTR>(hwnd->proc);
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return proc ? proc(hwnd, msg, wp, lp) : 0;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!live_window(hwnd))
            return 0;
        // Copied under the lock and called after it is released, because procedures call back into
        // functions that lock the registry. A procedure swapped in while a message is handled
        // takes effect from the next message.
        proc = hwnd->proc;
    }
    return proc(hwnd, msg, wp, lp);
}

// Default handling for windows without a procedure of their own, and the fallback of control_proc.
// It paints nothing but the background and stores the window text.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The pair does the work of an empty paint: it clears the invalid mark and erases the
        // background if that was asked for. Without it the window would stay invalid.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        fill(dc_surface(reinterpret_cast<HDC>(wp)), 0, 0, hwnd->width, hwnd->height, background_colour);
        // Non-zero says the background is done, which BeginPaint turns into fErase FALSE.
        return 1;
    case WM_SETTEXT: hwnd->text = lp ? reinterpret_cast<const char *>(lp) : ""; return TRUE;
    case WM_GETTEXT: {
        char *out = reinterpret_cast<char *>(lp);
        if (!out || wp == 0)
            return 0;
        // wp is the buffer size including the terminator. For the text "Start" and wp 4, n is 3,
        // the buffer receives "Sta" and the result is 3.
        size_t n = std::min(hwnd->text.size(), static_cast<size_t>(wp) - 1);
        memcpy(out, hwnd->text.data(), n);
        out[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    default: return 0;
    }
}

/* ---- properties ---------------------------------------------------------- */

BOOL SetPropA(HWND hwnd, const char *name, HANDLE data)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || !name)
        return FALSE;
    // A name occurs at most once in the list: setting it again replaces the value and does not add
    // a second entry.
    for (auto &p : hwnd->props) {
        if (p.first == name) {
            p.second = data;
            return TRUE;
        }
    }
    hwnd->props.emplace_back(name, data);
    return TRUE;
}

HANDLE GetPropA(HWND hwnd, const char *name)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || !name)
        return nullptr;
    for (auto &p : hwnd->props)
        if (p.first == name)
            return p.second;
    return nullptr;
}

HANDLE RemovePropA(HWND hwnd, const char *name)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || !name)
        return nullptr;
    for (auto it = hwnd->props.begin(); it != hwnd->props.end(); ++it) {
        if (it->first == name) {
            // Taken out before the erase, which invalidates the iterator. The data goes back to
            // the caller and is not freed here.
            HANDLE data = it->second;
            hwnd->props.erase(it);
            return data;
        }
    }
    return nullptr;
}

/* ---- invalidation and painting ------------------------------------------- */

BOOL InvalidateRect(HWND hwnd, const RECT *, BOOL erase)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd))
        return FALSE;
    // The whole window is marked, whatever rectangle was passed, and no message is sent; painting
    // waits for UpdateWindow or a WM_PAINT from elsewhere.
    hwnd->invalid = true;
    // A request to erase lasts until BeginPaint: TRUE followed by FALSE still erases.
    hwnd->erase = hwnd->erase || erase;
    hwnd->invalidation_count++;
    return TRUE;
}

// Paints at once, inside the call, if the window is invalid. TRUE with nothing to paint is also
// success.
BOOL UpdateWindow(HWND hwnd)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!live_window(hwnd))
            return FALSE;
        if (!hwnd->invalid)
            return TRUE;
    }
    // Sent after the lock is released, since the paint handler's BeginPaint takes it again.
    SendMessageA(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT *ps)
{
    bool erase;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!live_window(hwnd) || !ps)
            return nullptr;
        erase = hwnd->erase;
        // Both marks are cleared before any drawing, so an invalidation made while painting
        // survives and leads to another paint.
        hwnd->invalid = false;
        hwnd->erase = false;
    }
    HDC hdc = GetDC(hwnd);
    ps->hdc = hdc;
    ps->rcPaint = RECT{0, 0, hwnd->width, hwnd->height};
    // The erase runs on the new device context before the caller draws. fErase is TRUE only if an
    // erase was wanted and the window procedure answered 0, which leaves the background to the
    // caller.
    ps->fErase = erase ? !SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) : FALSE;
    return hdc;
}

// Releases the device context BeginPaint obtained. The window was already marked valid there, so
// nothing is cleared here.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT *ps)
{
    if (!ps || !ps->hdc)
        return FALSE;
    return ReleaseDC(hwnd, ps->hdc) ? TRUE : FALSE;
}

/* ---- what the host asks of its windows ----------------------------------- */

bool is_invalid(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    return live_window(hwnd) && hwnd->invalid;
}

// Returns a copy, and an empty string for a dead window, so an empty result does not prove the
// window exists.
std::string window_text(HWND hwnd) { return IsWindow(hwnd) ? hwnd->text : std::string(); }

std::vector<int> tab_stops(HWND hwnd) { return IsWindow(hwnd) ? hwnd->tab_stops : std::vector<int>(); }

}  // namespace win
