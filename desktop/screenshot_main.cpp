// Starts the desktop program's main form on the current X display with a
// picture, runs Kompress at 35 dB, lays the three windows side by side and saves a
// picture of the whole screen.
//   wavelet_screenshot OUTPUT.png [PICTURE]
// Without PICTURE a colour test pattern is made.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "Image_Form.h"
#include "Wavelet_Form.h"

static QImage TestPattern()
{
    QImage image(300, 200, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int d = ((x - 150) * (x - 150) + (y - 100) * (y - 100)) / 40;
            image.setPixel(x, y, qRgb(x * 255 / 299, y * 255 / 199, (d * 7) & 255));
        }
    return image;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: wavelet_screenshot OUTPUT.png [PICTURE]\n");
        return 2;
    }
    const QString output = args[1];
    QTemporaryDir temp;
    QString picture = args.size() > 2 ? args[2] : QString();
    if (picture.isEmpty()) {
        picture = temp.filePath(QStringLiteral("pattern.bmp"));
        TestPattern().save(picture, "BMP");
    }

    TFormWavelet form(QStringList{picture});
    if (form.ChannelCount == 0) {
        std::fprintf(stderr, "wavelet_screenshot: %s did not load\n", qPrintable(picture));
        return 1;
    }
    form.TrackBarPSNR->setValue(35000);  // 35 dB: the graph shows dropped planes
    form.ButtonKompress->click();
    if (QTreeWidgetItem *root = form.TreeViewChannels->topLevelItem(0)) {
        form.TreeViewChannels->expandItem(root);
        form.TreeViewChannels->setCurrentItem(root);
    }

    // Without a window manager every window would open at (0, 0).
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    form.move(screen.left() + 8, screen.top() + 8);
    const int original = form.x() + form.frameGeometry().width() + 8;
    form.OriginalView->move(original, screen.top() + 8);
    form.CompressedView->move(original + form.OriginalView->frameGeometry().width() + 8, screen.top() + 8);

    int status = 1;
    QTimer::singleShot(1500, &app, [&] {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        status = shot.save(output, "PNG") ? 0 : 1;
        if (status)
            std::fprintf(stderr, "wavelet_screenshot: cannot write %s\n", qPrintable(output));
        app.quit();
    });
    app.exec();
    return status;
}
