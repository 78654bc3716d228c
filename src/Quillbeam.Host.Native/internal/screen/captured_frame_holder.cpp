/*
 * Holds the session's view of one capture run. lease takes the worker's shared pixel buffer and
 * cursor, and encodeTiles hands that buffer to the tile encoder. cursorPacket emits a packet only
 * when the cursor differs from the last one sent, and advances sequence_ each time it does. resize
 * clears the lease, the encoder and the sent-cursor state, so a new size starts like a fresh run.
 */
#include "screen/captured_frame_holder.h"

#include <stdexcept>

#include "core/clock.h"
#include "screen/screen_packets.h"

namespace qb {

CapturedFrameHolder::CapturedFrameHolder(uint32_t width, uint32_t height, uint64_t sequence,
                                         std::function<CursorState()> displayCursor)
    : width_(width),
      height_(height),
      sequence_(sequence),
      displayCursor_(std::move(displayCursor)) {}

void CapturedFrameHolder::lease(const CapturedFrame& frame) {
    // The buffer length and the frame's width times height must both equal the holder's area, all
    // computed in size_t.
    if (!frame.pixels || frame.pixels->size() != size_t{width_} * height_ ||
        size_t{frame.width} * frame.height != size_t{width_} * height_) {
        throw std::runtime_error("Invalid captured frame lease");
    }
    pixels_ = frame.pixels;
    cursorX_ = frame.cursorX;
    cursorY_ = frame.cursorY;
    cursorVisible_ = frame.cursorVisible;
    leased_ = true;
}

Bytes CapturedFrameHolder::encodeTiles(bool force, int quality, bool relayMode,
                                       int relayJpegQuality) {
    if (!pixels_)
        throw std::runtime_error("Capture pixels unavailable");
    encoder_.setQuality(quality, relayMode);
    return encoder_.encode(*pixels_, width_, height_, sequence_, monotonicMillis(),
                           static_cast<uint64_t>(unixMillisNow()), force, relayJpegQuality);
}

Bytes CapturedFrameHolder::cursorPacket(uint64_t unixMs) {
    int32_t x = cursorX_;
    int32_t y = cursorY_;
    bool visible = cursorVisible_;
    // Before the first lease, or after resize, the position comes from displayCursor_. It counts
    // as visible only inside the picture: x = 1920 on a 1920-wide holder is hidden.
    if (!leased_) {
        const CursorState c = displayCursor_ ? displayCursor_() : CursorState{};
        x = c.x;
        y = c.y;
        visible = c.showing && x >= 0 && y >= 0 && x < int64_t{width_} && y < int64_t{height_};
    }
    // A hidden cursor is always reported as (0, 0), so moves while hidden build no packet.
    if (!visible)
        x = y = 0;
    if (x == sentX_ && y == sentY_ && visible == sentVisible_)
        return {};
    // sequence_ takes the advanced value only after the packet has been built.
    uint64_t next = sequence_;
    Bytes packet = buildCursorPacket(nextSequence(next), unixMs, width_, height_, x, y, visible);
    sequence_ = next;
    sentX_ = x;
    sentY_ = y;
    sentVisible_ = visible;
    return packet;
}

void CapturedFrameHolder::observeCursor(int32_t x, int32_t y, bool visible) {
    cursorX_ = x;
    cursorY_ = y;
    cursorVisible_ = visible;
}

void CapturedFrameHolder::forgetCursor() {
    // INT32_MIN never equals a sent position, so the next cursorPacket builds a packet even for a
    // hidden cursor at (0, 0).
    sentX_ = sentY_ = INT32_MIN;
    sentVisible_ = false;
}

void CapturedFrameHolder::resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    pixels_.reset();
    leased_ = false;
    encoder_.reset();
    sentX_ = sentY_ = INT32_MIN;
    sentVisible_ = false;
}

}  // namespace qb
