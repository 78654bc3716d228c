// PNG (libpng, level 1, Up filter) and baseline JPEG (TurboJPEG) encoding of a rectangle of a BGRA
// frame into one reused, bounded output buffer, and the viewer's decoding of such tile images.
// One codec or decoder is used by one thread; its library handle and buffers are reused for every
// image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Writes the rectangle of a BGRA frame (stride frameWidth pixels) as an 8-bit RGB PNG (level 1, Up
// filter), handing the file's bytes to `sink`, which returns false to abandon it. False when libpng
// failed or the sink refused.
bool encodePngTo(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect,
                 const std::function<bool(const uint8_t* bytes, size_t n)>& sink);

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

// Decodes tile images to BGRA pixels (the 32-bit value 0xAARRGGBB); opaque images get alpha 255.
class ImageDecoder {
public:
    // Throws "Screen decoders unavailable" when the JPEG decompressor cannot be made.
    ImageDecoder();
    ~ImageDecoder();
    ImageDecoder(const ImageDecoder&) = delete;
    ImageDecoder& operator=(const ImageDecoder&) = delete;

    // Decodes a PNG or JPEG file that must be exactly width x height pixels into `out` (resized to
    // width * height, rows top down). False when the file is malformed, truncated, of another
    // size, or raises a decoder warning; `out` is then unspecified.
    bool decodePng(std::span<const uint8_t> file, uint32_t width, uint32_t height,
                   std::vector<uint32_t>& out);
    bool decodeJpeg(std::span<const uint8_t> file, uint32_t width, uint32_t height,
                    std::vector<uint32_t>& out);

private:
    void* jpeg_ = nullptr;  // tjhandle
};

}  // namespace qb
