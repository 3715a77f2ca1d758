// The Qt image-format plug-in as any Qt program uses it, against zel_decode,
// on files made by zeltool.  Run with QT_PLUGIN_PATH on the built plug-in.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zel.h"

namespace {

QString dir() { return QStringLiteral(TEST_DIR); }

// Smooth ramps with a texture, so that lossy coding has work to do.
uchar sample(int x, int y, int k) { return uchar((x * 5 + y * 3 + k * 60 + ((x ^ y) & 15) * 4) & 255); }

// Codes channels raw planes of the picture (or of the ramps) with zeltool.
QString makeZel(const QString &name, int w, int h, int channels, const QStringList &extra,
                const QImage &source = QImage())
{
    // Nothing else here creates this folder. writeFile relies on it, so read(), badFiles() and
    // bombs() each call makeZel before they write files of their own.
    QDir().mkpath(dir());
    QStringList args = {"-w", QString::number(w), "-h", QString::number(h)};
    for (int k = 0; k < channels; k++) {
        // One byte a sample, rows packed without padding, so the raw file is exactly w x h bytes.
        QByteArray plane(w * h, 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uchar v = sample(x, y, k);
                if (!source.isNull()) {
                    const QRgb p = source.pixel(x, y);
                    // Planes 0, 1 and 2 take red, green and blue; with a source picture, a plane
                    // after those would repeat blue.
                    v = uchar(k == 0 ? qRed(p) : k == 1 ? qGreen(p) : qBlue(p));
                }
                plane[y * w + x] = char(v);
            }
        const QString raw = QStringLiteral("%1/%2.%3.raw").arg(dir(), name).arg(k);
        QFile f(raw);
        if (!f.open(QIODevice::WriteOnly) || f.write(plane) != plane.size())
            qFatal("cannot write %s", qPrintable(raw));
        // One -i per plane, added in channel order, so the order of this loop decides which plane
        // becomes which channel.
        args << "-i" << raw;
    }
    const QString out = QStringLiteral("%1/%2.zel").arg(dir(), name);
    args << extra << "-o" << out;
    QProcess p;
    p.start(QStringLiteral(ZELTOOL), args);
    // waitForFinished is also false when the program could not be started or runs past 60 seconds.
    // qFatal ends the whole run here, since later checks would have no file to work on.
    if (!p.waitForFinished(60000) || p.exitCode() != 0 || !QFile::exists(out))
        qFatal("zeltool failed on %s", qPrintable(name));
    return out;
}

// An unreadable file and an empty one both give an empty array; callers that must tell them apart
// have to check for themselves.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString writeFile(const QString &name, const QByteArray &data)
{
    const QString path = dir() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// zel_decode's picture as the plug-in shows it, in Qt's painting formats:
// grey as it is, grey + alpha and RGBA premultiplied ((c x a + 127) / 255),
// five or more channels as RGB of the first three.
QImage referenceDecode(const QByteArray &data, int reduction = 0)
{
    // The init call fills the whole structure, so it has to come before any field is set.
    zel_decode_options opt;
    zel_decode_options_init(&opt);
    opt.reduction = reduction;
    zel_picture pic;
    // The null image is the only sign of failure. compareImages refuses it as a reference, so a
    // stream that the library cannot decode fails the test there.
    if (zel_decode(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), &opt, &pic) != ZEL_OK)
        return QImage();
    const bool alpha = pic.channels == 2 || pic.channels == 4;
    const QImage::Format fmt = pic.channels == 1 ? QImage::Format_Grayscale8
                               : alpha           ? QImage::Format_ARGB32_Premultiplied
                                                 : QImage::Format_RGB32;
    QImage img(pic.width, pic.height, fmt);
    for (int y = 0; y < pic.height; y++)
        for (int x = 0; x < pic.width; x++) {
            // Samples are interleaved and stride is the distance between rows in bytes, so y is
            // multiplied by stride and not by width x channels.
            const uint8_t *s = pic.pixels + y * pic.stride + x * pic.channels;
            if (pic.channels == 1) {
                img.scanLine(y)[x] = s[0];
                continue;
            }
            const int a = pic.channels == 2 ? s[1] : pic.channels == 4 ? s[3] : 255;
            // Adding 127 rounds to nearest: colour 5 at alpha 200 is 1000 / 255 = 3.92, and 1127 /
            // 255 gives 4. At alpha 255 the colour comes out unchanged, so opaque pictures can
            // take the same path.
            auto pre = [a](int c) { return (c * a + 127) / 255; };
            const int r = s[0], g = pic.channels == 2 ? s[0] : s[1], b = pic.channels == 2 ? s[0] : s[2];
            // setPixel stores the value as given in a premultiplied format, so the colours must
            // already be multiplied by alpha here.
            img.setPixel(x, y, qRgba(pre(r), pre(g), pre(b), a));
        }
    zel_picture_free(&pic);
    return img;
}

// The same pixels in the same format; premultiplied colour that Qt itself
// premultiplied may round one step apart from the library.
void compareImages(const QImage &got, const QImage &want, int tolerance = 0)
{
    // Two null images agree in size and format and have no rows to compare, so without this check
    // a failed read would match a failed reference. A failing check returns only from this helper:
    // the test is marked as failed, but the calling test goes on.
    QVERIFY(!want.isNull());
    QCOMPARE(got.size(), want.size());
    QCOMPARE(got.format(), want.format());
    // Counts the bytes of real pixels only. QImage pads each row to a multiple of 4 bytes, and the
    // padding has no defined content: a grey row of 37 pixels occupies 40 bytes, of which 37 are
    // compared.
    const int row = want.width() * (want.depth() / 8);
    for (int y = 0; y < want.height(); y++)
        for (int i = 0; i < row; i++)
            if (std::abs(int(got.constScanLine(y)[i]) - int(want.constScanLine(y)[i])) > tolerance)
                QFAIL(qPrintable(QStringLiteral("row %1, byte %2 differs").arg(y).arg(i)));
}

// Both pictures must have the same size, since the loops run over that of the first. Alpha counts
// as a fourth byte: between two opaque pictures it adds no error but still enters the divisor,
// which puts the result about 1.25 dB above a figure for the colour bytes alone.
double psnr(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888), y = b.convertToFormat(QImage::Format_RGBA8888);
    double sum = 0;
    for (int r = 0; r < x.height(); r++)
        for (int i = 0; i < x.width() * 4; i++) {
            const double d = double(x.constScanLine(r)[i]) - y.constScanLine(r)[i];
            sum += d * d;
        }
    // The product is formed in double, so a large picture cannot overflow an int.
    const double mse = sum / (double(x.width()) * x.height() * 4);
    // Equal pictures would divide by zero, so they give infinity, which passes any lower bound.
    // Otherwise a mean squared error of 65.025 gives 255 / 8.06 = 31.6, that is 30 dB.
    return mse == 0 ? INFINITY : 20 * std::log10(255 / std::sqrt(mse));
}

}  // namespace

// Declared ahead of its body because badFiles() needs it earlier in the file. The default
// arguments stand here only; left at 0, they give a header without a real size.
static QByteArray bombHeader(int channels, int logW, int logH, int realW = 0, int realH = 0);

// QTest::qExec runs the private slots in the order declared, and a slot once per row of its _data
// partner. Reading tests make a file with makeZel and compare what QImageReader returns with
// referenceDecode; writing tests go through QImageWriter and read the result back. The tests share
// the files in the test folder and some settings of the process, the thread variable and Qt's
// allocation limit, which each test that changes them puts back at its end.
class QtPluginTest : public QObject {
    Q_OBJECT

private slots:
    void registered();
    void read_data();
    void read();
    void scaled_data();
    void scaled();
    void write_data();
    void write();
    void writeOptions();
    void badFiles_data();
    void badFiles();
    void allocationLimit();
    void bombs();
};

// The formats listed are those of the plug-ins Qt has found, so a failure here means the plug-in
// was not found or does not announce itself, and failures in the later tests follow from that.
void QtPluginTest::registered()
{
    QVERIFY(QImageReader::supportedImageFormats().contains("zel"));
    QVERIFY(QImageWriter::supportedImageFormats().contains("zel"));
    QVERIFY(QImageReader::supportedMimeTypes().contains("image/x-zel"));
}

void QtPluginTest::read_data()
{
    // The name is also the base of the files written, so rows with the same name overwrite each
    // other's files. That is harmless because each row makes its file again before reading it.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("prefix");  // bytes kept of the file; 0: all

    QTest::newRow("grey") << "grey" << 64 << 48 << 1 << QStringList() << 0;
    QTest::newRow("grey, odd size, lossy") << "grey_odd" << 37 << 23 << 1 << QStringList{"-bits", "3000"} << 0;
    QTest::newRow("RGB as YCbCr, lossy") << "rgb_ycbcr" << 45 << 31 << 3 << QStringList{"-y", "1", "-bits", "8000"}
                                         << 0;
    QTest::newRow("RGB lossless, odd size") << "rgb" << 17 << 9 << 3 << QStringList() << 0;
    QTest::newRow("RGBA") << "rgba" << 33 << 17 << 4 << QStringList{"-y", "1", "-bits", "9000"} << 0;
    QTest::newRow("grey and alpha") << "ga" << 20 << 20 << 2 << QStringList() << 0;
    QTest::newRow("five planes") << "five" << 12 << 10 << 5 << QStringList() << 0;
    QTest::newRow("one pixel") << "one" << 1 << 1 << 1 << QStringList() << 0;
    QTest::newRow("one row") << "row" << 50 << 1 << 3 << QStringList() << 0;
    // 11 bytes is the length of a header with a real size, as bombHeader builds it. No coded
    // samples are left, yet read() still demands a picture of the full 45 x 31, equal to the
    // library's own decode of those 11 bytes.
    QTest::newRow("prefix: header only") << "rgb_p" << 45 << 31 << 3 << QStringList{"-y", "1"} << 11;
    QTest::newRow("prefix: 100 bytes") << "rgb_p" << 45 << 31 << 3 << QStringList{"-y", "1"} << 100;
    QTest::newRow("prefix: 1000 bytes") << "rgb_p" << 45 << 31 << 3 << QStringList{"-y", "1"} << 1000;
    // A negative prefix is not a length: it tells read() to code a photo instead of the ramps, and
    // read() then sets it to 0 to keep the whole file.
    QTest::newRow("photo, RGB as YCbCr") << "photo" << 512 << 512 << 3 << QStringList{"-y", "1", "-bits", "300000"}
                                         << -1;
}

void QtPluginTest::read()
{
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, channels);
    QFETCH(QStringList, extra);
    QFETCH(int, prefix);

    QImage source;
    if (prefix < 0) {
        if (!source.load(QStringLiteral(ZEL_SHARED_DIR "/images/astronaut_512x512.png")))
            source.load(QStringLiteral(ZEL_DATA_DIR "/scene_640x480.png"));
        QVERIFY(!source.isNull());
        prefix = 0;
    }
    QString path = makeZel(name, width, height, channels, extra, source);
    QByteArray data = contents(path);
    if (prefix > 0) {
        // truncate does nothing when the file is already as short as the prefix, and the row would
        // then test a whole stream under the name of a prefix.
        QVERIFY(prefix < data.size());
        data.truncate(prefix);
        path = writeFile(name + QStringLiteral("-%1.zel").arg(prefix), data);
    }

    // The same pixels on one thread and on several (the photo is large
    // enough for the library to use them).
    const QImage want = referenceDecode(data);
    for (const char *threads : {"1", "4"}) {
        // The variable belongs to the process in which the plug-in also runs, so it is set before
        // the reader exists. It is removed after the loop, and the read by content below runs with
        // the default.
        qputenv("ZEL_VIEWER_THREADS", threads);
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("zel"));
        // Format and size are asked before the pixels, so this also checks that the queries leave
        // the reader able to read the picture afterwards.
        QCOMPARE(reader.size(), QSize(width, height));
        const QImage got = reader.read();
        QVERIFY2(!got.isNull(), qPrintable(reader.errorString()));
        compareImages(got, want);
    }
    qunsetenv("ZEL_VIEWER_THREADS");

    // Found by content when the name does not tell.
    const QString bare = writeFile(name + QStringLiteral("-noext"), data);
    QImageReader byContent(bare);
    QCOMPARE(byContent.format(), QByteArray("zel"));
    compareImages(byContent.read(), referenceDecode(data));
}

void QtPluginTest::scaled_data()
{
    // The expected reduction is the strongest whose picture is still at least as large as the
    // wanted size in both dimensions; scaling then only has to shrink. From 100 x 75, a wish for
    // 20 x 30 rules out the quarter, 25 x 18, because 18 < 30, and so the half is used.
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<int>("reduction");  // the decode it comes from
    QTest::addColumn<bool>("exact");     // no scaling after it

    // Each reduction halves the size and rounds down: 75 / 2 = 37.5 gives 37, 75 / 4 = 18.75 gives
    // 18 and 75 / 8 = 9.375 gives 9. A request one pixel off would no longer be exact.
    QTest::newRow("half") << QSize(50, 37) << 1 << true;
    QTest::newRow("quarter") << QSize(25, 18) << 2 << true;
    QTest::newRow("eighth") << QSize(12, 9) << 3 << true;
    QTest::newRow("between half and quarter") << QSize(30, 20) << 1 << false;
    QTest::newRow("one dimension needs more") << QSize(20, 30) << 1 << false;
    QTest::newRow("larger than the picture") << QSize(150, 100) << 0 << false;
}

void QtPluginTest::scaled()
{
    QFETCH(QSize, wanted);
    QFETCH(int, reduction);
    QFETCH(bool, exact);
    const QString path = makeZel("scaled", 100, 75, 3, {"-y", "1", "-bits", "20000"});
    const QByteArray data = contents(path);

    QImageReader reader(path);
    reader.setScaledSize(wanted);
    const QImage got = reader.read();
    QVERIFY2(!got.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(got.size(), wanted);
    const QImage reduced = referenceDecode(data, reduction);
    // The comparison allows no difference, so the plug-in has to start from this very reduction
    // and scale with the same mode as below. Smooth scaling from another reduction would give
    // other pixels.
    if (exact)
        compareImages(got, reduced);
    else
        compareImages(got, reduced.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void QtPluginTest::write_data()
{
    // The second column is the format in which the file must come back. It follows from the
    // channels stored, not from the source's memory layout, hence RGB888 returns as RGB32.
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QImage::Format>("readAs");
    QTest::newRow("grey") << QImage::Format_Grayscale8 << QImage::Format_Grayscale8;
    QTest::newRow("RGB32") << QImage::Format_RGB32 << QImage::Format_RGB32;
    QTest::newRow("RGB888") << QImage::Format_RGB888 << QImage::Format_RGB32;
    QTest::newRow("ARGB32 with varying alpha") << QImage::Format_ARGB32 << QImage::Format_ARGB32_Premultiplied;
    // Format_Invalid is a marker for write(), which then fills an RGB32 image with equal red,
    // green and blue. The file must come back as Grayscale8 even though the source was in a colour
    // format.
    QTest::newRow("grey pixels in RGB32") << QImage::Format_Invalid << QImage::Format_Grayscale8;
}

void QtPluginTest::write()
{
    QFETCH(QImage::Format, format);
    QFETCH(QImage::Format, readAs);
    const bool greyRgb = format == QImage::Format_Invalid;
    QImage src(71, 45, greyRgb ? QImage::Format_RGB32 : format);
    for (int y = 0; y < src.height(); y++)
        for (int x = 0; x < src.width(); x++) {
            const int g = sample(x, y, 0);
            src.setPixel(x, y,
                         format == QImage::Format_Grayscale8 ? uint(g)
                         : greyRgb                           ? qRgb(g, g, g)
                                   : qRgba(g, sample(x, y, 1), sample(x, y, 2), sample(x, y, 3)));
        }

    // Quality 100: lossless.
    const QString path = dir() + QStringLiteral("/written.zel");
    QImageWriter writer(path);
    writer.setQuality(100);
    QVERIFY2(writer.write(src), qPrintable(writer.errorString()));
    const QImage back(path);
    QCOMPARE(back.format(), readAs);
    compareImages(back, src.convertToFormat(readAs), readAs == QImage::Format_ARGB32_Premultiplied ? 1 : 0);
    // Kept as the upper bound for the lossy files below.
    const qint64 lossless = QFileInfo(path).size();

    // The library's quality promise on the picture as decoded, 10 + 0.4 q dB;
    // without setQuality, quality 75 (40 dB), the same bytes.
    QByteArray at75;
    // 75 has to come before -1: the pass without setQuality compares its bytes with at75, which
    // the pass at 75 fills.
    for (const int quality : {90, 75, -1, 30}) {
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        // A buffer has no file name to take the format from, so it is given here and again when
        // reading.
        QImageWriter lossy(&buf, "zel");
        if (quality >= 0)
            lossy.setQuality(quality);
        QVERIFY(lossy.write(src));
        QImage approx = QImage::fromData(buf.data(), "zel");
        QCOMPARE(approx.size(), src.size());
        if (approx.hasAlphaChannel()) {
            // The promise is on the colour as decoded, before it is premultiplied.
            zel_decode_options opt;
            zel_decode_options_init(&opt);
            // Premultiplying in 8 bits loses colour where alpha is low: 100 at alpha 2 is stored
            // as 1 and comes back as about 128. That loss would count against the coder, so the
            // stream is decoded again as plain RGBA.
            opt.format = ZEL_FORMAT_RGBA;
            approx = QImage(src.size(), QImage::Format_RGBA8888);
            // The library writes straight into the image's memory, which is why it gets the row
            // length and the total size as well. RGBA8888 holds its bytes in the order R, G, B, A,
            // matching the format asked for.
            QCOMPARE(zel_decode_into(reinterpret_cast<const uint8_t *>(buf.data().constData()), size_t(buf.size()),
                                     &opt, approx.bits(), approx.bytesPerLine(), size_t(approx.sizeInBytes()), nullptr),
                     ZEL_OK);
        }
        const double q = psnr(approx, src);
        // Quality 90 must reach 46 dB, 75 must reach 40 and 30 must reach 22.
        const double promised = 10 + 0.4 * (quality < 0 ? ZEL_DEFAULT_QUALITY : quality);
        QVERIFY2(q >= promised, qPrintable(QStringLiteral("%1 dB at quality %2").arg(q).arg(quality)));
        // The -1 pass is covered too. At 90 no size is demanded, only the PSNR.
        if (quality <= 75)
            QVERIFY(buf.size() < lossless);
        if (quality == 75)
            at75 = buf.data();
        else if (quality < 0)
            QCOMPARE(buf.data(), at75);
    }
}

void QtPluginTest::writeOptions()
{
    QImage src(120, 80, QImage::Format_RGB888);
    for (int y = 0; y < src.height(); y++)
        for (int x = 0; x < src.width(); x++)
            src.setPixel(x, y, qRgb(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2)));
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);

    // A size cap through setText.
    QImageWriter capped(&buf, "zel");
    capped.setText(QStringLiteral("max-bytes"), QStringLiteral("2000"));
    QVERIFY(capped.write(src));
    // The lower bound shows that coded samples were written, not just a header of 11 bytes or
    // fewer.
    QVERIFY(buf.size() <= 2000 && buf.size() > 100);
    compareImages(QImage::fromData(buf.data(), "zel"), referenceDecode(buf.data()));

    // An explicit PSNR wins over the quality; with a cap, the cap holds.
    buf.buffer().clear();
    // Clearing the array does not move the buffer's position. Without the seek the next writer
    // would start where the last one stopped, and the stream would not begin at byte 0.
    buf.seek(0);
    QImageWriter target(&buf, "zel");
    // Quality 10 alone promises only 14 dB, so a result above 40 shows that the psnr text was
    // followed. The bound sits 5 dB below the requested 45.
    target.setQuality(10);
    target.setText(QStringLiteral("psnr"), QStringLiteral("45"));
    QVERIFY(target.write(src));
    const qint64 at45 = buf.size();
    QVERIFY(psnr(QImage::fromData(buf.data(), "zel"), src) > 40);

    buf.buffer().clear();
    buf.seek(0);
    QImageWriter both(&buf, "zel");
    both.setText(QStringLiteral("psnr"), QStringLiteral("45"));
    // Half the bytes that 45 dB took sets the two requests against each other, and the size must
    // win.
    both.setText(QStringLiteral("max-bytes"), QString::number(at45 / 2));
    QVERIFY(both.write(src));
    QVERIFY(buf.size() <= at45 / 2);

    // Nonsense values are refused, nothing is written.
    for (const auto &[key, value] : {std::pair{"psnr", "loud"}, std::pair{"max-bytes", "-5"}}) {
        // A fresh buffer for each value, so that a size of 0 proves that not even a header was
        // written before the refusal.
        QBuffer none;
        none.open(QIODevice::WriteOnly);
        QImageWriter w(&none, "zel");
        w.setText(QLatin1String(key), QLatin1String(value));
        QVERIFY(!w.write(src));
        QCOMPARE(none.size(), 0);
    }
}

void QtPluginTest::badFiles_data()
{
    // The word selects the damage in badFiles() and names the file. Rows that differ only in the
    // second column read the same bytes, once with the format found by Qt and once with it given.
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("named");  // the format given to the reader, not found from the name
    QTest::addColumn<int>("error");

    const int invalid = QImageReader::InvalidDataError, unsupported = QImageReader::UnsupportedFormatError;
    // A ZEL stream (by its magic) that cannot be read.
    QTest::newRow("ends inside the header") << "truncated" << false << invalid;
    QTest::newRow("longer than any stream of its picture") << "long" << false << invalid;
    QTest::newRow("planes far larger than the picture") << "planes" << false << invalid;
    QTest::newRow("damaged header fields") << "fields" << false << invalid;
    QTest::newRow("damaged header fields, format given") << "fields" << true << invalid;
    // Not ZEL at all: named .zel, Qt looks at the content, as for every format.
    QTest::newRow("damaged magic") << "magic" << false << unsupported;
    QTest::newRow("random bytes") << "random" << false << unsupported;
    QTest::newRow("empty") << "empty" << false << unsupported;
    // Told that it is ZEL, the plug-in itself refuses it.
    QTest::newRow("damaged magic, format given") << "magic" << true << invalid;
    QTest::newRow("random bytes, format given") << "random" << true << invalid;
    QTest::newRow("empty, format given") << "empty" << true << invalid;
    QTest::newRow("PNG, format given") << "png" << true << invalid;
}

void QtPluginTest::badFiles()
{
    QFETCH(QString, what);
    QFETCH(bool, named);
    QFETCH(int, error);
    // Most cases damage this good stream. Six bytes is one short of the smallest header bombHeader
    // makes; the long case adds 2 MiB of zeros; the planes case is a header of 16 planes of 8192 x
    // 16384 for a picture of 9 x 1023.
    QByteArray data = contents(makeZel("bad_base", 40, 30, 3, {}));
    if (what == "empty")
        data.clear();
    else if (what == "truncated")
        data.truncate(6);
    else if (what == "long")
        data.append(QByteArray(2 << 20, 0));
    else if (what == "planes")
        data = bombHeader(16, 13, 14, 9, 1023);
    else if (what == "fields") {
        // Bytes 4 to 10 are the rest of an 11-byte header. The first four stay as they are, so the
        // file is still taken for ZEL and the error is invalid data, not an unsupported format.
        for (int i = 4; i < 11; i++)
            data[i] = char(0xff);
        zel_info info;
        QCOMPARE(zel_read_info(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), &info),
                 ZEL_INVALID_STREAM);
    } else if (what == "magic")
        data[1] = char(data[1] ^ 0x40);
    else if (what == "png") {
        QBuffer b;
        b.open(QIODevice::WriteOnly);
        QImage(8, 8, QImage::Format_RGB32).save(&b, "png");
        data = b.data();
    } else {
        // The unsigned product wraps around and depends on i alone, so these bytes are the same in
        // every run and a failure can be repeated.
        for (int i = 0; i < data.size(); i++)
            data[i] = char((i * 2654435761u) >> 13);
    }
    const QString path = writeFile(QStringLiteral("bad-%1.zel").arg(what), data);
    // An empty format lets Qt work it out; a given one hands the file to the plug-in directly.
    // That is why the same bytes can end in two different errors.
    QImageReader reader(path, named ? QByteArray("zel") : QByteArray());
    QVERIFY(reader.read().isNull());
    QCOMPARE(int(reader.error()), error);
}

void QtPluginTest::allocationLimit()
{
    // 1024 x 1024 grey needs 2 MB of samples: above a 1 MB limit, refused
    // before the decode allocates.
    const QString path = makeZel("large", 1024, 1024, 1, {"-bits", "2000"});
    const int old = QImageReader::allocationLimit();
    // The limit is in megabytes and holds for the whole process.
    QImageReader::setAllocationLimit(1);
    QImageReader reader(path);
    const QImage img = reader.read();
    // Put back before the checks, because a failing QVERIFY returns at once and would leave the
    // limit at 1 for the tests that follow.
    QImageReader::setAllocationLimit(old);
    QVERIFY(img.isNull());
    QCOMPARE(reader.error(), QImageReader::InvalidDataError);
    // The same file reads well under the old limit, so the refusal above came from the limit and
    // not from the file.
    QCOMPARE(QImage(path).size(), QSize(1024, 1024));
}

// The header of planes 2^logW x 2^logH and nothing else: 7 bytes, or 11 with
// a real size (realW > 0).
static QByteArray bombHeader(int channels, int logW, int logH, int realW, int realH)
{
    // Both logarithms must be from 1 to 15, as they go into 4-bit fields and levels must not be
    // negative. For 15 and 15, levels is 14, the lowest band is 2 x 2 = 4 samples, and the loop
    // below finds that 4 needs 3 bits.
    const int levels = std::min(logW, logH) - 1;
    const unsigned lowest = (1u << (logW - levels)) * (1u << (logH - levels));
    int lowestBits = 0;
    while ((lowest >> lowestBits) != 0)
        lowestBits++;
    // Without a real size the two size fields are 0 bits wide, so their loop below does not run
    // and the wrapped value of 0 - 1 is not written. The fields then total 55 bits, or 7 bytes;
    // with two 16-bit sizes they total 87 bits, or 11 bytes.
    const int size = realW > 0 ? 16 : 0;
    const std::pair<unsigned, int> fields[] = {{0, 1},
                                               {0x3D7A3D, 24},
                                               {1, 4},
                                               {1, 4},
                                               {realW > 0, 1},
                                               {unsigned(realW - 1), size},
                                               {unsigned(realH - 1), size},
                                               {unsigned(channels - 1), 4},
                                               {unsigned(logW), 4},
                                               {unsigned(logH), 4},
                                               {unsigned(levels), 4},
                                               {unsigned(lowestBits), 5}};
    QByteArray out(11, 0);
    int pos = 0;
    // Bits go out highest first and fill each byte from the top: position 9 is mask 0x40 in byte
    // 1. pos advances for zero bits as well, which need no write because the array starts as
    // zeros.
    for (const auto &[value, bits] : fields)
        for (int b = bits - 1; b >= 0; b--, pos++)
            if ((value >> b) & 1)
                out[pos / 8] = char(uchar(out[pos / 8]) | (0x80 >> (pos % 8)));
    out.truncate((pos + 7) / 8);
    return out;
}

static long addressSpace()
{
    // Linux only. The line reads like "VmSize: 12345 kB": the 7 characters of the label are
    // dropped, the first word is taken, and 12345 x 1024 gives 12641280 bytes. The result is -1
    // when the file or the line is not there.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLong() * 1024;
    return -1;
}

void QtPluginTest::bombs()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("address-space limits do not apply under AddressSanitizer");
#endif
    // Headers that promise gigabytes are refused within 64 MiB of the
    // process's address space, with Qt's allocation limit and without it
    // (then the shared limit on samples holds); a scaled read decodes small.
    // Each in a process of its own (this program again), to limit it alone.
    const QString warm = makeZel("warm", 4, 4, 1, {});
    // The first two promise 2^30 samples each and the third 2^34. At two bytes a sample that is 2
    // GiB and 32 GiB, far above the 64 MiB the child may add.
    const std::tuple<int, int, int> headers[] = {{1, 15, 15}, {4, 14, 14}, {16, 15, 15}};
    // 0 switches Qt's own limit off, so in the second round the refusal has to come from the
    // plug-in or the library.
    for (const int allocationLimit : {QImageReader::allocationLimit(), 0}) {
        for (const auto &[channels, logW, logH] : headers) {
            const QString path =
                writeFile(QStringLiteral("bomb-%1.zel").arg(channels), bombHeader(channels, logW, logH));
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            // These four arguments and the program's name make up the argc of 5 that main() looks
            // for; change both together.
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--bomb"), warm, path, QString::number(allocationLimit)});
            QVERIFY(child.waitForFinished(120000));
            // A child that crashes for lack of memory fails on exitStatus. Otherwise the exit code
            // tells which step of bombChild() went wrong.
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     qPrintable(QStringLiteral("%1 channels, allocation limit %2: status %3")
                                    .arg(channels)
                                    .arg(allocationLimit)
                                    .arg(child.exitCode())));
        }
    }
}

// The child of bombs(): 0 when the bomb is refused and its thumbnail read.
static int bombChild(const QString &warm, const QString &path, int allocationLimit)
{
    QImageReader::setAllocationLimit(allocationLimit);
    if (QImageReader(warm).read().isNull())
        return 4;  // the plug-in loaded before the limit
    // Measured after the first read, because loading the plug-in maps address space too and would
    // otherwise use up part of the 64 MiB meant for the decode.
    const rlim_t limit = rlim_t(addressSpace()) + (64 << 20);
    const rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        return 8;
    // The codes 4 and 8 above end the child early; from here the bits add up, so 3 means that both
    // the full read and the thumbnail went wrong.
    int code = 0;
    QImageReader full(path);
    // A null image is not enough: the error must be the one for invalid data, which shows an
    // orderly refusal.
    if (!full.read().isNull() || full.error() != QImageReader::InvalidDataError)
        code |= 1;
    // A reader of its own, since the first has already failed on this file. The full picture would
    // not fit under the address-space limit, so a 200 x 200 result shows that the decode itself
    // was reduced.
    QImageReader thumb(path);
    thumb.setScaledSize(QSize(200, 200));
    if (thumb.read().size() != QSize(200, 200))
        code |= 2;
    return code;
}

int main(int argc, char **argv)
{
    // Created before either role is chosen: Qt uses the application's library paths to find
    // plug-ins, and bombs() asks it for the path of this program.
    QCoreApplication app(argc, argv);
    // Tested before QTest::qExec sees the arguments, which would reject --bomb as an unknown
    // option.
    if (argc == 5 && std::strcmp(argv[1], "--bomb") == 0)
        return bombChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    QtPluginTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "qt_plugin_test.moc"
