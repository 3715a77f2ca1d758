// Picture readers, chosen by the first bytes of the data: PNG (libpng), JPEG
// (libjpeg-turbo), TIFF (libtiff) and PNM (by hand).  Each checks the
// picture's size against the limit before allocating its pixels.
#include <algorithm>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "png_io.h"
#include "tiff_io.h"
#include "zel_imageio/imageio.h"

namespace imageio {

namespace {

// Returns quietly when the size is acceptable and throws otherwise. The order matters: once the
// sides and the channels have passed, w * h * c is at most 32768 * 32768 * 16 = 2^34, so the
// product in the last test cannot overflow even when the header claimed sides near 2^32.
void check_limit(const std::string &name, int64_t w, int64_t h, int64_t c, int64_t max_samples)
{
    if (w < 1 || h < 1)
        throw Error(name + ": the picture has no pixels");
    if (w > 32768 || h > 32768)
        throw Error(name + ": " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels; ZEL holds at most 32768 a side");
    if (c < 1 || c > 16)
        throw Error(name + ": " + std::to_string(c) + " channels; ZEL holds 1 to 16");
    if (w * h * c > max_samples)
        throw Error(name + ": " + std::to_string(w) + " x " + std::to_string(h) + " x " + std::to_string(c) +
                    " samples, above the limit of " + std::to_string(max_samples) + " (--max-pixels)");
}

}  // namespace

uint64_t capped_samples(int64_t max_samples)
{
    // 2^34 samples, the largest picture check_limit can let through. Callers multiply the result
    // by up to 8, which stays far inside 64 bits.
    const uint64_t most = uint64_t(32768) * 32768 * 16;
    // Zero or a negative limit gives the format's maximum here, not zero.
    return max_samples > 0 && uint64_t(max_samples) < most ? uint64_t(max_samples) : most;
}

namespace {

// A piece of a file quoted in a message: short, and safe on a terminal.
std::string quoted(const std::string &piece) { return "\"" + printable(piece, 40) + "\""; }

// Divides by 257 with rounding, without a division: 128 gives 65535 >> 16 = 0, 129 gives 65790 >>
// 16 = 1, and 65535 gives 255. The largest intermediate value, 16744320, fits 32 bits.
uint8_t round16(unsigned v) { return static_cast<uint8_t>((v * 255u + 32895u) >> 16); }

// ---------------------------------------------------------------- PNG

struct PngSource {
    const uint8_t *data;
    size_t size, pos;
};

// libpng calls this for each piece of input it wants. pos never passes size, so the subtraction
// cannot wrap, and png_error does not return: it goes through png_on_error back to the setjmp in
// read_png.
void png_on_read(png_structp png, png_bytep out, size_t n)
{
    PngSource *s = static_cast<PngSource *>(png_get_io_ptr(png));
    if (n > s->size - s->pos)
        png_error(png, "the file ends early (truncated PNG)");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

// Fills in what the pixels do not carry. It has to run after png_read_end, because text and EXIF
// chunks may follow the image data, and before the info struct is destroyed, because the pointers
// fetched here belong to it.
void png_metadata(png_structp png, png_infop info, ReadNotes *notes)
{
    // Keeps each name once per list, since EXIF can turn up both as an eXIf chunk and as a raw
    // profile in a text chunk.
    auto add = [&](const char *what) {
        for (const std::string &d : notes->dropped)
            if (d == what)
                return;
        notes->dropped.push_back(what);
    };
    if (png_get_valid(png, info, PNG_INFO_iCCP))
        add("ICC profile");
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif)) {
        add("EXIF");
        // A chunk without a usable orientation gives 0 and leaves the note as it was.
        if (const int o = exif_orientation(exif, exif_size, false))
            notes->orientation = o;
    }
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; i++) {
        // Text chunks are recognised by keyword alone. The raw profiles are matched by their first
        // 21 characters and are merely noted: no orientation is read from them.
        if (!std::strcmp(text[i].key, "XML:com.adobe.xmp"))
            add("XMP");
        else if (!std::strncmp(text[i].key, "Raw profile type exif", 21) ||
                 !std::strncmp(text[i].key, "Raw profile type APP1", 21))
            add("EXIF");
    }
}

// Everything that changes after setjmp lives on the heap behind `work`.
struct PngWork {
    Image image;
    // One pointer per row into image.pixels, so the pixels must not be resized once these are set.
    std::vector<png_bytep> rows;
};

// The bytes are widened to unsigned before shifting, since a first byte of 0x80 or more would
// overflow an int. The bytes 00 00 02 80 give 640.
uint32_t big_endian(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Works in two stages: the size is checked on the raw header bytes, then libpng decodes and the
// size is checked again with the final channel count. After setjmp a libpng error arrives as a
// longjmp and is turned into an Error there, so no C++ exception is thrown through libpng's own
// frames.
Image read_png(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    // libpng sizes its row buffers from the header before we would see the
    // size: check the header's size first (palette and tRNS may add a channel
    // later, checked again below).
    if (data.size() >= 33 && !std::memcmp(data.data() + 12, "IHDR", 4)) {
        // Indexed by the header's colour type: grey, RGB, palette (expanded to RGB), grey with
        // alpha, RGB with alpha. Types 1 and 5 do not exist; they count as one channel here and
        // are left for libpng to refuse.
        static const int channels_of_type[7] = {1, 0, 3, 3, 2, 0, 4};
        const int type = data[25];
        const int c = type <= 6 && channels_of_type[type] ? channels_of_type[type] : 1;
        // Offsets follow from the 8-byte signature and the 8 bytes of chunk length and type: width
        // at 16, height at 20, bit depth at 24 and colour type at 25.
        check_limit(name, big_endian(data.data() + 16), big_endian(data.data() + 20), c, max_samples);
    }
    PngSource src{data.data(), data.size(), 0};
    PngMessage error;
    std::unique_ptr<PngWork> work(new PngWork);
    // The address of error becomes libpng's error pointer, which png_on_error fetches to store its
    // text.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_on_error, png_on_warning);
    if (!png)
        throw Error(name + ": out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw Error(name + ": out of memory");
    }
    // Both structs exist by now and their pointers are not changed afterwards until they are
    // destroyed, so this branch can free them after a jump. Libpng calls that may fail by jumping
    // have to come after this line.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw Error(name + ": " + error.text);
    }
    png_set_read_fn(png, &src, png_on_read);
    // The format's own limit, in case the header was not where it belongs.
    png_set_user_limits(png, 32768, 32768);
    png_read_info(png, info);
    // Depth and colour type are taken before the conversions below are applied, because
    // png_read_update_info changes them: afterwards a 16-bit file would report 8 and a palette
    // file RGB.
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    // Turns palettes into RGB, grey of 1, 2 or 4 bits into 8 bits, and a tRNS chunk into an alpha
    // channel, so every file ends up with 1 to 4 channels.
    png_set_expand(png);
    if (depth == 16) {
        png_set_scale_16(png);
        notes->reduced16 = true;
    }
    // Requested before png_read_update_info so that png_read_image puts the passes of an
    // interlaced file together.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int64_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // May exceed the count guessed from the header: an RGB file with tRNS has 3 there and 4 here,
    // and can therefore pass the first check and fail this one.
    const int c = png_get_channels(png, info);
    // The struct is freed first because check_limit then throws on the same conditions, and
    // nothing else would release it.
    if (w > 32768 || h > 32768 || w * h * c > max_samples) {
        png_destroy_read_struct(&png, &info, nullptr);
        check_limit(name, w, h, c, max_samples);
    }
    Image &img = work->image;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.channels = c;
    // The palette type has the colour bit set too, so expanded palettes count as colour.
    img.colour = (type & PNG_COLOR_MASK_COLOR) != 0;
    img.pixels.resize(static_cast<size_t>(w * h * c));
    work->rows.resize(static_cast<size_t>(h));
    // Set after the resize, which fixes where the pixels lie.
    for (int64_t y = 0; y < h; y++)
        work->rows[static_cast<size_t>(y)] = img.pixels.data() + y * w * c;
    png_read_image(png, work->rows.data());
    // Reads the chunks behind the image data, which png_metadata needs, and reports damage there.
    png_read_end(png, info);
    png_metadata(png, info, notes);
    png_destroy_read_struct(&png, &info, nullptr);
    notes->format = "PNG";
    // The image is a member behind a pointer, not a local variable, so without the move the pixels
    // would be copied.
    return std::move(work->image);
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
    // Must stay the first member: libjpeg hands the callbacks a pointer to mgr, and they cast it
    // to JpegError to reach the jump buffer and the message.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's own handler, which would end the process. libjpeg does not expect error_exit
// to return, so this one jumps to the setjmp in read_jpeg once the message is written.
void jpeg_on_error(j_common_ptr c)
{
    JpegError *e = reinterpret_cast<JpegError *>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}

// Level -1 marks a warning, higher levels are trace messages. Warnings other than the early end
// are ignored and decoding goes on.
void jpeg_on_message(j_common_ptr c, int level)
{
    // A file that ends early is damage, not a detail: refuse it.
    if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) {
        JpegError *e = reinterpret_cast<JpegError *>(c->err);
        std::snprintf(e->message, sizeof e->message, "the file ends early (truncated JPEG)");
        longjmp(e->jump, 1);
    }
}

// Progressive files can hold any number of scans, each a pass over the
// whole picture: more than any encoder writes is refused.
constexpr int jpeg_max_scans = 1000;

// libjpeg calls this repeatedly while it works, including while it takes in the scans of a
// progressive file, so the count is checked during the work rather than after it.
void jpeg_on_progress(j_common_ptr c)
{
    auto *d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > jpeg_max_scans) {
        JpegError *e = reinterpret_cast<JpegError *>(c->err);
        std::snprintf(e->message, sizeof e->message, "more than %d scans (a damaged or hostile JPEG)", jpeg_max_scans);
        longjmp(e->jump, 1);
    }
}

// Kept on the heap so that changes made after setjmp survive a jump. info holds pointers to error
// and progress in the same object, so it must not be copied or moved while libjpeg uses it.
struct JpegWork {
    jpeg_decompress_struct info;
    JpegError error;
    jpeg_progress_mgr progress;
    Image image;
};

// The same pattern as read_png: everything is set up behind work, libjpeg's errors jump back to
// the setjmp, and the decompressor is destroyed before an Error leaves the function.
Image read_jpeg(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    std::unique_ptr<JpegWork> work(new JpegWork);
    jpeg_decompress_struct &ci = work->info;
    // The error manager and the jump target must be in place before jpeg_create_decompress, which
    // can itself report an error.
    ci.err = jpeg_std_error(&work->error.mgr);
    work->error.mgr.error_exit = jpeg_on_error;
    work->error.mgr.emit_message = jpeg_on_message;
    // Carries a refusal past jpeg_destroy_decompress, so that the throw happens after libjpeg's
    // memory is released.
    std::string problem;
    if (setjmp(work->error.jump)) {
        jpeg_destroy_decompress(&ci);
        throw Error(name + ": " + work->error.message);
    }
    jpeg_create_decompress(&ci);
    // libjpeg's own buffers (whole-picture coefficients of progressive files)
    // stay within what a picture of the limit needs.
    ci.mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(8 * capped_samples(max_samples) + (64 << 20), LONG_MAX));
    // Set after jpeg_create_decompress, which clears the struct apart from a few fields such as
    // err.
    work->progress.progress_monitor = jpeg_on_progress;
    ci.progress = &work->progress;
    jpeg_mem_src(&ci, data.data(), static_cast<unsigned long>(data.size()));
    // Must be asked for before jpeg_read_header, which otherwise skips these segments. APP1 holds
    // EXIF and XMP, APP2 the ICC profile; 0xffff keeps segments whole.
    jpeg_save_markers(&ci, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&ci, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&ci, TRUE);
    if (ci.jpeg_color_space == JCS_CMYK || ci.jpeg_color_space == JCS_YCCK) {
        problem = "a CMYK JPEG; ZEL codes grey and RGB pictures (convert it to RGB first)";
    } else {
        const bool grey = ci.num_components == 1;
        const int64_t w = ci.image_width, h = ci.image_height, c = grey ? 1 : 3;
        // Released first, since check_limit throws on these same conditions. This comes before
        // jpeg_start_decompress, where libjpeg allocates its working buffers.
        if (w > 32768 || h > 32768 || w * h * c > max_samples) {
            jpeg_destroy_decompress(&ci);
            check_limit(name, w, h, c, max_samples);
        }
        ci.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&ci);
        Image &img = work->image;
        img.width = static_cast<int>(ci.output_width);
        img.height = static_cast<int>(ci.output_height);
        img.channels = ci.output_components;
        img.colour = !grey;
        const size_t row = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
        img.pixels.resize(row * static_cast<size_t>(img.height));
        // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the
        // next row.
        while (ci.output_scanline < ci.output_height) {
            JSAMPROW p = img.pixels.data() + row * ci.output_scanline;
            jpeg_read_scanlines(&ci, &p, 1);
        }
        // Has to come before jpeg_finish_decompress, which frees the saved markers.
        for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next) {
            const char *d = reinterpret_cast<const char *>(m->data);
            if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && !std::memcmp(d, "Exif\0", 5)) {
                notes->dropped.push_back("EXIF");
                if (const int o = exif_orientation(m->data, m->data_length, true))
                    notes->orientation = o;
            } else if (m->marker == JPEG_APP0 + 1 && m->data_length >= 28 &&
                       !std::memcmp(d, "http://ns.adobe.com/xap/1.0/", 28))
                notes->dropped.push_back("XMP");
            else if (m->marker == JPEG_APP0 + 2 && m->data_length >= 12 && !std::memcmp(d, "ICC_PROFILE", 12)) {
                // A large ICC profile is split over several APP2 segments, so it is noted at the
                // first one only.
                bool seen = false;
                for (const std::string &s : notes->dropped)
                    seen |= s == "ICC profile";
                if (!seen)
                    notes->dropped.push_back("ICC profile");
            }
        }
        jpeg_finish_decompress(&ci);
    }
    jpeg_destroy_decompress(&ci);
    if (!problem.empty())
        throw Error(name + ": " + problem);
    notes->format = "JPEG";
    return std::move(work->image);
}

// ---------------------------------------------------------------- TIFF

struct TiffCloser {
    // Lets each throw in read_tiff close the handle without further code.
    void operator()(TIFF *t) const { TIFFClose(t); }
};

// Opens the file from memory, reads the tags, then takes one of two ways: plain 8- and 16-bit
// samples are copied directly, which keeps up to 16 channels, and other kinds go through libtiff's
// RGBA conversion. The orientation is reported in notes on both ways, not applied.
Image read_tiff(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    // Declared before tif, so that it is destroyed after the handle that works on it.
    TiffMemory mem;
    mem.in = data.data();
    mem.size = data.size();
    // No single allocation inside libtiff beyond the file or the picture of the limit.
    const uint64_t most = std::max<uint64_t>(data.size(), 2 * capped_samples(max_samples)) + (1 << 20);
    // The limit counts two bytes per sample, because 16-bit files are decoded at full depth before
    // being reduced.
    std::unique_ptr<TIFF, TiffCloser> tif(tiff_open(mem, "rm", most));
    // Builds the Error and leaves the throw to the caller; the text kept in mem.error is added
    // when there is one.
    auto fail = [&](const std::string &why) -> Error {
        return Error(name + ": " + why + (mem.error.empty() ? "" : " (" + mem.error + ")"));
    };
    if (!tif)
        throw fail("not a readable TIFF");
    TIFF *t = tif.get();
    // Zero stands for a missing tag, and check_limit then refuses the picture as having no pixels.
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, photo = PHOTOMETRIC_MINISBLACK, format = SAMPLEFORMAT_UINT,
             compression = COMPRESSION_NONE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    // This tag has no default in TIFF, so when it is absent the meaning is guessed from the sample
    // count: three or more are taken as RGB.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo))
        photo = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t extra_count = 0;
    uint16_t *extra = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);

    if (photo == PHOTOMETRIC_SEPARATED)
        throw fail("a CMYK (separated) TIFF; ZEL codes grey, RGB and multichannel pictures");
    if (format != SAMPLEFORMAT_UINT)
        throw fail("signed or floating-point samples; 8- or 16-bit unsigned samples expected");
    // Makes libtiff deliver such data as RGB, so that it can take the direct path. YCbCr with
    // another compression goes through the RGBA reader.
    if (photo == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photo = PHOTOMETRIC_RGB;
    }
    {
        uint32_t n = 0;
        void *p = nullptr;
        if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &p))
            notes->dropped.push_back("ICC profile");
        // Only the presence of the EXIF directory counts; it is not read, as the orientation has a
        // TIFF tag of its own.
        uint64_t off = 0;
        if (TIFFGetField(t, TIFFTAG_EXIFIFD, &off))
            notes->dropped.push_back("EXIF");
        if (TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &p))
            notes->dropped.push_back("XMP");
        uint16_t o = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &o);
        // A value outside 1 to 8 is ignored and the note is left alone.
        if (o >= 1 && o <= 8)
            notes->orientation = o;
    }

    // Whether the stored samples can be copied as they are. 16-bit RGB qualifies, 4-bit grey does
    // not; a palette qualifies only with 8-bit indices and a single sample per pixel, which is
    // what the colour map step at the end relies on.
    const bool direct =
        (bps == 8 || bps == 16) && (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE ||
                                    photo == PHOTOMETRIC_RGB || (photo == PHOTOMETRIC_PALETTE && bps == 8 && spp == 1));
    Image img;
    if (!direct) {
        // Bilevel, 2- and 4-bit, palettes and subsampled YCbCr: libtiff's RGBA reader.
        char why[1024] = "";
        if (!TIFFRGBAImageOK(t, why))
            throw fail(std::string("an unsupported kind of TIFF: ") + why);
        const bool grey = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
        const bool alpha = extra_count > 0;
        // At most 4 channels come out this way, however many extra samples the file has.
        const int c = (grey ? 1 : 3) + (alpha ? 1 : 0);
        // Comes before the RGBA buffer is allocated, which takes 4 bytes per pixel whatever c is.
        check_limit(name, w, h, c, max_samples);
        std::vector<uint32_t> rgba(static_cast<size_t>(w) * h);
        // Asked for in the file's own orientation, the rows come as stored,
        // as on the direct path; the orientation is applied to both alike.
        if (!TIFFReadRGBAImageOriented(t, w, h, rgba.data(), notes->orientation, 1))
            throw fail("damaged or truncated TIFF");
        img.width = static_cast<int>(w);
        img.height = static_cast<int>(h);
        img.channels = c;
        img.colour = !grey;
        img.pixels.resize(rgba.size() * static_cast<size_t>(c));
        uint8_t *o = img.pixels.data();
        // Each value packs four 8-bit samples, taken apart by libtiff's macros. For grey pictures
        // red, green and blue are equal, so red alone is kept. White-is-zero files arrive already
        // inverted, which is why this path returns before the inversion below.
        for (uint32_t px : rgba) {
            if (grey) {
                *o++ = static_cast<uint8_t>(TIFFGetR(px));
            } else {
                *o++ = static_cast<uint8_t>(TIFFGetR(px));
                *o++ = static_cast<uint8_t>(TIFFGetG(px));
                *o++ = static_cast<uint8_t>(TIFFGetB(px));
            }
            if (alpha)
                *o++ = static_cast<uint8_t>(TIFFGetA(px));
        }
        notes->format = "TIFF";
        return img;
    }

    // A palette file stores one sample per pixel but needs room for three.
    const int out_c = photo == PHOTOMETRIC_PALETTE ? 3 : spp;
    if (spp < 1 || spp > 16)
        throw fail(std::to_string(spp) + " samples per pixel; ZEL holds 1 to 16 channels");
    check_limit(name, w, h, out_c, max_samples);
    // Stored samples must be in the file before their memory is taken.
    if (compression == COMPRESSION_NONE && data.size() < static_cast<uint64_t>(w) * h * spp * (bps / 8))
        throw fail("the file ends early (truncated TIFF)");
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.channels = out_c;
    img.colour = (photo == PHOTOMETRIC_RGB && spp >= 3) || photo == PHOTOMETRIC_PALETTE;
    img.pixels.resize(static_cast<size_t>(w) * h * static_cast<size_t>(out_c));
    if (bps == 16)
        notes->reduced16 = true;

    // Samples land at (x, y, s): from strips by scanline, or from tiles.
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    // Contiguous RGB is one pass with 3 samples per pixel; separate RGB is 3 passes with 1 sample
    // each.
    const int planes = separate ? spp : 1, per_read = separate ? 1 : spp;
    const size_t bytes = bps / 8;
    // Copies count pixels from src to row y starting at x0, with s0 as the first channel. For RGB,
    // green of pixel 2 goes to offset 7 either way: contiguous as k = 2 * 3 + 1, separate from k =
    // 2 with s0 = 1 as 2 * 3 + 1.
    auto put = [&](const uint8_t *src, uint32_t x0, uint32_t y, uint32_t count, int s0) {
        // Steps by spp, not by the image's channel count. The two differ for palettes, whose
        // indices therefore lie packed in the first w * h bytes until they are spread below.
        uint8_t *dst = img.pixels.data() + (static_cast<size_t>(y) * w + x0) * spp;
        for (uint32_t i = 0; i < count; i++)
            for (int s = 0; s < per_read; s++) {
                const size_t k = static_cast<size_t>(i) * per_read + s;
                // libtiff delivers 16-bit samples in the machine's own byte order, so they can be
                // read as uint16_t.
                uint8_t v = bytes == 1 ? src[k] : round16(reinterpret_cast<const uint16_t *>(src)[k]);
                dst[static_cast<size_t>(i) * spp + s0 + s] = v;
            }
    };
    if (TIFFIsTiled(t)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const tmsize_t size = TIFFTileSize(t);
        // A zero tile side would keep the loops below from advancing, and the size is compared
        // with the allocation limit before the buffer is taken.
        if (tw == 0 || th == 0 || size <= 0 || static_cast<uint64_t>(size) > most)
            throw fail("a damaged tile layout");
        std::vector<uint8_t> buf(static_cast<size_t>(size));
        for (int p = 0; p < planes; p++)
            for (uint32_t ty = 0; ty < h; ty += th)
                for (uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(t, buf.data(), tx, ty, 0, static_cast<uint16_t>(p)) < 0)
                        throw fail("damaged or truncated TIFF");
                    // Tiles at the right and bottom edges reach beyond the picture and are
                    // clipped: with w = 100 and tw = 64 the second tile gives 36 columns. Tiles
                    // are stored at full width, so the source still steps by tw.
                    const uint32_t cw = std::min(tw, w - tx), ch = std::min(th, h - ty);
                    for (uint32_t y = 0; y < ch; y++)
                        put(buf.data() + static_cast<size_t>(y) * tw * per_read * bytes, tx, ty + y, cw, p);
                }
    } else {
        const tmsize_t size = TIFFScanlineSize(t);
        if (size <= 0)
            throw fail("a damaged strip layout");
        std::vector<uint8_t> buf(static_cast<size_t>(size) + 16);
        // Plane by plane and top to bottom, because compressed strips are decoded in sequence and
        // libtiff cannot generally jump backwards in them.
        for (int p = 0; p < planes; p++)
            for (uint32_t y = 0; y < h; y++) {
                if (TIFFReadScanline(t, buf.data(), y, static_cast<uint16_t>(p)) < 0)
                    throw fail("damaged or truncated TIFF");
                put(buf.data(), 0, y, w, p);
            }
    }
    // A message left in mem.error refuses the picture even when every read above returned success.
    if (!mem.error.empty())
        throw fail("damaged TIFF");

    if (photo == PHOTOMETRIC_MINISWHITE) {
        // Only colour samples are inverted, not alpha or other extras: with spp = 2 and one extra
        // sample, even positions change and odd ones stay. At least one sample counts as colour
        // even if the file declares all of them extra.
        const int colours = spp - extra_count > 0 ? spp - extra_count : 1;
        for (size_t i = 0; i < img.pixels.size(); i++)
            if (static_cast<int>(i % static_cast<size_t>(spp)) < colours)
                img.pixels[i] = static_cast<uint8_t>(255 - img.pixels[i]);
    } else if (photo == PHOTOMETRIC_PALETTE) {
        // The three tables belong to libtiff and are not freed here. With 8-bit samples each has
        // 256 entries, so every index is in range.
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
            throw fail("a palette TIFF without a colour map");
        // The indices were read into channel 0; spread them from the end backwards.
        for (size_t i = static_cast<size_t>(w) * h; i-- > 0;) {
            // Read before the three writes, which for pixel 0 overwrite the index itself. Going
            // backwards, pixel i writes from 3 * i on and leaves the lower, unread indices alone;
            // going forwards, pixel 0 would destroy indices 1 and 2.
            const uint8_t k = img.pixels[i];
            img.pixels[i * 3] = round16(r[k]);
            img.pixels[i * 3 + 1] = round16(g[k]);
            img.pixels[i * 3 + 2] = round16(b[k]);
        }
    }
    notes->format = "TIFF";
    return img;
}

// ---------------------------------------------------------------- PNM

struct PnmCursor {
    // A reference, like name, so the cursor must not outlive read_pnm's arguments.
    const std::vector<uint8_t> &d;
    size_t pos = 0;
    const std::string &name;

    [[noreturn]] void fail(const std::string &why) const { throw Error(name + ": " + why); }

    // Passes over white space and comments, which run from # to the end of the line. The newline
    // ending a comment is consumed as white space on the next turn.
    void skip_space()
    {
        while (pos < d.size()) {
            if (d[pos] == '#') {
                while (pos < d.size() && d[pos] != '\n')
                    pos++;
            } else if (std::isspace(d[pos])) {
                pos++;
            } else {
                break;
            }
        }
    }

    // Skips leading space and comments, then reads digits, stopping on the first other byte
    // without consuming it. Signs are refused.
    int64_t number()
    {
        skip_space();
        if (pos >= d.size())
            fail("the file ends early (truncated PNM)");
        if (!std::isdigit(d[pos]))
            fail("a damaged PNM header");
        int64_t v = 0;
        while (pos < d.size() && std::isdigit(d[pos])) {
            v = v * 10 + (d[pos++] - '0');
            // Tested after each digit, so v never exceeds 2^40 when it is multiplied by ten and
            // cannot overflow.
            if (v > (int64_t(1) << 40))
                fail("a damaged PNM header (number too large)");
        }
        return v;
    }

    // Returns the text up to the newline and steps over it. A carriage return stays in the text,
    // and a last line without a newline is still returned.
    std::string line()
    {
        std::string s;
        while (pos < d.size() && d[pos] != '\n')
            s += static_cast<char>(d[pos++]);
        if (pos < d.size())
            pos++;
        return s;
    }
};

// Reads the header into w, h, depth and maxval, by key for PAM and by position for the others,
// then checks the size and the bytes present, and finally converts the samples to 8 bits. It
// relies on kind_of having seen a P, a digit from 1 to 7 and one more byte.
Image read_pnm(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    PnmCursor c{data, 2, name};
    const char kind = static_cast<char>(data[1]);
    int64_t w = 0, h = 0, depth = 1, maxval = 1;
    bool colour = false;
    if (kind == '7') {
        std::string tuple;
        bool end = false;
        int64_t *fields[] = {&w, &h, &depth, &maxval};
        const char *keys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        // -1 marks a field as not given; the range test after the loop then refuses a header that
        // lacks one.
        w = h = depth = maxval = -1;
        while (c.pos < data.size()) {
            std::string l = c.line();
            const size_t b = l.find_first_not_of(" \t\r");
            if (b == std::string::npos || l[b] == '#')
                continue;
            // Splits the line at the first blank: "WIDTH 640" gives the key WIDTH and the rest
            // 640.
            l = l.substr(b);
            const std::string key = l.substr(0, l.find_first_of(" \t"));
            const std::string rest = key.size() < l.size() ? l.substr(key.size() + 1) : "";
            if (key == "ENDHDR") {
                end = true;
                break;
            }
            if (key == "TUPLTYPE") {
                // Repeated TUPLTYPE lines are joined; just the first three letters are looked at
                // later.
                tuple += rest;
                continue;
            }
            bool known = false;
            for (int i = 0; i < 4; i++)
                if (key == keys[i]) {
                    int64_t v;
                    // Trims blanks and a carriage return, so headers with CRLF line ends are
                    // accepted. The test for an empty value has to come first, as a would not be a
                    // valid position.
                    size_t a = rest.find_first_not_of(" \t"), z = rest.find_last_not_of(" \t\r");
                    if (a == std::string::npos || !parse_int(rest.substr(a, z - a + 1), v))
                        c.fail("a damaged PAM header (" + key + " " + quoted(rest) + ")");
                    *fields[i] = v;
                    known = true;
                }
            if (!known)
                c.fail("a damaged PAM header (unknown key " + quoted(key) + ")");
        }
        if (!end)
            c.fail("the file ends early (truncated PAM header)");
        // Upper bounds for width, height and depth are left to check_limit below.
        if (w < 1 || h < 1 || depth < 1 || maxval < 1 || maxval > 65535)
            c.fail("a damaged PAM header");
        // Accepts RGB as well as longer names such as RGB_ALPHA, provided there are three channels
        // to hold the colours.
        colour = tuple.compare(0, 3, "RGB") == 0 && depth >= 3;
    } else {
        w = c.number();
        h = c.number();
        if (kind == '1' || kind == '4') {
            // Bitmaps have no maxval in their header, so reading one would swallow a sample.
            maxval = 1;
        } else {
            maxval = c.number();
            if (maxval < 1 || maxval > 65535)
                c.fail("a PNM maxval of " + std::to_string(maxval) + " (1..65535 expected)");
        }
        depth = kind == '3' || kind == '6' ? 3 : 1;
        colour = depth == 3;
        if (c.pos >= data.size())
            c.fail("the file ends early (truncated PNM)");
        c.pos++;  // the single white space before the samples
    }
    // Must precede the products below, which rely on bounded sides and channels.
    check_limit(name, w, h, depth, max_samples);
    // A header costs nothing to write: the samples must be there before their
    // memory is taken (at least a byte each in text).
    const size_t count = static_cast<size_t>(w * h * depth);
    const size_t left = data.size() - std::min(c.pos, data.size());
    // For 10 x 3 samples: a raw bitmap needs 2 bytes a row, 6 in all; raw grey with maxval 1023
    // needs 60; text needs at least 30. The text figure is a lower bound, so its loop still checks
    // for the end of the data.
    const size_t needed = kind == '4'   ? static_cast<size_t>((w + 7) / 8 * h)
                          : kind <= '3' ? count
                                        : count * (maxval > 255 ? 2 : 1);
    if (left < needed)
        c.fail("the file ends early (truncated " + std::string(kind == '7' ? "PAM" : "PNM") + ")");
    Image img;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.channels = static_cast<int>(depth);
    img.colour = colour;
    img.pixels.resize(count);
    const bool bits = kind == '1' || kind == '4';
    // Brings one stored sample to 8 bits and refuses values above maxval, which would otherwise
    // come out above 255 and wrap.
    auto scale = [&](int64_t v) -> uint8_t {
        if (v > maxval)
            c.fail("a sample above the maxval");
        if (bits)
            return v ? 0 : 255;  // 1 is black in a bitmap
        if (maxval == 255)
            return static_cast<uint8_t>(v);
        // Adding half of maxval rounds to nearest: 512 of 1023 gives 131071 / 1023 = 128, where
        // plain division would give 127.
        return static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
    };
    if (kind == '1' || kind == '2' || kind == '3') {
        for (size_t i = 0; i < count; i++) {
            if (kind == '1') {
                // Digits of a text bitmap may touch, so they are taken one character at a time:
                // "0110" is four samples, which number() would read as one.
                c.skip_space();
                if (c.pos >= data.size())
                    c.fail("the file ends early (truncated PNM)");
                const uint8_t ch = data[c.pos++];
                if (ch != '0' && ch != '1')
                    c.fail("a damaged bitmap");
                img.pixels[i] = scale(ch - '0');
            } else {
                img.pixels[i] = scale(c.number());
            }
        }
    } else if (kind == '4') {
        // Each row of a raw bitmap starts on a new byte, and the spare bits at its end are
        // skipped.
        const size_t row = static_cast<size_t>((w + 7) / 8);
        if (data.size() - c.pos < row * static_cast<size_t>(h))
            c.fail("the file ends early (truncated PBM)");
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++) {
                // The leftmost pixel is the highest bit: x = 10 is bit 5 of the row's second byte.
                const uint8_t byte = data[c.pos + static_cast<size_t>(y) * row + static_cast<size_t>(x / 8)];
                img.pixels[static_cast<size_t>(y * w + x)] = scale((byte >> (7 - x % 8)) & 1);
            }
    } else {
        // Samples with a maxval above 255 take two bytes, high byte first: 01 02 is 258.
        const size_t bytes = maxval > 255 ? 2 : 1;
        if (data.size() - c.pos < count * bytes)
            c.fail("the file ends early (truncated PNM)");
        const uint8_t *p = data.data() + c.pos;
        for (size_t i = 0; i < count; i++)
            img.pixels[i] = bytes == 1 ? scale(p[i]) : scale(p[2 * i] << 8 | p[2 * i + 1]);
    }
    // Every maxval above 255 counts as a 16-bit reduction, 1023 included; smaller ones other than
    // 255 count as rescaled, and bitmaps get neither note.
    if (maxval > 255)
        notes->reduced16 = true;
    else if (maxval != 255 && !bits)
        notes->rescaled = true;
    static const char *names[] = {"", "PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
    notes->format = names[kind - '0'];
    return img;
}

}  // namespace

// Each test checks the length before touching the bytes, so short data yields Kind::none. TIFF is
// accepted in both byte orders, with 42 for the classic form and 43 for BigTIFF.
Kind kind_of(const uint8_t *d, size_t n)
{
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && !std::memcmp(d, png_sig, 8))
        return Kind::png;
    if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff)
        return Kind::jpeg;
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
        return Kind::tiff;
    // The white space is required, so that text which merely begins with P and a digit is not
    // taken for a picture.
    if (n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' && std::isspace(d[2]))
        return d[1] <= '3' ? Kind::pnm_text : Kind::pnm;
    return Kind::none;
}

// Picks the reader by content; name serves for messages only. Pixels are returned as stored, and a
// caller who wants them upright passes notes->orientation to apply_orientation.
Image read_image(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    // The readers write to notes without testing it, so a caller who passes null gets this
    // throwaway one.
    ReadNotes own;
    if (!notes)
        notes = &own;
    if (data.empty())
        throw Error(name + ": an empty file");
    switch (kind_of(data.data(), data.size())) {
    case Kind::png: return read_png(data, name, max_samples, notes);
    case Kind::jpeg: return read_jpeg(data, name, max_samples, notes);
    case Kind::tiff: return read_tiff(data, name, max_samples, notes);
    case Kind::pnm_text:
    case Kind::pnm: return read_pnm(data, name, max_samples, notes);
    case Kind::none: break;
    }
    throw Error(name + ": unknown format (not PNG, JPEG, TIFF or PGM/PPM/PAM)");
}

uint64_t input_limit(Kind kind, int64_t max_samples)
{
    // Bytes per sample of the costliest file of each format: 16-bit samples
    // stored, LZW's or a noisy JPEG's growth, "65535 " per sample in text,
    // plus room for metadata.
    const uint64_t s = capped_samples(max_samples), extra = 16 << 20;
    // With max_samples = 4194304, text may take 8 * 4194304 + 16777216 = 50331648 bytes, and a
    // PNG, JPEG or TIFF 29360128.
    switch (kind) {
    case Kind::png:
    case Kind::jpeg:
    case Kind::tiff: return 3 * s + extra;
    case Kind::pnm: return 2 * s + extra;
    case Kind::pnm_text: return 8 * s + extra;
    case Kind::none: break;
    }
    return 0;
}

}  // namespace imageio
