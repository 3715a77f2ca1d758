// Small widgets and helpers that give Qt the behaviour of the form designer's
// controls: anchoring to the parent's edges, a paint box with a paint event
// and an up-down control whose owner may refuse a proposed position.
#ifndef ZEL_DESKTOP_CONTROLS_H
#define ZEL_DESKTOP_CONTROLS_H

#include <QWidget>
#include <functional>

class QPainter;
class QToolButton;

enum TAnchor { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// Places w at (left, top, width, height) inside its parent and keeps the
// given edges at their distance from the parent's edges when it resizes.
// The parent must already have its designed size.
void PlaceControl(QWidget *w, int left, int top, int width, int height, int anchors = akLeft | akTop);

// A control without content of its own: OnPaint draws on Canvas(), which is
// only valid while OnPaint runs.
class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget *parent = nullptr);
    QPainter *Canvas() const { return canvas_; }
    QColor Color() const;
    std::function<void(QObject *sender)> OnPaint;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPainter *canvas_ = nullptr;
};

enum TUpDownDirection { updNone, updUp, updDown };

// Two arrow buttons stepping Position by Increment (up adds it, down
// subtracts it) within Min..Max, without wrapping. OnChangingEx sees the
// proposed value first and may refuse it.
class TUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TUpDown(QWidget *parent = nullptr);
    int Min = 0;
    int Max = 100;
    int Increment = 1;
    int Position() const { return position_; }
    void SetPosition(int position);
    // Acts as a click on one of the arrows.
    void Click(TUpDownDirection direction);
    std::function<void(QObject *sender, bool &allowChange, short newValue, TUpDownDirection direction)> OnChangingEx;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QToolButton *up_;
    QToolButton *down_;
    int position_ = 0;
};

#endif
