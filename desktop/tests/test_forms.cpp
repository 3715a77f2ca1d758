// Drives the real main form and viewer windows: loading, targets, runs,
// saving, the graph, the viewers, drops and Clear.
#include <QCheckBox>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <cmath>
#include <memory>

#include "Image_Form.h"
#include "Wavelet_Form.h"
#include "fixtures.h"

namespace {

QString Fixed(const char *format, double value) { return QString::asprintf(format, value); }

// Rows are pitch samples apart and only the first width samples of each are compared. Callers pass
// the real size to ignore the padding, or the padded size to check it as well.
bool SameReal(const int16_t *a, const int16_t *b, int width, int height, int pitch)
{
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (a[y * pitch + x] != b[y * pitch + x])
                return false;
    return true;
}

QStringList ChildTexts(const QTreeWidgetItem *root)
{
    QStringList texts;
    for (int i = 0; i < root->childCount(); ++i)
        texts << root->child(i)->text(0);
    return texts;
}

// This is the formula of GreyPattern, so the samples of a loaded grey picture can be predicted
// from their coordinates alone.
int Texture(int x, int y) { return (x * 7 + y * 13 + x * y) & 255; }
int Ramp(int x, int y) { return (x * 5 + y * 3) & 255; }
// The values lie between 169 and 200.
int Bright(int x, int y) { return 200 - ((x + y) & 31); }

}  // namespace

// Each test builds its own form, while the temporary directory is shared by the whole run, so
// files made by one test or data function can be used by another. Dialog answers are renewed for
// each test and data row, which keeps leftover answers and recorded errors from reaching the next
// one.
class TestForms : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<TScriptedDialogs> dialogs;

    QString Path(const QString &name) const { return dir.filePath(name); }
    // The size is part of the name, so a picture is written once and then reused by later calls.
    QString ColourBmp(int w, int h)
    {
        const QString p = Path(QStringLiteral("colour_%1x%2.bmp").arg(w).arg(h));
        if (!QFile::exists(p))
            ColourPattern(w, h).save(p, "BMP");
        return p;
    }
    QString GreyBmp(int w, int h)
    {
        const QString p = Path(QStringLiteral("grey_%1x%2.bmp").arg(w).arg(h));
        // Saving as 24-bit RGB hides the greyness from ReadPicture, which accepts only 8-bit BMPs
        // as grey. Such a file loads as three channels unless CheckBoxGreyScale is ticked.
        if (!QFile::exists(p))
            GreyPattern(w, h).convertToFormat(QImage::Format_RGB888).save(p, "BMP");
        return p;
    }
    void Load(TFormWavelet &f, const QString &path)
    {
        // The answer must be queued before the click, because the dialog is asked for inside the
        // handler. If the handler stops before asking, the answer stays in the queue for the next
        // dialog.
        dialogs->answers << path;
        f.ButtonLoadClick(f.ButtonLoad);
    }
    // Grabbing the widget renders it afresh, so the graph is drawn from the current Stats and
    // selection without waiting for a paint event.
    static QImage Graph(TFormWavelet &f) { return f.PaintBoxGraph->grab().toImage(); }

private slots:
    // Creating the scripted dialogs installs them as the seam. cleanup destroys them, which brings
    // the real dialogs back.
    void init() { dialogs = std::make_unique<TScriptedDialogs>(); }
    void cleanup() { dialogs.reset(); }

    void startsEmpty();
    void switches();
    void controlsFollowTheWindowSize();
    void loadsColourPicture_data();
    void loadsColourPicture();
    void greyscalePictures_data();
    void greyscalePictures();
    void padsToPowersOfTwo_data();
    void padsToPowersOfTwo();
    void refusesBadLoads();
    void channelLimit();
    void loadsZelStreams_data();
    void loadsZelStreams();
    void sliderReadouts_data();
    void sliderReadouts();
    void sliderTargetsFollowSelection();
    void sizeScaling();
    void kompressLossless();
    void kompressToSize();
    void boostShiftsError();
    void savesZelAndReloads();
    void savesBmp();
    void viewerSavesBmp();
    void graphPixels();
    void viewerPictures();
    void viewerMode_data();
    void viewerMode();
    void dropsLoadInOrderAndWaitWhileBusy();
    void clearResets();
    void progressAndLiveWindow();
};

void TestForms::startsEmpty()
{
    TFormWavelet f({});
    QVERIFY(f.ShowMainWindow);
    QVERIFY(f.isVisible());
    QVERIFY(f.acceptDrops());
    QCOMPARE(f.windowTitle(), QStringLiteral("ZEL 2.7"));
    QCOMPARE(f.minimumSize(), QSize(394, 496));
    QCOMPARE(f.EditPSNR->text(), QStringLiteral("lossless"));
    // Read-outs made with "%7.3f" are padded to seven characters, so the leading blanks belong to
    // the expected text.
    QCOMPARE(f.EditMSE->text(), QStringLiteral("  0.000"));
    QCOMPARE(f.EditSizeBPP->text(), QStringLiteral("1.500"));
    QCOMPARE(f.EditSizeSize->text(), QStringLiteral("0.000"));
    QCOMPARE(f.EditDeltaMSE->text(), QStringLiteral(" 0.000"));
    QVERIFY(!f.ButtonKompress->isEnabled());
    QVERIFY(f.ButtonLoad->isEnabled());
    QVERIFY(f.CheckBoxYCbCr->isChecked());
    QCOMPARE(f.PageControlSettings->currentWidget(), f.TabSheetQuality);
    QCOMPARE(f.PageControlSettings->tabText(1), QStringLiteral("&2 Size"));
    QCOMPARE(f.OriginalView->windowTitle(), QStringLiteral("Original Image"));
    QCOMPARE(f.CompressedView->windowTitle(), QStringLiteral("Compressed Image"));
    QVERIFY(!f.OriginalView->isVisible() && !f.CompressedView->isVisible());
    QVERIFY(f.FrameWidth > 0 && f.FrameHeight > 0);

    // The object names matter beyond this check, as sliderReadouts finds its sliders and edits by
    // them.
    for (const char *name : {"GroupBoxInput",
                             "ButtonLoad",
                             "CheckBoxApproximate",
                             "CheckBoxGreyScale",
                             "CheckBoxYCbCr",
                             "ButtonClear",
                             "CheckBoxStayOnTop",
                             "GroupBoxChannels",
                             "TreeViewChannels",
                             "GroupBoxCompression",
                             "ButtonKompress",
                             "CheckBoxSave",
                             "EditBits",
                             "EditKiloBytes",
                             "EditBPP",
                             "EditOutPSNR",
                             "EditOutRMSE",
                             "EditOutMSE",
                             "Panel1",
                             "PaintBoxGraph",
                             "PageControlSettings",
                             "TabSheetQuality",
                             "GroupBoxQuality",
                             "TrackBarPSNR",
                             "EditPSNR",
                             "EditMSE",
                             "TabSheetSize",
                             "GroupBox1",
                             "TrackBarSizeBPP",
                             "UpDownSize",
                             "EditSizeBPP",
                             "EditSizeSize",
                             "GroupBox2",
                             "TrackBarDeltaMSE",
                             "EditDeltaMSE",
                             "ProgressBar1"})
        QVERIFY2(f.findChild<QWidget *>(QString::fromLatin1(name)), name);

    struct Slider {
        QSlider *s;
        int max, page, ticks, position;
    };
    // The start positions match the texts above: PSNR 0 is lossless, size 1500 is 1.500 bits per
    // sample, and 5000 is the middle of the boost slider and means no boost.
    for (const Slider &t :
         {Slider{f.TrackBarPSNR, 70000, 1000, 1250, 0}, Slider{f.TrackBarSizeBPP, 16000, 100, 250, 1500},
          Slider{f.TrackBarDeltaMSE, 10000, 100, 500, 5000}}) {
        QCOMPARE(t.s->minimum(), 0);
        QCOMPARE(t.s->maximum(), t.max);
        QCOMPARE(t.s->pageStep(), t.page);
        QCOMPARE(t.s->tickInterval(), t.ticks);
        QCOMPARE(t.s->value(), t.position);
        QCOMPARE(t.s->tickPosition(), QSlider::TicksBothSides);
    }
    QCOMPARE(f.ProgressBar1->maximum(), 10000);
    QVERIFY(f.EditBits->isReadOnly() && f.EditPSNR->isReadOnly() && !f.EditMSE->isReadOnly());
}

void TestForms::switches()
{
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    QVERIFY(!f.CheckBoxYCbCr->isEnabled());
    // The box is only disabled and keeps its tick, so the user's choice is back as soon as
    // greyscale is switched off.
    QVERIFY(f.CheckBoxYCbCr->isChecked());
    f.CheckBoxGreyScale->setChecked(false);
    QVERIFY(f.CheckBoxYCbCr->isEnabled());

    f.CheckBoxStayOnTop->setChecked(true);
    QVERIFY(f.windowFlags() & Qt::WindowStaysOnTopHint);
    // Qt hides a widget when its window flags change, so this holds only if the form is shown
    // again after the switch.
    QVERIFY(f.isVisible());
    QVERIFY(!(f.OriginalView->windowFlags() & Qt::WindowStaysOnTopHint));
    f.CheckBoxStayOnTop->setChecked(false);
    QVERIFY(!(f.windowFlags() & Qt::WindowStaysOnTopHint));
}

void TestForms::controlsFollowTheWindowSize()
{
    TFormWavelet f({});
    const QRect load = f.ButtonLoad->geometry();
    f.resize(f.width() + 40, f.height() + 30);
    // The resize may reach the controls only through the event loop, so the first comparison
    // retries. The rectangles fit an inner width of 454: the progress bar spans 8 to 446 and
    // leaves a gap of 8, while GroupBoxChannels runs from 104 right up to the edge.
    QTRY_COMPARE(f.ProgressBar1->geometry(), QRect(8, 539, 438, 20));
    QCOMPARE(f.GroupBoxChannels->geometry(), QRect(104, 0, 350, 185));
    QCOMPARE(f.TreeViewChannels->geometry(), QRect(8, 16, 334, 161));
    QCOMPARE(f.GroupBoxCompression->geometry(), QRect(0, 190, 454, 195));
    QCOMPARE(f.EditBits->geometry(), QRect(245, 16, 65, 21));
    QCOMPARE(f.Panel1->geometry(), QRect(8, 96, 438, 89));
    QCOMPARE(f.PageControlSettings->geometry(), QRect(0, 389, 454, 145));
    // A control that follows neither the right nor the bottom edge must not move.
    QCOMPARE(f.ButtonLoad->geometry(), load);
}

void TestForms::loadsColourPicture_data()
{
    QTest::addColumn<bool>("greyscale");
    QTest::addColumn<bool>("ycbcr");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("YCbCr") << false << true << QStringList{"Y", "Cb", "Cr"};
    QTest::newRow("RGB") << false << false << QStringList{"R", "G", "B"};
    QTest::newRow("greyscale") << true << true << QStringList{"Y"};
}

void TestForms::loadsColourPicture()
{
    QFETCH(bool, greyscale);
    QFETCH(bool, ycbcr);
    QFETCH(QStringList, names);
    // Both sides are padded to a power of two, 300 to 512 and 200 to 256.
    const int w = 300, h = 200, W = 512, H = 256;
    const QString file = ColourBmp(w, h);
    const QImage picture = ColourPattern(w, h);

    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(greyscale);
    f.CheckBoxYCbCr->setChecked(ycbcr);
    // A dummy entry makes the later check for empty statistics meaningful.
    f.Stats.resize(1);  // a load discards the last run's statistics
    Load(f, file);
    QCOMPARE(dialogs->asked, QStringList{"Load an image..."});
    QVERIFY(dialogs->errors.isEmpty());
    QVERIFY(f.Stats.empty());
    QCOMPARE(f.ChannelCount, int(names.size()));
    QCOMPARE(f.ImageWidth, w);
    QCOMPARE(f.PaddedWidth, W);
    QCOMPARE(f.PaddedHeight, H);
    QCOMPARE(f.GroupBoxChannels->title(), QStringLiteral("Channels: 300x200"));
    QCOMPARE(f.TreeViewChannels->topLevelItemCount(), 1);
    QTreeWidgetItem *root = f.TreeViewChannels->topLevelItem(0);
    QCOMPARE(root->text(0), file);
    QCOMPARE(f.TreeViewChannels->currentItem(), root);
    QCOMPARE(ChildTexts(root), names);
    QCOMPARE(TFormWavelet::NodeData(root), 0u);
    for (int k = 0; k < root->childCount(); ++k) {
        QCOMPARE(TFormWavelet::NodeData(root->child(k)), uint32_t(k));
        QVERIFY(f.Channels[k].Channel);
        // A greyscale load ignores the ticked YCbCr box. Its single channel is marked Standalone,
        // which the members of a colour triple are not.
        QCOMPARE(bool(f.Channels[k].IsYCbCr), !greyscale && ycbcr);
        QCOMPARE(bool(f.Channels[k].Standalone), greyscale);
    }
    QVERIFY(f.ButtonKompress->isEnabled());

    // The expected planes, padding included.
    std::vector<int16_t> R(W * H), G(W * H), B(W * H), Y(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Clamping the coordinates repeats the last column and row into the padding: column
            // 511 of row 0 expects pixel 299.
            const QRgb c = picture.pixel(std::min(x, w - 1), std::min(y, h - 1));
            const int i = y * W + x;
            R[i] = qRed(c);
            G[i] = qGreen(c);
            B[i] = qBlue(c);
            // The weights add up to 65536 and 32768 rounds to nearest, so a grey pixel keeps its
            // exact value.
            Y[i] = (19595 * R[i] + 38470 * G[i] + 7471 * B[i] + 32768) >> 16;
        }
    if (greyscale) {
        QVERIFY(SameReal(f.Channels[0].Samples.get(), Y.data(), W, H, W));
        return;
    }
    // The conversion works in place on whole padded rows, so from here on R, G and B hold Y, Cb
    // and Cr, padding included.
    if (ycbcr)
        for (int y = 0; y < H; ++y)
            wv_rgb_to_ycbcr(W, &R[y * W], &G[y * W], &B[y * W]);
    QVERIFY(SameReal(f.Channels[0].Samples.get(), R.data(), W, H, W));
    QVERIFY(SameReal(f.Channels[1].Samples.get(), G.data(), W, H, W));
    QVERIFY(SameReal(f.Channels[2].Samples.get(), B.data(), W, H, W));

    // A second image of the same size follows in the table.
    Load(f, file);
    QCOMPARE(f.ChannelCount, 6);
    QTreeWidgetItem *second = f.TreeViewChannels->topLevelItem(1);
    // The high 16 bits of the node data hold the image's first table entry and the low bits the
    // child's offset. The third child of this second image is therefore entry 3 + 2 = 5.
    QCOMPARE(TFormWavelet::NodeData(second), 3u << 16);
    QCOMPARE(TFormWavelet::NodeData(second->child(2)), (3u << 16) + 2);
}

void TestForms::greyscalePictures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("channels");
    std::vector<QRgb> greys;
    // The sixteen greys are 0, 16, 32 and so on up to 240, so the same palette serves for 4 and 8
    // bits.
    for (int i = 0; i < 16; ++i)
        greys.push_back(qRgb(i * 16, i * 16, i * 16));
    GreyPattern(10, 6).save(Path("grey.jpg"), "JPEG", 90);
    ColourPattern(10, 6).save(Path("colour.jpg"), "JPEG", 90);
    WritePaletteBmp(Path("grey8.bmp"), 8, greys, 10, 6);
    WritePaletteBmp(Path("grey4.bmp"), 4, greys, 10, 6);
    QTest::newRow("grey jpeg") << Path("grey.jpg") << 1;
    QTest::newRow("colour jpeg") << Path("colour.jpg") << 3;
    QTest::newRow("8-bit grey palette") << Path("grey8.bmp") << 1;
    // The palette is just as grey, but the stored depth is 4 and ReadPicture asks for 8, so the
    // file loads as a colour picture.
    QTest::newRow("4-bit grey palette") << Path("grey4.bmp") << 3;
}

void TestForms::greyscalePictures()
{
    QFETCH(QString, file);
    QFETCH(int, channels);
    TFormWavelet f({});
    // CheckBoxGreyScale stays unticked, so a single channel can only come from the decision made
    // on the file itself.
    Load(f, file);
    QCOMPARE(f.ChannelCount, channels);
    QCOMPARE(bool(f.Channels[0].Standalone), channels == 1);
    if (channels == 1)
        QCOMPARE(ChildTexts(f.TreeViewChannels->topLevelItem(0)), QStringList{"Y"});
}

void TestForms::padsToPowersOfTwo_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::newRow("3x2") << 3 << 2;
    QTest::newRow("2x3") << 2 << 3;
    QTest::newRow("5x5") << 5 << 5;
}

void TestForms::padsToPowersOfTwo()
{
    QFETCH(int, w);
    QFETCH(int, h);
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(w, h));
    const int W = f.PaddedWidth, H = f.PaddedHeight;
    QCOMPARE(W, 1 << wv_log2i(w - 1));
    QCOMPARE(H, 1 << wv_log2i(h - 1));
    const int16_t *s = f.Channels[0].Samples.get();
    // The file is RGB, but the luma weights add up to 65536 and give the grey value back
    // unchanged, so Texture can be compared exactly. Beyond the real area the last sample repeats:
    // in the 5x5 picture, column 5 expects the value of column 4.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            QCOMPARE(int(s[y * W + x]), Texture(std::min(x, w - 1), std::min(y, h - 1)));
}

void TestForms::refusesBadLoads()
{
    TFormWavelet f({});
    Load(f, ColourBmp(30, 20));
    QCOMPARE(f.ChannelCount, 3);

    QFile garbage(Path("garbage.bmp"));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a picture");
    garbage.close();
    QFile::copy(Path("garbage.bmp"), Path("garbage.zel"));

    // Five loads give three error boxes: a wrong size, undecodable content and a missing picture,
    // in that order. Neither ZEL file adds one, and the check of the error count depends on that.
    Load(f, ColourBmp(31, 20));
    Load(f, Path("garbage.bmp"));
    Load(f, Path("missing.jpg"));
    Load(f, Path("garbage.zel"));  // no stream: nothing happens, silently
    Load(f, Path("missing.zel"));
    QCOMPARE(dialogs->errors.size(), 3);
    QCOMPARE(dialogs->errors[0], QStringLiteral("Image dimensions do not match!"));
    QCOMPARE(dialogs->errors[1], QStringLiteral("Unknown image format!"));
    QVERIFY(dialogs->errors[2].startsWith(QStringLiteral("Cannot open \"") + Path("missing.jpg")));
    // A refused load must leave the table, the tree and the image size as the first load set them.
    QCOMPARE(f.ChannelCount, 3);
    QCOMPARE(f.TreeViewChannels->topLevelItemCount(), 1);
    QCOMPARE(f.ImageWidth, 30);
    // Enabled buttons show that the form also left its busy state on the error paths.
    QVERIFY(f.ButtonLoad->isEnabled() && f.ButtonKompress->isEnabled() && f.ButtonClear->isEnabled());

    // A ZEL stream of another size is refused the same way.
    QVERIFY(WriteZel(Path("other.zel"), {PaddedPlane(8, 8, Ramp)}, 8, 8, false));
    // The file itself is a valid stream, so its 8x8 size against the loaded 30x20 is the reason
    // for the refusal.
    Load(f, Path("other.zel"));
    QCOMPARE(dialogs->errors.value(3), QStringLiteral("Image dimensions do not match!"));
    QCOMPARE(f.ChannelCount, 3);
}

void TestForms::channelLimit()
{
    TFormWavelet f({});
    const QString colour = ColourBmp(12, 10);
    for (int i = 0; i < 4; ++i)
        Load(f, colour);
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, colour);
    Load(f, colour);
    // Four colour loads give 12 channels and two greyscale loads add one each, which leaves two of
    // the 16 free.
    QCOMPARE(f.ChannelCount, 14);
    f.CheckBoxGreyScale->setChecked(false);

    dialogs->asked.clear();
    f.ButtonLoadClick(f.ButtonLoad);  // 14 + 3 > 16: no dialog
    QVERIFY(dialogs->asked.isEmpty());
    QCOMPARE(dialogs->errors, QStringList{"Not enough free channels!"});

    // A drop has no dialog to hold back, so here the error box and the unchanged count show the
    // refusal.
    f.WMDropFiles({colour});
    QCOMPARE(dialogs->errors.size(), 2);
    QCOMPARE(dialogs->errors[1], QStringLiteral("Not enough free channels!"));
    QCOMPARE(f.ChannelCount, 14);

    QVERIFY(WriteZel(Path("two.zel"), {PaddedPlane(12, 10, Ramp), PaddedPlane(12, 10, Texture)}, 12, 10, false));
    // Two channels exactly fill the table: the limit counts what a stream really holds, not the
    // three of a colour picture. With 16 entries used, loading is disabled while compressing stays
    // possible.
    f.WMDropFiles({Path("two.zel")});
    QCOMPARE(f.ChannelCount, 16);
    QVERIFY(!f.ButtonLoad->isEnabled());
    QVERIFY(f.ButtonKompress->isEnabled());

    f.ButtonClearClick(f.ButtonClear);
    QVERIFY(f.ButtonLoad->isEnabled());
    QCOMPARE(f.GroupBoxChannels->title(), QStringLiteral("Channels:"));
}

void TestForms::loadsZelStreams_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("colourBit");
    QTest::addColumn<bool>("ycbcr");
    QTest::addColumn<QStringList>("names");
    // The converted column is true only for a three-channel stream without the colour bit, loaded
    // with the YCbCr box ticked. With the bit set, the names are Y, Cb and Cr although the box is
    // off, and two channels stay R and G although it is on.
    QTest::addColumn<bool>("converted");
    QTest::newRow("2 channels") << 2 << false << true << QStringList{"R", "G"} << false;
    QTest::newRow("4 channels, colour bit") << 4 << true << false << QStringList{"Y", "Cb", "Cr", "A"} << false;
    QTest::newRow("RGB stream as YCbCr") << 3 << false << true << QStringList{"Y", "Cb", "Cr"} << true;
    QTest::newRow("RGB stream as RGB") << 3 << false << false << QStringList{"R", "G", "B"} << false;
}

void TestForms::loadsZelStreams()
{
    QFETCH(int, channels);
    QFETCH(bool, colourBit);
    QFETCH(bool, ycbcr);
    QFETCH(QStringList, names);
    QFETCH(bool, converted);
    const int w = 20, h = 12, W = 32, H = 16;
    std::vector<std::vector<int16_t>> planes;
    int (*const values[4])(int, int) = {Ramp, Texture, Bright, Ramp};
    for (int k = 0; k < channels; ++k)
        planes.push_back(PaddedPlane(w, h, values[k]));
    const QString file = Path(QStringLiteral("s%1%2.zel").arg(channels).arg(colourBit));
    QVERIFY(WriteZel(file, planes, w, h, colourBit));
    // The expected planes are converted only after the file has been written, so the stream holds
    // RGB and the form has to do the same conversion itself.
    if (converted)
        for (int y = 0; y < H; ++y)
            wv_rgb_to_ycbcr(W, &planes[0][y * W], &planes[1][y * W], &planes[2][y * W]);

    TFormWavelet f({});
    f.CheckBoxYCbCr->setChecked(ycbcr);
    f.CheckBoxGreyScale->setChecked(true);  // plays no part for ZEL files
    f.WMDropFiles({file});
    QVERIFY(dialogs->errors.isEmpty());
    QCOMPARE(f.ChannelCount, channels);
    QCOMPARE(f.ImageWidth, w);
    QCOMPARE(f.PaddedWidth, W);
    QCOMPARE(ChildTexts(f.TreeViewChannels->topLevelItem(0)), names);
    const bool colour = names[0] == QLatin1String("Y");
    for (int k = 0; k < channels; ++k) {
        QCOMPARE(bool(f.Channels[k].IsYCbCr), colour && k < 3);
        // With fewer than three channels each one stands alone. With four, the first three form a
        // colour triple and only the fourth is Standalone.
        QCOMPARE(bool(f.Channels[k].Standalone), channels < 3 || k >= 3);
        QVERIFY(f.Channels[k].Channel);
        QVERIFY(SameReal(f.Channels[k].Samples.get(), planes[k].data(), w, h, W));
    }
}

void TestForms::sliderReadouts_data()
{
    QTest::addColumn<QString>("slider");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::newRow("lossless") << "TrackBarPSNR" << 0 << "EditPSNR"
                              << "lossless";
    // The slider runs backwards from 70000 in thousandths of a dB, so position 1 is 69.999 dB and
    // 70000 is 0 dB.
    QTest::newRow("69.999 dB") << "TrackBarPSNR" << 1 << "EditPSNR"
                               << " 69.999";
    QTest::newRow("0 dB") << "TrackBarPSNR" << 70000 << "EditPSNR"
                          << "  0.000";
    // Position 30000 is 40 dB. EditMSE shows the root of the MSE, which for a peak of 255 is 255 /
    // 100 = 2.55.
    QTest::newRow("40 dB error") << "TrackBarPSNR" << 30000 << "EditMSE"
                                 << "  2.550";
    QTest::newRow("no boost") << "TrackBarDeltaMSE" << 5000 << "EditDeltaMSE"
                              << " 0.000";
    // The boost read-out is the signed square of the slider's offset: 10000 is +5 and shows 25, 0
    // is -5 and shows -25, and 6500 is 1.5 and shows 2.25.
    QTest::newRow("boost +5") << "TrackBarDeltaMSE" << 10000 << "EditDeltaMSE"
                              << "25.000";
    QTest::newRow("boost -5") << "TrackBarDeltaMSE" << 0 << "EditDeltaMSE"
                              << "-25.000";
    QTest::newRow("boost 1.5") << "TrackBarDeltaMSE" << 6500 << "EditDeltaMSE"
                               << " 2.250";
    QTest::newRow("size") << "TrackBarSizeBPP" << 2500 << "EditSizeBPP"
                          << "2.500";
}

void TestForms::sliderReadouts()
{
    QFETCH(QString, slider);
    QFETCH(int, position);
    QFETCH(QString, edit);
    QFETCH(QString, text);
    TFormWavelet f({});
    auto *s = f.findChild<QSlider *>(slider);
    // Setting a slider to the value it already has emits no signal. A row that tests the start
    // position, such as PSNR 0, therefore goes to 1 first and then back.
    s->setValue(s->value() == position ? position + 1 : position);  // the handler runs on a change
    s->setValue(position);
    QCOMPARE(f.findChild<QLineEdit *>(edit)->text(), text);
}

void TestForms::sliderTargetsFollowSelection()
{
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(16, 8));
    f.CheckBoxGreyScale->setChecked(false);
    f.TrackBarDeltaMSE->setValue(3000);  // reaches the selected grey image, then the new one
    Load(f, ColourBmp(16, 8));
    QCOMPARE(f.ChannelCount, 4);
    // Position 3000 is (3000 - 5000) / 1000 = -2. Entry 0 got it through the selection, and entry
    // 1 took it from the slider when its image was loaded.
    QCOMPARE(f.Channels[0].Boost, -2.0f);
    QCOMPARE(f.Channels[1].Boost, -2.0f);
    QCOMPARE(f.Channels[3].TargetMSE, 0.0f);

    QTreeWidgetItem *grey = f.TreeViewChannels->topLevelItem(0);
    QTreeWidgetItem *colour = f.TreeViewChannels->topLevelItem(1);
    const float mse40 = static_cast<float>(wv_psnr_to_mse(40.0f));
    const float mse35 = static_cast<float>(wv_psnr_to_mse(35.0f));

    // A child node: only its entry changes.
    f.TreeViewChannels->setCurrentItem(colour->child(1));
    f.TrackBarPSNR->setValue(30000);
    // The colour image starts at entry 1, so its child 1 is entry 2. Entries 1 and 3 next to it
    // must keep their lossless target.
    QCOMPARE(f.Channels[2].TargetMSE, mse40);
    QCOMPARE(f.Channels[1].TargetMSE, 0.0f);
    QCOMPARE(f.Channels[3].TargetMSE, 0.0f);

    // The colour root leaves the sliders alone and sets all three.
    f.TreeViewChannels->setCurrentItem(colour);
    // The three entries now have different targets, so there is no single value to show and the
    // slider stays where it was.
    QCOMPARE(f.TrackBarPSNR->value(), 30000);
    f.TrackBarPSNR->setValue(35000);
    for (int e = 1; e <= 3; ++e)
        QCOMPARE(f.Channels[e].TargetMSE, mse35);
    f.TrackBarDeltaMSE->setValue(7000);
    for (int e = 1; e <= 3; ++e)
        QCOMPARE(f.Channels[e].Boost, 2.0f);

    // A greyscale root acts like its child: the sliders move to its targets.
    f.TreeViewChannels->setCurrentItem(grey);
    // The grey image was not selected when the sliders moved, so its own targets reappear:
    // lossless and a boost of -2, which is position 3000.
    QCOMPARE(f.TrackBarPSNR->value(), 0);
    QCOMPARE(f.EditPSNR->text(), QStringLiteral("lossless"));
    QCOMPARE(f.TrackBarDeltaMSE->value(), 3000);
    // Moving the sliders to a selected entry also runs their change handlers, and these must not
    // write a different target back.
    QCOMPARE(f.Channels[0].TargetMSE, 0.0f);

    f.TreeViewChannels->setCurrentItem(colour->child(2));
    // Entry 3 got 35 dB and a boost of 2 through the root, so selecting it alone brings the
    // positions 35000 and 7000 back.
    QCOMPARE(f.TrackBarPSNR->value(), 35000);
    QCOMPARE(f.EditPSNR->text(), QStringLiteral(" 35.000"));
    QCOMPARE(f.TrackBarDeltaMSE->value(), 7000);
    QCOMPARE(f.Channels[3].TargetMSE, mse35);
}

void TestForms::sizeScaling()
{
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(128, 128));
    // One channel of 128 * 128 samples at 1.5 bits is 24576 bits, or 3 KiB. The second load adds
    // three channels, which makes four and 12 KiB.
    QCOMPARE(f.EditSizeSize->text(), QStringLiteral("3.000"));
    f.CheckBoxGreyScale->setChecked(false);
    Load(f, GreyBmp(128, 128));
    QCOMPARE(f.EditSizeSize->text(), QStringLiteral("12.000"));

    f.TrackBarSizeBPP->setValue(9000);
    // Scale 1 halves the maximum to 8000, which pulls the slider down from 9000 to 8000. Four
    // channels of 16384 samples at 8 bits are then 64 KiB.
    f.UpDownSize->Click(updDown);  // the increment is -1: down raises the scale
    QCOMPARE(f.UpDownSize->Position(), 1);
    QCOMPARE(f.TrackBarSizeBPP->maximum(), 8000);
    QCOMPARE(f.TrackBarSizeBPP->value(), 8000);
    QCOMPARE(f.EditSizeBPP->text(), QStringLiteral("8.000"));
    QCOMPARE(f.EditSizeSize->text(), QStringLiteral("64.000"));
    f.UpDownSize->Click(updUp);
    QCOMPARE(f.UpDownSize->Position(), 0);
    QCOMPARE(f.TrackBarSizeBPP->maximum(), 16000);
    // Going back widens the range again but does not restore the 9000 that was cut off.
    QCOMPARE(f.TrackBarSizeBPP->value(), 8000);

    for (int i = 0; i < 20; ++i)
        f.UpDownSize->Click(updDown);
    // The range ends at 16000 >> 13 = 1. One scale further would give 0, so the handler refuses
    // the remaining clicks.
    QCOMPARE(f.UpDownSize->Position(), 13);  // the last scale that leaves a step
    QCOMPARE(f.TrackBarSizeBPP->maximum(), 1);
    f.UpDownSize->Click(updUp);
    // Scale 12 gives 16000 >> 12 = 3, as the shift drops the fraction.
    QCOMPARE(f.TrackBarSizeBPP->maximum(), 3);
}

void TestForms::kompressLossless()
{
    const int w = 20, h = 12;
    TFormWavelet f({});
    Load(f, ColourBmp(w, h));
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(w, h));
    QCOMPARE(f.ChannelCount, 4);
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(dialogs->errors.isEmpty());

    for (int i = 0; i < 4; ++i) {
        QVERIFY(f.Channels[i].Decoded);
        QCOMPARE(f.Channels[i].ResultMSE, 0.0f);
        // Only the real area is compared; the padding is left out.
        QVERIFY(SameReal(f.Channels[i].Samples.get(), f.Channels[i].Decoded.get(), w, h, f.PaddedWidth));
    }
    QCOMPARE(f.EditOutPSNR->text(), QStringLiteral("lossless"));
    QCOMPARE(f.EditOutMSE->text(), QStringLiteral("  0.000"));
    QCOMPARE(f.EditOutRMSE->text(), QStringLiteral("  0.000"));
    const int bits = f.EditBits->text().toInt();
    QVERIFY(bits > 0);
    // The read-outs must agree with each other: 8192 bits make a KiB, and bits per sample are
    // taken over the four channels' real 20x12 area, not the padded one.
    QCOMPARE(f.EditKiloBytes->text(), Fixed("%7.3f", bits / 8192.0));
    QCOMPARE(f.EditBPP->text(), Fixed("%7.3f", bits / (4.0 * w * h)));
    QCOMPARE(int(f.Stats.size()), 4);
    for (const auto &list : f.Stats) {
        QCOMPARE(int(list.size()), f.Channels[0].Channel->block_count);
        // A lossless run drops no bit plane in any block of any channel.
        for (const TStatBlock &b : list)
            QCOMPARE(b.Quantiser, 0);
    }
    QVERIFY(f.CompressedView->isVisible());
    // Without loss the two viewers must show identical pictures.
    QCOMPARE(f.CompressedView->Picture(), f.OriginalView->Picture());
}

void TestForms::kompressToSize()
{
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(64, 64));
    f.PageControlSettings->setCurrentWidget(f.TabSheetSize);
    // The target follows from 64 * 64 samples at 1.5 bits, which is 6144.
    f.TrackBarSizeBPP->setValue(1500);  // 6144 bits for the blocks
    f.ButtonKompressClick(f.ButtonKompress);
    const int bits = f.EditBits->text().toInt();
    QVERIFY2(bits > 3000 && bits <= 6144 + 87 + 8, qPrintable(f.EditBits->text()));
    // The read-out divides the bits actually produced by the 4096 samples, so it need not show the
    // requested 1.500.
    QCOMPARE(f.EditBPP->text(), Fixed("%7.3f", bits / 4096.0));
    const float mse = f.Channels[0].ResultMSE;
    QVERIFY(mse > 0);
    QCOMPARE(f.EditOutPSNR->text(), Fixed("%7.3f", wv_mse_to_psnr(mse)));
    QCOMPARE(f.EditOutRMSE->text(), Fixed("%7.3f", std::sqrt(double(mse))));
    bool dropped = false;
    for (const TStatBlock &b : f.Stats[0])
        dropped = dropped || b.Quantiser > 0;
    // A size target can only be met with loss here, so at least one block must have lost planes,
    // in line with the error above 0.
    QVERIFY(dropped);
}

void TestForms::boostShiftsError()
{
    TFormWavelet f({});
    f.CheckBoxGreyScale->setChecked(true);
    const QString file = GreyBmp(64, 64);
    for (int i = 0; i < 3; ++i)
        Load(f, file);
    // The three entries hold the same picture, so a difference in their errors can only come from
    // the boost. Selecting the middle image keeps the slider from reaching the other two.
    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(1));
    f.TrackBarDeltaMSE->setValue(7000);
    QCOMPARE(f.Channels[1].Boost, 2.0f);
    QCOMPARE(f.Channels[0].Boost, 0.0f);
    f.PageControlSettings->setCurrentWidget(f.TabSheetSize);
    f.TrackBarSizeBPP->setValue(1000);
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(f.Channels[0].Decoded);
    // All three share one size budget, so the boosted channel must end with less error than both
    // of its equals. The values are printed on failure.
    QVERIFY2(f.Channels[1].ResultMSE < f.Channels[0].ResultMSE && f.Channels[1].ResultMSE < f.Channels[2].ResultMSE,
             qPrintable(QStringLiteral("%1 %2 %3")
                            .arg(f.Channels[0].ResultMSE)
                            .arg(f.Channels[1].ResultMSE)
                            .arg(f.Channels[2].ResultMSE)));
}

void TestForms::savesZelAndReloads()
{
    const int w = 20, h = 12;
    TFormWavelet f({});
    Load(f, ColourBmp(w, h));
    f.TrackBarPSNR->setValue(35000);
    f.CheckBoxSave->setChecked(true);
    // No answer is queued for other dialogs, so this name goes to the save dialog of the run.
    dialogs->answers << Path("saved");  // the default extension completes it
    f.ButtonKompressClick(f.ButtonKompress);
    QCOMPARE(dialogs->asked.last(), QStringLiteral("Save an image..."));
    QFile file(Path("saved.zel"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const int bits = f.EditBits->text().toInt();
    // The stream ends at a bit position and the file is rounded up to whole bytes: 9 bits would
    // take 2.
    QCOMPARE(int(data.size()), (bits + 7) / 8);
    QVERIFY(uchar(data[0]) & 0x80);  // colour bit: Y, Cb, Cr
    QVERIFY(f.Channels[0].ResultMSE > 0);

    const size_t plane = size_t(f.PaddedWidth) * f.PaddedHeight;
    // The decoded planes are copied out, padding included, because Clear below resets the channel
    // table.
    std::vector<std::vector<int16_t>> decoded;
    for (int i = 0; i < 3; ++i)
        decoded.emplace_back(f.Channels[i].Decoded.get(), f.Channels[i].Decoded.get() + plane);

    f.ButtonClearClick(f.ButtonClear);
    // With the box off, the names Y, Cb and Cr after loading can only come from the colour bit in
    // the file.
    f.CheckBoxYCbCr->setChecked(false);
    Load(f, Path("saved.zel"));
    QCOMPARE(ChildTexts(f.TreeViewChannels->topLevelItem(0)), (QStringList{"Y", "Cb", "Cr"}));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(f.Channels[i].IsYCbCr);
        // Decoding the saved file must give exactly the samples the run had already reconstructed
        // in memory. The run was lossy, so comparing with the original picture would not work
        // here.
        QVERIFY(std::equal(decoded[i].begin(), decoded[i].end(), f.Channels[i].Samples.get()));
    }
}

void TestForms::savesBmp()
{
    TFormWavelet f({});
    Load(f, ColourBmp(20, 12));
    f.TrackBarPSNR->setValue(40000);
    f.CheckBoxSave->setChecked(true);
    // A name with an extension of its own is kept, and a BMP name, here in capitals, makes the run
    // save its preview instead of a stream.
    dialogs->answers << Path("preview.BMP");
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(!QFile::exists(Path("preview.zel")));
    QImage saved(Path("preview.BMP"), "BMP");
    QVERIFY(!saved.isNull());
    QCOMPARE(saved.convertToFormat(QImage::Format_RGB888), f.CompressedView->Picture());
    QVERIFY(f.CompressedView->Picture() != f.OriginalView->Picture());  // lossy: really the compressed one

    // A cancelled dialog: the run goes on in memory.
    f.EditBits->clear();
    // The read-out was emptied first, so a number in it can only come from this second run.
    dialogs->answers << QString();
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(f.EditBits->text().toInt() > 0);
}

void TestForms::viewerSavesBmp()
{
    TFormWavelet f({});
    Load(f, ColourBmp(20, 12));
    // The extension of the answer is replaced rather than extended: view.png leads to view.bmp.
    dialogs->answers << Path("view.png");
    f.OriginalView->SaveasBMP1Click(f.OriginalView->SaveasBMP1);
    QCOMPARE(dialogs->asked.last(), QStringLiteral("Save as BMP..."));
    QVERIFY(!QFile::exists(Path("view.png")));
    QImage saved(Path("view.bmp"), "BMP");
    QCOMPARE(saved.convertToFormat(QImage::Format_RGB888), f.OriginalView->Picture());
    QCOMPARE(f.OriginalView->SaveasBMP1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
}

void TestForms::graphPixels()
{
    TFormWavelet f({});
    const QColor own = f.PaintBoxGraph->Color();
    QImage g = Graph(f);
    const int W = g.width(), H = g.height();
    QVERIFY(W > 100 && H > 20);
    QCOMPARE(g.pixelColor(W / 2, H / 2), own);

    // One channel, two blocks, four planes at most.
    auto block = [](int quantiser, int planes) {
        // Quantiser is the number of dropped planes and Planes the number the block has, so a
        // block needs no real coding run to be drawn.
        TStatBlock b;
        b.Quantiser = quantiser;
        b.Planes = planes;
        return b;
    };
    f.Stats = {{block(1, 4), block(2, 2)}};
    g = Graph(f);
    const QColor grey(128, 128, 128), silver(192, 192, 192);
    // With four planes the graph has four rows, and these heights are the middles of the rows,
    // away from the grey lines at multiples of H / 4.
    const int y1 = H / 8, y3 = 3 * H / 8, y5 = 5 * H / 8, y7 = 7 * H / 8;
    QCOMPARE(g.pixelColor(W / 4, y1), QColor(Qt::black));  // block 0: top plane dropped
    QCOMPARE(g.pixelColor(W / 4, y3), QColor(Qt::white));
    QCOMPARE(g.pixelColor(W / 4, y7), QColor(Qt::white));
    // Planes are stacked from the bottom, so a block with two of four planes leaves the upper half
    // in the background colour.
    QCOMPARE(g.pixelColor(3 * W / 4, y1), own);  // block 1: two planes, both dropped
    QCOMPARE(g.pixelColor(3 * W / 4, y5), QColor(Qt::black));
    QCOMPARE(g.pixelColor(3 * W / 4, y7), QColor(Qt::black));
    QCOMPARE(g.pixelColor(W / 2, y5), grey);     // column line
    QCOMPARE(g.pixelColor(W / 4, H / 4), grey);  // row lines
    QCOMPARE(g.pixelColor(W / 4, 3 * H / 4), grey);
    QCOMPARE(g.pixelColor(0, y7), QColor(Qt::white));  // no line before the first column

    // Three channels of one block: sub-columns with silver lines between.
    f.Stats = {{block(0, 2)}, {block(2, 2)}, {block(0, 0)}};
    // The single block fills the width and is split into thirds, one for each channel. Two planes
    // make two rows, so y5 lies in the lower one: nothing dropped is white, both dropped is black,
    // and a channel without planes shows the background.
    g = Graph(f);
    QCOMPARE(g.pixelColor(W / 6, y5), QColor(Qt::white));
    QCOMPARE(g.pixelColor(W / 2, y5), QColor(Qt::black));
    QCOMPARE(g.pixelColor(5 * W / 6, y5), own);
    QCOMPARE(g.pixelColor(W / 3, y5), silver);
    QCOMPARE(g.pixelColor(2 * W / 3, y5), silver);
    QCOMPARE(g.pixelColor(W / 6, H / 2), grey);

    // All blocks without planes: white all over, no row lines.
    f.Stats = {{block(0, 0), block(0, 0)}};
    g = Graph(f);
    QCOMPARE(g.pixelColor(W / 4, H / 2), QColor(Qt::white));

    // After a real run the selected child's list is drawn alone.
    f.Stats.clear();
    // These statistics come from a real run, so the number of blocks and planes is read back
    // rather than assumed.
    Load(f, ColourBmp(20, 12));
    f.ButtonKompressClick(f.ButtonKompress);
    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(0)->child(0));
    g = Graph(f);
    const int Nb = int(f.Stats[0].size());
    // Block 0 takes the first W / Nb pixels. A silver line at a third of that width exists only
    // when three channels are drawn side by side.
    const int x0 = 0, x1 = W / Nb;
    auto silverIn = [&](const QImage &image, int x) {
        // The whole column is searched because the number of planes, and so the height at which a
        // line shows, depends on the data.
        for (int y = 0; y < H; ++y)
            if (image.pixelColor(x, y) == silver)
                return true;
        return false;
    };
    QCOMPARE(g.pixelColor((x0 + x1) / 2, H - 1), QColor(Qt::white));  // lossless: kept planes
    QVERIFY(!silverIn(g, (x1 - x0) / 3));
    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(0));
    // Selecting the root must bring the three sub-columns back from the same statistics.
    QVERIFY(silverIn(Graph(f), (x1 - x0) / 3));

    Load(f, ColourBmp(20, 12));  // a load discards the statistics
    QCOMPARE(Graph(f).pixelColor(W / 4, H - 1), own);
}

void TestForms::viewerPictures()
{
    const int w = 20, h = 12;
    TFormWavelet f({});
    Load(f, ColourBmp(w, h));
    QVERIFY(f.OriginalView->isVisible());
    QVERIFY(!f.CompressedView->isVisible());
    QVERIFY(f.EditOutPSNR->text().isEmpty());
    // A viewer can grow no larger than its picture plus the window frame.
    QCOMPARE(f.OriginalView->maximumSize(), QSize(w + f.FrameWidth, h + f.FrameHeight));
    QCOMPARE(f.OriginalView->Image->size(), QSize(w, h));

    const int W = f.PaddedWidth;
    QImage picture = f.OriginalView->Picture();
    QCOMPARE(picture.size(), QSize(w, h));
    bool negative = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int16_t c[3] = {f.Channels[0].Samples[y * W + x], f.Channels[1].Samples[y * W + x],
                            f.Channels[2].Samples[y * W + x]};
            // This notes whether a Cb sample below zero was met at all. Without one, the test
            // would pass even if the viewer mishandled the sign.
            negative = negative || c[1] < 0;
            // One pixel is converted in place as a row of length 1, which gives the RGB values the
            // viewer must show.
            wv_ycbcr_to_rgb(1, &c[0], &c[1], &c[2]);
            QCOMPARE(picture.pixel(x, y), qRgb(c[0], c[1], c[2]));
        }
    QVERIFY(negative);

    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(0)->child(1));
    picture = f.OriginalView->Picture();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A chroma channel shown alone appears as grey by its magnitude, limited to 255, so
            // -40 and 40 look the same.
            const int v = std::min(255, std::abs(int(f.Channels[1].Samples[y * W + x])));
            QCOMPARE(picture.pixel(x, y), qRgb(v, v, v));
        }

    // After a run, an image loaded later shows the mean of the earlier results.
    f.TrackBarPSNR->setValue(40000);
    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(0));
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(f.CompressedView->isVisible());
    const QImage compressed = f.CompressedView->Picture();
    // The three channels count equally in the mean, which is taken over MSE values; the PSNR
    // read-out is then derived from that mean.
    const float mean = (f.Channels[0].ResultMSE + f.Channels[1].ResultMSE + f.Channels[2].ResultMSE) / 3.0f;
    QCOMPARE(f.EditOutMSE->text(), Fixed("%7.3f", mean));
    f.CheckBoxGreyScale->setChecked(true);
    Load(f, GreyBmp(w, h));
    f.TreeViewChannels->setCurrentItem(f.TreeViewChannels->topLevelItem(1)->child(0));
    // The grey image came after the run and has no result of its own. The read-outs and the
    // compressed view therefore stay with the three earlier results, while the original view
    // follows the selection.
    QCOMPARE(f.EditOutMSE->text(), Fixed("%7.3f", mean));
    QCOMPARE(f.EditOutPSNR->text(), Fixed("%7.3f", wv_mse_to_psnr(mean)));
    QCOMPARE(f.CompressedView->Picture(), compressed);
    QCOMPARE(f.OriginalView->Picture().pixel(3, 2), qRgb(Texture(3, 2), Texture(3, 2), Texture(3, 2)));
}

void TestForms::viewerMode_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::newRow("200x100") << 200 << 100;
    QTest::newRow("larger than the screen") << 1100 << 700;
}

void TestForms::viewerMode()
{
    QFETCH(int, w);
    QFETCH(int, h);
    const QString zel = Path(QStringLiteral("view%1.zel").arg(w));
    // The extension in capitals must be recognised as ZEL too.
    const QString other = Path(QStringLiteral("other%1.ZEL").arg(w));
    QVERIFY(WriteZel(zel, {PaddedPlane(w, h, Texture)}, w, h, false));
    QVERIFY(WriteZel(other, {PaddedPlane(8, 8, Ramp)}, 8, 8, false));

    // With ZEL files among its arguments the form acts as a viewer. It passes over the BMP and the
    // missing broken.zel, takes the first stream that loads and ignores the one after it.
    TFormWavelet f({GreyBmp(w, h), Path("broken.zel"), zel, other});
    QVERIFY(!f.ShowMainWindow);
    QVERIFY(!f.isVisible());
    QVERIFY(!f.acceptDrops());
    QCOMPARE(f.ChannelCount, 1);  // the picture and the second stream stay unloaded
    QCOMPARE(f.TreeViewChannels->topLevelItem(0)->text(0), zel);
    QVERIFY(!f.Channels[0].Channel);  // shown, not analysed
    QVERIFY(f.OriginalView->isVisible());
    QVERIFY(!f.CompressedView->isVisible());

    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize outer(w + f.FrameWidth, h + f.FrameHeight);
    // The window takes the picture plus its frame but never more than the work area of the screen.
    const QSize size(std::min(work.width(), outer.width()), std::min(work.height(), outer.height()));
    QCOMPARE(f.OriginalView->size(), size);
    // The window is centred in the work area. For a picture larger than that the offset would be
    // negative, so it is held at 0 and the top left corner stays visible.
    QCOMPARE(f.OriginalView->pos(), QPoint(std::max(0, (work.width() - outer.width()) / 2) + work.left(),
                                           std::max(0, (work.height() - outer.height()) / 2) + work.top()));

    QSignalSpy closed(&f, &TFormWavelet::Closed);
    f.OriginalView->close();
    // The main form is hidden in this mode, so closing the viewer has to report the end of the
    // program, and exactly once.
    QCOMPARE(closed.count(), 1);
}

void TestForms::dropsLoadInOrderAndWaitWhileBusy()
{
    TFormWavelet f({});
    const QString a = ColourBmp(12, 10), b = Path("b.jpg"), c = GreyBmp(12, 10);
    ColourPattern(12, 10).save(b, "JPEG");
    f.Stats.resize(1);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
    // The events are built by hand and sent straight to the form, so neither a pointer nor a
    // window system drag is needed.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&f, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&f, &drop);
    QVERIFY(f.Stats.empty());
    QCOMPARE(f.TreeViewChannels->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(f.TreeViewChannels->topLevelItem(i)->text(0), (QStringList{a, b, c}[i]));
    // Each of the three files counts as three channels. The last one looks grey but is stored as
    // RGB, and the greyscale box is off.
    QCOMPARE(f.ChannelCount, 9);

    // While something runs, a drop waits for it instead of interleaving.
    {
        // The scope marks the form as busy until the closing brace. The dropped file is loaded
        // when the scope ends, which is why the count rises to 12 with no further call.
        TBusyScope busy(f);
        f.WMDropFiles({a});
        QCOMPARE(f.ChannelCount, 9);
        f.ButtonKompressClick(f.ButtonKompress);
        // A run started while the form is busy is ignored, so no read-out is filled.
        QVERIFY(f.EditBits->text().isEmpty());
    }
    QCOMPARE(f.ChannelCount, 12);
}

void TestForms::clearResets()
{
    TFormWavelet f({});
    Load(f, ColourBmp(20, 12));
    f.TrackBarPSNR->setValue(30000);
    f.ButtonKompressClick(f.ButtonKompress);
    QVERIFY(f.CompressedView->isVisible());

    f.ButtonClearClick(f.ButtonClear);
    QCOMPARE(f.ChannelCount, 0);
    QCOMPARE(f.ImageWidth, 0);
    QCOMPARE(f.PaddedHeight, 0);
    // The index lists depend on the padded size, so they must go when the size is forgotten.
    QVERIFY(!f.IndexLists);
    QVERIFY(f.Stats.empty());
    QCOMPARE(f.TreeViewChannels->topLevelItemCount(), 0);
    QVERIFY(!f.OriginalView->isVisible() && !f.CompressedView->isVisible());
    QVERIFY(f.OriginalView->Picture().isNull() && f.CompressedView->Picture().isNull());
    QVERIFY(!f.ButtonKompress->isEnabled() && f.ButtonLoad->isEnabled());
    QCOMPARE(f.GroupBoxChannels->title(), QStringLiteral("Channels:"));
    for (QLineEdit *e : {f.EditBits, f.EditKiloBytes, f.EditBPP, f.EditOutPSNR, f.EditOutMSE, f.EditOutRMSE})
        QVERIFY(e->text().isEmpty());
    // Clear forgets images and results but leaves the user's settings, so the slider keeps its
    // position. The size read-out drops to 0.000 because no channels are left.
    QCOMPARE(f.TrackBarPSNR->value(), 30000);
    QCOMPARE(f.EditSizeSize->text(), QStringLiteral("0.000"));
    QCOMPARE(Graph(f).pixelColor(10, 10), f.PaintBoxGraph->Color());

    // A new size after Clear gets index lists of its own.
    f.TrackBarPSNR->setValue(0);
    // New images take their targets from the sliders, so PSNR was set back to lossless first.
    // Stale index lists of the 20x12 picture would spoil the exact result expected below.
    Load(f, ColourBmp(40, 24));
    QCOMPARE(f.GroupBoxChannels->title(), QStringLiteral("Channels: 40x24"));
    f.ButtonKompressClick(f.ButtonKompress);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(f.Channels[i].Decoded);
        QCOMPARE(f.Channels[i].ResultMSE, 0.0f);
    }
}

void TestForms::progressAndLiveWindow()
{
    TFormWavelet f({});
    bool ran = false, buttonsDisabled = false;
    // The timer fires only when events are processed. Since nothing here runs an event loop
    // itself, ran becomes true only if Load does so while it works, and the buttons are sampled at
    // that moment.
    QTimer::singleShot(0, &f, [&] {
        ran = true;
        buttonsDisabled = !f.ButtonLoad->isEnabled() && !f.ButtonKompress->isEnabled() && !f.ButtonClear->isEnabled();
    });
    Load(f, ColourBmp(64, 64));
    QVERIFY(ran);  // events were processed during the analysis
    QVERIFY(buttonsDisabled);
    QVERIFY(f.ProgressBar1->value() > 5000);
    QVERIFY(f.ButtonKompress->isEnabled());

    // Images of a single table entry report (0, 0) and still complete.
    for (int size : {1, 2}) {
        TFormWavelet tiny({});
        Load(tiny, ColourBmp(size, size));
        // Integer division makes this 6666 + 3333 = 9999, not 10000. The two parts are truncated
        // separately, so the sum must be written the same way.
        QCOMPARE(tiny.ProgressBar1->value(), 10000 * 2 / 3 + 10000 / 3);
        tiny.ButtonKompressClick(tiny.ButtonKompress);
        QCOMPARE(tiny.EditOutPSNR->text(), QStringLiteral("lossless"));
        // Even a picture of a single pixel must pass through a run and come back without loss in
        // its third channel.
        QCOMPARE(tiny.Channels[2].ResultMSE, 0.0f);
    }
}

// The test class is declared in a source file with Q_OBJECT, so its generated moc code has to be
// included at the end.
QTEST_MAIN(TestForms)
#include "test_forms.moc"
