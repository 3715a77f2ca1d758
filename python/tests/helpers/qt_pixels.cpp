// Writes a picture as Qt's image plug-ins read it: "width height\n", then its
// rows as premultiplied RGBA, 4 bytes a pixel.  For the tests that hold every
// front end to one reading of the channels.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: qt_pixels PICTURE OUTPUT\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    QImage im = reader.read();
    if (im.isNull()) {
        std::fprintf(stderr, "qt_pixels: %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    // Premultiplied: what a plug-in hands over unchanged, so nothing is rounded twice.
    im = im.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out, "%d %d\n", im.width(), im.height());
    for (int y = 0; y < im.height(); y++)
        std::fwrite(im.constScanLine(y), 4, static_cast<size_t>(im.width()), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
