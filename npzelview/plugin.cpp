/*
 * plugin.cpp - the library's exports, the plug-in-wide globals, instances and
 * the attaching to the browser's window.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin.h"

// Connects the browser's plug-in calls to one heap record per instance and hooks that record to
// the window the browser supplies. NP_GetEntryPoints fills the function table and keeps its
// address, so that NP_Initialize can add the late entries; through the table the browser then
// creates an instance, gives it windows and streams, and destroys it. The record travels in
// instance->pdata and in the window's "pdata" property. A decode thread may be using the record,
// so teardown detaches the window, waits for the thread and frees memory last.
#define NP_EXPORT extern "C" __attribute__((visibility("default")))

namespace npzelview {

HINSTANCE g_module;
NPPluginFuncs *g_plugin_funcs;
NPNetscapeFuncs *g_browser_funcs;
HMENU g_context_menu;

namespace {

/* The library's entry point: keep the module handle for its resources. */
__attribute__((constructor)) void library_entry() { g_module = &npzelview_resources; }

NPError NPP_Initialize()
{
    // A set handle means the menu is loaded already. NPP_Shutdown nulls it, so a later
    // initialisation loads it afresh.
    if (!g_context_menu)
        g_context_menu = LoadMenuA(g_module, "CONTEXTMENU");
    return NPERR_NO_ERROR;
}

void NPP_Shutdown()
{
    if (g_context_menu) {
        DestroyMenu(g_context_menu);
        g_context_menu = nullptr;
    }
}

// Undoes subclass_window; the caller has checked that hwnd is set. A decode that ends after hwnd
// is cleared finds null there and requests no repaint.
void restore_window(plugin_instance *record)
{
    HWND hwnd = record->hwnd.load();
    SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(record->old_window_proc));
    RemovePropA(hwnd, "pdata");
    record->hwnd.store(nullptr);
    record->old_window_proc = nullptr;
}

void subclass_window(plugin_instance *record, HWND hwnd)
{
    // The call returns the procedure it replaces, which restore_window needs later. Nothing is
    // recorded before the swap succeeds, so after a failure hwnd stays null.
    auto old = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(plugin_window_proc)));
    if (!old)
        return;  // not a window
    record->old_window_proc = old;
    record->hwnd.store(hwnd);
    SetPropA(hwnd, "pdata", record);
    InvalidateRect(hwnd, nullptr, FALSE);
    // A window that arrives after the stream has ended still gets its picture.
    if (record->stream_ended && record->header_ok && record->received_bits.load() != record->decoded_bits.load() &&
        !record->decoding.load())
        start_decode(record);
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t mode, int16_t, char *[], char *[], NPSavedData *)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    // The zeros are the starting state: null handles, counters at 0. pdata is assigned before the
    // check, so after a failed allocation record_of returns null.
    auto *record = static_cast<plugin_instance *>(calloc(1, sizeof(plugin_instance)));
    instance->pdata = record;
    if (!record)
        return NPERR_OUT_OF_MEMORY_ERROR;
    record->embed_mode = mode;
    record->npp = instance;
    InitializeCriticalSection(&record->picture_lock);
    InitializeCriticalSection(&record->buffer_lock);
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData **)
{
    plugin_instance *record = record_of(instance);
    if (!record)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (record->hwnd.load())
        restore_window(record);
    // Must come before the steps below: the thread takes both locks, reads receive_buffer and
    // writes the picture's pixels.
    wait_for_decode(record);
    DeleteCriticalSection(&record->picture_lock);
    DeleteCriticalSection(&record->buffer_lock);
    free(record->receive_buffer);
    record->receive_buffer = nullptr;
    record->buffer_size = 0;
    record->received_bits.store(0);
    if (record->picture)
        DeleteObject(record->picture);
    free(record);
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow *window)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    plugin_instance *record = record_of(instance);
    if (!record)
        return NPERR_INVALID_INSTANCE_ERROR;
    HWND given = window ? static_cast<HWND>(window->window) : nullptr;
    HWND current = record->hwnd.load();
    if (current) {
        if (given == current) {
            InvalidateRect(current, nullptr, FALSE);
            return NPERR_NO_ERROR;
        }
        // The record has room for one old_window_proc, so the old window gets its own back before
        // the next hook overwrites the field. With a null window the instance ends up without one.
        restore_window(record);
    }
    if (given)
        subclass_window(record, given);
    return NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream *, const char *) {}

int16_t NPP_HandleEvent(NPP, void *) { return 0; }

void NPP_URLNotify(NPP, const char *, NPReason, void *) {}

/* "a|b" -> {"a", "b"} */
std::string alternative(const char *list, int index)
{
    std::string s = list ? list : "";
    size_t start = 0;
    // Each round steps past one bar. Running out of bars means that index lies beyond the list.
    for (int i = 0; i < index; i++) {
        start = s.find('|', start);
        if (start == std::string::npos)
            return std::string();
        start++;
    }
    // For "zel|zel" and index 1, start is 4 and no further bar is found; npos - 4 is still far
    // beyond the end, and substr cuts the count to the last "zel".
    return s.substr(start, s.find('|', start) - start);
}

}  // namespace

void show_message(plugin_instance *record, const char *format, ...)
{
    // Longer text is cut to 2047 characters and the terminator.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    MessageBoxA(record ? record->hwnd.load() : nullptr, text, "Zelview Plug-in", MB_OK | MB_ICONWARNING);
}

// Blocks until the decode returns. Call it with neither lock held, since the decode needs both to
// finish.
void wait_for_decode(plugin_instance *record)
{
    if (record->decode_thread) {
        WaitForSingleObject(record->decode_thread, INFINITE);
        CloseHandle(record->decode_thread);
        record->decode_thread = nullptr;
    }
}

}  // namespace npzelview

using namespace npzelview;

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs *funcs)
{
    if (!funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Major in the high byte, minor in the low one, the layout that NP_Initialize takes apart.
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = NPP_New;
    funcs->destroy = NPP_Destroy;
    funcs->setwindow = NPP_SetWindow;
    funcs->newstream = NPP_NewStream;
    funcs->destroystream = NPP_DestroyStream;
    funcs->asfile = NPP_StreamAsFile;
    funcs->writeready = NPP_WriteReady;
    funcs->write = NPP_Write;
    funcs->print = NPP_Print;
    funcs->event = NPP_HandleEvent;
    g_plugin_funcs = funcs;
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs *funcs)
{
    if (!funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    g_browser_funcs = funcs;
    // The major number alone decides: 0x000b is 0 and 11 and passes, 0x0100 is refused.
    if ((funcs->version >> 8) > 0)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // The table is the one NP_GetEntryPoints stored; without it there is
    // nothing to complete.
    if ((funcs->version & 0xFF) >= 9 && g_plugin_funcs) {
        g_plugin_funcs->urlnotify = NPP_URLNotify;
        g_plugin_funcs->javaClass = nullptr;  // no Java class to offer
    }
    NPP_Initialize();
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Shutdown(void)
{
    NPP_Shutdown();
    g_browser_funcs = nullptr;
    return NPERR_NO_ERROR;
}

/* What a Unix browser reads instead of the version block: "type:ext:name;..." */
NP_EXPORT const char *NP_GetMIMEDescription(void)
{
    // Static, so the pointer handed to the browser stays valid after the return.
    static const std::string description = [] {
        const char *types = version_value(&npzelview_resources, "MIMEType");
        const char *extents = version_value(&npzelview_resources, "FileExtents");
        const char *names = version_value(&npzelview_resources, "FileOpenName");
        std::string out;
        for (int i = 0;; i++) {
            // The first empty type ends the loop, so MIMEType sets the number of entries. The two
            // types give "image/x-zel:zel:Zelimage (*.zel);image/zel:zel:Zelimage (*.zel)".
            std::string type = alternative(types, i);
            if (type.empty())
                break;
            if (i)
                out += ';';
            out += type + ':' + alternative(extents, i) + ':' + alternative(names, i);
        }
        return out;
    }();
    return description.c_str();
}

NP_EXPORT NPError NP_GetValue(void *, NPPVariable variable, void *value)
{
    // Static because the caller receives a pointer into it. It reads "Zelview Plug-in, Version
    // 1.0.0".
    static const std::string description = std::string(version_value(&npzelview_resources, "FileDescription")) +
                                           ", Version " + version_value(&npzelview_resources, "FileVersion");
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char **>(value) = version_value(&npzelview_resources, "FileDescription");
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString: *static_cast<const char **>(value) = description.c_str(); return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
    }
}
