// PNG (libpng, level 1, Up filter) and baseline JPEG (TurboJPEG) encoding of a rectangle of a BGRA
// frame into one reused, bounded output buffer. One codec belongs to one encoder and is used by
// one thread; its compressor handle and buffers are reused for every image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qb {

// An in-memory output stream with a 4 MiB bound: a write past the bound fails and sets the
// overflow flag; what was written before stays.
class BoundedImageStream {
public:
    static constexpr size_t kLimit = 4'194'304;

    void reset() {
        data_.clear();
        overflow_ = false;
    }
    bool write(const uint8_t* bytes, size_t n);
    bool overflow() const { return overflow_; }
    std::span<const uint8_t> bytes() const { return data_; }

private:
    std::vector<uint8_t> data_;
    bool overflow_ = false;
};

struct ImageRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const ImageRect&, const ImageRect&) = default;
};

class ImageCodec {
public:
    ImageCodec();  // throws "Screen encoders unavailable" when the JPEG compressor cannot be made
    ~ImageCodec();
    ImageCodec(const ImageCodec&) = delete;
    ImageCodec& operator=(const ImageCodec&) = delete;

    // Encodes the rectangle of `frame` (stride frameWidth pixels) into stream(); false when the
    // encoder failed or the output overflowed the stream's bound.
    bool encodePng(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect);
    bool encodeJpeg(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect, int quality);

    const BoundedImageStream& stream() const { return stream_; }

private:
    void* jpeg_ = nullptr;  // tjhandle
    std::vector<uint8_t> jpegBuffer_;
    BoundedImageStream stream_;
};

}  // namespace qb
