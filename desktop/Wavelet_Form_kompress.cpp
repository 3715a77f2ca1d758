// The compression run and the graph of kept and dropped bit-planes.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Image_Form.h"
#include "Wavelet_Form.h"
#include "image_io.h"

// Compresses the analysed channels, decodes the result at once to measure and show the loss, and
// draws the bit-planes of each block as a graph. The run places the bits first, copies the
// placement into Stats, encodes to a file or to memory, then reads that stream back into the
// Decoded planes of the channel table. TreeViewChannelsChange then refreshes the result fields and
// viewers from those planes. Stats is the link to the painting code, which reads only this copy
// because the library's settings are released at the end of the run.
void TFormWavelet::ButtonKompressClick(QObject *)
{
    // Loading processes events while it analyses, so a click can arrive in the middle of other
    // work; busy_ turns it away.
    if (busy_)
        return;
    TBusyScope busy(*this);
    // Zeroed, so an entry that was not filled reads as null in the placement check below.
    wv_channel_settings *settings[MaxChannels] = {};
    for (QLineEdit *e : {EditBits, EditKiloBytes, EditBPP, EditOutPSNR, EditOutMSE, EditOutRMSE})
        e->clear();
    const int n = ChannelCount;
    if (n == 0)
        return;
    // An entry has no Channel if it was loaded for viewing only, or if analysis stopped at it or
    // at an earlier channel of the same load.
    for (int i = 0; i < n; ++i)
        if (!Channels[i].Channel) {
            ShowErrorMessage(this, QStringLiteral("Not every channel could be analysed: clear and load again!"));
            return;
        }
    // Held in 64 bits because the products below can pass the int range: 3 channels of 30000 x
    // 30000 are 2.7 billion samples.
    const int64_t W = ImageWidth, H = ImageHeight;

    wv_channel_request requests[MaxChannels] = {};
    int total;
    // The quality page passes a target MSE for each channel and a budget of 0. The other page
    // passes a bit budget for all channels together, with weights in place of the targets.
    if (PageControlSettings->currentWidget() == TabSheetQuality) {
        for (int i = 0; i < n; ++i) {
            requests[i].channel = Channels[i].Channel;
            requests[i].target = Channels[i].TargetMSE;
        }
        total = wv_init_multi_channels(0, 1.0f, n, requests, settings);
    } else {
        for (int i = 0; i < n; ++i) {
            const float x = Channels[i].Boost;
            // The weight is the fourth power of the boost, which loses the sign, so a positive
            // boost is marked by negating it: 2 gives -16, -2 gives 16 and 0 stays 0.
            float w = (x * x) * (x * x);
            if (x > 0)
                w = -w;
            requests[i].channel = Channels[i].Channel;
            requests[i].target = w;
        }
        // Huge pictures could pass the int range; such a budget means "no limit".
        const int64_t budget = std::min<int64_t>(int64_t(n) * W * H * TrackBarSizeBPP->value() / 1000, INT_MAX);
        total = wv_init_multi_channels(static_cast<int>(budget), 0.0f, n, requests, settings);
    }
    // Emptied before the outcome is known, so a failed run does not leave the blocks of an earlier
    // one behind.
    Stats.clear();

    bool placed = total > 0;
    for (int i = 0; i < n; ++i)
        placed = placed && settings[i];
    if (placed) {
        Stats.resize(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < settings[i]->block_count; ++j) {
                const wv_block_setting &b = settings[i]->blocks[j];
                TStatBlock s;
                s.Quantiser = b.quantiser;
                s.Bits = b.bits;
                s.Planes = b.planes;
                Stats[i].push_back(s);
            }
        PaintBoxGraph->update();

        QString fileName;
        bool asBitmap = false;
        if (CheckBoxSave->isChecked() && SaveDialog1.Execute(this)) {
            fileName = SaveDialog1.FileName;
            asBitmap = QFileInfo(fileName).suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0;
        }
        // Kept in a variable because the pointer from constData() is used twice, for writing and
        // for reading back.
        const QByteArray path = QFile::encodeName(fileName);
        bit_file *stream = nullptr;
        if (!fileName.isEmpty() && !asBitmap) {
            stream = bit_open(path.constData(), "wb", 0);
            if (!stream)
                fileName.clear();
        }
        // Memory serves when nothing is to be saved, when a BMP was chosen, or when the file could
        // not be opened. The size is in bits, with 1024 to spare beyond the placed total.
        if (!stream)
            stream = bit_open(nullptr, "wm", total + 1024);
        if (stream) {
            // One colour bit precedes the encoder's data. Each reader of a stream has to take it
            // off first, as the read-back below and LoadZel do.
            bit_write(Channels[0].IsYCbCr ? 1u : 0u, 1, stream);
            wv_encode_channels(n, settings, stream);
            unsigned char *buffer = nullptr;
            const int written = bit_close(stream, &buffer);
            // A null buffer means the stream went to the file, which is then reopened by its path.
            bit_file *stream2 = buffer ? bit_open(buffer, "rm", written) : bit_open(path.constData(), "rb", written);
            if (!stream2) {
                std::free(buffer);
            } else {
                bit_read(1, stream2);
                wv_decoded_channels *decoded = wv_init_decode_channels(0, stream2);
                // The copy below takes planeSize samples from each of n channels, so any other
                // geometry would read or fill the wrong amount.
                if (decoded &&
                    (decoded->channels != n || decoded->width != PaddedWidth || decoded->height != PaddedHeight)) {
                    wv_done_decode_channels(decoded);
                    decoded = nullptr;
                }
                if (decoded) {
                    const size_t planeSize = size_t(PaddedWidth) * PaddedHeight;
                    for (int i = 0; i < n; ++i) {
                        TChannelEntry &e = Channels[i];
                        e.Decoded.reset(new int16_t[planeSize]);
                        std::memcpy(e.Decoded.get(), decoded->channel_samples[i], planeSize * sizeof(int16_t));
                        wv_calc_psnr(e.Samples.get(), e.Decoded.get(), ImageWidth, ImageHeight, PaddedWidth,
                                     &e.ResultMSE);
                    }
                    wv_done_decode_channels(decoded);
                    EditBits->setText(QString::number(written));
                    // The count is in bits and 8192 bits make a kilobyte, so 81920 shows as
                    // 10.000. The next field divides by the unpadded samples of all channels:
                    // 1,500,000 bits for 3 channels of 1000 x 1000 give 0.500.
                    EditKiloBytes->setText(QString::asprintf("%7.3f", written / 8192.0));
                    EditBPP->setText(QString::asprintf("%7.3f", written / double(n * W * H)));
                    // Has to come before the bitmap is written, since this call renders the
                    // decoded planes into CompressedView, whose picture is what gets saved.
                    TreeViewChannelsChange(TreeViewChannels, TreeViewChannels->currentItem());
                    if (!fileName.isEmpty() && asBitmap && !WriteBitmap24(CompressedView->Picture(), fileName))
                        ShowErrorMessage(this, QStringLiteral("Cannot write the file \"%1\"!").arg(fileName));
                }
                bit_close(stream2, buffer);
            }
        }
    }
    // No path returns between the placement and this loop, so the settings are released after a
    // failed run too.
    for (int i = 0; i < n; ++i)
        wv_done_channel_settings(settings[i]);
}

// Fills left <= x < right, top <= y < bottom.
static void FillBox(QPainter &canvas, int left, int top, int right, int bottom, const QColor &colour)
{
    // Empty boxes are normal here, for instance when there are more blocks than pixels or when a
    // block has the full number of planes.
    if (right > left && bottom > top)
        canvas.fillRect(left, top, right - left, bottom - top, colour);
}

// Gives each block a column, split into one strip for each channel in view. From the top, a strip
// has the background for planes the block lacks, then Quantiser rows in black, then white.
void TFormWavelet::PaintBoxGraphPaint(QObject *sender)
{
    auto *box = qobject_cast<TPaintBox *>(sender);
    if (!box || !box->Canvas())
        return;
    QPainter &canvas = *box->Canvas();
    const int W = box->width(), H = box->height();
    const QColor own = box->Color();
    const int lists = static_cast<int>(Stats.size());

    int first = 0, last = lists - 1;
    const QTreeWidgetItem *node = TreeViewChannels->currentItem();
    if (lists > 0 && node) {
        // The upper 16 bits hold the image's first channel and the lower 16 the offset within it:
        // 0x00030001 is channel 4.
        const uint32_t word = NodeData(node);
        const int f = static_cast<int>(word >> 16);
        const int a = f + static_cast<int>(word & 0xFFFF);
        if (a < ChannelCount) {
            if (node->parent() || Channels[f].Standalone)
                first = last = a;
            else {
                first = f;
                last = f + 2;
            }
        }
    }
    // Stats may be older than the channel table. With 3 lists and channel 3 selected, first is 3
    // and last becomes 2, so the loops do not run, Nb stays 0 and the function returns before
    // dividing by Nb or m.
    last = std::min(last, lists - 1);
    const int m = last - first + 1;

    int Nb = 0, D = 0;
    for (int i = first; i <= last; ++i) {
        Nb = std::max(Nb, static_cast<int>(Stats[i].size()));
        for (const TStatBlock &b : Stats[i])
            D = std::max(D, b.Planes);
    }
    if (Nb == 0) {
        canvas.fillRect(0, 0, W, H, own);
        return;
    }
    // Keeps the divisions below valid when every block has 0 planes.
    const int Dd = std::max(1, D);
    for (int i = first; i <= last; ++i)
        for (int j = 0; j < static_cast<int>(Stats[i].size()); ++j) {
            const TStatBlock &b = Stats[i][j];
            // Neighbouring columns compute their common edge by the same formula, so rounding
            // leaves no gap: W = 100 and Nb = 3 give edges 0, 33, 66, 100.
            const int x0 = j * W / Nb, x1 = (j + 1) * W / Nb;
            const int l = x0 + (i - first) * (x1 - x0) / m;
            const int r = x0 + (i - first + 1) * (x1 - x0) / m;
            // With D = 8, H = 80 and a block of 6 planes and Quantiser 2, y1 is 20 and y2 is 40.
            const int y1 = (D - b.Planes) * H / Dd;
            const int y2 = (D - b.Planes + b.Quantiser) * H / Dd;
            FillBox(canvas, l, 0, r, y1, own);
            FillBox(canvas, l, y1, r, y2, Qt::black);
            FillBox(canvas, l, y2, r, H, Qt::white);
        }
    const QColor grey(128, 128, 128), silver(192, 192, 192);
    for (int t = 0; t < Nb; ++t) {
        const int x0 = t * W / Nb, x1 = (t + 1) * W / Nb;
        if (t > 0)
            canvas.fillRect(x0, 0, 1, H, grey);
        for (int f = 1; f < m; ++f)
            canvas.fillRect(x0 + f * (x1 - x0) / m, 0, 1, H, silver);
    }
    for (int e = 1; e < D; ++e)
        canvas.fillRect(0, e * H / D, W, 1, grey);
}
