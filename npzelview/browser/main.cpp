/*
 * zelbrowse - shows a ZEL file through npzelview.so the way a browser would,
 * writing the window to PNG files as the picture sharpens.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "browser.h"
#include "png_writer.h"

using namespace zelbrowser;

namespace {

// Parses the options, loads the whole ZEL file into memory and plays the browser's part for one
// plug-in instance: initialize, create, make and set a window, then deliver the bytes in blocks.
// Repaints during delivery go to write_png through on_repaint. Printing and the menu commands
// follow once the stream is over, in a fixed order whatever the order of the options. Message
// boxes, dialogs and URL requests pile up in the browser object until report prints them. Exit
// status 1 means bad usage or a window that cannot be made, 2 an unreadable file or an exception.
const char usage[] = "usage: zelbrowse [options] FILE.zel\n"
                     "  --plugin PATH       plug-in to load (default: the one built alongside)\n"
                     "  --api MAJOR.MINOR   the browser's plug-in API version (default 0.11)\n"
                     "  --full              show as a page of its own (default: embedded)\n"
                     "  --window WxH        window size (default 400x300)\n"
                     "  --block N           bytes per block (default 1024)\n"
                     "  --delay MS          real pause between blocks, in milliseconds\n"
                     "  --clock-step S      use a simulated clock that moves S seconds per block\n"
                     "  --no-length         do not announce the stream's length\n"
                     "  --break-at N        break the stream off after N bytes\n"
                     "  --url URL           the stream's URL\n"
                     "  --frames PREFIX     write PREFIX-NNN.png after every repaint\n"
                     "  --print FILE.png    print the instance and write the page\n"
                     "  --save NAME         Save Image As..., answering NAME\n"
                     "  --copy              Copy Image\n"
                     "  --copy-location     Copy Image Location\n"
                     "  --view              View Image\n"
                     "  --about             About Zelview...\n";

// Both numbers must be present and positive: "400x300" passes, "400" and "0x300" do not. w and h
// may already be changed when this returns false, so the caller must not go on with them.
bool parse_size(const char *text, int &w, int &h) { return sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

// Empties the three lists after printing them, so the second call in main shows just what came
// after the first.
void report(browser &b)
{
    for (const auto &m : b.ui.messages)
        printf("message box \"%s\": %s\n", m.caption.c_str(), m.text.c_str());
    b.ui.messages.clear();
    for (const auto &d : b.ui.dialogs)
        printf("dialog \"%s\":\n%s%s", d.caption.c_str(), d.texts.at(1002).c_str(), d.texts.at(1000).c_str());
    b.ui.dialogs.clear();
    for (const auto &g : b.get_url_calls)
        printf("browser asked to open %s in %s\n", g.first.c_str(), g.second.c_str());
    b.get_url_calls.clear();
}

// Looks for both formats because --copy leaves a bitmap and --copy-location leaves text. Each copy
// empties the clipboard first, so with both options it is the location, copied last, that remains.
// The handles belong to the clipboard and are not freed here.
void show_clipboard()
{
    if (!win::OpenClipboard(nullptr))
        return;
    if (win::HANDLE text = win::GetClipboardData(win::CF_TEXT)) {
        printf("clipboard text: %s\n", static_cast<const char *>(win::GlobalLock(text)));
        win::GlobalUnlock(text);
    }
    if (win::HANDLE bitmap = win::GetClipboardData(win::CF_BITMAP)) {
        pixels p = bitmap_pixels(static_cast<win::HBITMAP>(bitmap));
        printf("clipboard bitmap: %d x %d\n", p.width, p.height);
    }
    win::CloseClipboard();
}

}  // namespace

int main(int argc, char **argv)
{
    std::string plugin = NPZELVIEW_DEFAULT_PATH, file, frames, print_file, save_name;
    // A clock_step of -1 stands for no --clock-step; 0 is a valid step.
    int width = 400, height = 300, api_major = 0, api_minor = 11, clock_step = -1;
    bool full = false, copy = false, copy_location = false, view = false, about = false;
    stream_options options;
    // An empty URL marks that no --url was given; one is then made from the file name.
    options.url.clear();

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i past the value, so the loop does not take it for an option. The next argument is
        // accepted whatever it looks like: in "--frames --copy" the prefix is "--copy".
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n%s", a.c_str(), usage);
                exit(1);
            }
            return argv[++i];
        };
        if (a == "--plugin")
            plugin = value();
        else if (a == "--api") {
            // The parts are two whole numbers, not a decimal fraction, so 0.9 is older than 0.11.
            if (sscanf(value(), "%d.%d", &api_major, &api_minor) != 2) {
                fputs(usage, stderr);
                return 1;
            }
        } else if (a == "--full")
            full = true;
        else if (a == "--window") {
            if (!parse_size(value(), width, height)) {
                fputs(usage, stderr);
                return 1;
            }
        } else if (a == "--block")
            options.block = strtoul(value(), nullptr, 10);
        else if (a == "--delay")
            options.delay_ms = atoi(value());
        else if (a == "--clock-step")
            clock_step = atoi(value());
        else if (a == "--no-length")
            options.announce_length = false;
        else if (a == "--break-at")
            options.break_after = strtoul(value(), nullptr, 10);
        else if (a == "--url")
            options.url = value();
        else if (a == "--frames")
            frames = value();
        else if (a == "--print")
            print_file = value();
        else if (a == "--save")
            save_name = value();
        else if (a == "--copy")
            copy = true;
        else if (a == "--copy-location")
            copy_location = true;
        else if (a == "--view")
            view = true;
        else if (a == "--about")
            about = true;
        else if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && file.empty())
            file = a;
        else {
            // A second file name also ends up here, since file is no longer empty.
            fprintf(stderr, "unknown option %s\n%s", a.c_str(), usage);
            return 1;
        }
    }
    if (file.empty()) {
        fputs(usage, stderr);
        return 1;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
    }
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pics/cat.zel" gives a URL ending in "images/cat.zel", from which the plug-in can suggest a
    // save name.
    if (options.url.empty()) {
        size_t slash = file.find_last_of('/');
        options.url = "http://www.example.com/images/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    }

    try {
        browser b(plugin);
        if (clock_step >= 0) {
            options.clock_step = clock_step;
        } else {
            win::set_clock(nullptr);  // real time
            options.settle = false;
        }
        // Major goes in the high byte and minor in the low one: 0.11 becomes 0x000B, 1.2 becomes
        // 0x0102.
        NPError e = b.initialize(static_cast<uint16_t>(api_major << 8 | api_minor));
        // A refusal by the plug-in is printed as a result and leaves exit status 0, as does a
        // failed NPP_New below.
        if (e != NPERR_NO_ERROR) {
            printf("NP_Initialize: error %d\n", e);
            return 0;
        }
        browser::instance *inst = b.create(full ? NP_FULL : NP_EMBED, width, height, false);
        if (!inst) {
            printf("NPP_New failed\n");
            return 0;
        }
        win::HWND hwnd = b.make_window(inst, width, height);
        if (!hwnd) {
            fprintf(stderr, "zelbrowse: cannot make a window of %d x %d pixels: too large\n", width, height);
            b.destroy(inst);
            return 1;
        }
        b.set_window(inst, hwnd);
        int written = 0;
        // Installed before deliver so that the repaints of the sharpening picture are caught; a
        // repaint before this point writes no file.
        b.on_repaint = [&](browser::instance &i, int frame) {
            if (frames.empty())
                return;
            char name[32];
            // Prefix "out" and frame 7 give "out-007.png"; the zeros keep the files in name order
            // up to frame 999.
            snprintf(name, sizeof name, "-%03d.png", frame);
            if (write_png(frames + name, window_pixels(i.hwnd)))
                written++;
        };
        stream_log log = b.deliver(inst, data, options);
        // Threads are waited for first and the messages they left are handled next, so that the
        // last repaints are in the count below.
        win::wait_for_threads();
        b.pump();
        // break_after caps the byte count: a file of 5000 bytes with --break-at 3000 prints 3000.
        printf("delivered %zu bytes in %zu blocks; %zu decodes; %d frames written\n",
               data.size() < options.break_after ? data.size() : options.break_after, log.write_results.size(),
               log.decode_starts.size(), written);
        report(b);

        if (!print_file.empty()) {
            pixels page = b.print(inst, width, height, 0, 0, width, height);
            if (!write_png(print_file, page))
                fprintf(stderr, "cannot write %s\n", print_file.c_str());
        }
        if (!save_name.empty()) {
            // The answer must be queued before the command runs, because the save dialog opens
            // inside it.
            b.ui.save_answers.push_back({save_name, 1});
            b.command(inst, 40001);
        }
        if (copy)
            b.command(inst, 40002);
        if (copy_location)
            b.command(inst, 40008);
        if (view)
            b.command(inst, 40007);
        if (about)
            b.command(inst, 40004);
        b.pump();
        report(b);
        if (copy || copy_location)
            show_clipboard();
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
