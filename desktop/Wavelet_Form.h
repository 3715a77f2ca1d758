// The main window of the desktop compressor: a table of up to 16 channels of
// one size, their quality or size targets, the compression run and its
// quantiser graph.
#ifndef ZEL_DESKTOP_WAVELET_FORM_H
#define ZEL_DESKTOP_WAVELET_FORM_H

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "Image_Form.h"
#include "controls.h"
#include "dialogs.h"
#include "wavelet.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

using TSamples = std::unique_ptr<int16_t[]>;

struct TChannelEntry {
    TSamples Samples;
    TSamples Decoded;
    bool IsYCbCr = false;
    bool Standalone = false;
    wv_channel *Channel = nullptr;
    float TargetMSE = 0.0f;
    float Boost = 0.0f;
    float ResultMSE = 0.0f;
};

struct TStatBlock {
    int32_t Quantiser = 0;
    int32_t Bits = 0;
    int32_t Planes = 0;
    std::vector<int32_t> Extra;
};

struct TProgressInfo {
    QProgressBar *Bar = nullptr;
    int32_t Index = 0;
    int32_t Count = 0;
};

enum TTarget { tgPSNR = 1, tgBoost = 2 };

class TFormWavelet : public QWidget {
    Q_OBJECT
public:
    // arguments: the command line without the program name.
    explicit TFormWavelet(const QStringList &arguments, QWidget *parent = nullptr);
    ~TFormWavelet() override;

    static constexpr int MaxChannels = 16;
    static const char *const ChannelNames[2][16];

    // Controls, named as in the form designer.
    QGroupBox *GroupBoxInput;
    QPushButton *ButtonLoad;
    QCheckBox *CheckBoxApproximate;
    QCheckBox *CheckBoxGreyScale;
    QCheckBox *CheckBoxYCbCr;
    QPushButton *ButtonClear;
    QCheckBox *CheckBoxStayOnTop;
    QGroupBox *GroupBoxChannels;
    QTreeWidget *TreeViewChannels;
    QGroupBox *GroupBoxCompression;
    QPushButton *ButtonKompress;
    QCheckBox *CheckBoxSave;
    QLineEdit *EditBits;
    QLineEdit *EditKiloBytes;
    QLineEdit *EditBPP;
    QLineEdit *EditOutPSNR;
    QLineEdit *EditOutRMSE;
    QLineEdit *EditOutMSE;
    QFrame *Panel1;
    TPaintBox *PaintBoxGraph;
    QTabWidget *PageControlSettings;
    QWidget *TabSheetQuality;
    QGroupBox *GroupBoxQuality;
    QSlider *TrackBarPSNR;
    QLineEdit *EditPSNR;
    QLineEdit *EditMSE;
    QWidget *TabSheetSize;
    QGroupBox *GroupBox1;
    QSlider *TrackBarSizeBPP;
    TUpDown *UpDownSize;
    QLineEdit *EditSizeBPP;
    QLineEdit *EditSizeSize;
    QGroupBox *GroupBox2;
    QSlider *TrackBarDeltaMSE;
    QLineEdit *EditDeltaMSE;
    QProgressBar *ProgressBar1;
    TFileDialog OpenDialog1;
    TFileDialog SaveDialog1;

    // Form state.
    bool ShowMainWindow = false;
    TFormImage *OriginalView = nullptr;
    TFormImage *CompressedView = nullptr;
    int32_t ImageWidth = 0, ImageHeight = 0;
    int32_t PaddedWidth = 0, PaddedHeight = 0;
    int32_t FrameWidth = 0, FrameHeight = 0;
    int32_t ChannelCount = 0;
    TChannelEntry Channels[MaxChannels];
    wv_index_list **IndexLists = nullptr;
    uint32_t SizeSliderMax = 0;
    TProgressInfo Progress;
    std::vector<std::vector<TStatBlock>> Stats;
    // Pictures that take more memory to open are opened only when the user
    // agrees.
    uint64_t AskAboveBytes = uint64_t(1) << 30;

    // Handlers.
    void FormCreate(const QStringList &arguments);
    void FormDestroy();
    void ButtonLoadClick(QObject *sender);
    void CheckBoxGreyScaleClick(QObject *sender);
    void ButtonClearClick(QObject *sender);
    void CheckBoxStayOnTopClick(QObject *sender);
    void WMDropFiles(const QStringList &files);
    void TreeViewChannelsChange(QObject *sender, QTreeWidgetItem *node);
    void TrackBarPSNRChange(QObject *sender);
    void TrackBarDeltaMSEChange(QObject *sender);
    void TrackBarSizeBPPChange(QObject *sender);
    void UpDownSizeChangingEx(QObject *sender, bool &allowChange, short newValue, TUpDownDirection direction);
    void ButtonKompressClick(QObject *sender);
    void PaintBoxGraphPaint(QObject *sender);

    // Shared operations.
    void EnableButtons();
    void DisableButtons();
    void LoadImage(const QString &fileName, bool greyScale, bool yCbCr, bool viewOnly);
    static TSamples ExtractChannel(int paddedWidth, int paddedHeight, const QImage &bitmap, int kind);
    void StoreTargets(int which, TChannelEntry &entry);
    void CloseFromViewer(TFormImage *sender, TCloseAction &action);
    static int AnalysisProgress(int step, int lastStep, void *info);

    // Memory opening a ZEL picture of this header takes, about: the
    // decoder's planes and the form's copies, and the decoder's scratch.
    static uint64_t OpeningBytes(const wv_header &header);
    // A ZEL file by its extension, whatever the case.
    static bool IsZelName(const QString &fileName);
    // The data word of a tree node: (first entry << 16) + place in the image.
    static uint32_t NodeData(const QTreeWidgetItem *node);
    // The entries the selected node stands for; empty without a selection.
    std::vector<int> SelectedEntries() const;

signals:
    // The main form closed: the program ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void CreateControls();
    bool LoadZel(const QString &fileName, bool yCbCr, QTreeWidgetItem *&root);
    bool LoadPicture(const QString &fileName, bool greyScale, bool yCbCr, QTreeWidgetItem *&root);
    QTreeWidgetItem *AddImageNode(const QString &fileName);
    void AddChannelNode(QTreeWidgetItem *root, const char *name, int k);
    void FixImageSize(int width, int height);
    void RenderPreview(QImage &bitmap, const int16_t *red, const int16_t *green, const int16_t *blue, bool yCbCr) const;
    void ShowResults(float mse);
    void ShowViewer(TFormImage *view, const QImage &bitmap, bool centre);
    void FreeEntries();
    void ConvertToYCbCr(int first);
    void RunPendingDrops();

    // Loads, drops and runs never interleave: while one is busy (the analysis
    // and the dialogs let events through), new drops wait in line.
    friend class TBusyScope;
    int busy_ = 0;
    std::vector<QStringList> pendingDrops_;
};

// Marks the form busy for one load, drop or run; drops that arrive meanwhile
// are loaded once the outermost one ends.
class TBusyScope {
public:
    explicit TBusyScope(TFormWavelet &form) : form_(form) { ++form_.busy_; }
    ~TBusyScope()
    {
        if (--form_.busy_ == 0)
            form_.RunPendingDrops();
    }
    TBusyScope(const TBusyScope &) = delete;
    TBusyScope &operator=(const TBusyScope &) = delete;

private:
    TFormWavelet &form_;
};

#endif
