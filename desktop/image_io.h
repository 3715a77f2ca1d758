// Reading pictures into 24-bit bitmaps, the greyscale decision for them, and
// writing 24-bit Windows bitmaps.
#ifndef ZEL_DESKTOP_IMAGE_IO_H
#define ZEL_DESKTOP_IMAGE_IO_H

#include <QImage>
#include <QString>

struct TPictureResult {
    enum Status { Ok, CannotOpen, UnknownFormat };
    Status status = UnknownFormat;
    QImage bitmap;           // Format_RGB888 when status is Ok
    bool greyscale = false;  // the picture itself is a grey picture
    QString reason;          // why the file did not open
};

// Reads any picture format Qt knows, the decoder chosen by the extension
// (falling back to the content). A JPEG stored as greyscale and an 8-bit
// BMP whose colour table is all grey count as greyscale; nothing else does.
TPictureResult ReadPicture(const QString &fileName);

// Bits per pixel as stored in a BMP file's header; 0 if it is not one.
// Qt widens 1- and 4-bit palettes to 8 bits, so only the file tells.
int BmpFileBitDepth(const QString &fileName);

// Saves as an uncompressed 24-bit Windows bitmap, overwriting the file.
bool WriteBitmap24(const QImage &image, const QString &fileName);

#endif
