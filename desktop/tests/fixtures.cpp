/*
 * Builds the test inputs and plays the user for the form tests. The patterns are formulas of x and
 * y, so a test can compute an expected sample without reading a file back. WriteZel takes padded
 * planes, cuts them to their real area and hands them to the test encoder, which pads again. The
 * scripted dialogs record what was asked and consume prepared answers in order, with cancel or No
 * once these run out.
 */
#include "fixtures.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>

#include "wavelet.h"
#include "zel_test_support.h"

QImage ColourPattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 9 + y) & 255, (y * 11 + 40) & 255, (x * y + 200) & 255));
    return image;
}

QImage GreyPattern(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = static_cast<uchar>((x * 7 + y * 13 + x * y) & 255);
    return image;
}

void WritePaletteBmp(const QString &path, int bitsPerPixel, const std::vector<QRgb> &palette, int width, int height)
{
    // BMP rows are padded to 4 bytes: 10 pixels of 4 bits are 40 bits and take 8 bytes.
    const int rowBytes = ((width * bitsPerPixel + 31) / 32) * 4;
    const int colours = static_cast<int>(palette.size());
    // The pixels follow the 14-byte file header, the 40-byte info header and the palette, so 16
    // colours put them at 118.
    const int offset = 14 + 40 + 4 * colours;
    QByteArray data(offset + rowBytes * height, '\0');
    auto *p = reinterpret_cast<uchar *>(data.data());
    p[0] = 'B';
    p[1] = 'M';
    qToLittleEndian<quint32>(data.size(), p + 2);
    qToLittleEndian<quint32>(offset, p + 10);
    qToLittleEndian<quint32>(40, p + 14);
    qToLittleEndian<qint32>(width, p + 18);
    qToLittleEndian<qint32>(height, p + 22);
    qToLittleEndian<quint16>(1, p + 26);
    qToLittleEndian<quint16>(bitsPerPixel, p + 28);
    // The palette length must be stored, because 0 would mean a full table of 256 entries at 8
    // bits.
    qToLittleEndian<quint32>(colours, p + 46);
    for (int i = 0; i < colours; ++i) {
        uchar *c = p + 54 + 4 * i;
        c[0] = qBlue(palette[i]);
        c[1] = qGreen(palette[i]);
        c[2] = qRed(palette[i]);
    }
    // Pixel x of row y takes palette index (x + y) % colours; rows bottom-up.
    for (int y = 0; y < height; ++y) {
        uchar *row = p + offset + (height - 1 - y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const int index = (x + y) % colours;
            if (bitsPerPixel == 8)
                row[x] = static_cast<uchar>(index);
            else
                row[x / 2] |= static_cast<uchar>(x % 2 ? index : index << 4);
        }
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

std::vector<int16_t> PaddedPlane(int width, int height, int (*value)(int x, int y))
{
    std::vector<int16_t> real(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            real[size_t(y) * width + x] = static_cast<int16_t>(value(x, y));
    return zel_test::padded_plane(real, width, height);
}

bool WriteZel(const QString &path, const std::vector<std::vector<int16_t>> &planes, int width, int height,
              bool colourBit)
{
    // The real area of each padded plane; encoding pads it again the same way.
    zel_test::image image;
    image.width = width;
    image.height = height;
    const int W = zel_test::padded_size(width);
    for (const std::vector<int16_t> &plane : planes) {
        std::vector<int16_t> real(size_t(width) * height);
        // Source rows are W samples apart and target rows only width: for a width of 20 padded to
        // 32, row 1 is read from 32 and written to 20.
        for (int y = 0; y < height; ++y)
            std::copy_n(plane.begin() + ptrdiff_t(y) * W, width, real.begin() + ptrdiff_t(y) * width);
        image.channels.push_back(std::move(real));
    }
    zel_test::encode_options options;  // lossless
    options.colour_flag = colourBit ? 1 : 0;
    const std::vector<uint8_t> bytes = zel_test::encode(image, options);
    QFile file(path);
    // An empty encoding, a file that does not open and a short write all give false.
    return !bytes.empty() && file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

QString TScriptedDialogs::AskFileName(const TFileDialog &dialog)
{
    asked << dialog.Title;
    return answers.isEmpty() ? QString() : answers.takeFirst();
}

bool TScriptedDialogs::AskYesNo(const QString &text)
{
    questions << text;
    // This reads the Linux process status. A line such as "VmRSS: 5120 kB" yields 5120, and where
    // the file does not open the earlier figure stays.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                questionRssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
    return replies.isEmpty() ? false : replies.takeFirst();
}
