/*
 * browser.cpp - the test browser.
 */
#include "browser.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zelbrowser {

using namespace win;

namespace {

// Hosts an NPAPI plug-in in this process and plays both browser and user for it. A browser object
// loads the library and installs its script as the window layer's host; after initialize, create
// makes instances, deliver feeds them a stream block by block, and pump repaints their windows.
// Calls from the plug-in come back through the function table and reach their instance by
// npp->ndata, while menus and dialogs are recorded and answered by the script. The clock below is
// shared by the whole process and atomic, so plug-in threads can read it while it is moved.
std::atomic<int32_t> g_now{1000000};

int32_t browser_clock() { return g_now.load(); }

LRESULT browser_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_PAINT) {
        // The property is set only after the window exists, so a paint during creation finds none;
        // the null check below covers that.
        auto *inst = static_cast<browser::instance *>(GetPropA(hwnd, "browser"));
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        HGDIOBJ pen = SelectObject(hdc, GetStockObject(NULL_PEN));
        HGDIOBJ brush = SelectObject(hdc, GetStockObject(LTGRAY_BRUSH));
        // With a null pen, Rectangle leaves out the right and bottom edge, so one pixel is added
        // to each to fill the whole paint area.
        Rectangle(hdc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right + 1, ps.rcPaint.bottom + 1);
        SelectObject(hdc, pen);
        SelectObject(hdc, brush);
        EndPaint(hwnd, &ps);
        if (inst)
            inst->browser_paints++;
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

browser::instance *instance_of(NPP npp) { return npp ? static_cast<browser::instance *>(npp->ndata) : nullptr; }

// Nothing is fetched: the request is only noted in the owner's get_url_calls, with a null target
// stored as an empty string.
NPError browser_get_url(NPP npp, const char *url, const char *target)
{
    browser::instance *inst = instance_of(npp);
    if (!inst || !url)
        return NPERR_INVALID_PARAM;
    inst->owner->get_url_calls.emplace_back(url, target ? target : "");
    return NPERR_NO_ERROR;
}

// The pointer is into the owner's user_agent string, so it holds only until that string is changed
// or the browser is destroyed.
const char *browser_user_agent(NPP npp)
{
    browser::instance *inst = instance_of(npp);
    return inst ? inst->owner->user_agent.c_str() : "";
}

void *browser_mem_alloc(uint32_t size) { return malloc(size); }

void browser_mem_free(void *p) { free(p); }

void browser_status(NPP, const char *) {}

}  // namespace

/* ---- pictures --------------------------------------------------------- */

pixels window_pixels(HWND hwnd)
{
    pixels p;
    RECT r{0, 0, 0, 0};
    if (!GetClientRect(hwnd, &r) || r.right <= 0 || r.bottom <= 0)
        return p;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = r.right;
    info.bmiHeader.biHeight = -r.bottom;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP copy = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!copy)
        return p;
    HDC screen = GetDC(hwnd);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(memory, copy);
    if (BitBlt(memory, 0, 0, r.right, r.bottom, screen, 0, 0, SRCCOPY)) {
        const auto *from = static_cast<const uint32_t *>(bits);
        p.width = r.right;
        p.height = r.bottom;
        // Rows of 32-bit pixels need no padding, so the bitmap is one run of width * height words.
        // The cast makes the product size_t rather than a 32-bit integer.
        p.data.assign(from, from + static_cast<size_t>(r.right) * r.bottom);
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(hwnd, screen);
    DeleteObject(copy);
    return p;
}

pixels bitmap_pixels(HBITMAP bitmap)
{
    pixels p;
    BITMAP bm{};
    if (!GetObjectA(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0)
        return p;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = bm.bmWidth;
    info.bmiHeader.biHeight = -bm.bmHeight;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> data(static_cast<size_t>(bm.bmWidth) * bm.bmHeight);
    // The call returns the number of rows copied. Anything but the full height leaves p empty, so
    // a caller never sees a partly filled picture.
    if (GetDIBits(nullptr, bitmap, 0, static_cast<UINT>(bm.bmHeight), data.data(), &info, DIB_RGB_COLORS) !=
        bm.bmHeight)
        return p;
    p.width = bm.bmWidth;
    p.height = bm.bmHeight;
    p.data = std::move(data);
    return p;
}

/* ---- script ----------------------------------------------------------- */

int script::message_box(HWND owner, const std::string &text, const std::string &caption, UINT type)
{
    // Each box is answered with IDOK at once, whatever buttons type asks for.
    messages.push_back({text, caption, type, owner});
    return IDOK;
}

UINT script::track_popup_menu(HMENU menu, UINT, int, int, HWND)
{
    std::vector<std::pair<UINT, std::string>> items;
    for (int i = 0; i < GetMenuItemCount(menu); i++) {
        char text[256];
        GetMenuStringA(menu, i, text, sizeof text, MF_BYPOSITION);
        items.emplace_back(GetMenuItemID(menu, i), text);
    }
    // The menu is recorded before a choice is looked for, so a dismissed one shows up too. The
    // choice is not compared with the items.
    menus_shown.push_back(items);
    if (menu_choices.empty())
        return 0;
    UINT choice = menu_choices.front();
    menu_choices.pop_front();
    return choice;
}

bool script::save_file_name(OPENFILENAMEA &ofn, std::string &name)
{
    save_request r;
    r.proposed = ofn.lpstrFile ? ofn.lpstrFile : "";
    r.title = ofn.lpstrTitle ? ofn.lpstrTitle : "";
    // The filter is a run of strings closed by an empty one: "ZEL\0*.zel\0\0" yields "ZEL" and
    // "*.zel". Each step skips a string and its terminator.
    for (const char *p = ofn.lpstrFilter; p && *p; p += strlen(p) + 1)
        r.filter.emplace_back(p);
    r.filter_index = ofn.nFilterIndex;
    r.flags = ofn.Flags;
    r.default_extension = ofn.lpstrDefExt ? ofn.lpstrDefExt : "";
    r.max_file = ofn.nMaxFile;
    save_requests.push_back(r);
    if (save_answers.empty())
        return false;
    save_answer a = save_answers.front();
    save_answers.pop_front();
    // The chosen filter is written back into ofn as the real dialog does, even when an empty name
    // then cancels.
    ofn.nFilterIndex = a.filter;
    name = a.name;
    return !name.empty();
}

void script::run_dialog(HWND dialog)
{
    dialog_seen seen;
    seen.caption = window_text(dialog);
    // A control the dialog lacks gets no entry in the maps, which tells it apart from one with
    // empty text.
    for (int id : {1000, 1002}) {
        if (HWND control = GetDlgItem(dialog, id)) {
            seen.texts[id] = window_text(control);
            seen.tab_stops[id] = tab_stops(control);
        }
    }
    dialogs.push_back(seen);
    // Sent last, since the button may end the dialog and its texts could then no longer be read.
    // SendMessageA returns only once the command has been handled.
    SendMessageA(dialog, WM_COMMAND, static_cast<WPARAM>(dialog_button), 0);
}

POINT script::cursor_pos() { return cursor; }

// A thread that has been notified by open_gate but has not yet woken checks the flag again, so
// closing the gate right after opening it can still hold that thread.
void script::close_gate()
{
    std::lock_guard<std::mutex> lock(gate_mutex_);
    gate_closed_ = true;
}

void script::open_gate()
{
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_closed_ = false;
    }
    // Notified after the lock is released, so that woken threads need not wait for the mutex
    // again.
    gate_cv_.notify_all();
}

// There is no timeout: if fewer than n threads arrive, this blocks for good. Close the gate before
// starting the threads, or they pass through and are no longer counted.
void script::wait_held(int n)
{
    std::unique_lock<std::mutex> lock(gate_mutex_);
    gate_cv_.wait(lock, [&] { return held_ >= n; });
}

void script::thread_starting()
{
    std::unique_lock<std::mutex> lock(gate_mutex_);
    held_++;
    // The one condition variable serves both wait_held and the held threads. A single notification
    // could wake the wrong kind of waiter, so all are woken and check their own condition.
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return !gate_closed_; });
    held_--;
}

// Without this, someone joining a thread held at the gate would wait forever. The gate then stays
// open until close_gate is called again.
void script::thread_wait() { open_gate(); }

/* ---- browser ---------------------------------------------------------- */

browser::browser(const std::string &plugin_path)
{
    // RTLD_NOW makes missing symbols fail here rather than in the middle of a test. The host and
    // clock are installed only after loading succeeds, so the throw leaves nothing to undo.
    library_ = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_)
        throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
    previous_host_ = set_host(&ui);
    set_clock(browser_clock);
}

// The order matters. Instances go before the library is shut down, then running threads are
// awaited while the clock and the host still exist. dlclose comes last, because threads and window
// procedures may still be running plug-in code until then.
browser::~browser()
{
    for (auto &inst : instances_)
        if (inst->npp.pdata || inst->hwnd)
            destroy(inst.get());
    if (initialized_)
        shutdown();
    wait_for_threads();
    for (HWND w : windows_)
        DestroyWindow(w);
    set_clock(nullptr);
    set_host(previous_host_);
    dlclose(library_);
}

void *browser::symbol(const char *name) const { return dlsym(library_, name); }

NPError browser::initialize(uint16_t version)
{
    auto get_entry_points = reinterpret_cast<NP_GetEntryPointsFunc>(symbol("NP_GetEntryPoints"));
    auto np_initialize = reinterpret_cast<NP_InitializeFunc>(symbol("NP_Initialize"));
    if (!get_entry_points || !np_initialize)
        return NPERR_INVALID_PLUGIN_ERROR;
    plugin_funcs = NPPluginFuncs{};
    // The size tells the plug-in how much of the table exists, so it is set before the call.
    // Entries of browser_funcs that are not filled in below stay null.
    plugin_funcs.size = sizeof plugin_funcs;
    NPError e = get_entry_points(&plugin_funcs);
    if (e != NPERR_NO_ERROR)
        return e;
    browser_funcs = NPNetscapeFuncs{};
    browser_funcs.size = sizeof browser_funcs;
    browser_funcs.version = version;
    browser_funcs.geturl = browser_get_url;
    browser_funcs.uagent = browser_user_agent;
    browser_funcs.memalloc = browser_mem_alloc;
    browser_funcs.memfree = browser_mem_free;
    browser_funcs.status = browser_status;
    e = np_initialize(&browser_funcs);
    // Set only on success, so the destructor does not shut down a plug-in that refused to start.
    initialized_ = e == NPERR_NO_ERROR;
    return e;
}

NPError browser::shutdown()
{
    auto np_shutdown = reinterpret_cast<NP_ShutdownFunc>(symbol("NP_Shutdown"));
    // Cleared before the call and whatever its result, so the destructor does not shut the plug-in
    // down a second time.
    initialized_ = false;
    return np_shutdown ? np_shutdown() : NPERR_INVALID_PLUGIN_ERROR;
}

browser::instance *browser::create(uint16_t mode, int width, int height, bool with_window)
{
    auto inst = std::make_unique<instance>();
    inst->mode = mode;
    inst->owner = this;
    // owner and ndata must be set before NPP_New, because the plug-in may already call back from
    // inside it and instance_of relies on them.
    inst->npp.ndata = inst.get();
    char type[] = "image/x-zel";
    char name[] = "src", value[] = "picture.zel";
    char *argn[] = {name}, *argv[] = {value};
    // Without a successful initialize, newp can still be null; that counts as a failure and create
    // returns null.
    NPError e = plugin_funcs.newp ? plugin_funcs.newp(type, &inst->npp, mode, 1, argn, argv, nullptr)
                                  : NPERR_INVALID_FUNCTABLE_ERROR;
    if (e != NPERR_NO_ERROR)
        return nullptr;
    instance *raw = inst.get();
    // The vector holds pointers, so raw stays valid when it grows.
    instances_.push_back(std::move(inst));
    if (with_window) {
        HWND hwnd = make_window(raw, width, height);
        if (!hwnd) {
            destroy(raw);
            // The instance was pushed last, so pop_back removes exactly this one and raw is dead
            // afterwards.
            instances_.pop_back();
            return nullptr;
        }
        set_window(raw, hwnd);
    }
    return raw;
}

// The window belongs to the browser, not to the instance: it stays in windows_ until the
// destructor, even after destroy(inst).
HWND browser::make_window(instance *inst, int width, int height)
{
    HWND hwnd = create_window("page", browser_window_proc, width, height);
    if (!hwnd)
        return nullptr;
    SetPropA(hwnd, "browser", inst);
    windows_.push_back(hwnd);
    return hwnd;
}

// The NPWindow lives in the instance, so the pointer handed over stays valid after the call. A
// null hwnd leaves the size at zero and passes a null window.
NPError browser::set_window(instance *inst, HWND hwnd)
{
    inst->hwnd = hwnd;
    RECT r{0, 0, 0, 0};
    if (hwnd)
        GetClientRect(hwnd, &r);
    inst->window = NPWindow{};
    inst->window.window = hwnd;
    inst->window.width = static_cast<uint32_t>(r.right);
    inst->window.height = static_cast<uint32_t>(r.bottom);
    // NPRect runs top, left, bottom, right, so a 640 x 480 window gives {0, 0, 480, 640}.
    inst->window.clipRect = NPRect{0, 0, static_cast<uint16_t>(r.bottom), static_cast<uint16_t>(r.right)};
    inst->window.type = NPWindowTypeWindow;
    return plugin_funcs.setwindow(&inst->npp, hwnd ? &inst->window : nullptr);
}

bool browser::resize(instance *inst, int width, int height)
{
    if (!MoveWindow(inst->hwnd, 0, 0, width, height, TRUE))
        return false;
    set_window(inst, inst->hwnd);
    return true;
}

// Without pdata there is nothing for NPP_Destroy to release, so the call is skipped and counts as
// success. The instance stays in instances_, and clearing hwnd makes pump pass over it.
NPError browser::destroy(instance *inst)
{
    NPError e = NPERR_NO_ERROR;
    if (inst->npp.pdata) {
        NPSavedData *saved = nullptr;
        e = plugin_funcs.destroy(&inst->npp, &saved);
    }
    inst->hwnd = nullptr;
    return e;
}

NPError browser::open_stream(instance *inst, const std::string &url, uint32_t announced, uint16_t *stype)
{
    // stream.url points into this copy, which therefore has to keep its value as long as the
    // stream is in use.
    inst->stream_url = url;
    inst->stream = NPStream{};
    inst->stream.ndata = inst;
    inst->stream.url = inst->stream_url.c_str();
    inst->stream.end = announced;
    uint16_t type_out = 0;
    char type[] = "image/x-zel";
    NPError e = plugin_funcs.newstream(&inst->npp, type, &inst->stream, 0, &type_out);
    if (stype)
        *stype = type_out;
    return e;
}

int32_t browser::write(instance *inst, size_t offset, const uint8_t *data, size_t size)
{
    // The answer is ignored and the whole size is offered; deliver asks for itself beforehand to
    // limit the block.
    plugin_funcs.writeready(&inst->npp, &inst->stream);
    return plugin_funcs.write(&inst->npp, &inst->stream, static_cast<int32_t>(offset), static_cast<int32_t>(size),
                              const_cast<uint8_t *>(data));
}

NPError browser::end_stream(instance *inst, NPReason reason)
{
    return plugin_funcs.destroystream(&inst->npp, &inst->stream, reason);
}

stream_log browser::deliver(instance *inst, const std::vector<uint8_t> &data, const stream_options &options)
{
    stream_log log;
    // Counted from here, so threads started before this delivery are not logged as its decodes.
    int started = threads_created();
    auto note_decodes = [&](size_t delivered) {
        // Decodes finish before the clock moves on, so each reads a known time.
        if (options.settle)
            wait_for_threads();
        // One entry per new thread: if two start after 4096 bytes, 4096 is logged twice.
        for (int now = threads_created(); started < now; started++)
            log.decode_starts.push_back(delivered);
    };

    // An explicit length wins over announce_length, even when it contradicts the data. Zero means
    // that the length is unknown.
    const uint32_t announced = options.announced         ? options.announced
                               : options.announce_length ? static_cast<uint32_t>(data.size())
                                                         : 0;
    log.new_stream = open_stream(inst, options.url, announced, &log.stype);
    if (log.new_stream != NPERR_NO_ERROR)
        return log;

    const size_t limit = std::min(options.break_after, data.size());
    size_t offset = 0;
    for (size_t n = 0; offset < limit; n++) {
        // Given sizes repeat in turn: {100, 500} sends 100, 500, 100 and so on, until the limit
        // cuts the last block short.
        size_t size = options.blocks.empty() ? options.block : options.blocks[n % options.blocks.size()];
        size = std::max<size_t>(1, std::min(size, limit - offset));
        int32_t ready = plugin_funcs.writeready(&inst->npp, &inst->stream);
        // At least one byte is offered even when the plug-in reports zero or less, so the loop
        // cannot stall. With block 1024, 300 bytes left and 4096 ready, 300 are sent.
        size = std::min(size, static_cast<size_t>(std::max(ready, 1)));
        int32_t taken = write(inst, offset, data.data() + offset, size);
        log.write_results.push_back(taken);
        if (taken < 0) {
            // The plug-in gave up: a browser ends such a stream with an error.
            log.destroy_stream = end_stream(inst, NPRES_NETWORK_ERR);
            note_decodes(offset);
            log.repaints += pump();
            return log;
        }
        offset += size;
        note_decodes(offset);
        g_now += options.clock_step;
        if (options.delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
        // With neither settle nor a delay, nothing is painted here and the caller has to pump.
        log.repaints += options.settle || options.delay_ms ? pump() : 0;
    }
    if (options.end) {
        // 10000 bytes with break_after 4096 stop after four blocks of 1024 and end with
        // break_reason. If all went through, even zero bytes, the reason is NPRES_DONE.
        NPReason reason = offset < data.size() ? options.break_reason : NPRES_DONE;
        log.destroy_stream = end_stream(inst, reason);
        note_decodes(offset);
        if (options.settle)
            log.repaints += pump();
    }
    return log;
}

int browser::pump()
{
    int painted = 0;
    for (auto &inst : instances_) {
        if (inst->hwnd && is_invalid(inst->hwnd)) {
            UpdateWindow(inst->hwnd);
            painted++;
            // The frame number is passed before it is counted up, so the first repaint is 0. The
            // callback must not create instances, as that could move the vector under this loop.
            if (on_repaint)
                on_repaint(*inst, inst->frames);
            inst->frames++;
        }
    }
    return painted;
}

pixels browser::print(instance *inst, int page_width, int page_height, int x, int y, int width, int height)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = page_width;
    info.bmiHeader.biHeight = -page_height;  // top-down page
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP page = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC printer = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(printer, page);
    if (bits)
        std::fill_n(static_cast<uint32_t *>(bits), static_cast<size_t>(page_width) * page_height, 0xFFFFFFu);

    NPPrint record{};
    record.mode = NP_EMBED;
    NPWindow &area = record.print.embedPrint.window;
    area.x = x;
    area.y = y;
    area.width = static_cast<uint32_t>(width);
    area.height = static_cast<uint32_t>(height);
    area.type = NPWindowTypeDrawable;
    // The high byte is the major version and the low byte the minor: 0x0009 is 0.9 and legacy,
    // 0x000B is 0.11 and not.
    const bool legacy = (browser_funcs.version >> 8) == 0 && (browser_funcs.version & 0xFF) < 10;
    if (legacy) {
        // Browsers before 0.10 had no type field in NPWindow.
        size_t at = offsetof(NPPrint, print) + offsetof(NPWindow, type);
        // Without the type field, the printer DC sits at the first pointer-aligned offset from
        // where type would be; with 8-byte pointers, 44 becomes 48. memcpy puts it there because
        // the current struct has no such member.
        at = (at + alignof(void *) - 1) / alignof(void *) * alignof(void *);
        void *dc = printer;
        memcpy(reinterpret_cast<char *>(&record) + at, &dc, sizeof dc);
    } else {
        record.print.embedPrint.platformPrint = printer;
    }
    plugin_funcs.print(&inst->npp, &record);

    pixels out = bitmap_pixels(page);
    SelectObject(printer, old);
    DeleteDC(printer);
    DeleteObject(page);
    return out;
}

bool browser::print_full(instance *inst)
{
    NPPrint record{};
    record.mode = NP_FULL;
    // The flag goes in as true, so a false result can only come from the plug-in declining.
    record.print.fullPrint.pluginPrinted = true;
    plugin_funcs.print(&inst->npp, &record);
    return record.print.fullPrint.pluginPrinted;
}

void browser::command(instance *inst, UINT command)
{
    // A popup takes the front of the queue, so this choice is picked only if none was waiting
    // before it.
    ui.menu_choices.push_back(command);
    const size_t pending = ui.menu_choices.size();
    SendMessageA(inst->hwnd, WM_RBUTTONDOWN, 0, 0);
    // SendMessageA returns after the click has been handled, so an unchanged count means no popup
    // used the choice. It is withdrawn, or it would answer some later menu.
    if (ui.menu_choices.size() == pending)
        ui.menu_choices.pop_back();  // no menu came up
}

// Static, like the clock itself: the new time applies to every browser object in the process.
void browser::set_time(int32_t seconds) { g_now.store(seconds); }

int32_t browser::time() { return g_now.load(); }

}  // namespace zelbrowser
