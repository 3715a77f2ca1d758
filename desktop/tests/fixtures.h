// Small pictures, ZEL files and scripted dialog answers for the form tests.
#ifndef ZEL_DESKTOP_TEST_FIXTURES_H
#define ZEL_DESKTOP_TEST_FIXTURES_H

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "dialogs.h"

// A colour picture whose three channels differ everywhere.
QImage ColourPattern(int width, int height);
// A grey picture with some texture, value (x * 7 + y * 13 + x * y) & 255.
QImage GreyPattern(int width, int height);

// Palette BMPs as a paint program writes them (Qt cannot write 4 bits).
void WritePaletteBmp(const QString &path, int bitsPerPixel, const std::vector<QRgb> &palette, int width, int height);

// A lossless ZEL file of the given padded planes, behind the colour bit.
bool WriteZel(const QString &path, const std::vector<std::vector<int16_t>> &planes, int width, int height,
              bool colourBit);
// Padded plane of w x h samples, value(x, y) inside, repeated into the padding.
std::vector<int16_t> PaddedPlane(int width, int height, int (*value)(int x, int y));

// Answers file dialogs from a list (an empty answer cancels) and records
// every error box.
class TScriptedDialogs : public DialogSeam {
public:
    TScriptedDialogs() { SetDialogSeam(this); }
    ~TScriptedDialogs() override { SetDialogSeam(nullptr); }
    QString AskFileName(const TFileDialog &dialog) override;
    void ShowError(const QString &text) override { errors << text; }
    bool AskYesNo(const QString &text) override;

    QStringList answers;
    QList<bool> replies;      // to questions, in order; No when none is left
    QStringList questions;    // their texts
    long questionRssKiB = 0;  // the resident size when the last one was asked
    QStringList asked;        // dialog titles, in order
    QStringList errors;
};

#endif
