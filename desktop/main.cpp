// wavelet: the desktop compressor and ZEL viewer.
#include <QApplication>

#include "Wavelet_Form.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZEL 2.7"));
    // The program ends with its main form, also when that was never shown.
    app.setQuitOnLastWindowClosed(false);
    TFormWavelet FormWavelet(QApplication::arguments().mid(1));
    QObject::connect(&FormWavelet, &TFormWavelet::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
