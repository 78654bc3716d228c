// The operator's picture of the host's screen: generation-4 frame packets decoded onto a BGRA
// canvas (a full frame replaces it, a partial update paints its tiles over it), and the canvas
// written as a PNG file.
//
// Threading: a ScreenCanvas is used by one thread; callers that share the picture copy canvas().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screen/image_codec.h"
#include "screen/screen_packets.h"

namespace qb::viewer {

// The largest screen a host captures: 1..16384 pixels a side, at most 67,108,864 pixels.
inline constexpr uint32_t kMaxScreenSide = 16384;
inline constexpr uint64_t kMaxScreenPixels = 67'108'864;

struct Canvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;  // row-major, 0xAARRGGBB

    bool empty() const { return pixels.empty(); }
    uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

class ScreenCanvas {
public:
    ScreenCanvas() = default;
    ScreenCanvas(const ScreenCanvas&) = delete;
    ScreenCanvas& operator=(const ScreenCanvas&) = delete;

    // Applies a parsed frame packet (type 1 or 2). All or nothing: on failure the canvas is
    // unchanged and std::runtime_error says why (a tile that does not decode to its stated size,
    // a partial update before any full frame or of another screen size, a screen larger than a
    // host captures).
    void apply(const ScreenPacket& packet);

    const Canvas& canvas() const { return canvas_; }
    // Shows a picture decoded elsewhere (the generation-5 stream's).
    void show(const Canvas& picture) { canvas_ = picture; }

private:
    void decodeTile(const ParsedTile& tile);

    ImageDecoder decoder_;
    Canvas canvas_;
    std::vector<uint32_t> tile_;  // the tile being decoded, reused
};

// Writes the canvas as an 8-bit RGB PNG: first to a temporary file beside `path`, then renamed
// over it, so a reader never sees a partial file. Throws std::runtime_error naming the path.
void writePng(const Canvas& canvas, const std::string& path);

// Reads a PNG file into a canvas (for tests and tools); throws std::runtime_error.
Canvas readPng(const std::string& path);

}  // namespace qb::viewer
