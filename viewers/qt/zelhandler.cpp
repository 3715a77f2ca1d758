#include "zelhandler.h"

#include <QIODevice>
#include <QImage>
#include <QImageReader>
#include <QVariant>

#include <cstring>

#include "zel_viewer.h"

namespace {

// The longest header with its colour bit (87 bits).
constexpr int header_bytes = 11;

QImage::Format shown_format(int channels)
{
    if (channels == 1)
        return QImage::Format_Grayscale8;
    return zelview::has_alpha(channels) ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
}

// "key: value" pairs as QImageWriter::setText joins them ("\n\n" apart).
QString text_value(const QString &description, const QString &key)
{
    const auto pairs = description.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const int colon = pair.indexOf(QLatin1Char(':'));
        if (colon > 0 && pair.left(colon).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return pair.mid(colon + 1).trimmed();
    }
    return QString();
}

}  // namespace

bool ZelHandler::canRead(QIODevice *device)
{
    // The magic "=z=" at bit 1, after the colour bit: a ZEL stream, perhaps a
    // damaged one, which read() then refuses with a reason.
    if (!device)
        return false;
    const QByteArray head = device->peek(4);
    if (head.size() < 4)
        return false;
    const auto b = [&](int i) { return uint8_t(head[i]); };
    return (b(0) & 0x7f) == ('=' >> 1) && b(1) == ((('=' & 1) << 7) | ('z' >> 1)) &&
           b(2) == ((('z' & 1) << 7) | ('=' >> 1)) && (b(3) >> 7) == ('=' & 1);
}

bool ZelHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("zel");
    return true;
}

bool ZelHandler::readInfo() const
{
    if (haveInfo)
        return true;
    if (!device())
        return false;
    const QByteArray head = device()->peek(header_bytes);
    haveInfo = zel_read_info(reinterpret_cast<const uint8_t *>(head.constData()), static_cast<size_t>(head.size()),
                             &info) == ZEL_OK;
    return haveInfo;
}

bool ZelHandler::read(QImage *image)
{
    if (!device() || !readInfo() || !zelview::planes_fit(info))
        return false;
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    if (scaledSize.isValid() && !scaledSize.isEmpty())
        opt.reduction = zelview::reduction_for(info, scaledSize.width(), scaledSize.height());
    // Refused before anything is read or allocated: pictures whose image
    // would pass the reader's allocation limit (in MiB), or whose planes of
    // 16-bit samples would pass twice it, and any above the shared limit.
    const int64_t samples = zelview::picture_samples(info, opt.reduction);
    const int64_t image_bytes = samples / info.channels *
                                (info.channels == 1                  ? 1
                                 : zelview::has_alpha(info.channels) ? 4
                                                                     : 3);
    if (QImageReader::allocationLimit() > 0) {
        const int64_t limit = int64_t(QImageReader::allocationLimit()) << 20;
        opt.max_samples = limit;
        if (image_bytes > limit)
            return false;
    }
    if (opt.max_picture_samples > 0 && samples > opt.max_picture_samples)
        return false;
    // A device that goes on past any stream of this picture is not read further.
    const int64_t bound = zelview::stream_bound(info);
    if (!device()->isSequential() && device()->size() - device()->pos() > bound)
        return false;
    QByteArray data;
    while (true) {
        const QByteArray piece = device()->read(1 << 20);
        if (piece.isEmpty())
            break;
        data += piece;
        if (data.size() > bound)
            return false;
    }

    zel_picture pic;
    if (zel_decode(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), &opt, &pic) != ZEL_OK)
        return false;

    const int shown = zelview::shown_channels(pic.channels);
    QImage out;
    if (!allocateImage(QSize(pic.width, pic.height), shown_format(pic.channels), &out)) {
        zel_picture_free(&pic);
        return false;
    }
    for (int y = 0; y < pic.height; y++) {
        const uint8_t *src = pic.pixels + y * pic.stride;
        uchar *dst = out.scanLine(y);
        if (pic.channels == shown && pic.channels != 2)
            std::memcpy(dst, src, size_t(pic.width) * size_t(shown));
        else
            zelview::row_to_rgb(src, pic.width, pic.channels, dst, zelview::has_alpha(pic.channels) ? 4 : 3);
    }
    zel_picture_free(&pic);

    if (scaledSize.isValid() && !scaledSize.isEmpty() && out.size() != scaledSize)
        out = out.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    *image = out;
    return true;
}

bool ZelHandler::write(const QImage &image)
{
    if (!device() || image.isNull())
        return false;
    int channels;
    QImage img;
    if (image.hasAlphaChannel()) {
        channels = 4;
        img = image.convertToFormat(QImage::Format_RGBA8888);
    } else if (image.isGrayscale()) {
        channels = 1;
        img = image.convertToFormat(QImage::Format_Grayscale8);
    } else {
        channels = 3;
        img = image.convertToFormat(QImage::Format_RGB888);
    }
    if (img.isNull())
        return false;

    // Qt's quality: -1 the default, 0..100 (0 counts as 1).
    zelview::SaveSettings settings;
    if (quality >= 0)
        settings.quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    bool ok = false;
    const QString p = text_value(description, QStringLiteral("psnr"));
    if (!p.isEmpty()) {
        const double v = p.toDouble(&ok);
        if (!ok || v < 0)
            return false;
        settings.psnr = v;
    }
    const QString m = text_value(description, QStringLiteral("max-bytes"));
    if (!m.isEmpty()) {
        settings.max_bytes = m.toLongLong(&ok);
        if (!ok || settings.max_bytes <= 0)
            return false;
    }

    const zel_image pic = {img.width(), img.height(), channels, img.bytesPerLine(), img.constBits()};
    uint8_t *data = nullptr;
    size_t size = 0;
    if (zelview::encode_for_saving(pic, settings, &data, &size) != ZEL_OK)
        return false;
    const bool written = device()->write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size);
    zel_free(data);
    return written;
}

QVariant ZelHandler::option(ImageOption opt) const
{
    switch (opt) {
    case Size: return readInfo() ? QVariant(QSize(info.width, info.height)) : QVariant();
    case ImageFormat: return readInfo() ? QVariant(shown_format(info.channels)) : QVariant();
    case ScaledSize: return scaledSize;
    case Quality: return quality;
    default: return QVariant();
    }
}

void ZelHandler::setOption(ImageOption opt, const QVariant &value)
{
    switch (opt) {
    case ScaledSize: scaledSize = value.toSize(); break;
    case Quality: quality = value.toInt(); break;
    case Description: description = value.toString(); break;
    default: break;
    }
}

bool ZelHandler::supportsOption(ImageOption opt) const
{
    return opt == Size || opt == ScaledSize || opt == ImageFormat || opt == Quality || opt == Description;
}

QImageIOPlugin::Capabilities ZelPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    if (format == "zel")
        return CanRead | CanWrite;
    if (!format.isEmpty() || !device || !device->isOpen())
        return {};
    return device->isReadable() && ZelHandler::canRead(device) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler *ZelPlugin::create(QIODevice *device, const QByteArray &format) const
{
    auto *handler = new ZelHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("zel") : format);
    return handler;
}
