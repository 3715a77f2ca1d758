/*
 * display.cpp - the window procedure installed on the browser's window,
 * drawing the picture and printing it.
 */
#include <cstddef>
#include <cstring>

#include "plugin.h"

namespace npzelview {

namespace {

/* Draws the whole picture into x, y, w, h with halftone stretching. */
void stretch_picture(plugin_instance *record, HDC hdc, int x, int y, int w, int h)
{
    const int previous = SetStretchBltMode(hdc, HALFTONE);
    EnterCriticalSection(&record->picture_lock);
    StretchDIBits(hdc, x, y, w, h, 0, 0, record->header.real_width, record->header.real_height, record->picture_bits,
                  &record->bitmap_info, DIB_RGB_COLORS, SRCCOPY);
    LeaveCriticalSection(&record->picture_lock);
    if (previous != 0)
        SetStretchBltMode(hdc, previous);
}

/* Where browsers before 0.10 put the printer context: their NPWindow ended
   before its type field. */
constexpr size_t LEGACY_PRINT_OFFSET =
    (offsetof(NPPrint, print) + offsetof(NPWindow, type) + alignof(void *) - 1) / alignof(void *) * alignof(void *);

}  // namespace

LRESULT plugin_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *record = static_cast<plugin_instance *>(GetPropA(hwnd, "pdata"));
    if (!record)
        return DefWindowProcA(hwnd, msg, wp, lp);
    WNDPROC old = record->old_window_proc ? record->old_window_proc : DefWindowProcA;
    switch (msg) {
    case WM_PAINT: {
        if (!record->picture)
            return CallWindowProcA(old, hwnd, msg, wp, lp);
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        paint_picture(record, hdc, &client);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;  // painting covers the whole window
    case WM_CONTEXTMENU:
    case WM_RBUTTONDOWN: context_menu(record, hwnd); return 0;
    default: return CallWindowProcA(old, hwnd, msg, wp, lp);
    }
}

void paint_picture(plugin_instance *record, HDC hdc, const RECT *client)
{
    if (!record->header_ok || !record->picture)
        return;
    int x = client->left, y = client->top, w = client->right, h = client->bottom;
    if (record->embed_mode == NP_FULL) {
        // Shrink to fit, never enlarge, and centre on white.
        const int window_w = w, window_h = h;
        w = record->header.real_width;
        h = record->header.real_height;
        if (w > window_w) {
            h = static_cast<int>(static_cast<double>(h) * window_w / w);
            w = window_w;
        }
        if (h > window_h) {
            w = static_cast<int>(static_cast<double>(w) * window_h / h);
            h = window_h;
        }
        HGDIOBJ old_pen = SelectObject(hdc, GetStockObject(NULL_PEN));
        HGDIOBJ old_brush = SelectObject(hdc, GetStockObject(WHITE_BRUSH));
        // Without a pen a rectangle leaves out its right column and bottom row.
        Rectangle(hdc, client->left, client->top, client->right + client->left + 1, client->bottom + client->top + 1);
        SelectObject(hdc, old_pen);
        SelectObject(hdc, old_brush);
        x = w < window_w ? (window_w - w) / 2 : 0;
        y = h < window_h ? (window_h - h) / 2 : 0;
    }
    stretch_picture(record, hdc, x, y, w, h);
}

void NPP_Print(NPP instance, NPPrint *print)
{
    plugin_instance *record = record_of(instance);
    if (!record || !record->header_ok || !print)
        return;
    if (print->mode == NP_FULL) {
        // We do not print full pages: the browser then prints us as embedded.
        print->print.fullPrint.pluginPrinted = false;
        return;
    }
    if (record->loaded != 1)
        return;
    const bool legacy =
        g_browser_funcs && (g_browser_funcs->version >> 8) == 0 && (g_browser_funcs->version & 0xFF) < 10;
    void *platform_print;
    memcpy(&platform_print,
           reinterpret_cast<const char *>(print) +
               (legacy ? LEGACY_PRINT_OFFSET : offsetof(NPPrint, print.embedPrint.platformPrint)),
           sizeof platform_print);
    if (record->picture) {
        const NPWindow &area = print->print.embedPrint.window;
        stretch_picture(record, static_cast<HDC>(platform_print), area.x, area.y, static_cast<int>(area.width),
                        static_cast<int>(area.height));
    }
}

}  // namespace npzelview
