// Loading pictures and ZEL files into new channel entries, and their analysis.
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QProgressBar>
#include <QSlider>
#include <QTreeWidget>
#include <cstring>
#include <new>

#include "Wavelet_Form.h"
#include "image_io.h"

namespace {

// Turns picture files and ZEL streams into entries of the channel table, adds their nodes to the
// tree and analyses the new channels. Both loaders keep one order: read and check the file, build
// every sample plane, and only then change the table and tree, so running out of memory for planes
// leaves both as they were. ChannelCount is raised last, because the node helpers and the colour
// conversion take its old value as the first new channel. All loaded images share one size, fixed
// by the first. LoadImage drives the whole sequence and reports progress through AnalysisProgress.
struct StreamCloser {
    void operator()(bit_file *f) const { bit_close(f, nullptr); }
};
struct DecodedFreer {
    void operator()(wv_decoded_channels *d) const { wv_done_decode_channels(d); }
};

// The result is a power of two. Callers make sure that n is at least 1, or rely on a picture that
// was read successfully.
int PaddedSize(int n) { return 1 << wv_log2i(n - 1); }

// The decoder's planes must have exactly the geometry the table keeps.
bool PlausibleGeometry(const wv_decoded_channels &d)
{
    // The upper limit also protects ChannelNames and the table, which are indexed by channel
    // number later.
    if (d.channels < 1 || d.channels > TFormWavelet::MaxChannels || !d.channel_samples)
        return false;
    // Tested before PaddedSize gets these values, since it works on n - 1.
    if (d.real_width < 1 || d.real_height < 1)
        return false;
    // The form keeps one padded size for all channels and steps through their rows with it, so a
    // plane of another width would be read askew.
    if (d.width != PaddedSize(d.real_width) || d.height != PaddedSize(d.real_height))
        return false;
    for (int k = 0; k < d.channels; ++k)
        if (!d.channel_samples[k])
            return false;
    return true;
}

}  // namespace

void TFormWavelet::LoadImage(const QString &fileName, bool greyScale, bool yCbCr, bool viewOnly)
{
    TBusyScope busy(*this);
    DisableButtons();
    const int oldCount = ChannelCount;
    // Stays null unless a loader got as far as changing the table, so a failed or declined load
    // selects nothing.
    QTreeWidgetItem *root = nullptr;
    try {
        if (IsZelName(fileName))
            LoadZel(fileName, yCbCr, root);
        else
            LoadPicture(fileName, greyScale, yCbCr, root);
    } catch (const std::bad_alloc &) {
        // Planes are made before the table changes, so nothing was added.
        ShowErrorMessage(this, QStringLiteral("Not enough memory to load \"%1\"!").arg(fileName));
    }

    // Selected only after the loader has raised ChannelCount, because TreeViewChannelsChange
    // ignores nodes whose channel is not below it.
    if (root)
        TreeViewChannels->setCurrentItem(root);

    // Channels loaded for viewing only get no Channel, and ButtonKompressClick refuses to run
    // while such an entry is in the table.
    if (!viewOnly) {
        TrackBarSizeBPPChange(TrackBarSizeBPP);
        Progress.Bar = ProgressBar1;
        Progress.Count = ChannelCount - oldCount;
        const int mode = CheckBoxApproximate->isChecked() ? -1 : 0;
        // Covers just the entries added by this call; after a failed load the range is empty.
        for (int i = oldCount; i < ChannelCount; ++i) {
            Progress.Index = i - oldCount;
            Channels[i].Channel = wv_init_channel(ImageWidth, ImageHeight, Channels[i].Samples.get(), mode, &IndexLists,
                                                  AnalysisProgress, &Progress);
            // The entries stay in the table and can still be viewed, but this one and those after
            // it have no Channel.
            if (!Channels[i].Channel)
                break;
        }
    }
    EnableButtons();
}

QTreeWidgetItem *TFormWavelet::AddImageNode(const QString &fileName)
{
    auto *root = new QTreeWidgetItem(QStringList(fileName));
    // ChannelCount must still be the index of the image's first channel: with 3 channels present,
    // the node gets 0x00030000.
    root->setData(0, Qt::UserRole, static_cast<uint32_t>(ChannelCount) << 16);
    TreeViewChannels->addTopLevelItem(root);
    return root;
}

void TFormWavelet::AddChannelNode(QTreeWidgetItem *root, const char *name, int k)
{
    auto *child = new QTreeWidgetItem(root, QStringList(QString::fromLatin1(name)));
    // The same word with the offset in the lower half: the second channel of an image starting at
    // 3 gets 0x00030001. The parent node owns the child.
    child->setData(0, Qt::UserRole, (static_cast<uint32_t>(ChannelCount) << 16) + static_cast<uint32_t>(k));
}

void TFormWavelet::FixImageSize(int width, int height)
{
    // Called for each image, but the loaders have already refused any size other than the one in
    // force, so later calls store the same values.
    ImageWidth = width;
    ImageHeight = height;
    PaddedWidth = PaddedSize(ImageWidth);
    PaddedHeight = PaddedSize(ImageHeight);
    GroupBoxChannels->setTitle(QStringLiteral("Channels: %1x%2").arg(width).arg(height));
}

// Converts three planes in place, padding included, so the border keeps matching the picture. The
// samples must already have been moved into the table.
void TFormWavelet::ConvertToYCbCr(int first)
{
    for (int r = 0; r < PaddedHeight; ++r) {
        const size_t row = static_cast<size_t>(r) * PaddedWidth;
        wv_rgb_to_ycbcr(PaddedWidth, Channels[first].Samples.get() + row, Channels[first + 1].Samples.get() + row,
                        Channels[first + 2].Samples.get() + row);
    }
}

uint64_t TFormWavelet::OpeningBytes(const wv_header &header)
{
    // Widened before multiplying, as 65536 x 65536 would overflow an int. Three channels of 4096 x
    // 4096 come to 234,881,024 bytes.
    const uint64_t plane = uint64_t(header.width) * uint64_t(header.height);
    // Two bytes a sample in the decoder's planes and two in the form's; the
    // decoder's bitmaps and placement take about two more for one plane.
    return uint64_t(header.channels) * plane * 4 + plane * 2;
}

namespace {

// The header alone, from the file's first bytes: a few header bits may
// announce gigabytes, and nothing is to be taken before the user agrees.
bool PeekZelHeader(const QString &fileName, wv_header &header)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A shorter file simply yields fewer bytes, and the stream is told the true number of bits.
    // The array is declared before the stream that reads from it, so it outlives that stream.
    QByteArray head = file.read(32);
    const int bits = int(head.size()) * 8;
    if (bits == 0)
        return false;
    std::unique_ptr<bit_file, StreamCloser> stream(bit_open(head.data(), "rm", bits));
    if (!stream)
        return false;
    bit_read(1, stream.get());  // the colour bit
    return wv_read_header(&header, stream.get()) != nullptr;
}

QString Gibibytes(uint64_t bytes) { return QString::number(double(bytes) / double(uint64_t(1) << 30), 'f', 1); }

}  // namespace

// Peeks at the header, asks the user if the estimate is above AskAboveBytes, and only then opens
// the file again to decode it. It returns false without a message if the file cannot be read or
// decoded, or if the user declines.
bool TFormWavelet::LoadZel(const QString &fileName, bool yCbCr, QTreeWidgetItem *&root)
{
    wv_header header;
    if (!PeekZelHeader(fileName, header))
        return false;
    const uint64_t need = OpeningBytes(header);
    if (need > AskAboveBytes) {
        const QString text = QStringLiteral("The picture is %1 \u00D7 %2 in %3 %4 and needs about %5 GiB. Open it?")
                                 .arg(header.real_width)
                                 .arg(header.real_height)
                                 .arg(header.channels)
                                 .arg(header.channels == 1 ? QStringLiteral("channel") : QStringLiteral("channels"))
                                 .arg(Gibibytes(need));
        if (!AskQuestion(this, text))
            return false;
    }

    const QByteArray path = QFile::encodeName(fileName);
    std::unique_ptr<bit_file, StreamCloser> stream(bit_open(path.constData(), "rb", 0));
    if (!stream)
        return false;
    // Must be read before decoding starts, because the decoder expects the stream to stand just
    // behind this bit.
    const bool colourBit = bit_read(1, stream.get()) != 0;
    // Declared after the stream, so it is released before the stream is closed.
    std::unique_ptr<wv_decoded_channels, DecodedFreer> decoded(wv_init_decode_channels(0, stream.get()));
    if (!decoded || !PlausibleGeometry(*decoded))
        return false;

    const wv_decoded_channels &d = *decoded;
    // Both sizes at 0 mean that no image has set them yet, so any size is accepted.
    const bool sizeFixed = ImageWidth != 0 || ImageHeight != 0;
    if (ChannelCount + d.channels > MaxChannels ||
        (sizeFixed && (d.real_width != ImageWidth || d.real_height != ImageHeight))) {
        ShowErrorMessage(this, QStringLiteral("Image dimensions do not match!"));
        return false;
    }

    const size_t planeSize = static_cast<size_t>(d.width) * d.height;
    // These allocations can throw. The vector then frees the planes made so far, and the table has
    // not been touched.
    std::vector<TSamples> planes;
    for (int k = 0; k < d.channels; ++k) {
        planes.emplace_back(new int16_t[planeSize]);
        std::memcpy(planes.back().get(), d.channel_samples[k], planeSize * sizeof(int16_t));
    }

    FixImageSize(d.real_width, d.real_height);
    // Either the user or the file can ask for colour, but fewer than three channels cannot form a
    // colour image.
    const bool colour = (yCbCr || colourBit) && d.channels >= 3;
    root = AddImageNode(fileName);
    for (int k = 0; k < d.channels; ++k) {
        TChannelEntry &e = Channels[ChannelCount + k];
        AddChannelNode(root, ChannelNames[colour][k], k);
        e.IsYCbCr = colour && k < 3;
        // Only the first three channels of a larger image form a colour group. With 4 channels,
        // the fourth stands alone, as do both of a 2-channel file.
        e.Standalone = d.channels < 3 || k >= 3;
        e.Samples = std::move(planes[k]);
        StoreTargets(tgPSNR | tgBoost, e);
    }
    // With the colour bit set, the samples are already YCbCr; converting them again would spoil
    // them.
    if (colour && !colourBit)
        ConvertToYCbCr(ChannelCount);
    ChannelCount += d.channels;
    return true;
}

bool TFormWavelet::LoadPicture(const QString &fileName, bool greyScale, bool yCbCr, QTreeWidgetItem *&root)
{
    const TPictureResult picture = ReadPicture(fileName);
    if (picture.status == TPictureResult::CannotOpen) {
        ShowErrorMessage(this, QStringLiteral("Cannot open \"%1\": %2").arg(fileName, picture.reason));
        return false;
    }
    if (picture.status != TPictureResult::Ok) {
        ShowErrorMessage(this, QStringLiteral("Unknown image format!"));
        return false;
    }
    const QImage &bitmap = picture.bitmap;
    const bool sizeFixed = ImageWidth != 0 || ImageHeight != 0;
    if (sizeFixed && (bitmap.width() != ImageWidth || bitmap.height() != ImageHeight)) {
        ShowErrorMessage(this, QStringLiteral("Image dimensions do not match!"));
        return false;
    }
    const bool grey = greyScale || picture.greyscale;
    const int needed = grey ? 1 : 3;
    if (needed > MaxChannels - ChannelCount) {
        ShowErrorMessage(this, QStringLiteral("Not enough free channels!"));
        return false;
    }

    // Kept local, since the form's padded size is not set until the planes exist.
    const int paddedWidth = PaddedSize(bitmap.width());
    const int paddedHeight = PaddedSize(bitmap.height());
    std::vector<TSamples> planes;
    if (grey)
        planes.push_back(ExtractChannel(paddedWidth, paddedHeight, bitmap, -1));
    else
        for (int k = 0; k < 3; ++k)
            planes.push_back(ExtractChannel(paddedWidth, paddedHeight, bitmap, k));

    FixImageSize(bitmap.width(), bitmap.height());
    root = AddImageNode(fileName);
    if (grey) {
        TChannelEntry &e = Channels[ChannelCount];
        AddChannelNode(root, ChannelNames[1][0], 0);
        e.IsYCbCr = false;
        e.Standalone = true;
        e.Samples = std::move(planes[0]);
        StoreTargets(tgPSNR | tgBoost, e);
        ChannelCount += 1;
    } else {
        for (int k = 0; k < 3; ++k) {
            TChannelEntry &e = Channels[ChannelCount + k];
            AddChannelNode(root, ChannelNames[yCbCr][k], k);
            e.IsYCbCr = yCbCr;
            e.Standalone = false;
            e.Samples = std::move(planes[k]);
            StoreTargets(tgPSNR | tgBoost, e);
        }
        // Runs while ChannelCount still points at the first of the three new entries.
        if (yCbCr)
            ConvertToYCbCr(ChannelCount);
        ChannelCount += 3;
    }
    return true;
}

TSamples TFormWavelet::ExtractChannel(int paddedWidth, int paddedHeight, const QImage &bitmap, int kind)
{
    const size_t W = static_cast<size_t>(paddedWidth);
    TSamples plane(new int16_t[W * static_cast<size_t>(paddedHeight)]);
    const int width = bitmap.width(), height = bitmap.height();
    for (int y = 0; y < height; ++y) {
        const uchar *pixel = bitmap.constScanLine(y);  // red, green, blue bytes
        int16_t *row = plane.get() + static_cast<size_t>(y) * W;
        for (int x = 0; x < width; ++x, pixel += 3) {
            const int R = pixel[0], G = pixel[1], B = pixel[2];
            switch (kind) {
            // The weights add up to 65536 and 32768 rounds to nearest, so white (255, 255, 255)
            // gives exactly 255.
            case -1: row[x] = static_cast<int16_t>((19595 * R + 38470 * G + 7471 * B + 32768) >> 16); break;
            case 0: row[x] = static_cast<int16_t>(R); break;
            case 1: row[x] = static_cast<int16_t>(G); break;
            default: row[x] = static_cast<int16_t>(B); break;
            }
        }
        // Padding repeats the last pixel of the row, which avoids a hard edge at the picture's
        // border. The width must be at least 1.
        for (size_t x = width; x < W; ++x)
            row[x] = row[width - 1];
    }
    // The bottom padding copies the last row after its right end was filled, so the corner is
    // covered too.
    const int16_t *last = plane.get() + static_cast<size_t>(height - 1) * W;
    for (int y = height; y < paddedHeight; ++y)
        std::memcpy(plane.get() + static_cast<size_t>(y) * W, last, W * sizeof(int16_t));
    return plane;
}

int TFormWavelet::AnalysisProgress(int step, int lastStep, void *user)
{
    auto *info = static_cast<TProgressInfo *>(user);
    if (!info || !info->Bar || info->Count <= 0)
        return 0;
    const int32_t M = info->Bar->maximum();
    // Finished channels count in full and the current one in part. With M = 100, Count = 4, Index
    // = 1 and step 1 of 2, the bar stands at 25 + 12 = 37.
    int32_t position = M * info->Index / info->Count;
    const int32_t divisor = lastStep * info->Count;
    // A channel with a single table entry reports (0, 0): it is done at once.
    position += divisor > 0 ? step * M / divisor : M / info->Count;
    info->Bar->setValue(position);
    info->Bar->window()->repaint();
    // Keeps the window responsive during the analysis, and also lets user input in, which is why
    // LoadImage disables the buttons and holds a busy scope.
    QCoreApplication::processEvents();
    return 0;
}
