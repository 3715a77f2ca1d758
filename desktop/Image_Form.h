// A viewer window: shows one picture at its natural size, with scroll bars
// when the window is smaller, and saves it as a bitmap file.
#ifndef ZEL_DESKTOP_IMAGE_FORM_H
#define ZEL_DESKTOP_IMAGE_FORM_H

#include <QImage>
#include <QWidget>
#include <functional>

#include "dialogs.h"

class QAction;
class QLabel;
class QMenu;
class QScrollArea;

enum TCloseAction { caNone, caHide, caFree };

class TFormImage : public QWidget {
    Q_OBJECT
public:
    explicit TFormImage(QWidget *owner = nullptr);

    QScrollArea *ScrollBox;
    QLabel *Image;
    QMenu *PopupMenu1;
    QAction *SaveasBMP1;
    TFileDialog SaveBMPDialog;
    std::function<void(TFormImage *sender, TCloseAction &action)> CloseHook;

    // Gives the picture control a copy of picture, sized to it.
    void SetPicture(const QImage &picture);
    void ClearPicture();
    const QImage &Picture() const { return picture_; }

    // Window size minus viewing area when both scroll bars show.
    QSize FrameSize() const;

    void FormCreate();
    void FormClose(QObject *sender, TCloseAction &action);
    void SaveasBMP1Click(QObject *sender);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QImage picture_;
};

#endif
