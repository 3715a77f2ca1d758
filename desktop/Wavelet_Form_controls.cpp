// Builds the controls of the main window at their designed places.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Wavelet_Form.h"

namespace {

// Names a new widget and hands back the same pointer with its own type, so creation and naming fit
// in one expression. Names, captions and hints passed to these helpers are read as Latin-1, so
// UTF-8 beyond ASCII would come out garbled.
template <class T> T *Named(T *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// An ampersand in caption makes the next letter the Alt shortcut: &Load... answers to Alt+L. The
// parent owns the button, as with the other helpers here.
QPushButton *Button(QWidget *parent, const char *name, const char *caption, const char *hint)
{
    auto *b = Named(new QPushButton(QString::fromLatin1(caption), parent), name);
    b->setToolTip(QString::fromLatin1(hint));
    return b;
}

QCheckBox *CheckBox(QWidget *parent, const char *name, const char *caption, const char *hint)
{
    auto *c = Named(new QCheckBox(QString::fromLatin1(caption), parent), name);
    c->setToolTip(QString::fromLatin1(hint));
    return c;
}

QGroupBox *GroupBox(QWidget *parent, const char *name, const char *caption)
{
    return Named(new QGroupBox(QString::fromLatin1(caption), parent), name);
}

// A read-only field refuses typing, but its text can still be selected and copied, and code can
// set it.
QLineEdit *Edit(QWidget *parent, const char *name, const char *hint, bool readOnly)
{
    auto *e = Named(new QLineEdit(parent), name);
    e->setToolTip(QString::fromLatin1(hint));
    e->setReadOnly(readOnly);
    return e;
}

// Labels size themselves to their text and keep to the right edge.
void Label(QWidget *parent, const char *name, const char *caption, int left, int top)
{
    auto *l = Named(new QLabel(QString::fromLatin1(caption), parent), name);
    // The size hint depends on the font, which the label takes from its parent. The form's font
    // must therefore be set before a label is made, or the text is measured in the wrong one.
    const QSize size = l->sizeHint();
    PlaceControl(l, left, top, size.width(), size.height(), akTop | akRight);
}

// Four plain ints follow the name: range end, page step, tick distance, start value. Swapping them
// still compiles. The PSNR slider's 70000, 1000, 1250, 0 gives 70 page steps and 56 tick intervals
// from end to end.
QSlider *TrackBar(QWidget *parent, const char *name, int max, int page, int ticks, int position)
{
    auto *t = Named(new QSlider(Qt::Horizontal, parent), name);
    // Range before value: a new QSlider ends at 99 and setValue clamps to the range, so a start of
    // 5000 would otherwise become 99.
    t->setRange(0, max);
    t->setPageStep(page);
    t->setSingleStep(1);
    t->setTickPosition(QSlider::TicksBothSides);
    t->setTickInterval(ticks);
    t->setValue(position);
    return t;
}

}  // namespace

// Works from the outside in: a container is made before the controls in it, and their coordinates
// count from that container. Signals are connected last. Runs once, before FormCreate, which
// relies on the controls and their start values.
void TFormWavelet::CreateControls()
{
    setObjectName(QStringLiteral("FormWavelet"));
    setWindowTitle(QStringLiteral("ZEL 2.7"));
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    // A size in pixels, not points, keeps the text in step with the fixed pixel coordinates below
    // whatever the screen's DPI.
    font.setPixelSize(11);
    setFont(font);
    // The places below fill this size. From top to bottom the upper boxes end at 185, compression
    // spans 190 to 355, the tabs 359 to 504 and the progress bar 509 to 529 of 538. A control made
    // taller has to push down those below it.
    resize(415, 538);
    setMinimumSize(394, 496);

    GroupBoxInput = GroupBox(this, "GroupBoxInput", "Input:");
    PlaceControl(GroupBoxInput, 0, 0, 97, 185);
    ButtonLoad = Button(GroupBoxInput, "ButtonLoad", "&Load...",
                        "Loads an image and adds its channels (if dimensions match) to the channel-list.");
    PlaceControl(ButtonLoad, 8, 22, 81, 25);
    CheckBoxApproximate = CheckBox(GroupBoxInput, "CheckBoxApproximate", "&Approximate",
                                   "Use the much faster (data independent) error approximation?");
    PlaceControl(CheckBoxApproximate, 8, 56, 80, 17);
    CheckBoxGreyScale = CheckBox(GroupBoxInput, "CheckBoxGreyScale", "&Greyscale", "Load as greyscale or colour image");
    PlaceControl(CheckBoxGreyScale, 8, 76, 73, 17);
    CheckBoxYCbCr =
        CheckBox(GroupBoxInput, "CheckBoxYCbCr", "&YCbCr", "RGB -> YCbCr conversion on multi-channel images.");
    // Checked and left enabled, because greyscale starts off; CheckBoxGreyScaleClick disables this
    // box while greyscale is on.
    CheckBoxYCbCr->setChecked(true);
    PlaceControl(CheckBoxYCbCr, 8, 97, 65, 17);
    ButtonClear = Button(GroupBoxInput, "ButtonClear", "&Clear", "Discards all channels.");
    PlaceControl(ButtonClear, 8, 127, 81, 25);
    CheckBoxStayOnTop = CheckBox(GroupBoxInput, "CheckBoxStayOnTop", "On &Top", "Always stay on top?");
    PlaceControl(CheckBoxStayOnTop, 8, 156, 80, 17);

    GroupBoxChannels = GroupBox(this, "GroupBoxChannels", "Channels:");
    PlaceControl(GroupBoxChannels, 104, 0, 310, 185, akLeft | akTop | akRight);
    TreeViewChannels = Named(new QTreeWidget(GroupBoxChannels), "TreeViewChannels");
    TreeViewChannels->setToolTip(QStringLiteral("List of loaded channels."));
    TreeViewChannels->setHeaderHidden(true);
    TreeViewChannels->setColumnCount(1);
    TreeViewChannels->setIndentation(19);
    TreeViewChannels->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // SelectedEntries looks only at the current item, so a second selected node would go
    // unnoticed.
    TreeViewChannels->setSelectionMode(QAbstractItemView::SingleSelection);
    {
        // Keep the selection visible while the tree has no focus.
        QPalette p = TreeViewChannels->palette();
        p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
        p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
        TreeViewChannels->setPalette(p);
    }
    PlaceControl(TreeViewChannels, 8, 16, 294, 161, akLeft | akTop | akRight | akBottom);

    GroupBoxCompression = GroupBox(this, "GroupBoxCompression", "Compression:");
    PlaceControl(GroupBoxCompression, 0, 190, 414, 165, akLeft | akTop | akRight | akBottom);
    ButtonKompress = Button(GroupBoxCompression, "ButtonKompress", "&Kompress", "Compress with the given settings.");
    // No channel is loaded yet; EnableButtons applies the same rule, ChannelCount above 0.
    ButtonKompress->setEnabled(false);
    PlaceControl(ButtonKompress, 8, 16, 81, 25);
    CheckBoxSave =
        CheckBox(GroupBoxCompression, "CheckBoxSave", "&Save File", "Save the output into a file when compressing?");
    PlaceControl(CheckBoxSave, 8, 64, 89, 17);
    Label(GroupBoxCompression, "LabelBits", "Bits:", 141, 16);
    Label(GroupBoxCompression, "LabelKiloBytes", "KiloBytes:", 141, 40);
    Label(GroupBoxCompression, "LabelBPP", "BPP / Chn:", 141, 64);
    Label(GroupBoxCompression, "LabelOutPSNR", "PSNR (db):", 277, 16);
    Label(GroupBoxCompression, "LabelOutRMSE", "Mean Error:", 277, 40);
    Label(GroupBoxCompression, "LabelOutMSE", "Square Error:", 277, 64);
    // The same anchors as Label uses, so a result field stays 64 pixels to the right of its
    // caption: 141 and 205, 277 and 341.
    const int topRight = akTop | akRight;
    EditBits = Edit(GroupBoxCompression, "EditBits", "Bits used by the compressed image.", true);
    PlaceControl(EditBits, 205, 16, 65, 21, topRight);
    EditKiloBytes = Edit(GroupBoxCompression, "EditKiloBytes", "KiloBytes used by the compressed image.", true);
    PlaceControl(EditKiloBytes, 205, 40, 65, 21, topRight);
    EditBPP = Edit(GroupBoxCompression, "EditBPP", "\"Bits / Pixel / Channel\" in the compressed image.", true);
    PlaceControl(EditBPP, 205, 64, 65, 21, topRight);
    EditOutPSNR =
        Edit(GroupBoxCompression, "EditOutPSNR", "\"Peak Signal to Noise Ratio\" in the compressed image.", true);
    PlaceControl(EditOutPSNR, 341, 16, 65, 21, topRight);
    EditOutRMSE = Edit(GroupBoxCompression, "EditOutRMSE", "\"Root Mean Square Error\" in the compressed image.", true);
    PlaceControl(EditOutRMSE, 341, 40, 65, 21, topRight);
    EditOutMSE = Edit(GroupBoxCompression, "EditOutMSE", "\"Mean Square Error\" in the compressed image.", true);
    PlaceControl(EditOutMSE, 341, 64, 65, 21, topRight);

    Panel1 = Named(new QFrame(GroupBoxCompression), "Panel1");
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    PlaceControl(Panel1, 8, 96, 398, 59, akLeft | akTop | akRight | akBottom);
    PaintBoxGraph = Named(new TPaintBox(Panel1), "PaintBoxGraph");
    PaintBoxGraph->setToolTip(QStringLiteral(
        "Shows quantiser distribution through wavelet-blocks (white ^= included, black ^= discarded bit-plane)"));
    PaintBoxGraph->OnPaint = [this](QObject *sender) { PaintBoxGraphPaint(sender); };
    // The layout keeps the paint box as large as the panel inside its raised frame, so it needs no
    // PlaceControl of its own.
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(PaintBoxGraph);

    PageControlSettings = Named(new QTabWidget(this), "PageControlSettings");
    PlaceControl(PageControlSettings, 0, 359, 414, 145, akLeft | akRight | akBottom);
    // Made without a parent because addTab moves the page into the tab widget, which then owns it.
    // The group boxes are created only after that, so they already inherit the form's font.
    TabSheetQuality = Named(new QWidget, "TabSheetQuality");
    PageControlSettings->addTab(TabSheetQuality, QStringLiteral("&1 Quality"));
    TabSheetSize = Named(new QWidget, "TabSheetSize");
    PageControlSettings->addTab(TabSheetSize, QStringLiteral("&2 Size"));
    PageControlSettings->setCurrentWidget(TabSheetQuality);
    const int sliderAnchors = akLeft | akTop | akRight;

    GroupBoxQuality = GroupBox(TabSheetQuality, "GroupBoxQuality", "Channel PSNR:");
    PlaceControl(GroupBoxQuality, 8, 0, 390, 113);
    TrackBarPSNR = TrackBar(GroupBoxQuality, "TrackBarPSNR", 70000, 1000, 1250, 0);
    PlaceControl(TrackBarPSNR, 8, 16, 374, 25, sliderAnchors);
    Label(GroupBoxQuality, "LabelPSNR", "PSNR (dB):", 253, 56);
    EditPSNR =
        Edit(GroupBoxQuality, "EditPSNR", "Target \"Peak Signal to Noise Ratio\" in the compressed image.", true);
    PlaceControl(EditPSNR, 317, 56, 65, 21);
    Label(GroupBoxQuality, "LabelMSE", "Mean Error:", 253, 80);
    EditMSE = Edit(GroupBoxQuality, "EditMSE", "Target \"Root Mean Square Error\" in the compressed image.", false);
    PlaceControl(EditMSE, 317, 80, 65, 21);

    GroupBox1 = GroupBox(TabSheetSize, "GroupBox1", "Bits per Pixel / Channel:");
    PlaceControl(GroupBox1, 8, 0, 390, 113);
    // FormCreate copies this maximum into SizeSliderMax, so changing 16000 changes that field too.
    // The start value of 1500 lies on a tick, six steps of 250.
    TrackBarSizeBPP = TrackBar(GroupBox1, "TrackBarSizeBPP", 16000, 100, 250, 1500);
    PlaceControl(TrackBarSizeBPP, 8, 16, 358, 25, sliderAnchors);
    UpDownSize = Named(new TUpDown(GroupBox1), "UpDownSize");
    UpDownSize->Min = 0;
    UpDownSize->Max = 100;
    UpDownSize->Increment = -1;
    // Set before OnChangingEx is assigned, so UpDownSizeChangingEx is not called for the start
    // position.
    UpDownSize->SetPosition(0);
    UpDownSize->setToolTip(QStringLiteral("Scales the bits / pixel / channel slider resolution."));
    UpDownSize->OnChangingEx = [this](QObject *sender, bool &allow, short value, TUpDownDirection d) {
        UpDownSizeChangingEx(sender, allow, value, d);
    };
    PlaceControl(UpDownSize, 365, 21, 16, 20, akTop | akRight);
    Label(GroupBox1, "LabelSizeBPP", "BPP / Chn:", 253, 56);
    EditSizeBPP = Edit(GroupBox1, "EditSizeBPP", "Target \"Bits / Pixel / Channel\" for the compressed image.", true);
    PlaceControl(EditSizeBPP, 317, 56, 65, 21);
    Label(GroupBox1, "LabelSizeSize", "KiloBytes:", 253, 80);
    EditSizeSize = Edit(GroupBox1, "EditSizeSize", "Target KiloBytes used for the compressed image.", true);
    PlaceControl(EditSizeSize, 317, 80, 65, 21);
    GroupBox2 = GroupBox(GroupBox1, "GroupBox2", "Channel Quality Boost (Mean Error):");
    // Placed inside GroupBox1 and measured from it: 8 + 238 ends at 246, clear of the captions
    // that start at 253.
    PlaceControl(GroupBox2, 8, 48, 238, 57);
    // Starts in the exact middle, 5000 of 10000, with equal travel to either side.
    TrackBarDeltaMSE = TrackBar(GroupBox2, "TrackBarDeltaMSE", 10000, 100, 500, 5000);
    TrackBarDeltaMSE->setToolTip(
        QStringLiteral("Relative channel quality slider (can be used independently for each channel)."));
    PlaceControl(TrackBarDeltaMSE, 8, 16, 166, 25, sliderAnchors);
    EditDeltaMSE = Edit(GroupBox2, "EditDeltaMSE",
                        "Relative \"Root Mean Square Error\" (for the selected channel relative to the others).", true);
    PlaceControl(EditDeltaMSE, 181, 21, 49, 21);

    ProgressBar1 = Named(new QProgressBar(this), "ProgressBar1");
    ProgressBar1->setRange(0, 10000);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    PlaceControl(ProgressBar1, 8, 509, 398, 20, akLeft | akRight | akBottom);

    // Connected only now, so the values set above reached no handler; FormCreate calls the three
    // slider handlers itself. With the form as context object the connections end with it, and
    // FormDestroy can cut them earlier by naming it as receiver.
    connect(ButtonLoad, &QPushButton::clicked, this, [this] { ButtonLoadClick(ButtonLoad); });
    connect(ButtonClear, &QPushButton::clicked, this, [this] { ButtonClearClick(ButtonClear); });
    connect(ButtonKompress, &QPushButton::clicked, this, [this] { ButtonKompressClick(ButtonKompress); });
    // toggled also fires when code changes the box, which clicked would not.
    connect(CheckBoxGreyScale, &QCheckBox::toggled, this, [this] { CheckBoxGreyScaleClick(CheckBoxGreyScale); });
    connect(CheckBoxStayOnTop, &QCheckBox::toggled, this, [this] { CheckBoxStayOnTopClick(CheckBoxStayOnTop); });
    // The node is null when the tree loses its current item, as when ButtonClearClick empties it.
    connect(TreeViewChannels, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *node) { TreeViewChannelsChange(TreeViewChannels, node); });
    // valueChanged comes from setValue in code as well as from the mouse, but not when the value
    // stays the same.
    connect(TrackBarPSNR, &QSlider::valueChanged, this, [this] { TrackBarPSNRChange(TrackBarPSNR); });
    connect(TrackBarSizeBPP, &QSlider::valueChanged, this, [this] { TrackBarSizeBPPChange(TrackBarSizeBPP); });
    connect(TrackBarDeltaMSE, &QSlider::valueChanged, this, [this] { TrackBarDeltaMSEChange(TrackBarDeltaMSE); });
}
