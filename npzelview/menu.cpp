/*
 * menu.cpp - the context menu and its commands: saving as ZEL or BMP, copying
 * the picture or its location, viewing the image alone, the about box.
 */
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin.h"

namespace npzelview {

namespace {

// Turns a pick from the context menu into one of five actions on the plug-in instance. They share
// the record: loaded and picture tell whether there is something to copy or save, and picture_lock
// is held while the pixels are read. A ZEL save writes the received bytes back, while BMP and
// clipboard copies come from the decoded picture. Failures go to show_message, in the clipboard
// code after the clipboard is closed again, so that it is not held open behind a message box.
void append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void append(std::string &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The text is formatted twice, first to measure and then to write, and a va_list cannot be
    // used again after the first pass.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out.size();
        // Room for the NUL that vsnprintf writes, cut off again below: 4 characters added to 5
        // make the size 10, then 9. A length of 0 or an error leaves out as it was.
        out.resize(at + n + 1);
        vsnprintf(&out[at], n + 1, format, again);
        out.resize(at + n);
    }
    va_end(again);
}

/* The compiler's "Mmm dd yyyy" with the day's padding removed. */
std::string build_date()
{
    std::string date = __DATE__;
    size_t pad = date.find("  ");
    if (pad != std::string::npos)
        date.erase(pad, 1);
    return date;
}

// Builds the bitmap before touching the clipboard, so running out of memory for the pixels leaves
// the old contents in place.
void copy_image(plugin_instance *record)
{
    if (record->loaded != 1 || !record->picture) {
        show_message(record, "No image to copy");
        return;
    }
    const int w = record->header.real_width, h = record->header.real_height;
    // The picture lies bottom-up; a plain bitmap takes its rows top-down.
    auto *upright = static_cast<uint32_t *>(malloc(static_cast<size_t>(w) * h * 4));
    if (!upright) {
        show_message(record, "Can't allocate memory for clipboard");
        return;
    }
    // Held just for the copying of rows. With h = 300, row 0 of the copy comes from row 299 of the
    // picture.
    EnterCriticalSection(&record->picture_lock);
    const auto *pixels = static_cast<const uint32_t *>(record->picture_bits);
    for (int y = 0; y < h; y++)
        memcpy(upright + static_cast<size_t>(y) * w, pixels + static_cast<size_t>(h - 1 - y) * w,
               static_cast<size_t>(w) * 4);
    LeaveCriticalSection(&record->picture_lock);
    // CreateBitmap copies the pixels, so the buffer can go at once.
    HBITMAP bitmap = CreateBitmap(w, h, 1, 32, upright);
    free(upright);

    // From here on the bitmap must be deleted on each way out, unless the clipboard has taken it.
    if (!OpenClipboard(nullptr)) {
        DeleteObject(bitmap);
        show_message(record, "Can't open the clipboard");
        return;
    }
    const char *failure = nullptr;
    if (!EmptyClipboard())
        failure = "Can't clear the clipboard";
    else if (!SetClipboardData(CF_BITMAP, bitmap))
        failure = "Can't set clipboard data";
    else
        bitmap = nullptr;  // the clipboard's now
    CloseClipboard();
    // Still set means that the clipboard did not take it and it is ours to delete.
    if (bitmap)
        DeleteObject(bitmap);
    if (failure)
        show_message(record, "%s", failure);
}

void copy_image_location(plugin_instance *record)
{
    if (!record->url[0]) {
        show_message(record, "No link to copy");
        return;
    }
    // The terminating NUL travels with the text.
    copy_to_clipboard(record, record->url, strlen(record->url) + 1, CF_TEXT);
}

// Asks the browser to load the image's own URL in place of the current page. Without a URL or a
// geturl entry it does nothing and shows no message.
void view_image(plugin_instance *record)
{
    if (record->url[0] && g_browser_funcs && g_browser_funcs->geturl)
        g_browser_funcs->geturl(record->npp, record->url, "_self");
}

// Low byte first, as BMP files want it, whatever the machine's own byte order; put32 does the same
// for four bytes.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void context_menu(plugin_instance *record, HWND hwnd)
{
    POINT cursor;
    if (!GetCursorPos(&cursor))
        cursor = POINT{0, 0};
    // TPM_RETURNCMD makes the call return the chosen id instead of sending WM_COMMAND to the
    // browser's window. A menu closed without a choice returns 0 and falls to the default case.
    const UINT command = static_cast<UINT>(TrackPopupMenuEx(GetSubMenu(g_context_menu, 0),
                                                            TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x,
                                                            cursor.y, hwnd, nullptr));
    switch (command) {
    case ID_SAVE_IMAGE_AS: save_image(record); break;
    case ID_COPY_IMAGE: copy_image(record); break;
    case ID_COPY_IMAGE_LOCATION: copy_image_location(record); break;
    case ID_VIEW_IMAGE: view_image(record); break;
    case ID_ABOUT: show_about(record); break;
    default: break;
    }
}

void save_image(plugin_instance *record)
{
    if (record->loaded != 1) {
        show_message(record, "Image not loaded -- can't save");
        return;
    }
    // Serves both ways: it carries the suggested name into the dialog and the chosen path out of
    // it.
    char name[SAVE_NAME_SIZE] = "";
    if (record->url[0])
        default_save_name(name, record->url);

    OPENFILENAMEA ofn;
    memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = record->hwnd.load();
    // Pairs of label and pattern, each ended by a NUL; the literal's own NUL closes the list with
    // the second one it needs.
    ofn.lpstrFilter = "Zelimage (*.zel)\0*.zel\0Bitmaps (*.bmp)\0*.bmp\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = name;
    ofn.nMaxFile = SAVE_NAME_SIZE;
    ofn.lpstrTitle = "Save Image As...";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    ofn.lpstrDefExt = "zel";
    // Also the way out when the user cancels, hence no message.
    if (!GetSaveFileNameA(&ofn))
        return;
    name[SAVE_NAME_SIZE - 1] = '\0';

    // Only the name's extension decides the format, not the chosen filter.
    const char *extension = ofn.nFileExtension < SAVE_NAME_SIZE ? name + ofn.nFileExtension : "";
    if (strcasecmp(extension, "bmp") == 0) {
        save_bitmap(record, name);
        return;
    }
    FILE *f = fopen(name, "wb");
    if (!f) {
        show_message(record, "Could not save file '%s'", name);
        return;
    }
    // The ZEL file exactly as received; nothing is encoded again.
    const size_t size = record->receive_buffer ? record->received_bits.load() / 8 : 0;
    const bool written = fwrite(record->receive_buffer, 1, size, f) == size;
    // fclose flushes what is still buffered, so a full disk may show up only here. It stands first
    // in the test so that the file is closed after a short write too.
    if (fclose(f) != 0 || !written)
        show_message(record, "Could not save file '%s'", name);
}

// Returns 1 when the whole file was written and 0 otherwise; a missing picture gives 0 without a
// message.
int save_bitmap(plugin_instance *record, const char *name)
{
    if (!record->picture)
        return 0;
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == WIN_INVALID_HANDLE_VALUE) {
        show_message(record, "Could not save file '%s'", name);
        return 0;
    }
    const BITMAPINFOHEADER &bi = record->bitmap_info.bmiHeader;
    unsigned char header[14 + 40];
    put16(header + 0, 0x4D42);  // "BM"
    // With a biSize of 40, a 400 x 300 picture at 4 bytes per pixel makes a file of 14 + 40 +
    // 480000 = 480054 bytes, whose pixels start at offset 54.
    put32(header + 2, 14 + bi.biSize + bi.biSizeImage);
    put16(header + 6, 0);
    put16(header + 8, 0);
    put32(header + 10, 14 + bi.biSize);
    unsigned char *info = header + 14;
    put32(info + 0, bi.biSize);
    put32(info + 4, static_cast<uint32_t>(bi.biWidth));
    put32(info + 8, static_cast<uint32_t>(bi.biHeight));
    put16(info + 12, bi.biPlanes);
    put16(info + 14, bi.biBitCount);
    put32(info + 16, bi.biCompression);
    put32(info + 20, bi.biSizeImage);
    put32(info + 24, static_cast<uint32_t>(bi.biXPelsPerMeter));
    put32(info + 28, static_cast<uint32_t>(bi.biYPelsPerMeter));
    put32(info + 32, bi.biClrUsed);
    put32(info + 36, bi.biClrImportant);

    DWORD done = 0;
    bool ok = WriteFile(file, header, sizeof header, &done, nullptr) && done == sizeof header;
    EnterCriticalSection(&record->picture_lock);
    // The rows go out as they lie in memory, without the flip copy_image needs. The trailing ok
    // carries a failed header write through to the test below.
    ok = WriteFile(file, record->picture_bits, bi.biSizeImage, &done, nullptr) && done == bi.biSizeImage && ok;
    LeaveCriticalSection(&record->picture_lock);
    CloseHandle(file);
    if (!ok) {
        show_message(record, "Could not save file '%s'", name);
        return 0;
    }
    return 1;
}

// Suggests the part after the last '/', ':' or '=', provided that the text after the last dot is
// "zel" in either case. "get?f=cat.ZEL" gives "cat.ZEL"; "cat.zel?x=1" gives an empty name, since
// its ending is "zel?x=1". The output must hold SAVE_NAME_SIZE bytes, and longer names are cut to
// fit.
void default_save_name(char *output, const char *url)
{
    output[0] = '\0';
    size_t after_dot = 0, after_separator = 0;
    for (size_t i = 0; url[i]; i++) {
        if (url[i] == '.')
            after_dot = i + 1;
        if (url[i] == '/' || url[i] == ':' || url[i] == '=')
            after_separator = i + 1;
    }
    if (strcasecmp(url + after_dot, "zel") == 0) {
        size_t n = strnlen(url + after_separator, SAVE_NAME_SIZE - 1);
        memcpy(output, url + after_separator, n);
        output[n] = '\0';
    }
}

// Puts a copy of the data on the clipboard, so the caller keeps its own. Emptying comes before
// allocating: if memory runs out, the old contents are already gone.
void copy_to_clipboard(plugin_instance *record, const void *data, size_t size, UINT format)
{
    if (!OpenClipboard(nullptr)) {
        show_message(record, "Can't open the clipboard");
        return;
    }
    if (!EmptyClipboard()) {
        CloseClipboard();
        show_message(record, "Can't clear the clipboard");
        return;
    }
    // SetClipboardData wants a moveable block, which has to be locked to get an address and
    // unlocked before it is handed over.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, size);
    void *p = block ? GlobalLock(block) : nullptr;
    if (!p) {
        if (block)
            GlobalFree(block);
        CloseClipboard();
        show_message(record, "Can't allocate memory for clipboard");
        return;
    }
    memcpy(p, data, size);
    GlobalUnlock(block);
    // On success the system owns the block, and freeing it here would pull it from under the
    // clipboard.
    const bool set = SetClipboardData(format, block) != nullptr;
    if (!set)
        GlobalFree(block);
    CloseClipboard();
    if (!set)
        show_message(record, "Can't set clipboard data");
}

void show_about(plugin_instance *record)
{
    // The record travels as the dialog's parameter and reaches about_dialog_proc as lp of
    // WM_INITDIALOG.
    DialogBoxParamA(g_module, "ABOUTDLG", record->hwnd.load(), about_dialog_proc, reinterpret_cast<LPARAM>(record));
}

INT_PTR about_dialog_proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG: {
        auto *record = reinterpret_cast<plugin_instance *>(lp);
        // A single value sets tab stops at each multiple of 60 dialog units, which lines up the
        // values after the tabs in the facts.
        int tab_stop = 60;
        SendDlgItemMessageA(dialog, IDC_ABOUT_FACTS, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&tab_stop));

        std::string version;
        append(version, "Zelview Plug-in, Version %s\r\n%s\r\n", PLUGIN_VERSION, build_date().c_str());
        version += "Progressive wavelet image viewer\r\n";
        version += "By the ZEL developers\r\n";
        SetDlgItemTextA(dialog, IDC_ABOUT_VERSION, version.c_str());

        std::string facts;
        append(facts, "URL:\t%s\r\n", record->url);
        // The header may not have been read yet, so one more try is made before the facts are put
        // together.
        if (!record->header_ok)
            read_stream_header(record);
        if (record->loaded == 1) {
            append(facts, "Size:\t%d bytes\r\n", static_cast<int>(record->received_bits.load() / 8));
            append(facts, "Dimensions:\t%d x %d pixels\r\n", record->header.real_width, record->header.real_height);
            append(facts, "# of channels:\t%d\r\n", record->header.channels);
            append(facts, "YCbCr:\t%d\r\n", record->ycbcr);
        }
        // Both the table entry and its answer may be null, and %s must not be given a null
        // pointer.
        const char *agent = g_browser_funcs && g_browser_funcs->uagent ? g_browser_funcs->uagent(record->npp) : nullptr;
        append(facts, "Browser:\t%s\r\n", agent ? agent : "");
        const int api = g_browser_funcs ? g_browser_funcs->version : 0;
        append(facts, "Browser API:\t%d.%d\r\n", api >> 8, api & 0xFF);
        append(facts, "Plug-in API:\t%d.%d\r\n", NP_VERSION_MAJOR, NP_VERSION_MINOR);
        SetDlgItemTextA(dialog, IDC_ABOUT_FACTS, facts.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        // IDCANCEL also arrives when the user presses Escape.
        if (wp == IDOK || wp == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE: EndDialog(dialog, 0); return TRUE;
    default: return FALSE;
    }
}

}  // namespace npzelview
