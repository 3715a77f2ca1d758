#include "fixtures.h"

#include <QFile>
#include <QtEndian>

#include "wavelet.h"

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

void WritePaletteBmp(const QString &path, int bitsPerPixel, const std::vector<QRgb> &palette, int width,
                     int height)
{
    const int rowBytes = ((width * bitsPerPixel + 31) / 32) * 4;
    const int colours = static_cast<int>(palette.size());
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
    if (file.open(QIODevice::WriteOnly)) file.write(data);
}

std::vector<int16_t> PaddedPlane(int width, int height, int (*value)(int x, int y))
{
    const int W = 1 << wv_log2i(width - 1), H = 1 << wv_log2i(height - 1);
    std::vector<int16_t> plane(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            plane[size_t(y) * W + x] = static_cast<int16_t>(value(std::min(x, width - 1), std::min(y, height - 1)));
    return plane;
}

bool WriteZel(const QString &path, const std::vector<std::vector<int16_t>> &planes, int width, int height,
              bool colourBit)
{
    const int n = static_cast<int>(planes.size());
    std::vector<wv_channel *> channels(n);
    std::vector<wv_channel_request> requests(n);
    std::vector<wv_channel_settings *> settings(n, nullptr);
    wv_index_list **lists = nullptr;
    for (int i = 0; i < n; ++i) {
        channels[i] = wv_init_channel(width, height, planes[i].data(), 1, &lists, nullptr, nullptr); // lossless only
        requests[i] = wv_channel_request();
        requests[i].channel = channels[i];
    }
    bool ok = wv_init_multi_channels(0, 1.0f, n, requests.data(), settings.data()) > 0;
    if (ok) {
        const QByteArray name = QFile::encodeName(path);
        bit_file *f = bit_open(name.constData(), "wb", 0);
        ok = f != nullptr;
        if (f) {
            bit_write(colourBit ? 1 : 0, 1, f);
            ok = wv_encode_channels(n, settings.data(), f) > 0;
            bit_close(f, nullptr);
        }
    }
    for (int i = 0; i < n; ++i) wv_done_channel_settings(settings[i]);
    for (int i = 0; i < n; ++i) wv_done_channel(channels[i], i == 0);
    return ok;
}

QString TScriptedDialogs::AskFileName(const TFileDialog &dialog)
{
    asked << dialog.Title;
    return answers.isEmpty() ? QString() : answers.takeFirst();
}

bool TScriptedDialogs::AskYesNo(const QString &text)
{
    questions << text;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) questionRssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
    return replies.isEmpty() ? false : replies.takeFirst();
}
