// Picture writers: PNG (libpng), PGM/PPM/PAM (by hand) and TIFF (libtiff),
// all into memory so that files and standard output are written alike.
#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <png.h>

#include "png_io.h"
#include "tiff_io.h"
#include "zel_imageio/imageio.h"

namespace imageio {

namespace {

// Encodes a picture of packed 8-bit samples as PNG, PNM/PAM or TIFF and returns the finished file
// as bytes. write_image picks the encoder from a format string, which format_of_name can derive
// from a path. libpng appends its output to a vector through a callback, libtiff reads, writes and
// seeks in a TiffMemory, and the PNM formats are a text header followed by the raw samples.
// Failures the writers detect are thrown as Error, prefixed with the name the caller passed.
struct PngSink {
    std::vector<uint8_t> *out;
};

void png_on_write(png_structp png, png_bytep data, size_t n)
{
    PngSink *s = static_cast<PngSink *>(png_get_io_ptr(png));
    s->out->insert(s->out->end(), data, data + n);
}

void png_on_flush(png_structp) {}

std::vector<uint8_t> write_png(const Image &img, const std::string &name)
{
    if (img.channels > 4)
        throw Error(name + ": PNG holds 1 to 4 channels, the picture has " + std::to_string(img.channels) +
                    " (write TIFF or PAM)");
    // out and rows are held by pointers set before setjmp and not changed after it. A longjmp
    // leaves modified automatic variables indeterminate, but these pointers keep their values, so
    // the throw below can still release both vectors.
    std::unique_ptr<std::vector<uint8_t>> out(new std::vector<uint8_t>);
    std::unique_ptr<std::vector<png_bytep>> rows(new std::vector<png_bytep>(static_cast<size_t>(img.height)));
    PngSink sink{out.get()};
    PngMessage error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_on_error, png_on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw Error(name + ": out of memory");
    }
    // A libpng call below that fails by longjmp lands here with a nonzero value. The handle is
    // freed before the throw, because no destructor owns it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw Error(name + ": " + error.text);
    }
    static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, &sink, png_on_write, png_on_flush);
    // The colour type follows the channel count alone: 3 channels give types[2], RGB, whatever
    // img.colour says. The count must be at least 1.
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
                 types[img.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 3 writes a 2048 x 2048 photograph in about half the time of 6
    // for 4-10 % more bytes; 1 saves a fifth more time for twice the growth.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    const size_t row = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
    for (int y = 0; y < img.height; y++)
        (*rows)[static_cast<size_t>(y)] = const_cast<png_bytep>(img.pixels.data() + row * static_cast<size_t>(y));
    png_write_image(png, rows->data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

}  // namespace

// "pnm" settles on PGM, PPM or PAM by channel count, so 2 channels become PAM. Another format than
// "pgm" or "ppm" also gets a PAM header.
std::string pnm_header(const Image &img, std::string format, const std::string &name)
{
    if (format == "pnm")
        format = img.channels == 1 ? "pgm" : img.channels == 3 ? "ppm" : "pam";
    std::string header;
    if (format == "pgm" || format == "ppm") {
        const int want = format == "pgm" ? 1 : 3;
        if (img.channels != want)
            throw Error(name + ": " +
                        (want == 1 ? std::string("PGM holds one channel") : std::string("PPM holds three channels")) +
                        ", the picture has " + std::to_string(img.channels) + " (write PAM or TIFF)");
        // A 640 x 480 grey picture gets "P5\n640 480\n255\n", 15 bytes; the samples follow the
        // last newline directly.
        header = std::string(want == 1 ? "P5" : "P6") + "\n" + std::to_string(img.width) + " " +
                 std::to_string(img.height) + "\n255\n";
    } else {
        std::string tuple;
        switch (img.channels) {
        case 1: tuple = "GRAYSCALE"; break;
        case 2: tuple = "GRAYSCALE_ALPHA"; break;
        case 3: tuple = img.colour ? "RGB" : "MULTISPECTRAL"; break;
        case 4: tuple = img.colour ? "RGB_ALPHA" : "MULTISPECTRAL"; break;
        default: tuple = "MULTISPECTRAL"; break;
        }
        header = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) + "\nDEPTH " +
                 std::to_string(img.channels) + "\nMAXVAL 255\nTUPLTYPE " + tuple + "\nENDHDR\n";
    }
    return header;
}

// The samples come from pixels, not from img.pixels; img gives only the shape and the colour flag.
// pixels must hold width * height * channels bytes.
std::vector<uint8_t> write_pnm(const Image &img, const uint8_t *pixels, std::string format, const std::string &name)
{
    const std::string header = pnm_header(img, std::move(format), name);
    const size_t bytes =
        static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * static_cast<size_t>(img.channels);
    std::vector<uint8_t> out(header.size() + bytes);
    std::memcpy(out.data(), header.data(), header.size());
    std::memcpy(out.data() + header.size(), pixels, bytes);
    return out;
}

namespace {

std::vector<uint8_t> write_tiff(const Image &img, const std::string &name)
{
    std::vector<uint8_t> out;
    // libtiff keeps a pointer to mem, and mem one to out, so both must outlive the handle.
    TiffMemory mem;
    mem.out = &out;
    TIFF *t = tiff_open(mem, "wm");
    if (!t)
        throw Error(name + ": cannot make a TIFF: " + mem.error);
    const bool rgb = img.colour && img.channels >= 3;
    const int colours = rgb ? 3 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(img.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The predictor is a tag of the codec, so it can be set only after the compression has been
    // chosen.
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (img.channels > colours) {
        // RGBA and grey + alpha say so; other extra channels are unspecified.
        std::vector<uint16_t> extra(static_cast<size_t>(img.channels - colours), EXTRASAMPLE_UNSPECIFIED);
        // RGB with 4 channels has one extra sample, marked as alpha, and so has grey with 2. Four
        // channels without colour have three extras, all unspecified.
        if (img.channels == colours + 1 && (rgb || img.channels == 2))
            extra[0] = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    const size_t row = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels);
    // Strips hold about 64 KiB: a row of 2048 * 3 = 6144 bytes gives 65536 / 6144 = 10 rows. A row
    // longer than that still gets a strip of its own.
    const uint32_t rows_per_strip = static_cast<uint32_t>(std::max<size_t>(1, (1u << 16) / row));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    // The horizontal predictor may work in place on the buffer it is given, so each row is copied
    // here and the const picture stays intact.
    std::vector<uint8_t> line(row);
    for (int y = 0; y < img.height; y++) {
        std::memcpy(line.data(), img.pixels.data() + row * static_cast<size_t>(y), row);
        if (TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), 0) < 0) {
            TIFFClose(t);
            throw Error(name + ": cannot make a TIFF: " + mem.error);
        }
    }
    // Closing writes the last strip and the directory but returns no status. mem.error is
    // therefore checked afterwards, which also catches errors reported by the TIFFSetField calls.
    TIFFClose(t);
    if (!mem.error.empty())
        throw Error(name + ": cannot make a TIFF: " + mem.error);
    out.resize(mem.size);
    return out;
}

}  // namespace

// Gives the lower-case format, or an empty string for an unknown or absent extension. "a/B.TIF"
// gives "tiff"; in "v1.2/file" the last dot precedes the last slash, so it belongs to the
// directory.
std::string format_of_name(const std::string &path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext;
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    for (char c : path.substr(dot + 1))
        ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "tif")
        ext = "tiff";
    if (ext == "png" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam" || ext == "tiff")
        return ext;
    return "";
}

// Format names are compared exactly, in lower case. A string none of the writers knows is not
// refused but comes out as PAM through pnm_header.
std::vector<uint8_t> write_image(const Image &image, const std::string &format, const std::string &name)
{
    if (format == "png")
        return write_png(image, name);
    if (format == "tiff")
        return write_tiff(image, name);
    return write_pnm(image, image.pixels.data(), format, name);
}

}  // namespace imageio
