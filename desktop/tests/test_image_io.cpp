// Picture reading, the greyscale decision, bitmap writing and the file
// dialog's extension rules.
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "dialogs.h"
#include "fixtures.h"
#include "image_io.h"

// Checks picture reading, bitmap writing and the file dialog's filter and extension handling
// against small files made on the spot. The files go into one temporary directory that lives as
// long as the test object, so each test uses names of its own there. Qt Test calls a slot ending
// in _data first, then runs its namesake once per row, which fetches the columns by name. Dialog
// answers are scripted, so no user is needed.
class TestImageIo : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

private slots:
    void greyscaleDecision_data();
    void greyscaleDecision();
    void unreadableFiles();
    void bitmapIs24BitsAndExact();
    void qtFilter();
    void dialogExtensions_data();
    void dialogExtensions();
};

void TestImageIo::greyscaleDecision_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<int>("bmpDepth");

    ColourPattern(5, 3).save(Path("colour.bmp"), "BMP");
    // Converting to RGB888 gets a 24-bit file, so the pixels are grey but the storage is not.
    GreyPattern(5, 3).convertToFormat(QImage::Format_RGB888).save(Path("grey24.bmp"), "BMP");
    GreyPattern(7, 5).save(Path("grey.jpg"), "JPEG", 95);
    ColourPattern(7, 5).save(Path("colour.jpg"), "JPEG", 95);
    std::vector<QRgb> greys, colours;
    // Sixteen entries still fit 4-bit indices, and 15 * 17 = 255 spans the full range. In colours,
    // blue runs against red and green, from (0, 0, 255) to (255, 255, 0); i * 17 never equals 255
    // - i * 17, so no entry is grey.
    for (int i = 0; i < 16; ++i) {
        greys.push_back(qRgb(i * 17, i * 17, i * 17));
        colours.push_back(qRgb(i * 17, i * 17, 255 - i * 17));
    }
    WritePaletteBmp(Path("grey8.bmp"), 8, greys, 6, 3);
    WritePaletteBmp(Path("colour8.bmp"), 8, colours, 6, 3);
    WritePaletteBmp(Path("grey4.bmp"), 4, greys, 6, 3);
    QFile::copy(Path("grey.jpg"), Path("grey_jpeg.bmp"));  // named wrongly: content decides

    // The stored form decides, not the pixels: a grey JPEG and an 8-bit grey palette count as
    // greyscale, while 24-bit and 4-bit bitmaps do not, even with grey content. Depth 0 marks a
    // file whose content is no bitmap, whatever its name.
    QTest::newRow("24-bit bmp") << Path("colour.bmp") << false << 24;
    QTest::newRow("24-bit bmp of grey pixels") << Path("grey24.bmp") << false << 24;
    QTest::newRow("grey jpeg") << Path("grey.jpg") << true << 0;
    QTest::newRow("colour jpeg") << Path("colour.jpg") << false << 0;
    QTest::newRow("8-bit grey palette") << Path("grey8.bmp") << true << 8;
    QTest::newRow("8-bit colour palette") << Path("colour8.bmp") << false << 8;
    QTest::newRow("4-bit grey palette") << Path("grey4.bmp") << false << 4;
    QTest::newRow("jpeg named .bmp") << Path("grey_jpeg.bmp") << true << 0;
}

void TestImageIo::greyscaleDecision()
{
    QFETCH(QString, file);
    QFETCH(bool, grey);
    QFETCH(int, bmpDepth);
    const TPictureResult r = ReadPicture(file);
    QCOMPARE(r.status, TPictureResult::Ok);
    // Even greyscale pictures arrive as RGB888; the flag alone tells them apart.
    QCOMPARE(r.bitmap.format(), QImage::Format_RGB888);
    QCOMPARE(r.greyscale, grey);
    QCOMPARE(BmpFileBitDepth(file), bmpDepth);
}

void TestImageIo::unreadableFiles()
{
    QFile garbage(Path("garbage.bmp"));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("BM this is no bitmap at all");
    // Closing flushes the buffered bytes before ReadPicture opens the file by name.
    garbage.close();
    QCOMPARE(ReadPicture(Path("garbage.bmp")).status, TPictureResult::UnknownFormat);

    const TPictureResult missing = ReadPicture(Path("missing.jpg"));
    QCOMPARE(missing.status, TPictureResult::CannotOpen);
    QVERIFY(!missing.reason.isEmpty());
}

void TestImageIo::bitmapIs24BitsAndExact()
{
    const QImage picture = ColourPattern(5, 3);        // odd width: rows are padded in the file
    QVERIFY(WriteBitmap24(picture, Path("out.png")));  // the name does not choose the format
    QFile file(Path("out.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // 54 bytes cover the 14-byte file header and the 40-byte info header; the bit count is at 14 +
    // 14 = 28, little-endian.
    const QByteArray head = file.read(54);
    QCOMPARE(head.left(2), QByteArray("BM"));
    QCOMPARE(qFromLittleEndian<quint16>(head.constData() + 28), quint16(24));
    file.close();
    // The format is named because the extension says PNG. QImage equality includes the pixel
    // format, hence the conversion before comparing.
    QImage back(Path("out.png"), "BMP");
    QCOMPARE(back.convertToFormat(QImage::Format_RGB888), picture);
}

void TestImageIo::qtFilter()
{
    // Six fields split by bars become three filters joined by ";;", with spaces between patterns
    // instead of semicolons.
    QCOMPARE(
        TFileDialog::QtFilter(QStringLiteral(
            "Images (*.zel;*.bmp;*.jpg;*.jpeg)|*.zel;*.bmp;*.jpg;*.jpeg|Zelimage (*.zel)|*.zel|All Files (*.*)|*.*")),
        QStringLiteral("Images (*.zel *.bmp *.jpg *.jpeg);;Zelimage (*.zel);;All Files (*.*)"));
}

void TestImageIo::dialogExtensions_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("different");
    // A missing extension is filled in from the default and does not count as different; "BMP"
    // matches "bmp" regardless of case and keeps its spelling.
    QTest::newRow("no extension") << "/t/a" << true << "/t/a.bmp" << false;
    QTest::newRow("default") << "/t/a.BMP" << true << "/t/a.BMP" << false;
    QTest::newRow("other") << "/t/a.png" << true << "/t/a.png" << true;
    QTest::newRow("cancel") << "" << false << "" << false;
}

void TestImageIo::dialogExtensions()
{
    QFETCH(QString, answer);
    QFETCH(bool, confirmed);
    QFETCH(QString, fileName);
    QFETCH(bool, different);
    TScriptedDialogs dialogs;
    // The answer must be queued before Execute; an empty one plays the cancelled dialog.
    dialogs.answers << answer;
    TFileDialog dialog(TFileDialog::Save, QStringLiteral("Save"), QStringLiteral("Bitmaps (*.bmp)|*.bmp"),
                       QStringLiteral("bmp"));
    QCOMPARE(dialog.Execute(nullptr), confirmed);
    QCOMPARE(dialog.FileName, fileName);
    QCOMPARE(dialog.ExtensionDifferent, different);
}

QTEST_MAIN(TestImageIo)
#include "test_image_io.moc"
