// The host's screen in the viewer window: the picture scaled to the widget with its aspect kept
// (or at 100 %, one picture pixel on one device pixel whatever the screen's scale), repainting
// only the areas a frame changed; mouse and keyboard on it go to the host as input packets.
//
// Threading: UI thread.
#pragma once

#include <QImage>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>

#include "input/input_packet.h"
#include "key_codes.h"

namespace qb::viewer {

class ScreenView : public QWidget {
    Q_OBJECT

public:
    using InputSink = std::function<void(const InputPacket&)>;

    explicit ScreenView(QWidget* parent = nullptr);

    // Where input goes; empty: the view only shows. `textGranted`: printable characters may go
    // as text.
    void setInputSink(InputSink sink, bool textGranted);
    // Fit: the picture scaled into the widget. Actual size: one picture pixel per device pixel.
    void setActualSize(bool actual);
    bool actualSize() const { return actual_; }

    // The picture and the areas of it that changed (in picture pixels).
    void showChanges(const QImage& picture, const QRegion& changed);
    const QImage& picture() const { return picture_; }

    // Where the picture lies in the widget (logical pixels).
    QRectF pictureRect() const;
    // Releases every key and button the host holds for this view (focus loss, the session's end).
    void releaseAll();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    // The packet position (0..65535 on each axis) of a widget point; empty outside the picture.
    std::optional<std::pair<uint32_t, uint32_t>> position(QPointF point) const;
    void send(const InputPacket& packet);
    void updatePictureArea(const QRegion& changed);

    QImage picture_;
    bool actual_ = false;
    InputSink sink_;
    bool textGranted_ = false;
    std::set<uint32_t> buttonsDown_;
    std::set<std::pair<uint32_t, bool>> keysDown_;  // virtual key, extended
    int wheelRest_ = 0;
    std::pair<uint32_t, uint32_t> lastPosition_{32768, 32768};
};

}  // namespace qb::viewer
