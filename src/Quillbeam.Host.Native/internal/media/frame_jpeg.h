// The JPEG encoding of recording frames: baseline JPEG at quality 82 (4:2:0) through TurboJPEG,
// with frames of another size first scaled (bilinear) to the recording's size. The library handle
// and the buffers are reused from frame to frame.
//
// Threading: one thread (the media writer's).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qb::media {

class FrameJpegEncoder {
public:
    static constexpr int kQuality = 82;

    FrameJpegEncoder();  // kJpegEncoderUnavailable when the compressor cannot be made
    ~FrameJpegEncoder();
    FrameJpegEncoder(const FrameJpegEncoder&) = delete;
    FrameJpegEncoder& operator=(const FrameJpegEncoder&) = delete;

    // Encodes a width x height BGRA raster (alpha ignored) as a targetWidth x targetHeight JPEG;
    // kRecordingEncodingFailed when the library fails. The bytes stay valid until the next call.
    std::span<const uint8_t> encode(std::span<const uint32_t> pixels, uint32_t width,
                                    uint32_t height, uint32_t targetWidth, uint32_t targetHeight);

private:
    void* handle_ = nullptr;  // tjhandle
    std::vector<uint8_t> out_;
    std::vector<uint32_t> scaled_;
};

// Bilinear scaling of a BGRA raster to width x height (pixel centres aligned).
void scaleBilinear(std::span<const uint32_t> source, uint32_t sourceWidth, uint32_t sourceHeight,
                   std::vector<uint32_t>& out, uint32_t width, uint32_t height);

}  // namespace qb::media
