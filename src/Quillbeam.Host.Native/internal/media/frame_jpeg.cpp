/*
 * Encodes BGRA frames as JPEG through TurboJPEG, first scaling them with scaleBilinear when the
 * source size differs from the target. One compressor handle lives from construction to
 * destruction. encode reuses out_ for the output and scaled_ for the scaled raster, so its
 * returned span points into out_ and the next call overwrites it. scaleBilinear works out the
 * source columns and weights once, then blends every row from them.
 */
#include "media/frame_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <stdexcept>

#include "media/media_errors.h"

namespace qb::media {

FrameJpegEncoder::FrameJpegEncoder() : handle_(tjInitCompress()) {
    if (handle_ == nullptr)
        throw std::runtime_error(kJpegEncoderUnavailable);
}

FrameJpegEncoder::~FrameJpegEncoder() {
    if (handle_ != nullptr)
        tjDestroy(static_cast<tjhandle>(handle_));
}

std::span<const uint8_t> FrameJpegEncoder::encode(std::span<const uint32_t> pixels, uint32_t width,
                                                  uint32_t height, uint32_t targetWidth,
                                                  uint32_t targetHeight) {
    const uint32_t* source = pixels.data();
    if (width != targetWidth || height != targetHeight) {
        scaleBilinear(pixels, width, height, scaled_, targetWidth, targetHeight);
        source = scaled_.data();
    }
    // tjBufSize gives the worst-case JPEG size for these dimensions, and -1 for dimensions it
    // rejects.
    const unsigned long bound =
        tjBufSize(static_cast<int>(targetWidth), static_cast<int>(targetHeight), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1))
        throw std::runtime_error(kRecordingEncodingFailed);
    // The buffer only grows, so later frames of the same size reuse it without allocating.
    if (out_.size() < bound)
        out_.resize(bound);
    unsigned char* out = out_.data();
    unsigned long size = bound;
    // TJFLAG_NOREALLOC makes the library write into out_ within `bound`. The pitch is 4 bytes per
    // pixel, and the BGRX format skips the fourth byte.
    if (tjCompress2(static_cast<tjhandle>(handle_), reinterpret_cast<const unsigned char*>(source),
                    static_cast<int>(targetWidth), static_cast<int>(targetWidth * 4),
                    static_cast<int>(targetHeight), TJPF_BGRX, &out, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC) != 0)
        throw std::runtime_error(kRecordingEncodingFailed);
    // tjCompress2 has replaced `size` with the actual JPEG length.
    return {out_.data(), size};
}

namespace {

// a + (b - a) * f / 256 for each 8-bit channel of two BGRA pixels at once (f 0..256): red and
// blue in the 16-bit lanes of one word, green and alpha in those of another.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t f) {
    // Each 16-bit lane holds at most 255 x 256 = 65280, so no carry reaches the next channel. With
    // a = 0, b = 200 and f = 128, the result is 25600 >> 8 = 100.
    const uint32_t rb = ((a & 0xFF00FFu) * (256 - f) + (b & 0xFF00FFu) * f) >> 8;
    // Green and alpha were shifted down 8, so the product's high byte already sits in their
    // places. The mask keeps those high bytes without a shift back.
    const uint32_t ga = ((a >> 8) & 0xFF00FFu) * (256 - f) + ((b >> 8) & 0xFF00FFu) * f;
    return (rb & 0xFF00FFu) | (ga & 0xFF00FF00u);
}

}  // namespace

void scaleBilinear(std::span<const uint32_t> source, uint32_t sourceWidth, uint32_t sourceHeight,
                   std::vector<uint32_t>& out, uint32_t width, uint32_t height) {
    out.resize(size_t{width} * height);
    // 16.16 fixed point source coordinates of each target pixel's centre.
    const auto position = [](uint32_t i, uint32_t from, uint32_t to) {
        // Centre of target pixel i in the source: (2i+1) x from / (2 x to) - 0.5, in 16.16. For
        // from 4, to 2, i 0: 65536 - 32768 = 0.5, halfway between pixels 0 and 1. The clamp keeps
        // edge pixels in range when upscaling.
        const int64_t p = ((int64_t{2 * i + 1} * from << 16) / (2 * int64_t{to})) - (1 << 15);
        return std::clamp<int64_t>(p, 0, (int64_t{from} - 1) << 16);
    };
    // Column positions are the same for every row, so they are computed once.
    std::vector<uint32_t> x0(width), x1(width), fx(width);
    for (uint32_t x = 0; x < width; ++x) {
        const int64_t p = position(x, sourceWidth, width);
        x0[x] = static_cast<uint32_t>(p >> 16);
        // At the last column both taps are the same pixel.
        x1[x] = std::min(x0[x] + 1, sourceWidth - 1);
        // The top 8 fraction bits keep the two blend weights summing to 256.
        fx[x] = static_cast<uint32_t>(p & 0xFFFF) >> 8;  // 0..255
    }
    for (uint32_t y = 0; y < height; ++y) {
        const int64_t p = position(y, sourceHeight, height);
        const uint32_t y0 = static_cast<uint32_t>(p >> 16);
        const uint32_t y1 = std::min(y0 + 1, sourceHeight - 1);
        const uint32_t fy = static_cast<uint32_t>(p & 0xFFFF) >> 8;
        const uint32_t* top = source.data() + size_t{y0} * sourceWidth;
        const uint32_t* bottom = source.data() + size_t{y1} * sourceWidth;
        uint32_t* row = out.data() + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t upper = blend(top[x0[x]], top[x1[x]], fx[x]);
            const uint32_t lower = blend(bottom[x0[x]], bottom[x1[x]], fx[x]);
            // The alpha is forced opaque whatever the source held.
            row[x] = blend(upper, lower, fy) | 0xFF000000u;
        }
    }
}

}  // namespace qb::media
