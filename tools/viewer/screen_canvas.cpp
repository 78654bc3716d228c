/*
 * Turns frame packets into canvas pixels, and saves or loads canvases as PNG files. apply decodes
 * each tile into the reused tile_ buffer through decodeTile. A full frame's tile is swapped in as
 * the whole canvas. A partial update's tiles are copied row by row into a copy of the canvas,
 * which replaces it only after every tile has decoded. writePng streams the canvas through
 * encodePngTo into a temporary file and renames that file over the target. readPng uses libpng's
 * simplified API to fill a canvas in BGRA byte order.
 */
#include "screen_canvas.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qb::viewer {

void ScreenCanvas::decodeTile(const ParsedTile& tile) {
    // Any codec other than kPng goes to the JPEG decoder. Both decoders overwrite tile_, so only
    // the tile decoded last is held there.
    const bool ok = tile.codec == TileCodec::kPng
                        ? decoder_.decodePng(tile.data, tile.rect.width, tile.rect.height, tile_)
                        : decoder_.decodeJpeg(tile.data, tile.rect.width, tile.rect.height, tile_);
    if (!ok) {
        throw std::runtime_error(std::string(tile.codec == TileCodec::kPng ? "PNG" : "JPEG") +
                                 " tile does not decode to its stated size");
    }
}

void ScreenCanvas::apply(const ScreenPacket& packet) {
    if (packet.type == FrameType::kFull) {
        // The product is taken in 64 bits so it cannot wrap. A side within the limit can still be
        // refused: 16384x8192 is 134,217,728 pixels and is rejected, while 8192x8192 is exactly
        // 67,108,864 and passes.
        if (packet.width == 0 || packet.height == 0 || packet.width > kMaxScreenSide ||
            packet.height > kMaxScreenSide ||
            uint64_t{packet.width} * packet.height > kMaxScreenPixels)
            throw std::runtime_error("screen larger than a host captures");
        // A full frame is one tile covering the screen: its pixels are the new canvas.
        decodeTile(packet.tiles.at(0));
        // Width and height change only after the decode has succeeded, so a failed full frame
        // leaves the old canvas whole.
        canvas_.width = packet.width;
        canvas_.height = packet.height;
        // The old pixels move into tile_ and are reused as its buffer at the next decode.
        canvas_.pixels.swap(tile_);
        return;
    }
    if (packet.type != FrameType::kPartial)
        throw std::runtime_error("not a frame packet");
    if (canvas_.empty())
        throw std::runtime_error("partial update before any full frame");
    if (packet.width != canvas_.width || packet.height != canvas_.height)
        throw std::runtime_error("partial update for another screen size");
    // Painted onto a copy so that a tile failing half way leaves the picture as it was.
    std::vector<uint32_t> next = canvas_.pixels;
    for (const ParsedTile& tile : packet.tiles) {
        decodeTile(tile);
        const ImageRect& r = tile.rect;
        for (uint32_t y = 0; y < r.height; ++y) {
            // Each row lands at pixel (r.y + y) * width + r.x, with 4 bytes per pixel. For
            // example, row 0 of a tile at (10, 20) on a 1920-wide canvas starts at 20*1920 + 10 =
            // 38410.
            std::memcpy(next.data() + size_t{r.y + y} * canvas_.width + r.x,
                        tile_.data() + size_t{y} * r.width, size_t{r.width} * 4);
        }
    }
    // Commits every tile at once; until this swap the visible canvas is untouched.
    canvas_.pixels.swap(next);
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr)
            std::fclose(f);
    }
};

// Writes the PNG stream to an open file; false on any libpng or I/O failure.
bool writePngStream(FILE* file, const Canvas& canvas) {
    return encodePngTo(
        canvas.pixels.data(), canvas.width, {0, 0, canvas.width, canvas.height},
        [file](const uint8_t* bytes, size_t n) { return std::fwrite(bytes, 1, n, file) == n; });
}

}  // namespace

void writePng(const Canvas& canvas, const std::string& path) {
    if (canvas.empty())
        throw std::runtime_error("no picture to write to " + path);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
    // mkstemp makes the file private; a snapshot is an ordinary picture file.
    (void)::fchmod(fd, 0644);
    // Once fdopen succeeds, the FILE owns fd. On failure the descriptor is still ours, so it is
    // closed and the temporary file removed by hand.
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + temporary);
    }
    bool ok = writePngStream(file.get(), canvas);
    // A full disk may show only at flush or close, so both results count. Each call still runs
    // even after an earlier failure.
    ok = std::fflush(file.get()) == 0 && ok;
    // release hands the FILE to fclose so the deleter does not close it a second time.
    ok = std::fclose(file.release()) == 0 && ok;
    // The temporary file sits in the same directory as path, so rename replaces path in one step.
    // On any failure the temporary file is removed.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

Canvas readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read PNG " + path);
    // The format is set after begin_read so finish_read converts to B,G,R,A bytes, which a
    // little-endian uint32 reads as 0xAARRGGBB.
    image.format = PNG_FORMAT_BGRA;
    Canvas out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(size_t{image.width} * image.height);
    // A row stride of 0 means tightly packed rows of width pixels, matching the buffer sized just
    // above.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot read PNG " + path);
    return out;
}

}  // namespace qb::viewer
