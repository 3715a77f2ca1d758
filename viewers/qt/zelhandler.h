// Reads and writes ZEL pictures for QImageReader and QImageWriter.
#ifndef ZELHANDLER_H
#define ZELHANDLER_H

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <QString>

#include "zel.h"

// Bound to one device; options are to be set before read() or write() uses them.
class ZelHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's next bytes start a ZEL stream (peeked, not read).
    static bool canRead(QIODevice *device);

private:
    // Fills info from the peeked header unless that is done; false without a device or a usable
    // header.
    bool readInfo() const;

    // Mutable, as the const option() may be the first to need the header. info counts only while
    // this is true.
    mutable bool haveInfo = false;
    mutable zel_info info{};
    QSize scaledSize;
    int quality = -1;
    // Raw text, in which write() looks up psnr and max-bytes.
    QString description;
};

class ZelPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "zel.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override;
};

#endif
