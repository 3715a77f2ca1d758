/*
 * Decodes and encodes ZEL pictures behind Qt's image plugin interface. The plugin matches a format
 * name or a device's first bytes and hands out a handler bound to that device. Options set
 * beforehand are only stored; read() and write() act on them. Reading peeks the header, settles
 * the reduction and the limits from it and only then consumes the device, so the stream must still
 * start at the device's position when read() begins. Writing picks a channel count from the image,
 * encodes in memory and sends the result in one call.
 */
#include "zelhandler.h"

#include <QFile>
#include <QIODevice>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QVariant>

#include "zel_viewer.h"

namespace {

Q_LOGGING_CATEGORY(zel_log, "zel.imageformat")

// The longest header with its colour bit (87 bits).
constexpr int header_bytes = 11;

// Qt's own layouts for painting: ARGB32 (premultiplied where there is
// alpha) is BGRA in a little-endian machine's memory, RGBA in a big-endian one's.
constexpr bool little_endian = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;

// Must agree with decode_format() case by case, as read() lets the library write straight into the
// QImage's bytes.
QImage::Format shown_format(int channels)
{
    if (channels == 1)
        return QImage::Format_Grayscale8;
    if (zelview::has_alpha(channels))
        return little_endian ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGBA8888_Premultiplied;
    return little_endian ? QImage::Format_RGB32 : QImage::Format_RGBX8888;
}

// The library's layout for the same.
int decode_format(int channels)
{
    if (channels == 1)
        return ZEL_FORMAT_GREY;
    const int four = little_endian ? ZEL_FORMAT_BGRA : ZEL_FORMAT_RGBA;
    return zelview::has_alpha(channels) ? four | ZEL_PREMULTIPLIED : four;
}

// "key: value" pairs as QImageWriter::setText joins them ("\n\n" apart).
QString text_value(const QString &description, const QString &key)
{
    const auto pairs = description.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    // The first pair whose key matches wins, and only its first colon splits, so "a: b:c" gives
    // "b:c" for a. A missing key and an empty value both give an empty string, which write() takes
    // as not set.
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
    // '=' is 0x3D and 'z' is 0x7A, so one bit further on the bytes are 0x1E (colour bit masked
    // off), 0xBD and 0x1E, then a set top bit in the fourth.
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
    // Success is remembered, so later calls leave the device alone, even after read() has consumed
    // it. A failure is not, and the next call peeks again.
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
    if (!device() || !readInfo())
        return false;
    if (!zel_planes_tight(&info)) {
        // QImageReader has only its own texts for a refusal; the reason goes to the log.
        const auto *file = qobject_cast<const QFile *>(device());
        const std::string reason = zelview::planes_reason(info);
        if (file)
            qCWarning(zel_log, "%s: %s", qPrintable(file->fileName()), reason.c_str());
        else
            qCWarning(zel_log, "%s", reason.c_str());
        return false;
    }
    zel_decode_options opt = zelview::decode_options(decode_format(info.channels));
    if (scaledSize.isValid() && !scaledSize.isEmpty())
        opt.reduction = zelview::reduction_for(info, scaledSize.width(), scaledSize.height());
    // Refused before anything is read or allocated: pictures above the
    // library's limit, and those whose image would pass the reader's
    // allocation limit (in MiB) or whose planes of 16-bit samples would pass
    // twice it.
    int64_t limit = 0;
    // 0 means no limit in Qt; the value from decode_options() then stands. A limit of 256 MiB
    // becomes 268435456.
    if (QImageReader::allocationLimit() > 0) {
        limit = int64_t(QImageReader::allocationLimit()) << 20;
        opt.max_samples = limit;
    }
    // Peeked, so the loop below still gets the stream from its first byte.
    const QByteArray head = device()->peek(header_bytes);
    zel_picture shape;
    // The image's size is multiplied out in 64 bits, as 32 could overflow.
    if (zel_decoded_shape(reinterpret_cast<const uint8_t *>(head.constData()), size_t(head.size()), &opt, &shape) !=
            ZEL_OK ||
        (limit > 0 && int64_t(shape.stride) * shape.height > limit))
        return false;
    // A device that goes on past any stream of this picture is not read further.
    const int64_t bound = zelview::stream_bound(info);
    // A sequential device has no known size, so only the check in the loop covers it; that one
    // lets data pass the bound by one piece of 1 MiB at most.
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

    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    QImage out;
    // The picture stays in a local image until it is complete, so a failed read leaves *image as
    // it was.
    if (!allocateImage(QSize(shape.width, shape.height), shown_format(info.channels), &out))
        return false;
    // QImage pads its lines to 4 bytes: a grey picture 37 wide has 40 bytes a line, so the stride
    // has to be passed along.
    if (zel_decode_into(bytes, size_t(data.size()), &opt, out.bits(), out.bytesPerLine(), size_t(out.sizeInBytes()),
                        nullptr) != ZEL_OK)
        return false;

    // The reduced decode may still differ from the size asked for; this step makes up the rest,
    // and the proportions are the caller's choice.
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
    // Alpha is tested first, so a grey picture with alpha is saved in four channels. RGBA8888 is
    // not premultiplied, unlike the formats read() paints in.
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
    // A negative value keeps the default in SaveSettings; 0 becomes 1 and 150 becomes 100.
    if (quality >= 0)
        settings.quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    bool ok = false;
    const QString p = text_value(description, QStringLiteral("psnr"));
    if (!p.isEmpty()) {
        const double v = p.toDouble(&ok);
        // A bad number fails the whole save instead of being passed over.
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

    // Borrows the pixels of img, which must therefore live until the encoder returns.
    const zel_image pic = {img.width(), img.height(), channels, img.bytesPerLine(), img.constBits()};
    uint8_t *data = nullptr;
    size_t size = 0;
    if (zelview::encode_for_saving(pic, settings, &data, &size) != ZEL_OK)
        return false;
    // A short write counts as a failure. The result is kept so that data can be freed in both
    // cases.
    const bool written = device()->write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size);
    zel_free(data);
    return written;
}

QVariant ZelHandler::option(ImageOption opt) const
{
    switch (opt) {
    // The full size from the header, without decoding and regardless of any ScaledSize.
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
    // Nothing is checked here: an invalid size means no scaling in read(), and write() limits the
    // quality.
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
    // A named format is taken at its word, without a look at the device.
    if (format == "zel")
        return CanRead | CanWrite;
    // With no name given only the content can decide, and peeking needs an open device.
    if (!format.isEmpty() || !device || !device->isOpen())
        return {};
    return device->isReadable() && ZelHandler::canRead(device) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler *ZelPlugin::create(QIODevice *device, const QByteArray &format) const
{
    // The caller owns the handler.
    auto *handler = new ZelHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("zel") : format);
    return handler;
}
