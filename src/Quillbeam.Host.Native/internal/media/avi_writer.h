// One recording as an AVI file (RIFF, little-endian) of motion-JPEG frames at 10 frames a second:
// the header list written with placeholders when the file is created, one "00dc" chunk per frame
// in the "movi" list, and the "idx1" index with the frame counts and sizes filled in at the end.
//
// A recording cut off (the host process ends without finish()) stays playable as far as it got:
// every kCheckpointFrames frames the index of the frames so far is written after the last chunk
// and the header fields are filled in for them; the next chunk then overwrites that provisional
// index. The header always describes a complete file of the checkpointed frames, and a player
// that meets chunks where the index should be (ffmpeg does) reads them by scanning, up to the
// last whole chunk.
//
// Threading: used by one thread (the media writer's). Not copyable; closes its file on
// destruction without finishing it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb::media {

class AviWriter {
public:
    static constexpr uint32_t kFrameRate = 10;
    // The largest file whose RIFF size (file size - 8) still fits in 32 bits.
    static constexpr uint64_t kSizeLimit = 4'294'967'303;
    static constexpr uint32_t kCheckpointFrames = 10;

    // Creates the file anew (replacing an existing one; kMediaFileUnavailable) and writes the
    // headers. width * height * 3 must fit in 32 bits ("Invalid protocol data"). `sizeLimit`
    // replaces kSizeLimit in tests.
    AviWriter(const std::string& path, uint32_t width, uint32_t height,
              uint64_t sizeLimit = kSizeLimit);
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Appends one JPEG frame (1 to 134,217,728 bytes, else kEncodedRecordingFrameTooLarge). A
    // frame that would take the finished file past the size limit is not written
    // (kAviSizeExceeded); the file stays as it was.
    void appendFrame(std::span<const uint8_t> jpeg);
    // Writes the index, fills in the header fields, cuts the file after the index and flushes it
    // to the disk (kMediaFlushFailed). The file is closed afterwards.
    void finish();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t frames() const { return static_cast<uint32_t>(index_.size()); }

private:
    struct IndexEntry {
        uint32_t offset;  // from the "movi" tag
        uint32_t size;
    };
    void writeAt(uint64_t position, std::span<const uint8_t> bytes);
    void writeField(uint64_t position, uint64_t value);
    // The index after the last chunk, and the header fields for the frames so far.
    void writeIndexAndFields();

    int fd_ = -1;
    uint32_t width_;
    uint32_t height_;
    uint64_t sizeLimit_;
    uint64_t moviEnd_ = 0;  // the end of the last chunk, where the next chunk or the index goes
    std::vector<IndexEntry> index_;
    std::vector<uint8_t> scratch_;
};

}  // namespace qb::media
