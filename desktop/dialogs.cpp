/*
 * Asks the user for file names, confirmations and error acknowledgements, either through real Qt
 * dialogs or through an installed seam. Execute takes the raw name from one of the two sources and
 * then runs the same extension handling on it, so scripted answers are completed and judged like
 * real ones. The seam is one global pointer that is not owned here, so whoever installs it must
 * reset it before destroying it.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace {
DialogSeam *g_seam = nullptr;
}

void SetDialogSeam(DialogSeam *seam) { g_seam = seam; }

TFileDialog::TFileDialog(Kind kind, QString title, QString filter, QString defaultExt)
    : DialogKind(kind), Title(std::move(title)), Filter(std::move(filter)), DefaultExt(std::move(defaultExt))
{
}

QString TFileDialog::QtFilter(const QString &filter)
{
    const QStringList parts = filter.split('|');
    QStringList result;
    // Fields are taken in pairs, so a last description without patterns is dropped. "Bitmap
    // (*.bmp)|*.bmp;*.dib" becomes "Bitmap (*.bmp *.dib)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const int paren = description.indexOf(" (");
        if (paren >= 0)
            description.truncate(paren);
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        result << description + " (" + patterns + ")";
    }
    return result.join(";;");
}

bool TFileDialog::Execute(QWidget *parent)
{
    QString name;
    if (g_seam) {
        name = g_seam->AskFileName(*this);
    } else {
        QFileDialog dialog(parent, Title);
        dialog.setNameFilter(QtFilter(Filter));
        // The name may still gain DefaultExt below, after the dialog has closed.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        if (DialogKind == Open) {
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            dialog.setFileMode(QFileDialog::ExistingFile);
        } else {
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
        }
        if (!FileName.isEmpty())
            dialog.selectFile(FileName);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            name = dialog.selectedFiles().first();
    }
    // Cancelling leaves FileName and ExtensionDifferent as they were.
    if (name.isEmpty())
        return false;
    const QString suffix = QFileInfo(name).suffix();
    // With DefaultExt "zel", "saved" becomes "saved.zel", while "preview.BMP" is kept and sets
    // ExtensionDifferent.
    if (suffix.isEmpty() && !DefaultExt.isEmpty()) {
        name += '.' + DefaultExt;
        ExtensionDifferent = false;
    } else {
        ExtensionDifferent = !DefaultExt.isEmpty() && suffix.compare(DefaultExt, Qt::CaseInsensitive) != 0;
    }
    FileName = name;
    return true;
}

void ShowErrorMessage(QWidget *parent, const QString &text)
{
    if (g_seam) {
        g_seam->ShowError(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    box.exec();
}

bool AskQuestion(QWidget *parent, const QString &text)
{
    if (g_seam)
        return g_seam->AskYesNo(text);
    return QMessageBox::question(parent, QStringLiteral("Open"), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
