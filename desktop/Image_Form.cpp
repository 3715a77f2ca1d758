/*
 * Keeps one picture in two forms that must change together: the image picture_, which saving
 * reads, and the pixmap on a label inside a scroll area, which the user sees. SetPicture and
 * ClearPicture update both. Closing runs from closeEvent through FormClose to CloseHook, when one
 * is set, and then only hides the window, so its owner can fill and show it again.
 */
#include "Image_Form.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "image_io.h"

TFormImage::TFormImage(QWidget *owner)
    : QWidget(owner, Qt::Tool), ScrollBox(new QScrollArea(this)), Image(new QLabel), PopupMenu1(new QMenu(this)),
      SaveasBMP1(new QAction(QStringLiteral("Save as BMP..."), this)),
      SaveBMPDialog(TFileDialog::Save, QStringLiteral("Save as BMP..."), QStringLiteral("Bitmaps (*.bmp)|*.bmp"),
                    QStringLiteral("bmp"))
{
    setObjectName(QStringLiteral("FormImage"));
    setWindowTitle(QStringLiteral("Image"));
    resize(500, 500);

    ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
    ScrollBox->setFrameShape(QFrame::NoFrame);
    // With resizing off the scroll area leaves the label at the size SetPicture gives it;
    // otherwise it would fit the label to the viewport.
    ScrollBox->setWidgetResizable(false);
    ScrollBox->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image->setObjectName(QStringLiteral("Image"));
    Image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image->resize(0, 0);
    ScrollBox->setWidget(Image);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ScrollBox);

    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    SaveasBMP1->setObjectName(QStringLiteral("SaveasBMP1"));
    SaveasBMP1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    SaveasBMP1->setShortcutContext(Qt::WindowShortcut);
    PopupMenu1->addAction(SaveasBMP1);
    // Adding the action to the window as well keeps Ctrl+S working while the menu is closed.
    addAction(SaveasBMP1);
    connect(SaveasBMP1, &QAction::triggered, this, [this] { SaveasBMP1Click(SaveasBMP1); });
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenu1->popup(mapToGlobal(pos)); });

    FormCreate();
}

void TFormImage::FormCreate() { CloseHook = nullptr; }

void TFormImage::SetPicture(const QImage &picture)
{
    // A deep copy, so the caller may reuse or free the pixels behind picture.
    picture_ = picture.copy();
    Image->setPixmap(QPixmap::fromImage(picture_));
    Image->resize(picture_.size());
}

void TFormImage::ClearPicture()
{
    picture_ = QImage();
    Image->clear();
    Image->resize(0, 0);
}

QSize TFormImage::FrameSize() const
{
    const QStyle *s = ScrollBox->style();
    int bars = s->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ScrollBox);
    if (s->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, ScrollBox))
        bars += s->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, ScrollBox);
    // Twice the frame width covers both sides. NoFrame makes it 0 here, so only the bars count: an
    // extent of 17 without spacing gives 17 by 17.
    const int border = 2 * ScrollBox->frameWidth();
    return QSize(border + bars, border + bars);
}

void TFormImage::FormClose(QObject *, TCloseAction &action)
{
    if (CloseHook)
        CloseHook(this, action);
}

void TFormImage::closeEvent(QCloseEvent *event)
{
    TCloseAction action = caHide;
    FormClose(this, action);
    event->accept();  // the window only hides; its owner shows it again
}

void TFormImage::SaveasBMP1Click(QObject *)
{
    // Cleared before each run, so a value left by an earlier save cannot decide this one.
    SaveBMPDialog.ExtensionDifferent = false;
    if (!SaveBMPDialog.Execute(this))
        return;
    QString name = SaveBMPDialog.FileName;
    if (SaveBMPDialog.ExtensionDifferent) {
        // Only the last suffix is swapped and the dot stays: photo.png loses png and becomes
        // photo.bmp.
        const QFileInfo info(name);
        const QString suffix = info.suffix();
        name.chop(suffix.size());
        name += QStringLiteral("bmp");
    }
    if (!WriteBitmap24(picture_, name))
        ShowErrorMessage(this, QStringLiteral("Cannot write the file \"%1\"!").arg(name));
}
