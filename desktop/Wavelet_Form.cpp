/*
 * Runs the main form: start-up from the command line, loading by button or drop, clearing, and
 * turning the tree selection into channel entries. Loaded channels live in Channels, in use up to
 * ChannelCount. Button and drop loads hold a TBusyScope; drops that arrive meanwhile wait in
 * pendingDrops_ and are loaded when the outermost scope ends. With a ZEL file on the command line
 * the form can stay hidden behind its viewer, whose closing then closes the form and emits Closed.
 */
#include "Wavelet_Form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTreeWidget>
#include <QUrl>

#include "Image_Form.h"

const char *const TFormWavelet::ChannelNames[2][16] = {
    {"R", "G", "B", "A", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
    {"Y", "Cb", "Cr", "A", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
};

bool TFormWavelet::IsZelName(const QString &name)
{
    return QFileInfo(name).suffix().compare(QLatin1String("zel"), Qt::CaseInsensitive) == 0;
}

TFormWavelet::TFormWavelet(const QStringList &arguments, QWidget *parent)
    : QWidget(parent), OpenDialog1(TFileDialog::Open, QStringLiteral("Load an image..."),
                                   QStringLiteral("Images (*.zel;*.bmp;*.jpg;*.jpeg)|*.zel;*.bmp;*.jpg;*.jpeg|"
                                                  "Zelimage (*.zel)|*.zel|Bitmaps (*.bmp)|*.bmp|"
                                                  "JPEGs (*.jpg;*.jpeg)|*.jpg;*.jpeg|All Files (*.*)|*.*")),
      SaveDialog1(TFileDialog::Save, QStringLiteral("Save an image..."),
                  QStringLiteral("Zelimage (*.zel)|*.zel|Bitmaps (*.bmp)|*.bmp"), QStringLiteral("zel"))
{
    // FormCreate reads the sliders and check boxes, so they have to exist first.
    CreateControls();
    FormCreate(arguments);
}

TFormWavelet::~TFormWavelet() { FormDestroy(); }

void TFormWavelet::FormCreate(const QStringList &arguments)
{
    ShowMainWindow = false;
    // Overwriting an entry drops its Channel pointer without wv_done_channel, so this must run
    // only while no channel is loaded.
    for (TChannelEntry &e : Channels)
        e = TChannelEntry();
    ImageWidth = ImageHeight = ChannelCount = 0;
    PaddedWidth = PaddedHeight = 0;
    IndexLists = nullptr;

    OriginalView = new TFormImage(this);
    OriginalView->setWindowTitle(QStringLiteral("Original Image"));
    CompressedView = new TFormImage(this);
    CompressedView->setWindowTitle(QStringLiteral("Compressed Image"));

    SizeSliderMax = static_cast<uint32_t>(TrackBarSizeBPP->maximum());
    // The sliders got their values before their signals were connected, so each handler is called
    // once by hand.
    TrackBarSizeBPPChange(TrackBarSizeBPP);
    TrackBarDeltaMSEChange(TrackBarDeltaMSE);
    TrackBarPSNRChange(TrackBarPSNR);

    {
        TFormImage probe;
        const QSize frame = probe.FrameSize();
        FrameWidth = frame.width();
        FrameHeight = frame.height();
    }

    // On a 1920 by 1080 screen at the origin the centre is (959, 539) and that of the 415 by 538
    // form (207, 268), which puts the window at (752, 271).
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());

    for (const QString &argument : arguments) {
        if (!IsZelName(argument))
            continue;
        // Stops at the first ZEL file that yields channels; one that yields none lets the next be
        // tried.
        LoadImage(argument, false, false, true);
        if (ChannelCount > 0)
            break;
    }
    if (ChannelCount == 0) {
        ShowMainWindow = true;
        // The other pictures go into the channel table instead; ZEL names are skipped because the
        // loop above has tried them.
        for (const QString &argument : arguments)
            if (!IsZelName(argument))
                LoadImage(argument, CheckBoxGreyScale->isChecked(), CheckBoxYCbCr->isChecked(), false);
    }
    if (ShowMainWindow)
        setAcceptDrops(true);
    else
        OriginalView->CloseHook = [this](TFormImage *sender, TCloseAction &action) { CloseFromViewer(sender, action); };
    if (ShowMainWindow)
        show();
}

// Releases the channels but leaves ChannelCount and IndexLists alone. Callers reset both
// afterwards, not before, because the loop runs up to ChannelCount.
void TFormWavelet::FreeEntries()
{
    // The shared index lists go with the first channel that exists.
    bool listsFreed = false;
    for (int i = 0; i < ChannelCount; ++i) {
        TChannelEntry &e = Channels[i];
        e.Samples.reset();
        e.Decoded.reset();
        if (e.Channel) {
            wv_done_channel(e.Channel, listsFreed ? 0 : 1);
            listsFreed = true;
        }
        e.Channel = nullptr;
    }
}

void TFormWavelet::FormDestroy()
{
    // Controls going away must not call back into a half-destroyed form.
    for (QObject *child : findChildren<QObject *>())
        QObject::disconnect(child, nullptr, this, nullptr);
    delete OriginalView;
    OriginalView = nullptr;
    delete CompressedView;
    CompressedView = nullptr;
    FreeEntries();
    ChannelCount = 0;
    IndexLists = nullptr;
}

void TFormWavelet::EnableButtons()
{
    ButtonKompress->setEnabled(ChannelCount > 0);
    ButtonLoad->setEnabled(ChannelCount < MaxChannels);
    ButtonClear->setEnabled(true);
}

void TFormWavelet::DisableButtons()
{
    ButtonKompress->setEnabled(false);
    ButtonLoad->setEnabled(false);
    ButtonClear->setEnabled(false);
}

void TFormWavelet::ButtonLoadClick(QObject *)
{
    if (busy_)
        return;
    TBusyScope busy(*this);
    const bool grey = CheckBoxGreyScale->isChecked();
    // A colour picture needs three free entries, a grey one a single entry: with 14 of 16 taken,
    // 14 + 3 is 17 and is refused, while 14 + 1 still fits.
    if ((ChannelCount + 1 <= MaxChannels && grey) || (ChannelCount + 3 <= MaxChannels && !grey)) {
        if (OpenDialog1.Execute(this)) {
            Stats.clear();
            LoadImage(OpenDialog1.FileName, grey, CheckBoxYCbCr->isChecked(), false);
        }
    } else {
        ShowErrorMessage(this, QStringLiteral("Not enough free channels!"));
    }
}

void TFormWavelet::CheckBoxGreyScaleClick(QObject *) { CheckBoxYCbCr->setEnabled(!CheckBoxGreyScale->isChecked()); }

void TFormWavelet::CheckBoxStayOnTopClick(QObject *)
{
    // Read before the flag changes, because a form that was hidden must stay hidden.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, CheckBoxStayOnTop->isChecked());
    if (wasVisible)
        show();  // changing the flags hides the window
}

void TFormWavelet::ButtonClearClick(QObject *)
{
    if (busy_)
        return;
    Stats.clear();
    FreeEntries();
    ChannelCount = 0;
    PaddedWidth = PaddedHeight = ImageWidth = ImageHeight = 0;
    IndexLists = nullptr;
    TrackBarSizeBPPChange(TrackBarSizeBPP);
    // ChannelCount is already 0, so if dropping the nodes signals a selection change,
    // SelectedEntries returns nothing.
    TreeViewChannels->clear();
    OriginalView->hide();
    OriginalView->ClearPicture();
    CompressedView->hide();
    CompressedView->ClearPicture();
    ButtonKompress->setEnabled(false);
    ButtonLoad->setEnabled(true);
    GroupBoxChannels->setTitle(QStringLiteral("Channels:"));
    for (QLineEdit *e : {EditBits, EditKiloBytes, EditBPP, EditOutPSNR, EditOutMSE, EditOutRMSE})
        e->clear();
    PaintBoxGraph->update();
}

void TFormWavelet::WMDropFiles(const QStringList &files)
{
    if (busy_) {
        pendingDrops_.push_back(files);
        return;
    }
    TBusyScope busy(*this);
    Stats.clear();
    for (const QString &name : files)
        LoadImage(name, CheckBoxGreyScale->isChecked(), CheckBoxYCbCr->isChecked(), false);
}

void TFormWavelet::RunPendingDrops()
{
    while (!pendingDrops_.empty() && busy_ == 0) {
        const QStringList files = pendingDrops_.front();
        // Taken off the queue before loading, because the scope in WMDropFiles calls this method
        // again when it ends. With two lists waiting, the end of the first load starts the second
        // from that nested call, and the outer loop then finds the queue empty.
        pendingDrops_.erase(pendingDrops_.begin());
        WMDropFiles(files);
    }
}

void TFormWavelet::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            return;
        }
}

void TFormWavelet::dropEvent(QDropEvent *event)
{
    QStringList files;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    if (files.isEmpty())
        return;
    event->acceptProposedAction();
    WMDropFiles(files);
}

void TFormWavelet::CloseFromViewer(TFormImage *, TCloseAction &) { close(); }

void TFormWavelet::closeEvent(QCloseEvent *event)
{
    event->accept();
    emit Closed();
}

// A null node gives 0, the same word as entry 0 at place 0, so callers must test for null
// themselves.
uint32_t TFormWavelet::NodeData(const QTreeWidgetItem *node) { return node ? node->data(0, Qt::UserRole).toUInt() : 0; }

std::vector<int> TFormWavelet::SelectedEntries() const
{
    const QTreeWidgetItem *node = TreeViewChannels->currentItem();
    if (!node)
        return {};
    // 0x00040002 means first entry 4 and place 2, so entry 6.
    const uint32_t word = NodeData(node);
    const int first = static_cast<int>(word >> 16);
    const int a = first + static_cast<int>(word & 0xFFFF);
    if (a >= ChannelCount)
        return {};
    if (node->parent() || Channels[first].Standalone)
        return {a};
    // The top node of a colour image stands for its first three entries, even when more follow:
    // first 3 gives {3, 4, 5} and needs a ChannelCount of at least 6.
    if (first + 2 >= ChannelCount)
        return {};
    return {first, first + 1, first + 2};
}
