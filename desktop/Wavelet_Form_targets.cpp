// The quality and size sliders: their read-outs and the targets they store.
#include <QLineEdit>
#include <QSlider>
#include <QTreeWidget>
#include <cmath>

#include "Wavelet_Form.h"

static QString Fixed(const char *format, double value) { return QString::asprintf(format, value); }

// The which argument is a bit mask, so one call can write either target or both, and a field whose
// bit is absent keeps its value.
void TFormWavelet::StoreTargets(int which, TChannelEntry &entry)
{
    if (which & tgPSNR) {
        const int p = TrackBarPSNR->value();
        // The PSNR slider runs backwards: its minimum means lossless and is stored as an MSE of 0.
        // With a maximum of 70000 and a page step of 1000, position 30000 gives (70000 - 30000) /
        // 1000 = 40 dB.
        if (p == TrackBarPSNR->minimum()) {
            entry.TargetMSE = 0.0f;
        } else {
            const float psnr = static_cast<float>(double(TrackBarPSNR->maximum() - p) / TrackBarPSNR->pageStep());
            entry.TargetMSE = static_cast<float>(wv_psnr_to_mse(psnr));
        }
    }
    if (which & tgBoost)
        entry.Boost = static_cast<float>(double(TrackBarDeltaMSE->value() - TrackBarDeltaMSE->maximum() / 2) / 1000);
}

void TFormWavelet::TrackBarPSNRChange(QObject *sender)
{
    if (!qobject_cast<QSlider *>(sender))
        return;
    const int p = TrackBarPSNR->value();
    if (p == TrackBarPSNR->minimum()) {
        EditPSNR->setText(QStringLiteral("lossless"));
        EditMSE->setText(Fixed("%7.3f", 0.0));
    } else {
        const double psnr = double(TrackBarPSNR->maximum() - p) / TrackBarPSNR->pageStep();
        EditPSNR->setText(Fixed("%7.3f", psnr));
        EditMSE->setText(Fixed("%7.3f", std::sqrt(wv_psnr_to_mse(static_cast<float>(psnr)))));
    }
    for (int e : SelectedEntries())
        StoreTargets(tgPSNR, Channels[e]);
}

void TFormWavelet::TrackBarDeltaMSEChange(QObject *sender)
{
    if (!qobject_cast<QSlider *>(sender))
        return;
    // The middle of the slider is zero. StoreTargets keeps this linear value while the read-out
    // shows its signed square: position 6500 of 10000 stores 1.5 and shows 2.250.
    const float x = static_cast<float>(double(TrackBarDeltaMSE->value() - TrackBarDeltaMSE->maximum() / 2) / 1000);
    const float s = x >= 0 ? x * x : -(x * x);
    EditDeltaMSE->setText(Fixed("%6.3f", s));
    for (int e : SelectedEntries())
        StoreTargets(tgBoost, Channels[e]);
}

void TFormWavelet::TrackBarSizeBPPChange(QObject *sender)
{
    if (!qobject_cast<QSlider *>(sender))
        return;
    const int q = TrackBarSizeBPP->value();
    EditSizeBPP->setText(Fixed("%.3f", q / 1000.0));
    // Widening the first factor keeps the whole product in 64 bits. As q counts thousandths of a
    // bit, the divisor below is 1000 * 8 * 1024: one 128x128 channel at 1500 shows 3.000.
    const int64_t bits = int64_t(ChannelCount) * ImageWidth * ImageHeight * q;
    EditSizeSize->setText(Fixed("%.3f", bits / 8192000.0));
}

void TFormWavelet::UpDownSizeChangingEx(QObject *, bool &allowChange, short newValue, TUpDownDirection)
{
    // Any scale that leaves the slider at least one step is fine.
    const int k = newValue;
    // The range test stands before the shift because a negative or too large shift count is
    // undefined.
    allowChange = k >= 0 && k < 32 && (SizeSliderMax >> k) >= 1;
    if (allowChange)
        TrackBarSizeBPP->setMaximum(static_cast<int>(SizeSliderMax >> k));
}
