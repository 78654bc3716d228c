/*
 * Writes a motion-JPEG AVI through positioned writes on one descriptor. The constructor lays down
 * the 224-byte header with zero placeholders. appendFrame writes each "00dc" chunk at moviEnd_ and
 * records its offset and size in index_. writeIndexAndFields writes "idx1" after the last chunk
 * and patches the four size and count fields. It runs at creation, every kCheckpointFrames frames
 * and in finish, so the header matches the index last written. After finish, fd_ is -1 and
 * appendFrame throws.
 */
#include "media/avi_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/errors.h"
#include "media/media_errors.h"

namespace qb::media {
namespace {

// Where the fields filled in later sit (see the layout in the constructor).
constexpr uint64_t kRiffSizeAt = 4;
constexpr uint64_t kTotalFramesAt = 48;    // "avih" data at 32, total frames its fifth word
constexpr uint64_t kStreamLengthAt = 140;  // "strh" data at 108, length at its offset 32
// The "movi" list's size word, counted from the "movi" tag at 220, so an empty list is 4.
constexpr uint64_t kMoviSizeAt = 216;
constexpr uint64_t kMoviTagAt = 220;
constexpr uint64_t kFirstChunkAt = 224;
constexpr uint64_t kMaxEncodedFrame = 134'217'728;

// Appends little-endian fields to a byte buffer, growing it by each field's size.
class LittleEndian {
public:
    // Clearing here lets every writer start a fresh record in a reused buffer such as scratch_.
    explicit LittleEndian(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }
    LittleEndian& tag(const char (&fourcc)[5]) {
        uint8_t* p = grow(4);
        for (size_t i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(fourcc[i]);
        return *this;
    }
    LittleEndian& u32(uint32_t v) {
        uint8_t* p = grow(4);
        for (size_t i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    LittleEndian& u16(uint16_t v) {
        uint8_t* p = grow(2);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }

private:
    // The returned pointer is valid only until the next grow, because the resize may move the
    // data.
    uint8_t* grow(size_t n) {
        const size_t at = out_.size();
        out_.resize(at + n);
        return out_.data() + at;
    }
    std::vector<uint8_t>& out_;
};

}  // namespace

AviWriter::AviWriter(const std::string& path, uint32_t width, uint32_t height, uint64_t sizeLimit)
    : width_(width), height_(height), sizeLimit_(sizeLimit) {
    // Computed in 64 bits, so 65536 x 65536 x 3 exceeds UINT32_MAX and is refused instead of
    // wrapping.
    const uint64_t imageSize = uint64_t{width} * height * 3;
    if (width == 0 || height == 0 || imageSize > UINT32_MAX)
        throwInvalidProtocolData();
    // O_TRUNC replaces an existing file, and O_NOFOLLOW refuses a symbolic link as the last path
    // component.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw std::runtime_error(kMediaFileUnavailable);

    // The frame rectangle holds 16-bit values, so sides are capped: width 40000 is stored as
    // 32767.
    const auto rectSide = [](uint32_t v) { return static_cast<uint16_t>(v < 32767 ? v : 32767); };
    LittleEndian w(scratch_);
    w.tag("RIFF").u32(0).tag("AVI ");
    w.tag("LIST").u32(192).tag("hdrl");
    w.tag("avih").u32(56);
    // 1'000'000 / 10 = 100000 microseconds per frame, with one stream. The total-frames word at 48
    // is patched later.
    w.u32(1'000'000 / kFrameRate).u32(0).u32(0).u32(0x10).u32(0).u32(0).u32(1).u32(0);
    w.u32(width).u32(height).u32(0).u32(0).u32(0).u32(0);
    w.tag("LIST").u32(116).tag("strl");
    w.tag("strh").u32(56);
    // The stream length at 140 starts at 0 and is patched with the frame count.
    w.tag("vids").tag("MJPG").u32(0).u16(0).u16(0).u32(0).u32(1).u32(kFrameRate).u32(0).u32(0);
    w.u32(0).u32(0xFFFFFFFFu).u32(0).u16(0).u16(0).u16(rectSide(width)).u16(rectSide(height));
    w.tag("strf").u32(40);
    w.u32(40).u32(width).u32(height).u16(1).u16(24).tag("MJPG").u32(
        static_cast<uint32_t>(imageSize));
    w.u32(0).u32(0).u32(0).u32(0);
    // A size of 4 covers just the "movi" tag, matching moviEnd_ = 224 with no chunks.
    w.tag("LIST").u32(4).tag("movi");
    writeAt(0, scratch_);
    moviEnd_ = kFirstChunkAt;
    // Playable from the start: an empty index and the fields for no frames.
    writeIndexAndFields();
}

AviWriter::~AviWriter() {
    if (fd_ >= 0)
        ::close(fd_);
}

// pwrite leaves the file offset alone. The loop retries on EINTR and continues after short writes,
// and a zero or failed write throws.
void AviWriter::writeAt(uint64_t position, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(kMediaWriteFailed);
        done += static_cast<size_t>(n);
    }
}

// Values over 32 bits are refused with kAviSizeExceeded rather than truncated into the field.
void AviWriter::writeField(uint64_t position, uint64_t value) {
    if (value > UINT32_MAX)
        throw std::runtime_error(kAviSizeExceeded);
    std::vector<uint8_t> bytes;
    LittleEndian(bytes).u32(static_cast<uint32_t>(value));
    writeAt(position, bytes);
}

void AviWriter::writeIndexAndFields() {
    LittleEndian w(scratch_);
    w.tag("idx1").u32(static_cast<uint32_t>(16 * index_.size()));
    for (const IndexEntry& entry : index_)
        w.tag("00dc").u32(0x10).u32(entry.offset).u32(entry.size);
    // The index sits right after the last chunk, so the next appended chunk overwrites it.
    writeAt(moviEnd_, scratch_);
    const uint64_t fileEnd = moviEnd_ + scratch_.size();
    writeField(kMoviSizeAt, moviEnd_ - kMoviTagAt);
    writeField(kTotalFramesAt, index_.size());
    writeField(kStreamLengthAt, index_.size());
    // The RIFF size excludes the "RIFF" tag and the size word itself.
    writeField(kRiffSizeAt, fileEnd - 8);
}

void AviWriter::appendFrame(std::span<const uint8_t> jpeg) {
    if (fd_ < 0)
        throw std::runtime_error(kMediaWriteFailed);
    if (jpeg.empty() || jpeg.size() > kMaxEncodedFrame)
        throw std::runtime_error(kEncodedRecordingFrameTooLarge);
    // An 8-byte head plus the data, padded to even: a 5-byte JPEG takes 14 bytes.
    const uint64_t chunk = 8 + jpeg.size() + (jpeg.size() & 1);
    // The check reserves 16 x (frames + 2) bytes: room for the index entries after this frame and
    // its 8-byte "idx1" head. With two 100-byte frames, the second reaches exactly 224+108+108+48.
    if (moviEnd_ + chunk + 16 * (uint64_t{frames()} + 2) > sizeLimit_)
        throw std::runtime_error(kAviSizeExceeded);

    std::vector<uint8_t> head;
    LittleEndian(head).tag("00dc").u32(static_cast<uint32_t>(jpeg.size()));
    // index_ and moviEnd_ change only after all writes succeed, so a failed write leaves the frame
    // uncounted.
    writeAt(moviEnd_, head);
    writeAt(moviEnd_ + 8, jpeg);
    if ((jpeg.size() & 1) != 0) {
        const uint8_t pad = 0;
        writeAt(moviEnd_ + 8 + jpeg.size(), {&pad, 1});
    }
    index_.push_back(
        {static_cast<uint32_t>(moviEnd_ - kMoviTagAt), static_cast<uint32_t>(jpeg.size())});
    moviEnd_ += chunk;
    // Between checkpoints the header still describes the frames at the last checkpoint.
    if (frames() % kCheckpointFrames == 0)
        writeIndexAndFields();
}

void AviWriter::finish() {
    if (fd_ < 0)
        return;
    const int fd = fd_;
    try {
        writeIndexAndFields();
        // Cuts off any bytes left beyond the new index by earlier writes.
        const uint64_t fileEnd = moviEnd_ + 8 + 16 * uint64_t{frames()};
        if (::ftruncate(fd, static_cast<off_t>(fileEnd)) != 0)
            throw std::runtime_error(kMediaWriteFailed);
        if (::fsync(fd) != 0)
            throw std::runtime_error(kMediaFlushFailed);
    } catch (...) {
        fd_ = -1;
        ::close(fd);
        throw;
    }
    // Cleared first, so a failing close is not retried by the destructor.
    fd_ = -1;
    if (::close(fd) != 0)
        throw std::runtime_error(kMediaFlushFailed);
}

}  // namespace qb::media
