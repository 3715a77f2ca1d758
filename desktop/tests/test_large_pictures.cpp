// Opening pictures that take much memory: the form asks first, from the
// header alone, and takes nothing when the user declines.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <sys/resource.h>

#include "Wavelet_Form.h"
#include "fixtures.h"
#include "wavelet.h"
#include "zel_test_support.h"

namespace {

// A stream of a header and nothing else, as a few bytes may announce any size.
bool WriteHeaderOnly(const QString &path, int channels, int logWidth, int logHeight, int realWidth, int realHeight)
{
    const int W = 1 << logWidth, H = 1 << logHeight;
    const int levels = std::min(logWidth, logHeight) - 1;  // as the decoder counts them
    const int llCount = (W >> levels) * (H >> levels);
    zel_test::header_fields h;
    if (realWidth != W || realHeight != H) {
        h.real_width = realWidth;
        h.real_height = realHeight;
    }
    h.channels = channels;
    h.log2_width = logWidth;
    h.log2_height = logHeight;
    h.blocks = levels + 1;
    h.ll_bits = wv_log2i(llCount);
    const std::vector<uint8_t> bytes = zel_test::header_stream(h);  // colour bit 0
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int Ramp(int x, int y) { return (x * 5 + y * 3) & 255; }

}  // namespace

class TestLargePictures : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<TScriptedDialogs> dialogs;

    QString Path(const QString &name) const { return dir.filePath(name); }
    void Load(TFormWavelet &f, const QString &path)
    {
        dialogs->answers << path;
        f.ButtonLoadClick(f.ButtonLoad);
    }

private slots:
    void init() { dialogs = std::make_unique<TScriptedDialogs>(); }
    void cleanup() { dialogs.reset(); }

    void asksFromTheHeaderAlone_data();
    void asksFromTheHeaderAlone();
    void opensWhenTheUserAgrees();
};

void TestLargePictures::asksFromTheHeaderAlone_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("logWidth");
    QTest::addColumn<int>("logHeight");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("question");
    // 2^30 samples: two bytes each in the decoder and in the form, two more for the scratch.
    QTest::newRow("one plane of 32768 x 32768")
        << 1 << 15 << 15 << 32768 << 32768
        << QStringLiteral("The picture is 32768 \u00D7 32768 in 1 channel and needs about 6.0 GiB. Open it?");
    QTest::newRow("three channels of 20000 x 10000")
        << 3 << 15 << 14 << 20000 << 10000
        << QStringLiteral("The picture is 20000 \u00D7 10000 in 3 channels and needs about 7.0 GiB. Open it?");
}

void TestLargePictures::asksFromTheHeaderAlone()
{
    QFETCH(int, channels);
    QFETCH(int, logWidth);
    QFETCH(int, logHeight);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, question);
    const QString file = Path(QStringLiteral("large%1.zel").arg(channels));
    QVERIFY(WriteHeaderOnly(file, channels, logWidth, logHeight, width, height));
    QVERIFY(QFile(file).size() < 24);

    TFormWavelet f({});
    const long before = PeakRssKiB();
    Load(f, file);  // declined: no reply given
    QCOMPARE(dialogs->questions, QStringList{question});
    // Asked before anything of the picture's size was taken, and nothing
    // taken after the No.
    QVERIFY2(dialogs->questionRssKiB < before + 64 * 1024, qPrintable(QString::number(dialogs->questionRssKiB)));
    QVERIFY2(PeakRssKiB() < before + 64 * 1024, qPrintable(QString::number(PeakRssKiB())));
    QCOMPARE(f.ChannelCount, 0);
    QCOMPARE(f.TreeViewChannels->topLevelItemCount(), 0);
    QVERIFY(dialogs->errors.isEmpty());
    QVERIFY(f.ButtonLoad->isEnabled());
}

void TestLargePictures::opensWhenTheUserAgrees()
{
    const QString file = Path(QStringLiteral("small.zel"));
    QVERIFY(WriteZel(file, {PaddedPlane(12, 10, Ramp)}, 12, 10, false));
    TFormWavelet f({});

    // Below the threshold nothing is asked.
    Load(f, file);
    QVERIFY(dialogs->questions.isEmpty());
    QCOMPARE(f.ChannelCount, 1);
    f.ButtonClearClick(f.ButtonClear);

    // Above it, the answer decides.
    f.AskAboveBytes = 1000;
    Load(f, file);
    QCOMPARE(dialogs->questions.size(), 1);
    QVERIFY(dialogs->questions[0].startsWith(QStringLiteral("The picture is 12 \u00D7 10 in 1 channel")));
    QCOMPARE(f.ChannelCount, 0);
    dialogs->replies << true;
    Load(f, file);
    QCOMPARE(dialogs->questions.size(), 2);
    QCOMPARE(f.ChannelCount, 1);
    QCOMPARE(f.ImageWidth, 12);
    QVERIFY(dialogs->errors.isEmpty());
}

QTEST_MAIN(TestLargePictures)
#include "test_large_pictures.moc"
