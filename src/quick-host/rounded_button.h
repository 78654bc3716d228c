// The window's push button: a rounded, filled shape with an icon beside its text. Accent buttons
// are dark with white text, the others white with a thin border. A focused button gets a blue
// border, and keyboard focus adds a dotted focus rectangle. The icon comes from the
// "Segoe MDL2 Assets" font when it is installed and is drawn as a simple vector shape otherwise.
// The text may carry a "&" mnemonic (Alt+letter clicks the button).
#pragma once

#include <QAbstractButton>

namespace qb::quick {

class RoundedButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Icon { Play, Stop, CheckMark, Cancel };

    RoundedButton(Icon icon, bool accent, QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void drawIcon(QPainter& painter, const QRectF& box, const QColor& color) const;

    Icon icon_;
    bool accent_;
    bool keyboardFocus_ = false;
    bool hovered_ = false;
};

}  // namespace qb::quick
