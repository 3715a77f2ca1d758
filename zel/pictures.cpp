// ZEL among the picture formats: the converter reads ZEL files wherever it
// reads pictures, and the image library knows nothing of the codec.
#include <algorithm>

#include "common.h"
#include "zel.h"

namespace zel {

namespace {

Image read_zel(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    zel_info info;
    zel_read_info(data.data(), data.size(), &info);
    check_zel_header(info, name);
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.max_picture_samples = max_samples;
    zel_picture pic;
    const zel_status s = zel_decode(data.data(), data.size(), &opt, &pic);
    if (s == ZEL_TOO_LARGE)
        throw Error(name + ": " + std::to_string(info.width) + " x " + std::to_string(info.height) + " x " +
                    std::to_string(info.channels) + " samples, above the limit of " + std::to_string(max_samples) +
                    " (--max-pixels)");
    if (s != ZEL_OK)
        throw Error(name + ": " + zel_status_text(s));
    Image img = image_of_decoded(pic, info);
    notes->format = "ZEL";
    notes->zel_bytes = static_cast<int64_t>(data.size());
    return img;
}

[[noreturn]] void unknown_format(const std::string &name)
{
    throw Error(name + ": unknown format (not PNG, JPEG, TIFF, PGM/PPM/PAM or ZEL)");
}

}  // namespace

void check_zel_header(const zel_info &info, const std::string &name)
{
    // Larger planes than the picture needs cost up to thousands of times
    // what the picture is worth: the library refuses them, this names why.
    if (!zel_planes_tight(&info))
        throw Error(name + ": a damaged ZEL header (planes of " + std::to_string(info.padded_width) + " x " +
                    std::to_string(info.padded_height) + " for a picture of " + std::to_string(info.width) + " x " +
                    std::to_string(info.height) + ")");
}

Image read_picture(const std::vector<uint8_t> &data, const std::string &name, int64_t max_samples, ReadNotes *notes)
{
    if (data.empty() || imageio::kind_of(data.data(), data.size()) != imageio::Kind::none)
        return imageio::read_image(data, name, max_samples, notes);
    zel_info info;
    const zel_status s = zel_read_info(data.data(), data.size(), &info);
    if (s == ZEL_OK) {
        ReadNotes own;
        return read_zel(data, name, max_samples, notes ? notes : &own);
    }
    if (s == ZEL_NEED_MORE_DATA)
        throw Error(name + ": a ZEL file that ends inside its header");
    unknown_format(name);
}

uint64_t input_limit(const std::vector<uint8_t> &head, const std::string &name, int64_t max_samples)
{
    if (const uint64_t n = imageio::input_limit(imageio::kind_of(head.data(), head.size()), max_samples))
        return n;
    // A lossless ZEL stream; plus room for metadata.
    const uint64_t s = imageio::capped_samples(max_samples), extra = 16 << 20;
    zel_info info;
    const zel_status st = zel_read_info(head.data(), head.size(), &info);
    if (st == ZEL_OK) {
        // The header tells the coded size: no stream of it is longer.
        const uint64_t coded = uint64_t(info.padded_width) * info.padded_height * info.channels;
        return 4 * std::min(s, coded) + extra;
    }
    if (st == ZEL_NEED_MORE_DATA)
        return 4 * s + extra;
    unknown_format(name);
}

Image image_of_decoded(zel_picture &pic, const zel_info &info)
{
    Image img;
    img.width = pic.width;
    img.height = pic.height;
    img.channels = pic.channels;
    img.colour = info.ycbcr || pic.channels == 3 || pic.channels == 4;
    img.pixels.assign(pic.pixels, pic.pixels + static_cast<size_t>(pic.width) * pic.height * pic.channels);
    zel_picture_free(&pic);
    return img;
}

DecodedFile write_decoded(zel_picture &pic, const zel_info &info, const std::string &format, const std::string &name,
                          Image *shape)
{
    struct owner {
        zel_picture &p;
        ~owner() { zel_picture_free(&p); }
    } own{pic};
    DecodedFile file;
    if (format == "png" || format == "tiff") {
        Image img = image_of_decoded(pic, info);
        *shape = Image{img.width, img.height, img.channels, img.colour, {}};
        file.head = write_image(img, format, name);
        return file;
    }
    // PNM is the header and the library's pixels as they are: no picture copied on the way.
    *shape = Image{pic.width, pic.height, pic.channels, info.ycbcr || pic.channels == 3 || pic.channels == 4, {}};
    const std::string header = imageio::pnm_header(*shape, format, name);
    file.head.assign(header.begin(), header.end());
    file.pixel_bytes = static_cast<size_t>(pic.stride) * static_cast<size_t>(pic.height);
    file.pixels.reset(pic.pixels);
    pic.pixels = nullptr;
    return file;
}

}  // namespace zel
