/*
 * plugin.h - npzelview's record per instance and the routines its source
 * files share.  Nothing here is exported from the library.
 */
#ifndef NPZELVIEW_PLUGIN_H
#define NPZELVIEW_PLUGIN_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "npapi.h"
#include "wavelet.h"
#include "winlayer.h"

namespace npzelview {

using namespace win;

/* Context menu commands. */
constexpr UINT ID_SAVE_IMAGE_AS = 40001;
constexpr UINT ID_COPY_IMAGE = 40002;
constexpr UINT ID_ABOUT = 40004;
constexpr UINT ID_VIEW_IMAGE = 40007;
constexpr UINT ID_COPY_IMAGE_LOCATION = 40008;

/* Controls of the about box. */
constexpr int IDC_ABOUT_FACTS = 1000;
constexpr int IDC_ABOUT_VERSION = 1002;

constexpr const char *PLUGIN_VERSION = "1.0.0";
constexpr int URL_SIZE = 2048;
constexpr int SAVE_NAME_SIZE = 260;

/* The longest stream header, colour bit included. */
constexpr uint32_t MAX_HEADER_BITS = 87;
/* Largest stream we take: its length in bits must fit a bit stream's int. */
constexpr int32_t MAX_STREAM_BYTES = 268435455;
/* Largest picture we decode: channels x padded plane samples. */
constexpr int64_t MAX_DECODED_SAMPLES = int64_t(1) << 27;

/*
 * One per instance, calloc'ed and so zero at the start.  The fields that the
 * decode thread shares with the browser's thread outside the locks are atomic.
 */
struct plugin_instance {
    uint16_t embed_mode;
    std::atomic<HWND> hwnd;
    WNDPROC old_window_proc;
    NPP npp;
    char url[URL_SIZE];
    int32_t loaded;
    int32_t expected_size;
    int32_t header_ok;
    int32_t too_large;  // the header is sound but above MAX_DECODED_SAMPLES
    std::atomic<uint32_t> decoded_bits;
    std::atomic<int32_t> last_decode_time;
    std::atomic<uint32_t> decode_step;
    BITMAPINFO bitmap_info;
    HBITMAP picture;
    void *picture_bits;
    int32_t ycbcr;
    wv_header header;
    CRITICAL_SECTION picture_lock;
    CRITICAL_SECTION buffer_lock;
    std::atomic<int32_t> decoding;
    HANDLE decode_thread;
    unsigned char *receive_buffer;
    std::atomic<uint32_t> received_bits;
    int32_t buffer_size;
    int32_t stream_ended;  // the browser has ended the current stream
};
static_assert(std::is_trivially_default_constructible<plugin_instance>::value &&
                  std::is_trivially_destructible<plugin_instance>::value,
              "plugin_instance lives in zero-filled heap memory");

extern HINSTANCE g_module;
extern NPPluginFuncs *g_plugin_funcs;
extern NPNetscapeFuncs *g_browser_funcs;
extern HMENU g_context_menu;
extern const module_resources npzelview_resources;

/* The record of an NPP instance, or null. */
inline plugin_instance *record_of(NPP instance)
{
    return instance ? static_cast<plugin_instance *>(instance->pdata) : nullptr;
}

/* A warning box titled "Zelview Plug-in"; format is always a literal. */
void show_message(plugin_instance *record, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Waits for the last decode thread, if any, and forgets its handle. */
void wait_for_decode(plugin_instance *record);

/* stream.cpp */
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable, uint16_t *stype);
int32_t NPP_WriteReady(NPP instance, NPStream *stream);
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t length, void *data);
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason);
void read_stream_header(plugin_instance *record);
void start_decode(plugin_instance *record);
DWORD decode_thread_proc(void *param);

/* display.cpp */
LRESULT plugin_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void paint_picture(plugin_instance *record, HDC hdc, const RECT *client);
void NPP_Print(NPP instance, NPPrint *print);

/* menu.cpp */
void context_menu(plugin_instance *record, HWND hwnd);
void save_image(plugin_instance *record);
int save_bitmap(plugin_instance *record, const char *name);
void default_save_name(char *output, const char *url);
void copy_to_clipboard(plugin_instance *record, const void *data, size_t size, UINT format);
void show_about(plugin_instance *record);
INT_PTR about_dialog_proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace npzelview

/* The library's exports (npzelview.map), what a browser looks up. */
extern "C" {
NPError NP_GetEntryPoints(NPPluginFuncs *funcs);
NPError NP_Initialize(NPNetscapeFuncs *funcs);
NPError NP_Shutdown(void);
const char *NP_GetMIMEDescription(void);
NPError NP_GetValue(void *future, NPPVariable variable, void *value);
}

#endif
