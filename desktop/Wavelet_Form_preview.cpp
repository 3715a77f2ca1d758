// The selection of the channel tree: sliders, result fields and both viewers.
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QTreeWidget>
#include <cmath>
#include <cstring>

#include "Image_Form.h"
#include "Wavelet_Form.h"

// Shows whatever is selected in the channel tree: it sets the sliders, fills the result fields and
// renders the planes into the original and compressed viewers. TreeViewChannelsChange leads,
// decoding the node's word into either a single channel, shown as grey, or a group of three, shown
// in colour. RenderPreview turns the planes into pixels and ShowViewer places the window. The
// compression run calls the same handler once the Decoded planes are filled.
void TFormWavelet::RenderPreview(QImage &bitmap, const int16_t *red, const int16_t *green, const int16_t *blue,
                                 bool yCbCr) const
{
    // The colour conversion works in place, so it gets copies of the rows; otherwise each preview
    // would alter the channel's own samples. One buffer of three rows serves the whole picture.
    std::vector<int16_t> scratch(yCbCr ? 3 * size_t(PaddedWidth) : 0);
    for (int y = 0; y < ImageHeight; ++y) {
        const size_t offset = size_t(y) * PaddedWidth;
        const int16_t *r = red + offset, *g = green + offset, *b = blue + offset;
        if (yCbCr) {
            int16_t *s0 = scratch.data(), *s1 = s0 + PaddedWidth, *s2 = s1 + PaddedWidth;
            std::memcpy(s0, r, PaddedWidth * sizeof(int16_t));
            std::memcpy(s1, g, PaddedWidth * sizeof(int16_t));
            std::memcpy(s2, b, PaddedWidth * sizeof(int16_t));
            wv_ycbcr_to_rgb(PaddedWidth, s0, s1, s2);
            r = s0;
            g = s1;
            b = s2;
        }
        uchar *pixel = bitmap.scanLine(y);
        for (int x = 0; x < ImageWidth; ++x, pixel += 3) {
            // Negative samples (chroma) show their magnitude.
            pixel[0] = static_cast<uchar>(std::min(255, std::abs(int(r[x]))));
            // -40 shows as 40, and -300 is capped at 255.
            pixel[1] = static_cast<uchar>(std::min(255, std::abs(int(g[x]))));
            pixel[2] = static_cast<uchar>(std::min(255, std::abs(int(b[x]))));
        }
    }
}

void TFormWavelet::ShowResults(float mse)
{
    EditOutRMSE->setText(QString::asprintf("%7.3f", std::sqrt(double(mse))));
    EditOutMSE->setText(QString::asprintf("%7.3f", double(mse)));
    // An MSE of 0 has no finite PSNR, so a word takes its place.
    EditOutPSNR->setText(mse == 0.0f ? QStringLiteral("lossless") : QString::asprintf("%7.3f", wv_mse_to_psnr(mse)));
}

void TFormWavelet::ShowViewer(TFormImage *view, const QImage &bitmap, bool centre)
{
    const QSize limit(ImageWidth + FrameWidth, ImageHeight + FrameHeight);
    view->setMaximumSize(limit);
    view->SetPicture(bitmap);
    if (centre) {
        // Shown alone, the viewer is the program's ordinary window.
        if (view->windowFlags() & Qt::Tool)
            view->setWindowFlags(Qt::Window);
        view->resize(limit);
        QScreen *screen = QGuiApplication::primaryScreen();
        const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, limit.width(), limit.height());
        // A window taller than the work area starts at its top edge and is then cut to fit: 1200
        // rows on a 1000-row area give an offset of 0 and a height of 1000.
        const int top = std::max(0, (work.height() - view->height()) / 2) + work.top();
        const int height = std::min(work.height(), view->height());
        const int left = std::max(0, (work.width() - view->width()) / 2) + work.left();
        const int width = std::min(work.width(), view->width());
        view->move(left, top);
        view->resize(width, height);
    }
    view->show();
}

void TFormWavelet::TreeViewChannelsChange(QObject *, QTreeWidgetItem *node)
{
    if (!node)
        return;
    const uint32_t word = NodeData(node);
    const int f = static_cast<int>(word >> 16);
    const int a = f + static_cast<int>(word & 0xFFFF);
    if (a >= ChannelCount)
        return;
    const bool channelLevel = node->parent() || Channels[f].Standalone;
    // A colour group reads entries f to f + 2, so all three must be in the table.
    if (!channelLevel && f + 2 >= ChannelCount)
        return;

    PaintBoxGraph->update();
    QImage bitmap(ImageWidth, ImageHeight, QImage::Format_RGB888);
    if (bitmap.isNull())
        return;

    bool resultsShown = false;
    if (channelLevel) {
        const TChannelEntry &e = Channels[a];
        // A target of 0 puts the slider at its minimum without computing a PSNR.
        int psnrPosition = TrackBarPSNR->minimum();
        // A higher PSNR lies further down the scale: with a maximum of 1000 and a page step of 10,
        // 40 dB gives 600.
        if (e.TargetMSE != 0.0f)
            psnrPosition = TrackBarPSNR->maximum() -
                           static_cast<int>(std::nearbyint(wv_mse_to_psnr(e.TargetMSE) * TrackBarPSNR->pageStep()));
        TrackBarPSNR->setValue(std::clamp(psnrPosition, TrackBarPSNR->minimum(), TrackBarPSNR->maximum()));
        // Zero boost lies in the middle, and a step is a thousandth: with a maximum of 4000, a
        // boost of 0.5 gives 2500.
        TrackBarDeltaMSE->setValue(static_cast<int>(std::nearbyint(double(e.Boost) * 1000)) +
                                   TrackBarDeltaMSE->maximum() / 2);
        if (e.Decoded) {
            ShowResults(e.ResultMSE);
            resultsShown = true;
        }
        const int16_t *grey = e.Samples.get();
        RenderPreview(bitmap, grey, grey, grey, false);
    } else {
        RenderPreview(bitmap, Channels[f].Samples.get(), Channels[f + 1].Samples.get(), Channels[f + 2].Samples.get(),
                      Channels[f].IsYCbCr);
    }

    // Without a result for the selected channel, the fields show the mean MSE over all decoded
    // channels in the table, not just this image's. MSEs of 2 and 4 give 3, and PSNR is derived
    // from that mean.
    if (!resultsShown) {
        float sum = 0.0f;
        int count = 0;
        for (int i = 0; i < ChannelCount; ++i)
            if (Channels[i].Decoded) {
                sum += Channels[i].ResultMSE;
                ++count;
            }
        if (count == 0) {
            EditOutRMSE->clear();
            EditOutMSE->clear();
            EditOutPSNR->clear();
        } else {
            ShowResults(sum / static_cast<float>(count));
        }
    }

    ShowViewer(OriginalView, bitmap, !ShowMainWindow);

    // Channels loaded after the last run have no Decoded plane yet; the compressed viewer is then
    // left as it is.
    if (Channels[f].Decoded) {
        if (channelLevel) {
            if (!Channels[a].Decoded)
                return;
            const int16_t *grey = Channels[a].Decoded.get();
            // Drawing into the same bitmap again is fine even if the first viewer keeps a copy,
            // because QImage shares its data implicitly and scanLine detaches it before writing.
            RenderPreview(bitmap, grey, grey, grey, false);
        } else {
            if (!Channels[f + 1].Decoded || !Channels[f + 2].Decoded)
                return;
            RenderPreview(bitmap, Channels[f].Decoded.get(), Channels[f + 1].Decoded.get(),
                          Channels[f + 2].Decoded.get(), Channels[f].IsYCbCr);
        }
        ShowViewer(CompressedView, bitmap, false);
    }
}
