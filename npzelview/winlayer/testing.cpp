/*
 * testing.cpp - the test hooks of testing.h, on the window system's own
 * registries.
 */
#include "testing.h"

#include "internal.h"

namespace win {

using namespace detail;

namespace {

// Makes chosen services fail and reads the window system's state for tests. fail_next stores a
// count per service and installs take_failure as the hook behind injected_failure; each call of
// that service uses up one until none is left. Probes that take a handle look it up under
// registry_mutex before they read through it.
std::mutex failures_mutex;
std::map<failure, int> pending_failures;

bool take_failure(failure which)
{
    std::lock_guard<std::mutex> lock(failures_mutex);
    auto it = pending_failures.find(which);
    if (it == pending_failures.end() || it->second <= 0)
        return false;
    --it->second;
    return true;
}

}  // namespace

void fail_next(failure which, int count)
{
    {
        std::lock_guard<std::mutex> lock(failures_mutex);
        // A new count replaces what was left of the old one; it is not added to it.
        pending_failures[which] = count;
    }
    // Installed after the count is in place. The hook stays on after clear_failures and then
    // answers false.
    fault_hook.store(take_failure);
}

void clear_failures()
{
    std::lock_guard<std::mutex> lock(failures_mutex);
    pending_failures.clear();
}

int live_bitmaps()
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    int n = 0;
    for (gdi_object *o : objects())
        n += o->kind == gdi_object::bitmap;
    return n;
}

int invalidations(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    return live_window(hwnd) ? hwnd->invalidation_count : 0;
}

uint32_t surface_pixel(HWND hwnd, int x, int y)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(hwnd) || x < 0 || y < 0 || x >= hwnd->width || y >= hwnd->height)
        return 0;
    return hwnd->surface[static_cast<size_t>(y) * hwnd->width + x] & rgb_mask;
}

uint32_t bitmap_pixel(HBITMAP bitmap, int x, int y)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!objects().count(bitmap))
            return 0;
    }
    surface s = bitmap_surface(bitmap);
    if (!s.base || x < 0 || y < 0 || x >= s.width || y >= s.height)
        return 0;
    // The surface hides the row order, so y counts from the top for bottom-up bitmaps too.
    return s.at(x, y) & rgb_mask;
}

}  // namespace win
