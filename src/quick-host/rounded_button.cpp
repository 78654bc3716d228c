/*
 * Paints the window's push button by hand and tracks the two states the painting needs: hovered_,
 * set by the enter and leave events, and keyboardFocus_, set on focus-in from the focus reason.
 * paintEvent draws in order: the filled rounded shape, a blue focus border, the icon and the text
 * centred together as one block, then a dotted rectangle for keyboard focus only. drawIcon either
 * draws a glyph from the icon font, whose presence is probed once per process, or strokes simple
 * vector outlines. sizeHint and paintEvent use the same gap and font metrics, so the hinted width
 * fits the content.
 */
#include "rounded_button.h"

#include <QFocusEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace qb::quick {
namespace {

// kRadius is the corner radius of every drawn shape; kIconTextGap is the pixel gap between icon
// and text, used by both sizeHint and paintEvent.
constexpr qreal kRadius = 6;
constexpr int kIconTextGap = 8;
// Accent and plain buttons each have a resting, a pressed and a hover fill.
const QColor kAccentFill(20, 29, 44);
const QColor kAccentPressed(44, 56, 78);
const QColor kAccentHover(33, 44, 64);
const QColor kPlainFill(255, 255, 255);
const QColor kPlainPressed(226, 232, 243);
const QColor kPlainHover(239, 242, 248);
const QColor kPlainBorder(207, 216, 232);
const QColor kPlainText(27, 36, 55);
const QColor kFocusBorder(45, 93, 215);

// Function-local statics compute the family name and the installed check once; the check is cached
// for the life of the process, so a font installed later is not noticed.
const QString& iconFontFamily() {
    static const QString family = QStringLiteral("Segoe MDL2 Assets");
    return family;
}

bool iconFontInstalled() {
    static const bool installed = QFontDatabase::families().contains(iconFontFamily());
    return installed;
}

// Maps each icon to its code point in the icon font; the return after the switch covers a value
// outside the enum and falls back to the Play glyph.
QChar glyphFor(RoundedButton::Icon icon) {
    switch (icon) {
        case RoundedButton::Icon::Play:
            return QChar(0xE768);
        case RoundedButton::Icon::Stop:
            return QChar(0xE71A);
        case RoundedButton::Icon::CheckMark:
            return QChar(0xE73E);
        case RoundedButton::Icon::Cancel:
            return QChar(0xE711);
    }
    return QChar(0xE768);
}

}  // namespace

RoundedButton::RoundedButton(Icon icon, bool accent, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), accent_(accent) {
    // StrongFocus lets both Tab and a click focus the button.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    // WA_Hover makes Qt send hover events to the widget.
    setAttribute(Qt::WA_Hover);
}

// Width is the text width with the mnemonic shown, plus 17 (the larger, plain icon size, so accent
// buttons fit too), the gap and 32 more pixels; height is the font height plus 16. Example:
// 80-pixel text gives 80 + 17 + 8 + 32 = 137.
QSize RoundedButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int textWidth =
        metrics.boundingRect(QRect(), Qt::TextShowMnemonic | Qt::AlignCenter, text()).width();
    return {textWidth + 17 + kIconTextGap + 32, metrics.height() + 16};
}

void RoundedButton::focusInEvent(QFocusEvent* event) {
    // Only Tab, Backtab and shortcut focus count as keyboard focus; a mouse click focuses the
    // button without the dotted rectangle, although the blue border still appears.
    const Qt::FocusReason reason = event->reason();
    keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                     reason == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void RoundedButton::focusOutEvent(QFocusEvent* event) {
    // Cleared so the next focus-in decides afresh from its own reason.
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

void RoundedButton::enterEvent(QEnterEvent* event) {
    // update() repaints so the hover fill shows at once.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RoundedButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RoundedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1-pixel border lies on pixel centres and antialiasing does not
    // smear it over two pixels.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    QColor fill = accent_ ? kAccentFill : kPlainFill;
    // Pressed wins over hover, and hover only counts while enabled; a disabled button keeps its
    // resting fill.
    if (isDown()) {
        fill = accent_ ? kAccentPressed : kPlainPressed;
    } else if (hovered_ && isEnabled()) {
        fill = accent_ ? kAccentHover : kPlainHover;
    }
    // Accent buttons have no outline; plain ones get a 1-pixel border.
    painter.setPen(accent_ ? QPen(Qt::NoPen) : QPen(kPlainBorder, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, kRadius, kRadius);

    if (hasFocus()) {
        painter.setPen(QPen(kFocusBorder, 2));
        painter.setBrush(Qt::NoBrush);
        // The 2-pixel focus border sits 1 pixel inside the edge with a radius one smaller, so it
        // follows the shape's curve.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    }

    const QColor foreground = accent_ ? QColor(Qt::white) : kPlainText;
    const int iconSize = accent_ ? 14 : 17;
    // The mnemonic is underlined only when the style asks for it; the same flags are used to
    // measure and to draw, so the measured width matches what is painted.
    const bool underline = style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, this) != 0;
    const int textFlags = Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine |
                          (underline ? Qt::TextShowMnemonic : Qt::TextHideMnemonic);
    const QFontMetrics metrics(font());
    const int textWidth = metrics.boundingRect(QRect(), textFlags, text()).width();
    const int contentWidth = iconSize + kIconTextGap + textWidth;
    // Icon, gap and text are centred as one block. Example: width 137, plain icon 17, gap 8, text
    // 80 gives a content width of 105 and left = 16.
    const qreal left = (width() - contentWidth) / 2.0;
    const QRectF iconBox(left, (height() - iconSize) / 2.0, iconSize, iconSize);
    drawIcon(painter, iconBox, foreground);

    painter.setPen(foreground);
    painter.setFont(font());
    // The text starts after the icon and gap, measured from the rounded left edge; the box is one
    // pixel wider than the measured text.
    const QRect textBox(qRound(left) + iconSize + kIconTextGap, 0, textWidth + 1, height());
    painter.drawText(textBox, textFlags, text());

    // The dotted rectangle needs both focus and keyboard focus; antialiasing is turned off so the
    // dots land on whole pixels.
    if (hasFocus() && keyboardFocus_) {
        QPen dotted(foreground, 1, Qt::DotLine);
        painter.setPen(dotted);
        painter.setBrush(Qt::NoBrush);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
    }
}

void RoundedButton::drawIcon(QPainter& painter, const QRectF& box, const QColor& color) const {
    if (iconFontInstalled()) {
        QFont glyphFont(iconFontFamily());
        // The glyph is sized in pixels to the box height and centred in it.
        glyphFont.setPixelSize(qRound(box.height()));
        painter.setFont(glyphFont);
        painter.setPen(color);
        painter.drawText(box, Qt::AlignCenter, QString(glyphFor(icon_)));
        return;
    }
    // Outline icons in the spirit of the glyphs: a play triangle, a stop square, a check mark and
    // a cross.
    const qreal s = box.width();
    // The stroke scales with the icon but is at least 1.4 pixels: a 17-pixel icon gives 1.7, a
    // 14-pixel one 1.4.
    QPen pen(color, qMax<qreal>(1.4, s / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A 10% inset on each side keeps the round caps and joins inside the icon box.
    const QRectF b = box.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1);
    switch (icon_) {
        case Icon::Play: {
            QPainterPath triangle;
            // The triangle starts 15% in from the left, so its point reaches the right edge while
            // the shape stays centred by eye.
            triangle.moveTo(b.left() + b.width() * 0.15, b.top());
            triangle.lineTo(b.right(), b.center().y());
            triangle.lineTo(b.left() + b.width() * 0.15, b.bottom());
            triangle.closeSubpath();
            painter.drawPath(triangle);
            break;
        }
        case Icon::Stop:
            // The stop square is inset a further 5% with small rounded corners, so it looks no
            // larger than the other icons.
            painter.drawRoundedRect(b.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05), s * 0.08,
                                    s * 0.08);
            break;
        case Icon::CheckMark: {
            QPainterPath check;
            check.moveTo(b.left(), b.top() + b.height() * 0.55);
            check.lineTo(b.left() + b.width() * 0.36, b.bottom() - b.height() * 0.1);
            check.lineTo(b.right(), b.top() + b.height() * 0.12);
            painter.drawPath(check);
            break;
        }
        case Icon::Cancel:
            painter.drawLine(b.topLeft(), b.bottomRight());
            painter.drawLine(b.topRight(), b.bottomLeft());
            break;
    }
}

}  // namespace qb::quick
