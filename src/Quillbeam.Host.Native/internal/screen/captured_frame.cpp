/*
 * Shrinks a captured frame to at most a given height by point sampling, keeping its aspect ratio,
 * and maps the pointer position onto the smaller grid so that it stays on the same pixel.
 */
#include "screen/captured_frame.h"

#include <algorithm>
#include <cstdlib>

namespace qb {

void scaleCursorToHeight(int32_t& x, int32_t& y, uint32_t width, uint32_t height, uint32_t cap) {
    // A cap of 0, or one at or above the height, leaves the position unchanged, matching
    // scaleToHeight.
    if (cap == 0 || cap >= height)
        return;
    const uint32_t newWidth =
        std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{cap} * width / height));
    // Multiply and divide with rounding half away from zero.
    auto mulDiv = [](int64_t a, int64_t b, int64_t c) -> int32_t {
        if (c == 0)
            return -1;
        const int64_t p = a * b;
        const int64_t q = (p >= 0) == (c > 0)
                              ? (std::llabs(p) + std::llabs(c) / 2) / std::llabs(c)
                              : -((std::llabs(p) + std::llabs(c) / 2) / std::llabs(c));
        return static_cast<int32_t>(q);
    };
    // Maps first to first and last to last; for 400 by 300 at cap 150, x 399 becomes 399*199/399 =
    // 199, and y 150 becomes 150*149/299 = 74.75, rounded to 75.
    x = mulDiv(x, int64_t{newWidth} - 1, std::max<int64_t>(int64_t{width} - 1, 1));
    y = mulDiv(y, int64_t{cap} - 1, std::max<int64_t>(int64_t{height} - 1, 1));
}

void scaleToHeight(CapturedFrame& frame, uint32_t cap) {
    if (cap == 0 || cap >= frame.height || !frame.pixels)
        return;
    const uint32_t width = frame.width;
    const uint32_t height = frame.height;
    const uint32_t newWidth =
        std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{cap} * width / height));
    auto scaled = std::make_shared<std::vector<uint32_t>>(size_t{newWidth} * cap);
    const auto& src = *frame.pixels;
    for (uint32_t i = 0; i < cap; ++i) {
        // Each output row copies the source row in proportion: at cap 150 of 300, row 10 reads row
        // 20.
        const uint32_t sy = static_cast<uint32_t>(uint64_t{i} * height / cap);
        const uint32_t* row = src.data() + size_t{sy} * width;
        uint32_t* dst = scaled->data() + size_t{i} * newWidth;
        for (uint32_t j = 0; j < newWidth; ++j) {
            dst[j] = row[uint64_t{j} * width / newWidth];
        }
    }
    // This runs before width and height are overwritten, because the cursor mapping needs the old
    // size.
    scaleCursorToHeight(frame.cursorX, frame.cursorY, width, height, cap);
    frame.pixels = std::move(scaled);
    frame.width = newWidth;
    frame.height = cap;
}

}  // namespace qb
