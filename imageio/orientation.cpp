// The EXIF orientation: read with libexif, applied to the pixels so that a
// phone's sideways photograph is coded upright (ZEL has no field for it).
#include <cstring>
#include <vector>

#include <libexif/exif-data.h>

#include "zel_imageio/imageio.h"

namespace imageio {

int exif_orientation(const uint8_t *data, size_t size, bool app1_header)
{
    static const uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!data || size < 8 || size > 0xffffffffu - sizeof header)
        return 0;
    // libexif reads an APP1 payload; a PNG eXIf chunk is the TIFF part alone.
    std::vector<uint8_t> app1;
    if (!app1_header) {
        app1.assign(header, header + sizeof header);
        app1.insert(app1.end(), data, data + size);
        data = app1.data();
        size = app1.size();
    }
    ExifData *ed = exif_data_new();
    if (!ed)
        return 0;
    // Read only: no entries made up for what the standard calls mandatory.
    exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(ed, data, static_cast<unsigned>(size));
    int value = 0;
    if (ExifEntry *e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION))
        if (e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->data && e->size >= 2)
            value = exif_get_short(e->data, exif_data_get_byte_order(ed));
    exif_data_unref(ed);
    return value >= 1 && value <= 8 ? value : 0;
}

const char *orientation_text(int orientation)
{
    switch (orientation) {
    case 2: return "mirrored left to right";
    case 3: return "turned 180 degrees";
    case 4: return "mirrored top to bottom";
    case 5: return "mirrored along the diagonal (transposed)";
    case 6: return "turned 90 degrees clockwise";
    case 7: return "mirrored along the other diagonal (transversed)";
    case 8: return "turned 90 degrees anticlockwise";
    default: return "kept as stored";
    }
}

void apply_orientation(Image &img, int orientation)
{
    if (orientation < 2 || orientation > 8)
        return;
    const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
    const size_t c = static_cast<size_t>(img.channels);
    const bool swap = orientation >= 5;
    const size_t ow = swap ? h : w, oh = swap ? w : h;
    std::vector<uint8_t> out(img.pixels.size());
    // For each stored pixel (x, y), where it lands upright.
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            size_t ox = x, oy = y;
            switch (orientation) {
            case 2: ox = w - 1 - x; break;
            case 3:
                ox = w - 1 - x;
                oy = h - 1 - y;
                break;
            case 4: oy = h - 1 - y; break;
            case 5:
                ox = y;
                oy = x;
                break;
            case 6:
                ox = h - 1 - y;
                oy = x;
                break;
            case 7:
                ox = h - 1 - y;
                oy = w - 1 - x;
                break;
            case 8:
                ox = y;
                oy = w - 1 - x;
                break;
            }
            std::memcpy(&out[(oy * ow + ox) * c], &img.pixels[(y * w + x) * c], c);
        }
    img.pixels.swap(out);
    img.width = static_cast<int>(ow);
    img.height = static_cast<int>(oh);
}

}  // namespace imageio
