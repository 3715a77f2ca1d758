/*
 * winlayer.h - the small window system that the plug-in and its host share.
 *
 * It stands in for the handful of desktop services the plug-in needs: windows
 * with a replaceable window procedure, properties and invalidation; device
 * contexts that render into pixel buffers; DIB sections and bitmaps; menus and
 * dialogs built from a module's resource data; message boxes, popup menus,
 * dialogs and the save dialog, all answered by the host; a clipboard; file
 * writing; threads, locks and time.
 *
 * Functions with the familiar desktop names are the services the plug-in
 * calls and behave like them.  Lower-case functions are for the host (the
 * browser that owns the windows, or a test).
 *
 * Windows and the clipboard are process-wide; InvalidateRect and the thread
 * functions may be called from any thread, everything else belongs to the
 * host's thread.
 *
 * One file per concern: windows.cpp (windows, messages, the host),
 * painting.cpp (drawing and the scaler), resources.cpp (menus, dialogs,
 * boxes), clipboard.cpp, files.cpp, threads.cpp (threads, locks, clock).
 * testing.h holds the hooks of the tests, in a library of their own.
 */
#ifndef NPZELVIEW_WINLAYER_H
#define NPZELVIEW_WINLAYER_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace win {

typedef int BOOL;
typedef unsigned UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct window;
struct gdi_object;
struct dc;
struct menu;
struct module_resources;

typedef window *HWND;
typedef dc *HDC;
typedef gdi_object *HGDIOBJ;
typedef gdi_object *HBITMAP;
typedef gdi_object *HPEN;
typedef gdi_object *HBRUSH;
typedef menu *HMENU;
typedef const module_resources *HINSTANCE;
typedef void *HANDLE; /* threads, files, clipboard data */
typedef void *HGLOBAL;

#define WIN_INVALID_HANDLE_VALUE (reinterpret_cast<win::HANDLE>(static_cast<intptr_t>(-1)))

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD (*LPTHREAD_START_ROUTINE)(void *);

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is stored as 40 bytes");

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    void *bmBits;
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is stored as 14 bytes");

/* The save dialog's record, without the later extension fields. */
struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    const char *lpstrFilter;
    char *lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    char *lpstrFile;
    DWORD nMaxFile;
    char *lpstrFileTitle;
    DWORD nMaxFileTitle;
    const char *lpstrInitialDir;
    const char *lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    const char *lpstrDefExt;
    LPARAM lCustData;
    void *lpfnHook;
    const char *lpTemplateName;
};

/* Messages. */
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT EM_SETTABSTOPS = 0x00CB;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_RBUTTONDOWN = 0x0204;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr int GWLP_WNDPROC = -4;

/* Styles used by the resources. */
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD DS_MODALFRAME = 0x80u;
constexpr DWORD DS_CENTER = 0x800u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1u;
constexpr DWORD ES_MULTILINE = 0x4u;
constexpr DWORD ES_AUTOVSCROLL = 0x40u;
constexpr DWORD ES_AUTOHSCROLL = 0x80u;
constexpr DWORD ES_READONLY = 0x800u;

/* Message boxes. */
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONWARNING = 0x30;

/* Menus. */
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;

/* Save dialog. */
constexpr DWORD OFN_OVERWRITEPROMPT = 0x0002;
constexpr DWORD OFN_HIDEREADONLY = 0x0004;
constexpr DWORD OFN_PATHMUSTEXIST = 0x0800;

/* Drawing. */
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int BLACKONWHITE = 1;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;
constexpr DWORD SRCCOPY = 0x00CC0020u;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD BI_RGB = 0;

/* Clipboard and global memory. */
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;

/* Files and waiting. */
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

/* ---- resources: what a module carries as data ---------------------- */

struct menu_item_resource {
    UINT id;
    const char *text;
};

struct popup_resource {
    const char *text;
    const menu_item_resource *items;
    int count;
};

struct menu_resource {
    const char *name;
    const popup_resource *popups;
    int count;
};

struct dialog_control_resource {
    int id;
    const char *kind; /* "BUTTON" or "EDIT" */
    const char *text;
    int x, y, cx, cy; /* dialog units */
    DWORD style;
};

struct dialog_resource {
    const char *name;
    const char *caption;
    int cx, cy; /* dialog units */
    int font_size;
    const char *font;
    DWORD style;
    const dialog_control_resource *controls;
    int count;
};

struct version_string {
    const char *key;
    const char *value;
};

struct version_resource {
    WORD file_version[4];
    WORD product_version[4];
    const char *string_table; /* language and code page, e.g. "040904E4" */
    const version_string *strings;
    int count;
};

struct module_resources {
    const menu_resource *menus;
    int menu_count;
    const dialog_resource *dialogs;
    int dialog_count;
    const version_resource *version;
};

/* A value of the version block, or null. */
const char *version_value(HINSTANCE module, const char *key);

/* ---- windows -------------------------------------------------------- */

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL SetPropA(HWND hwnd, const char *name, HANDLE data);
HANDLE GetPropA(HWND hwnd, const char *name);
HANDLE RemovePropA(HWND hwnd, const char *name);
BOOL GetClientRect(HWND hwnd, RECT *rect);
BOOL InvalidateRect(HWND hwnd, const RECT *rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT *ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT *ps);

/* ---- drawing -------------------------------------------------------- */

HGDIOBJ GetStockObject(int which);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
/* The window's client area as a device context; ReleaseDC returns it. */
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int src_x, int src_y, DWORD rop);
/* Bitmaps only: the size (and for DIB sections the bits). */
int GetObjectA(HGDIOBJ object, int size, void *out);
/* 32-bit BI_RGB rows of a bitmap not selected into a DC; the header's
   biHeight says top-down (negative) or bottom-up. */
int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void *bits, BITMAPINFO *info, UINT usage);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
int SetStretchBltMode(HDC hdc, int mode);
int StretchDIBits(HDC hdc, int x, int y, int width, int height, int src_x, int src_y, int src_width, int src_height,
                  const void *bits, const BITMAPINFO *info, UINT usage, DWORD rop);
BOOL GdiFlush();
/* 32-bit BI_RGB only; pixels start at zero. */
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO *info, UINT usage, void **bits, HANDLE section, DWORD offset);
/* 32 bits per pixel, one plane; rows of bits are read top-down. */
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void *bits);

/* ---- menus, dialogs, boxes ------------------------------------------ */

HMENU LoadMenuA(HINSTANCE module, const char *name);
BOOL DestroyMenu(HMENU menu);
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);
int GetMenuStringA(HMENU menu, UINT item, char *text, int size, UINT flags);
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void *params);
BOOL GetCursorPos(POINT *point);
INT_PTR DialogBoxParamA(HINSTANCE module, const char *name, HWND owner, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemTextA(HWND dialog, int id, const char *text);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp);
int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type);
BOOL GetSaveFileNameA(OPENFILENAMEA *ofn);

/* ---- clipboard and global memory ------------------------------------ */

BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
/* Takes ownership of data (a bitmap for CF_BITMAP, a global block otherwise). */
HANDLE SetClipboardData(UINT format, HANDLE data);
HANDLE GetClipboardData(UINT format);
HGLOBAL GlobalAlloc(UINT flags, size_t size);
void *GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

/* ---- files, threads, locks, time ------------------------------------ */

HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition, DWORD attributes,
                   HANDLE template_file);
BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *overlapped);
BOOL CloseHandle(HANDLE handle);
HANDLE CreateThread(void *security, size_t stack_size, LPTHREAD_START_ROUTINE start, void *param, DWORD flags,
                    DWORD *thread_id);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

struct CRITICAL_SECTION {
    alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
};
void InitializeCriticalSection(CRITICAL_SECTION *section);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);
void DeleteCriticalSection(CRITICAL_SECTION *section);

/* Wall-clock time in whole seconds (the host may replace the clock). */
int32_t time_seconds();

/* ==== host side ======================================================= */

/* Answers what a user would answer.  The defaults dismiss everything. */
class host {
public:
    virtual ~host();
    virtual int message_box(HWND owner, const std::string &text, const std::string &caption, UINT type);
    /* The command chosen from menu, or 0 when dismissed. */
    virtual UINT track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND owner);
    /* Called with the dialog's record as the plug-in filled it; sets the name
       typed and may change nFilterIndex.  false cancels. */
    virtual bool save_file_name(OPENFILENAMEA &ofn, std::string &name);
    /* A modal dialog after WM_INITDIALOG; end it by sending WM_COMMAND IDOK.
       A dialog still open afterwards gets WM_CLOSE. */
    virtual void run_dialog(HWND dialog);
    virtual POINT cursor_pos();
    /* In a new thread, before its routine runs. */
    virtual void thread_starting();
    /* Before WaitForSingleObject blocks on a thread that still runs. */
    virtual void thread_wait();
};

/* Installs the host (null restores the defaults); returns the previous one. */
host *set_host(host *h);

/* Replaces the clock of time_seconds (null restores the real one).  The
   function is called from any thread. */
void set_clock(int32_t (*clock)());

/* Null when the window would hold more pixels than the window system can
   (a desktop refuses such windows too); negative sizes count as 0. */
HWND create_window(const std::string &title, WNDPROC proc, int width, int height, HWND parent = nullptr, int id = 0);

bool is_invalid(HWND hwnd);
std::string window_text(HWND hwnd);
std::vector<int> tab_stops(HWND hwnd);

/* Threads made by CreateThread so far, and waiting until all have returned. */
int threads_created();
void wait_for_threads();

/* The services that can fail on a desktop (the test library makes them fail
   on purpose). */
enum class failure { empty_clipboard, set_clipboard_data, global_alloc, create_dib_section, create_thread };

}  // namespace win

#endif
