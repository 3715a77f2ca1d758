// The plug-in's stream path, driven through its exported entry points and
// function tables by the test browser: one instance per input, the input's
// ZEL data delivered in blocks of arbitrary sizes and in arbitrary order, the
// stream ended (or broken off) in any way, and the decoded picture painted and
// copied.
//
// Input: a flags byte, how the stream ends, a count n and n block sizes, then
// the data.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "browser.h"
#include "fuzz_input.h"
#include "wavelet.h"

#ifndef ZEL_FUZZ_PLUGIN_PATH
#error "ZEL_FUZZ_PLUGIN_PATH names the plug-in module to load"
#endif

namespace {

// Decodes an input may cost: pictures the plug-in takes but the fuzzer
// cannot afford are skipped, those above the plug-in's own limit are kept,
// since it must refuse them without trying.
constexpr int64_t max_samples = int64_t(1) << 22;
constexpr int64_t plugin_limit = int64_t(1) << 27;
constexpr unsigned ID_COPY_IMAGE = 40002;

zelbrowser::browser &the_browser()
{
    static zelbrowser::browser *b = [] {
        auto *made = new zelbrowser::browser(ZEL_FUZZ_PLUGIN_PATH);
        if (made->initialize() != NPERR_NO_ERROR) {
            std::fprintf(stderr, "the plug-in does not initialise\n");
            std::abort();
        }
        return made;
    }();
    return *b;
}

bool affordable(const uint8_t *data, size_t size)
{
    if (size == 0)
        return true;
    bit_file *f = bit_open(data, "rm", static_cast<int>(std::min<size_t>(size, 1 << 20) * 8));
    bit_read1(f);
    wv_header h;
    const bool ok = wv_read_header(&h, f) != nullptr;
    bit_close(f, nullptr);
    if (!ok)
        return true;
    const int64_t samples = int64_t(h.channels) * h.width * h.height;
    return samples <= max_samples || samples > plugin_limit;
}

struct piece {
    size_t offset, size;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    the_browser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    fuzz_input in(input, input_size);
    const uint8_t flags = in.byte();
    const int ending = in.byte() % 4;  // done, user break, network error, never ended
    const size_t count = in.byte() % 16;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; i++) {
        const size_t b = in.byte();
        sizes.push_back(1 + b * b / 4);  // 1 to 16 KB
    }
    const std::vector<uint8_t> data(in.rest(), in.rest() + in.rest_size());
    if (data.size() > (1u << 20) || !affordable(data.data(), data.size()))
        return 0;

    zelbrowser::browser &b = the_browser();
    b.ui.messages.clear();
    b.ui.menu_choices.clear();
    b.ui.save_answers.clear();
    const bool window = flags & 1;
    const uint16_t mode = (flags & 2) ? NP_FULL : NP_EMBED;
    zelbrowser::browser::instance *inst = b.create(mode, 120, 90, window);
    if (!inst)
        return 0;

    // The pieces, in order, then shuffled as the flags say.
    std::vector<piece> pieces;
    for (size_t off = 0, n = 0; off < data.size(); n++) {
        const size_t s = std::min(sizes.empty() ? size_t(1024) : sizes[n % sizes.size()], data.size() - off);
        pieces.push_back({off, s});
        off += s;
    }
    switch ((flags >> 2) & 3) {
    case 1: std::reverse(pieces.begin(), pieces.end()); break;
    case 2:
        std::stable_partition(pieces.begin(), pieces.end(), [](const piece &p) { return p.offset % 2 == 0; });
        break;
    case 3:
        if (!pieces.empty())
            pieces.push_back(pieces.front());  // one block delivered twice
        break;
    }

    NPStream stream{};
    stream.ndata = inst;
    const std::string url = "http://www.example.com/fuzz.zel";
    stream.url = url.c_str();
    stream.end = (flags & 0x10) ? static_cast<uint32_t>(data.size()) : 0;
    if (flags & 0x20)
        stream.end = static_cast<uint32_t>(data.size() / 2);  // announced too short
    uint16_t stype = 0;
    char type[] = "image/x-zel";
    NPPluginFuncs &p = b.plugin_funcs;
    if (p.newstream(&inst->npp, type, &stream, 0, &stype) == NPERR_NO_ERROR) {
        bool broken = false;
        for (size_t i = 0; i < pieces.size() && !broken; i++) {
            p.writeready(&inst->npp, &stream);
            const int32_t taken =
                p.write(&inst->npp, &stream, static_cast<int32_t>(pieces[i].offset),
                        static_cast<int32_t>(pieces[i].size), const_cast<uint8_t *>(data.data() + pieces[i].offset));
            broken = taken < 0;
            if (flags & 0x40)
                b.pump();  // let each decode finish and paint before the next block
        }
        // A stream never ended is dropped by the instance's own end.
        const NPReason reasons[] = {NPRES_DONE, NPRES_USER_BREAK, NPRES_NETWORK_ERR};
        if (broken)
            p.destroystream(&inst->npp, &stream, NPRES_NETWORK_ERR);
        else if (ending < 3)
            p.destroystream(&inst->npp, &stream, reasons[ending]);
    }
    b.pump();
    if (window && (flags & 0x80)) {
        b.command(inst, ID_COPY_IMAGE);
        // Another program takes the clipboard over, as the user goes on.
        if (win::OpenClipboard(nullptr)) {
            win::EmptyClipboard();
            win::CloseClipboard();
        }
    }
    const win::HWND hwnd = inst->hwnd;
    b.destroy(inst);
    if (hwnd)
        win::DestroyWindow(hwnd);  // the page goes, and its memory with it
    return 0;
}
