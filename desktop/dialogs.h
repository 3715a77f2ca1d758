// File dialogs and error boxes. Every question to the user goes through
// here, so a test can install a DialogSeam and answer without a person.
#ifndef ZEL_DESKTOP_DIALOGS_H
#define ZEL_DESKTOP_DIALOGS_H

#include <QString>

class QWidget;

class TFileDialog {
public:
    enum Kind { Open, Save };
    TFileDialog(Kind kind, QString title, QString filter, QString defaultExt = QString());

    Kind DialogKind;
    QString Title;
    // "Description|patterns|Description|patterns", patterns separated by ';'.
    QString Filter;
    // Without the dot; appended to a chosen name that has no extension.
    QString DefaultExt;
    QString FileName;
    // Set by Execute when the chosen name's extension is not DefaultExt.
    bool ExtensionDifferent = false;

    // Asks for a file name; false when the user cancels.
    bool Execute(QWidget *parent);

    // The filter in the form QFileDialog understands.
    static QString QtFilter(const QString &filter);
};

class DialogSeam {
public:
    virtual ~DialogSeam() = default;
    // The raw answer of the user: a file name, or an empty string to cancel.
    virtual QString AskFileName(const TFileDialog &dialog) = 0;
    virtual void ShowError(const QString &text) = 0;
    // A question with Yes and No: true for Yes.  Seams that never expect
    // one answer No.
    virtual bool AskYesNo(const QString &text)
    {
        (void)text;
        return false;
    }
};

// nullptr restores the real dialogs.
void SetDialogSeam(DialogSeam *seam);

// A modal error box with a single OK button.
void ShowErrorMessage(QWidget *parent, const QString &text);

// A modal question with Yes and No (No the default); true for Yes.
bool AskQuestion(QWidget *parent, const QString &text);

#endif
