/*
 * Encodes a rectangle of a 32-bit BGRA frame to PNG through libpng's write callbacks, or to JPEG
 * through a reused TurboJPEG compressor, and decodes PNG or JPEG tiles back to BGRA. Each encode
 * first resets one BoundedImageStream and collects the file in it, so stream() holds only the
 * latest image. A libpng error, including a sink that refuses bytes, becomes a longjmp back to
 * encodePngTo, which frees libpng's structures and returns false. JPEG output is written to a
 * scratch buffer sized to TurboJPEG's worst case and then copied into the stream, so both formats
 * end under the same size limit.
 */
#include "screen/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace qb {

bool BoundedImageStream::write(const uint8_t* bytes, size_t n) {
    // The test is written as n > kLimit - size so the sum cannot wrap; size never exceeds kLimit.
    // Once overflow_ is set, every later write fails until reset(), so a file cannot continue
    // after a refused chunk. Example: with 4,194,000 bytes held, a 400-byte write fails because
    // only 304 bytes are left, and none of it is appended.
    if (overflow_ || n > kLimit - data_.size()) {
        overflow_ = true;
        return false;
    }
    data_.insert(data_.end(), bytes, bytes + n);
    return true;
}

// One compressor handle is made here and reused for every JPEG; without it construction throws, so
// a codec never exists without a handle.
ImageCodec::ImageCodec() : jpeg_(tjInitCompress()) {
    if (jpeg_ == nullptr)
        throw std::runtime_error("Screen encoders unavailable");
}

ImageCodec::~ImageCodec() {
    if (jpeg_ != nullptr)
        tjDestroy(static_cast<tjhandle>(jpeg_));
}

namespace {

using PngSink = std::function<bool(const uint8_t*, size_t)>;

// libpng's write callback forwards each chunk to the PngSink that encodePngTo stored as the io
// pointer. A refusal calls png_error, which reaches pngError's longjmp.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    const auto* sink = static_cast<const PngSink*>(png_get_io_ptr(png));
    if (!(*sink)(data, length))
        png_error(png, "refused");
}
void pngFlush(png_structp) {}
// The error handler must not return to libpng; it jumps to the setjmp in encodePngTo, which cleans
// up and returns false.
void pngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Warnings are ignored and do not stop the write.
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

bool encodePngTo(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect,
                 const PngSink& sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns non-zero when pngError jumps back; every libpng failure after this point,
    // including a sink refusal, lands here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // The sink is passed by address; it stays alive because the whole write ends before this
    // function returns.
    png_set_write_fn(png, const_cast<PngSink*>(&sink), pngWrite, pngFlush);
    // The fastest zlib level and one fixed Up filter trade file size for encoding speed.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, rect.width, rect.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // BGRA in memory: swap to RGB order and drop the fourth byte while writing.
    png_set_bgr(png);
    // The filler transform tells libpng that each input pixel has one extra byte after its colour
    // bytes, which it drops while writing.
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (uint32_t y = 0; y < rect.height; ++y) {
        // Row y of the rectangle starts at pixel (rect.x, rect.y + y) of the frame. Widening to
        // size_t before the multiply keeps the offset from wrapping in 32 bits. Example:
        // frameWidth 1920 and rect at (100, 50) give row 2 an offset of 52 × 1920 + 100 = 99,940
        // pixels.
        const uint32_t* row = frame + size_t{rect.y + y} * frameWidth + rect.x;
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool ImageCodec::encodePng(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect) {
    // The stream is reset first; after a failure it may still hold part of a file.
    stream_.reset();
    const bool written = encodePngTo(frame, frameWidth, rect, [this](const uint8_t* bytes, size_t n) {
        return stream_.write(bytes, n);
    });
    // Success needs libpng to finish and every chunk to fit under the stream's bound.
    return written && !stream_.overflow();
}

bool ImageCodec::encodeJpeg(const uint32_t* frame, uint32_t frameWidth, const ImageRect& rect,
                            int quality) {
    stream_.reset();
    // tjBufSize gives the worst-case JPEG size for 4:2:0 subsampling and returns -1 for dimensions
    // it rejects.
    const unsigned long bound =
        tjBufSize(static_cast<int>(rect.width), static_cast<int>(rect.height), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1))
        return false;
    // The scratch buffer only grows, so later tiles of equal or smaller size reuse it.
    if (jpegBuffer_.size() < bound)
        jpegBuffer_.resize(bound);
    unsigned char* out = jpegBuffer_.data();
    unsigned long size = bound;
    const auto* src =
        reinterpret_cast<const unsigned char*>(frame + size_t{rect.y} * frameWidth + rect.x);
    // The pitch is the frame stride in bytes (frameWidth × 4), so the compressor steps through
    // full frame rows while reading rect.width pixels from each. TJFLAG_NOREALLOC keeps TurboJPEG
    // writing into jpegBuffer_, and size comes back as the real length.
    if (tjCompress2(static_cast<tjhandle>(jpeg_), src, static_cast<int>(rect.width),
                    static_cast<int>(frameWidth * 4), static_cast<int>(rect.height), TJPF_BGRX,
                    &out, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
        return false;
    }
    // The copy into the stream fails when the file passes the 4 MiB bound.
    return stream_.write(out, size);
}

ImageDecoder::ImageDecoder() : jpeg_(tjInitDecompress()) {
    if (jpeg_ == nullptr)
        throw std::runtime_error("Screen decoders unavailable");
}

ImageDecoder::~ImageDecoder() {
    if (jpeg_ != nullptr)
        tjDestroy(static_cast<tjhandle>(jpeg_));
}

bool ImageDecoder::decodePng(std::span<const uint8_t> file, uint32_t width, uint32_t height,
                             std::vector<uint32_t>& out) {
    // The simplified libpng API needs the struct zeroed and its version set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (file.empty() || !png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return false;
    // A file of another size is refused before any pixel buffer is sized.
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return false;
    }
    // With BGRA output, libpng converts RGB or grey files and adds an alpha byte, which gives the
    // 0xAARRGGBB layout.
    image.format = PNG_FORMAT_BGRA;
    out.assign(size_t{width} * height, 0);
    // finish_read releases the image's resources whether it succeeds or not.
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr))
        return false;
    // finish_read can return success while still recording an error bit; only a result without
    // that bit counts.
    return (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
}

bool ImageDecoder::decodeJpeg(std::span<const uint8_t> file, uint32_t width, uint32_t height,
                              std::vector<uint32_t>& out) {
    if (file.empty())
        return false;
    auto* handle = static_cast<tjhandle>(jpeg_);
    int w = 0;
    int h = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle, file.data(), static_cast<unsigned long>(file.size()), &w, &h,
                            &subsampling, &colourspace) != 0)
        return false;
    // The header's size must match the caller's; zero or negative sizes are refused before the
    // unsigned casts.
    if (w <= 0 || h <= 0 || static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height)
        return false;
    // Pitch 0 in tjDecompress2 means rows are packed at width × 4 bytes, which matches out.
    out.assign(size_t{width} * height, 0);
    // A warning (a truncated or damaged stream) counts as a failure; the scan limit keeps a
    // crafted progressive file from taking unbounded time.
    return tjDecompress2(handle, file.data(), static_cast<unsigned long>(file.size()),
                         reinterpret_cast<unsigned char*>(out.data()), w, 0, h, TJPF_BGRA,
                         TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

}  // namespace qb
