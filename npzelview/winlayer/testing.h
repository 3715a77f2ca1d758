/*
 * testing.h - hooks into the window system for tests only: failures on
 * purpose, and probes of what it holds.  Linked as zelwin_testing; the
 * plug-in and the browser never contain it.
 */
#ifndef NPZELVIEW_WINLAYER_TESTING_H
#define NPZELVIEW_WINLAYER_TESTING_H

#include <cstdint>

#include "winlayer.h"

namespace win {

/* Makes the next count calls of one service fail, as they can on a desktop. */
void fail_next(failure which, int count = 1);
/* Clears every pending failure. */
void clear_failures();

/* Bitmaps (DIB sections and plain) not yet deleted. */
int live_bitmaps();
/* InvalidateRect calls so far on this window. */
int invalidations(HWND hwnd);
/* One pixel as the window system holds it (0x00RRGGBB, y from the top),
   read without a device context. */
uint32_t surface_pixel(HWND hwnd, int x, int y);
uint32_t bitmap_pixel(HBITMAP bitmap, int x, int y);

}  // namespace win

#endif
