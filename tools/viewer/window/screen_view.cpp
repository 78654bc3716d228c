/*
 * Shows the host's picture in a widget and turns mouse and keyboard input on it into packets for a
 * sink. showChanges stores each new picture and repaints only the widget areas that the changed
 * picture rectangles map to. Painting and position() both go through pictureRect, so the drawn
 * pixels and the pointer coordinates agree. The input handlers map widget points to the host's
 * range and record which buttons and keys they pressed, so releases go out only for those.
 * releaseAll sends releases for everything recorded and empties the record when focus leaves or
 * the sink is removed, and nothing is sent while the sink is empty.
 */
#include "screen_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace qb::viewer {

// Strong focus and mouse tracking let keys and hover moves reach the handlers without a button
// held. The opaque-paint attribute matches paintEvent, which fills every exposed pixel itself.
// Input methods are off so that key presses arrive as plain key events.
ScreenView::ScreenView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("screenView"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setCursor(Qt::CrossCursor);
}

// Without a picture this is a fixed default. Otherwise it is the picture's size in logical pixels:
// a 2560×1600 picture on a screen with ratio 2 hints 1280×800, so at actual size each picture
// pixel covers one device pixel.
QSize ScreenView::sizeHint() const {
    if (picture_.isNull())
        return {800, 500};
    const qreal ratio = devicePixelRatioF();
    return (QSizeF(picture_.size()) / ratio).toSize();
}

void ScreenView::setInputSink(InputSink sink, bool textGranted) {
    // Removing the sink first releases whatever is held, while the old sink can still carry the
    // releases. A new non-empty sink replaces the old one without any release.
    if (!sink)
        releaseAll();
    sink_ = std::move(sink);
    textGranted_ = textGranted;
}

void ScreenView::setActualSize(bool actual) {
    // updateGeometry lets an enclosing layout or scroll area pick up the changed size hint, and
    // update repaints because pictureRect moves.
    actual_ = actual;
    updateGeometry();
    update();
}

QRectF ScreenView::pictureRect() const {
    if (picture_.isNull())
        return {};
    const QSizeF picture(picture_.size());
    if (actual_) {
        // One picture pixel per device pixel, centred when the widget is larger.
        const QSizeF logical = picture / devicePixelRatioF();
        // The offsets are clamped at zero, so a picture larger than the widget starts at the
        // top-left corner and overflows to the right and bottom. floor keeps the picture on whole
        // logical pixels.
        const qreal x = std::max<qreal>(0, (width() - logical.width()) / 2);
        const qreal y = std::max<qreal>(0, (height() - logical.height()) / 2);
        return {QPointF(std::floor(x), std::floor(y)), logical};
    }
    // In fit mode the picture takes the largest size of its own aspect that fits inside the
    // widget, centred. For example, 1920×1080 in an 800×600 widget becomes 800×450 at y = 75.
    const QSizeF fitted = picture.scaled(size(), Qt::KeepAspectRatio);
    return {QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted};
}

void ScreenView::showChanges(const QImage& picture, const QRegion& changed) {
    // A size change invalidates the old scale and position, so the whole widget is repainted and
    // the size hint refreshed. Otherwise only the changed areas are repainted.
    const bool resized = picture.size() != picture_.size();
    picture_ = picture;
    if (resized) {
        updateGeometry();
        update();
        return;
    }
    updatePictureArea(changed);
}

void ScreenView::updatePictureArea(const QRegion& changed) {
    const QRectF target = pictureRect();
    if (target.isEmpty() || picture_.isNull())
        return;
    // These are the picture-to-widget scales per axis. With sx = 0.5, a change at picture x 100
    // with width 40 becomes widget x target.x + 50 with width 20.
    const qreal sx = target.width() / picture_.width();
    const qreal sy = target.height() / picture_.height();
    for (const QRect& r : changed) {
        // Scaled, a changed pixel touches its neighbours' smoothing: one pixel more on each side.
        const QRectF mapped(target.x() + r.x() * sx, target.y() + r.y() * sy, r.width() * sx,
                            r.height() * sy);
        update(mapped.toAlignedRect().adjusted(-1, -1, 1, 1));
    }
}

void ScreenView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRectF target = pictureRect();
    // The area around the picture is filled with the palette's dark colour: letterbox bars, or the
    // whole exposed area when there is no picture. The picture itself is drawn only where exposed.
    const QRegion outside = QRegion(event->rect()) - QRegion(target.toAlignedRect());
    for (const QRect& r : outside)
        painter.fillRect(r, palette().color(QPalette::Dark));
    if (picture_.isNull())
        return;
    // These are widget-to-picture scales, the inverse of updatePictureArea's, so a repaint reads
    // back exactly the picture pixels that were marked changed.
    const qreal sx = picture_.width() / target.width();
    const qreal sy = picture_.height() / target.height();
    const bool scaled = !actual_;
    // Smoothing is on only when scaled. At actual size the pixels map one to one and stay sharp.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scaled);
    // Drawing per exposed rectangle keeps a small change from rescaling the full image.
    for (const QRect& exposed : event->region()) {
        const QRectF area = QRectF(exposed).intersected(target);
        if (area.isEmpty())
            continue;
        // The picture pixels under the exposed area, drawn onto exactly that area.
        const QRectF source((area.x() - target.x()) * sx, (area.y() - target.y()) * sy,
                            area.width() * sx, area.height() * sy);
        painter.drawImage(area, picture_, source);
    }
}

std::optional<std::pair<uint32_t, uint32_t>> ScreenView::position(QPointF point) const {
    const QRectF target = pictureRect();
    if (picture_.isNull() || target.isEmpty())
        return std::nullopt;
    // The picture pixel under the point, then that pixel as the host's 0..65535 (first..last).
    const int w = picture_.width();
    const int h = picture_.height();
    // Each coordinate is floored, then clamped. A point on the right or bottom edge would give w
    // or h and is pulled back to the last pixel. Points beside the picture clamp to the nearest
    // edge pixel, so only a missing picture yields no position.
    const int px = std::clamp(
        static_cast<int>(std::floor((point.x() - target.x()) * w / target.width())), 0, w - 1);
    const int py = std::clamp(
        static_cast<int>(std::floor((point.y() - target.y()) * h / target.height())), 0, h - 1);
    // This is a rounded linear map from pixels 0..size-1 onto 0..kMaxInputPosition. The 64-bit
    // product avoids overflow, and adding half the divisor rounds to nearest. On a three-pixel
    // axis, pixel 1 lands at (max + 1) / 2, and a one-pixel axis always maps to 0.
    const auto scale = [](int pixel, int size) -> uint32_t {
        if (size <= 1)
            return 0;
        return static_cast<uint32_t>((static_cast<uint64_t>(pixel) * kMaxInputPosition +
                                      static_cast<uint64_t>(size - 1) / 2) /
                                     static_cast<uint64_t>(size - 1));
    };
    return std::pair{scale(px, w), scale(py, h)};
}

void ScreenView::send(const InputPacket& packet) {
    if (sink_)
        sink_(packet);
}

namespace {

std::optional<uint32_t> buttonOf(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return kButtonLeft;
        case Qt::RightButton:
            return kButtonRight;
        case Qt::MiddleButton:
            return kButtonMiddle;
        case Qt::BackButton:
            return kButtonExtra1;
        case Qt::ForwardButton:
            return kButtonExtra2;
        default:
            return std::nullopt;
    }
}

}  // namespace

void ScreenView::mouseMoveEvent(QMouseEvent* event) {
    const auto at = position(event->position());
    // Moves that land on the same packet position as the last one are dropped. When the picture is
    // scaled up, several widget points share one picture pixel.
    if (!at || *at == lastPosition_)
        return;
    lastPosition_ = *at;
    send({InputKind::kMove, 0, 0, at->first, at->second, 0});
}

void ScreenView::mousePressEvent(QMouseEvent* event) {
    // Focus is taken first, even for buttons that are not passed on, so the keys that follow go to
    // the host.
    setFocus(Qt::MouseFocusReason);
    const auto at = position(event->position());
    const auto button = buttonOf(event->button());
    // Only presses of mapped buttons, with a picture shown, are sent and recorded in buttonsDown_.
    if (!at || !button)
        return;
    lastPosition_ = *at;
    buttonsDown_.insert(*button);
    send({InputKind::kButton, kInputPressed, 0, at->first, at->second, *button});
}

void ScreenView::mouseReleaseEvent(QMouseEvent* event) {
    const auto button = buttonOf(event->button());
    // A release is sent only for a button whose press was sent. A press that began elsewhere, or
    // one already released by releaseAll, sends nothing. Without a mapped point, the last position
    // is used.
    if (!button || buttonsDown_.erase(*button) == 0)
        return;
    const auto at = position(event->position()).value_or(lastPosition_);
    send({InputKind::kButton, 0, 0, at.first, at.second, *button});
}

void ScreenView::wheelEvent(QWheelEvent* event) {
    const auto at = position(event->position());
    if (!at)
        return;
    // 120 is one notch away from the user, as Qt counts it; fine wheels add up their parts.
    wheelRest_ += event->angleDelta().y();
    // At most kMaxWheelDelta goes out per packet. A larger sum is sent in part, and the remainder
    // waits in wheelRest_ for the next wheel event. The cast to uint32_t keeps a negative delta's
    // bit pattern for the packet.
    const int delta = std::clamp(wheelRest_, -kMaxWheelDelta, kMaxWheelDelta);
    if (delta == 0)
        return;
    wheelRest_ -= delta;
    send({InputKind::kWheel, 0, 0, at->first, at->second, static_cast<uint32_t>(delta)});
    event->accept();
}

void ScreenView::keyPressEvent(QKeyEvent* event) {
    // routeFor, given whether text input was granted, chooses whether the key goes as characters,
    // as a virtual key, or nowhere.
    switch (routeFor(*event, textGranted_)) {
        case KeyRoute::kText: {
            // Text sends one packet per Unicode scalar and skips those that validTextScalar
            // rejects. No press is recorded, so no release follows for text.
            for (const char32_t c : event->text().toUcs4()) {
                if (validTextScalar(c))
                    send({InputKind::kText, 0, 0, c, 0, 0});
            }
            break;
        }
        case KeyRoute::kKey: {
            // The key and its extended flag are recorded so that the release can find them.
            // Auto-repeated presses are sent again as presses, while the set keeps a single entry.
            const VirtualKey key =
                *virtualKeyFor(event->key(), (event->modifiers() & Qt::KeypadModifier) != 0);
            keysDown_.insert({key.code, key.extended});
            send({InputKind::kKey,
                  static_cast<uint16_t>(kInputPressed | (key.extended ? kInputExtended : 0)), 0,
                  key.code, 0, 0});
            break;
        }
        case KeyRoute::kNone:
            break;
    }
    // Every key is accepted, including unrouted ones, so none travels on to the parent window.
    event->accept();
}

void ScreenView::keyReleaseEvent(QKeyEvent* event) {
    if (event->isAutoRepeat())
        return;  // the host repeats a held key itself
    const auto key = virtualKeyFor(event->key(), (event->modifiers() & Qt::KeypadModifier) != 0);
    // A release goes out only for a key whose press was sent. The keypad flag has to produce the
    // same entry as at press time for the lookup to match.
    if (key && keysDown_.erase({key->code, key->extended}) != 0) {
        send({InputKind::kKey, static_cast<uint16_t>(key->extended ? kInputExtended : 0), 0,
              key->code, 0, 0});
    }
    event->accept();
}

void ScreenView::releaseAll() {
    // exchange empties each record before the releases go out, so each held key and button is
    // released once. A later real release then finds nothing and sends nothing.
    const auto keys = std::exchange(keysDown_, {});
    for (const auto& [code, extended] : keys)
        send(
            {InputKind::kKey, static_cast<uint16_t>(extended ? kInputExtended : 0), 0, code, 0, 0});
    const auto buttons = std::exchange(buttonsDown_, {});
    for (const uint32_t button : buttons)
        send({InputKind::kButton, 0, 0, lastPosition_.first, lastPosition_.second, button});
}

void ScreenView::focusOutEvent(QFocusEvent* event) {
    // Keys held while focus moves away would never have their release seen here, so they are
    // released now.
    releaseAll();
    QWidget::focusOutEvent(event);
}

bool ScreenView::focusNextPrevChild(bool) {
    return false;  // Tab belongs to the host
}

bool ScreenView::event(QEvent* event) {
    // Shortcuts of the window would take keys meant for the host while it has the focus.
    if (event->type() == QEvent::ShortcutOverride && sink_) {
        // Accepting the override makes Qt deliver the key to keyPressEvent instead of firing the
        // window shortcut. Without a sink, shortcuts work normally.
        event->accept();
        return true;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    // Moved to a screen of another scale: the size at 100 % changed.
    if (event->type() == QEvent::DevicePixelRatioChange) {
        updateGeometry();
        update();
    }
#endif
    return QWidget::event(event);
}

}  // namespace qb::viewer
