// One captured frame as the capture worker hands it to the session, and the session's scaling of
// it to the viewer's height cap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "screen/displays.h"

namespace qb {

struct CapturedFrame {
    // Shared with the worker's pool: the worker writes only into a buffer nobody else holds.
    std::shared_ptr<const std::vector<uint32_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t cursorX = 0;  // relative to the display's left and top
    int32_t cursorY = 0;
    bool cursorVisible = false;
    bool hasDamage = false;
    bool needsRefresh = false;
    uint64_t frameNumber = 0;
    DisplayRect displayRect;
    bool secureDesktop = false;
    uint64_t secureTimestampUs = 0;
    uint64_t captureStartUs = 0;
    uint64_t captureEndUs = 0;
};

// Point-sampled scaling to at most `cap` rows (0 = no cap), cursor scaled the same way.
void scaleToHeight(CapturedFrame& frame, uint32_t cap);
// The cursor position of a width x height picture as scaleToHeight scales it.
void scaleCursorToHeight(int32_t& x, int32_t& y, uint32_t width, uint32_t height, uint32_t cap);

}  // namespace qb
