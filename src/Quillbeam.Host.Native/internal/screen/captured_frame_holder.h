// The session side of one capture run: the leased frame, the generation-4 tile encoder and the
// cursor packets.
//
// Threading: used by the session thread only.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "screen/captured_frame.h"
#include "screen/cursor.h"
#include "screen/tile_encoder.h"

namespace qb {

class CapturedFrameHolder {
public:
    // `displayCursor` reads the pointer relative to the shown display for cursor packets before the
    // first lease; without one (synthetic sessions) the pointer counts as hidden.
    CapturedFrameHolder(uint32_t width, uint32_t height, uint64_t sequence,
                        std::function<CursorState()> displayCursor = {});

    // "Invalid captured frame lease" when the frame's pixel count differs from the holder's size.
    void lease(const CapturedFrame& frame);
    // "Capture pixels unavailable" before the first lease.
    Bytes encodeTiles(bool force, int quality, bool relayMode, int relayJpegQuality);
    // The cursor packet when position or visibility changed since the last one; else empty.
    Bytes cursorPacket(uint64_t unixMs);
    // A newer reading of the cursor (relative to the shown picture) than the leased frame's.
    void observeCursor(int32_t x, int32_t y, bool visible);
    // The last cursor packet did not reach the viewer: the next call reports the cursor again.
    void forgetCursor();
    void resize(uint32_t width, uint32_t height);

    uint64_t sequence() const { return sequence_; }
    // The leased picture; null before the first lease.
    const std::vector<uint32_t>* pixels() const { return pixels_.get(); }
    TileFrameEncoder& encoder() { return encoder_; }

private:
    uint32_t width_;
    uint32_t height_;
    uint64_t sequence_;
    std::function<CursorState()> displayCursor_;
    std::shared_ptr<const std::vector<uint32_t>> pixels_;
    int32_t cursorX_ = 0;
    int32_t cursorY_ = 0;
    bool cursorVisible_ = false;
    bool leased_ = false;
    int32_t sentX_ = INT32_MIN;
    int32_t sentY_ = INT32_MIN;
    bool sentVisible_ = false;
    TileFrameEncoder encoder_;
};

}  // namespace qb
