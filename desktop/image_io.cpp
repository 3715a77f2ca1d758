/*
 * Loads pictures as 24-bit images, decides whether a picture counts as grey, and writes 24-bit BMP
 * files. ReadPicture first checks that the file opens, then decodes it, judges greyness on the
 * decoded format and only then converts to RGB. For BMP files it goes back to the header on disk
 * for the stored bit depth.
 */
#include "image_io.h"

#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

int BmpFileBitDepth(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Thirty bytes reach just past the bit depth at offset 28. The 12-byte header variant has it
    // at offset 24, so 26 bytes are enough there.
    const QByteArray head = file.read(30);
    if (head.size() < 26 || head[0] != 'B' || head[1] != 'M')
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(head.constData());
    const quint32 infoSize = qFromLittleEndian<quint32>(p + 14);
    if (infoSize == 12)
        return qFromLittleEndian<quint16>(p + 24);  // OS/2 core header
    if (head.size() < 30)
        return 0;
    return qFromLittleEndian<quint16>(p + 28);
}

static bool AllGrey(const QList<QRgb> &table)
{
    for (QRgb c : table)
        if (qRed(c) != qGreen(c) || qGreen(c) != qBlue(c))
            return false;
    return true;
}

TPictureResult ReadPicture(const QString &fileName)
{
    TPictureResult result;
    {
        // Opening the file separately tells an unreadable file from one whose content cannot be
        // decoded.
        QFile probe(fileName);
        if (!probe.open(QIODevice::ReadOnly)) {
            result.status = TPictureResult::CannotOpen;
            result.reason = probe.errorString();
            return result;
        }
    }
    QImageReader reader(fileName);
    const QByteArray format = reader.format().toLower();  // forgotten once read
    QImage picture = reader.read();
    if (picture.isNull()) {
        if (reader.error() == QImageReader::FileNotFoundError || reader.error() == QImageReader::DeviceError) {
            result.status = TPictureResult::CannotOpen;
            result.reason = reader.errorString();
        }
        // The status is still its default, UnknownFormat, unless the branch above changed it.
        return result;
    }
    if (format == "jpeg" || format == "jpg")
        result.greyscale = picture.format() == QImage::Format_Grayscale8;
    else if (format == "bmp")
        result.greyscale = BmpFileBitDepth(fileName) == 8 && picture.format() == QImage::Format_Indexed8 &&
                           AllGrey(picture.colorTable());
    // This conversion must follow the grey test, since it discards the pixel format and colour
    // table that the test reads.
    result.bitmap = picture.convertToFormat(QImage::Format_RGB888);
    if (result.bitmap.isNull())
        return result;  // out of memory
    result.status = TPictureResult::Ok;
    return result;
}

bool WriteBitmap24(const QImage &image, const QString &fileName)
{
    QImageWriter writer(fileName, "bmp");
    return writer.write(image.convertToFormat(QImage::Format_RGB888));
}
