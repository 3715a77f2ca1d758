/*
 * browser.h - a small browser that loads npzelview.so and drives it: it hands
 * the plug-in its function table, creates embedded and full-page instances
 * with windows, delivers ZEL files as streams, paints, prints and answers
 * the plug-in's menus and dialogs from a script.
 */
#ifndef ZELBROWSER_BROWSER_H
#define ZELBROWSER_BROWSER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npapi.h"
#include "winlayer.h"

namespace zelbrowser {

/* A picture as 0x00RRGGBB words, rows top-down. */
struct pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> data;
    uint32_t at(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
};

/* What a window shows, copied out as a desktop program does (BitBlt into a
   DIB section); empty when it cannot be had. */
pixels window_pixels(win::HWND hwnd);
/* The pixels of a bitmap (GetDIBits). */
pixels bitmap_pixels(win::HBITMAP bitmap);

/* What the user answers, and what the plug-in showed. */
class script : public win::host {
public:
    struct save_answer {
        std::string name;  // as typed; empty cancels
        unsigned filter = 1;
    };
    struct save_request {
        std::string proposed;
        std::string title;
        std::vector<std::string> filter;  // description, pattern, description, ...
        unsigned filter_index = 0;
        win::DWORD flags = 0;
        std::string default_extension;
        unsigned max_file = 0;
    };
    struct dialog_seen {
        std::string caption;
        std::map<int, std::string> texts;  // by control id
        std::map<int, std::vector<int>> tab_stops;
    };
    struct message {
        std::string text;
        std::string caption;
        win::UINT type;
        win::HWND owner;
    };

    std::deque<win::UINT> menu_choices;    // one per popup; none dismisses
    std::deque<save_answer> save_answers;  // one per save dialog; none cancels
    int dialog_button = win::IDOK;         // pressed in every dialog
    win::POINT cursor{12, 34};

    std::vector<message> messages;
    std::vector<std::vector<std::pair<win::UINT, std::string>>> menus_shown;
    std::vector<save_request> save_requests;
    std::vector<dialog_seen> dialogs;

    /* While the gate is closed, new threads wait before their routine runs.
       A thread_wait (someone waiting for such a thread) opens it. */
    void close_gate();
    void open_gate();
    /* Blocks until n threads are held at the gate. */
    void wait_held(int n);

    int message_box(win::HWND owner, const std::string &text, const std::string &caption, win::UINT type) override;
    win::UINT track_popup_menu(win::HMENU menu, win::UINT flags, int x, int y, win::HWND owner) override;
    bool save_file_name(win::OPENFILENAMEA &ofn, std::string &name) override;
    void run_dialog(win::HWND dialog) override;
    win::POINT cursor_pos() override;
    void thread_starting() override;
    void thread_wait() override;

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool gate_closed_ = false;
    int held_ = 0;
};

struct stream_options {
    std::string url = "http://www.example.com/images/picture.zel";
    size_t block = 1024;            // bytes per NPP_Write
    std::vector<size_t> blocks;     // if given, block sizes used in turn
    bool announce_length = true;    // NPStream end = the length, else 0
    uint32_t announced = 0;         // announce this length instead
    size_t break_after = SIZE_MAX;  // bytes after which the stream is broken off
    NPReason break_reason = NPRES_USER_BREAK;
    int clock_step = 0;  // seconds the browser's clock moves per block
    int delay_ms = 0;    // real pause per block
    bool settle = true;  // wait for decodes after every block
    bool end = true;     // end the stream when the data is through
};

/* What happened during a delivery. */
struct stream_log {
    NPError new_stream = 0;
    uint16_t stype = 0;
    std::vector<int32_t> write_results;
    std::vector<size_t> decode_starts;  // bytes delivered when each decode began
    NPError destroy_stream = 0;
    int repaints = 0;
};

class browser {
public:
    struct instance {
        NPP_t npp{};
        uint16_t mode = NP_EMBED;
        win::HWND hwnd = nullptr;
        NPWindow window{};
        int browser_paints = 0;  // WM_PAINT answered by the browser's own procedure
        int frames = 0;          // repaints seen
        browser *owner = nullptr;
        NPStream stream{};  // the stream being delivered
        std::string stream_url;
    };

    /* What the browser paints where no plug-in draws. */
    static constexpr uint32_t page_colour = 0xC0C0C0;

    explicit browser(const std::string &plugin_path);
    ~browser();
    browser(const browser &) = delete;
    browser &operator=(const browser &) = delete;

    /* NP_GetEntryPoints then NP_Initialize with a table of this version. */
    NPError initialize(uint16_t version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR);
    NPError shutdown();
    void *symbol(const char *name) const;

    /* Null when NPP_New fails, or when the window cannot be made (the
       instance is then destroyed again). */
    instance *create(uint16_t mode, int width, int height, bool with_window = true);
    NPError destroy(instance *inst);
    /* Null when the window system refuses the size. */
    win::HWND make_window(instance *inst, int width, int height);
    /* NPP_SetWindow with this window (null: withdraw the window). */
    NPError set_window(instance *inst, win::HWND hwnd);
    /* false when the window system refuses the size; the window keeps its own. */
    bool resize(instance *inst, int width, int height);

    stream_log deliver(instance *inst, const std::vector<uint8_t> &data,
                       const stream_options &options = stream_options());
    /* The same by hand: NPP_NewStream, NPP_Write (after NPP_WriteReady) and
       NPP_DestroyStream, without waiting for anything. */
    NPError open_stream(instance *inst, const std::string &url, uint32_t announced, uint16_t *stype = nullptr);
    int32_t write(instance *inst, size_t offset, const uint8_t *data, size_t size);
    NPError end_stream(instance *inst, NPReason reason);
    /* Paints every window that needs it; returns how many. */
    int pump();

    /* Prints an embedded instance into area of a white page. */
    pixels print(instance *inst, int page_width, int page_height, int x, int y, int width, int height);
    /* Asks a full-page instance to print itself; returns pluginPrinted. */
    bool print_full(instance *inst);
    /* Right-clicks the instance's window and picks command (0: dismiss). */
    void command(instance *inst, win::UINT command);

    static void set_time(int32_t seconds);
    static int32_t time();

    NPPluginFuncs plugin_funcs{};
    NPNetscapeFuncs browser_funcs{};
    std::string user_agent = "zelbrowse/1.0 (test browser)";
    std::vector<std::pair<std::string, std::string>> get_url_calls;  // url, target
    std::function<void(instance &, int frame)> on_repaint;
    script ui;

private:
    void *library_ = nullptr;
    win::host *previous_host_ = nullptr;
    bool initialized_ = false;
    std::vector<std::unique_ptr<instance>> instances_;
    std::vector<win::HWND> windows_;
};

}  // namespace zelbrowser

#endif
