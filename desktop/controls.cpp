/*
 * Supplies the geometry and event handling behind anchored controls, the paint box and the up-down
 * control. PlaceControl records the gaps between a control and its parent's edges in one keeper
 * object per parent, and that keeper recomputes the geometry on each resize of the parent. The
 * paint box lends its painter to a callback for the length of one paint event. The up-down control
 * offers a clamped step to its callback and moves only if that is accepted.
 */
#include "controls.h"

#include <QEvent>
#include <QPainter>
#include <QToolButton>
#include <vector>

namespace {

// Lives as a child of a container and repositions its anchored children
// whenever the container resizes.
class AnchorKeeper : public QObject {
public:
    struct Item {
        QWidget *widget;
        int anchors;
        int left, top, width, height;
        int rightGap, bottomGap;
    };

    // The keeper is owned by the widget it watches, so the two go away together.
    explicit AnchorKeeper(QWidget *parent) : QObject(parent) { parent->installEventFilter(this); }

    void Add(const Item &item) { items_.push_back(item); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize && watched == parent())
            Arrange();
        // Returning false lets the parent still handle its own resize.
        return false;
    }

private:
    void Arrange()
    {
        const QSize size = static_cast<QWidget *>(parent())->size();
        for (const Item &i : items_) {
            int x = i.left, w = i.width, y = i.top, h = i.height;
            // Two opposite edges stretch the control, the far edge alone moves it. With left 8,
            // width 84 and a right gap of 8, a parent growing from 100 to 140 gives a width of 124
            // when both are set, or a left of 48 with akRight alone.
            if (i.anchors & akRight) {
                if (i.anchors & akLeft)
                    w = size.width() - i.rightGap - i.left;
                else
                    x = size.width() - i.rightGap - i.width;
            }
            if (i.anchors & akBottom) {
                if (i.anchors & akTop)
                    h = size.height() - i.bottomGap - i.top;
                else
                    y = size.height() - i.bottomGap - i.height;
            }
            i.widget->setGeometry(x, y, qMax(0, w), qMax(0, h));
        }
    }

    std::vector<Item> items_;
};

}  // namespace

void PlaceControl(QWidget *w, int left, int top, int width, int height, int anchors)
{
    w->setGeometry(left, top, width, height);
    QWidget *parent = w->parentWidget();
    if (!parent || anchors == (akLeft | akTop))
        return;
    AnchorKeeper *keeper = nullptr;
    // A cast by RTTI is needed as AnchorKeeper has no Q_OBJECT. A failed cast sets keeper back to
    // null, so it is null after the loop if there was no match.
    for (QObject *child : parent->children())
        if ((keeper = dynamic_cast<AnchorKeeper *>(child)))
            break;
    if (!keeper)
        keeper = new AnchorKeeper(parent);
    const QSize size = parent->size();
    keeper->Add({w, anchors, left, top, width, height, size.width() - left - width, size.height() - top - height});
}

TPaintBox::TPaintBox(QWidget *parent) : QWidget(parent) { setAutoFillBackground(true); }

QColor TPaintBox::Color() const { return palette().color(QPalette::Window); }

void TPaintBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    canvas_ = &painter;
    if (OnPaint)
        OnPaint(this);
    canvas_ = nullptr;
}

TUpDown::TUpDown(QWidget *parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this))
{
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton *b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
    }
    connect(up_, &QToolButton::clicked, this, [this] { Click(updUp); });
    connect(down_, &QToolButton::clicked, this, [this] { Click(updDown); });
}

void TUpDown::SetPosition(int position) { position_ = qBound(Min, position, Max); }

void TUpDown::Click(TUpDownDirection direction)
{
    const int step = direction == updUp ? Increment : -Increment;
    // Clamping comes first, so a click at a limit ends without a call to the handler. A negative
    // Increment swaps the arrows: with -1, updDown raises the position by 1.
    const int proposed = qBound(Min, position_ + step, Max);
    if (proposed == position_)
        return;
    bool allow = true;
    if (OnChangingEx)
        OnChangingEx(this, allow, static_cast<short>(proposed), direction);
    if (allow)
        position_ = proposed;
}

void TUpDown::resizeEvent(QResizeEvent *)
{
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    // The lower button takes the spare pixel of an odd height.
    down_->setGeometry(0, half, width(), height() - half);
}
