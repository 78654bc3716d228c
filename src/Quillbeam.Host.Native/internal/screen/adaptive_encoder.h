// The generation-5 screen encoder: "QBS5" frames of 128 x 128 tiles coded losslessly against the
// picture the viewer holds (run-length operations, zlib streams, solid tiles), and during sustained
// motion a held frame or a cheap frame of 16 x 16 block averages, followed by a full-detail delta
// once the screen calms down. Also the frame's wire pieces: the "QBV1" chunks, the block averages
// and the picture they stand for (host and viewer must rebuild it bit for bit).
//
// Threading: one encoder per generation-5 stream, used by the session thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace qb {

inline constexpr const char* kQbs5PacketLimit = "QBS5 packet limit";
inline constexpr size_t kQbs5HeaderSize = 64;
inline constexpr size_t kQbs5TileHeaderSize = 32;
inline constexpr uint32_t kQbs5TileSize = 128;
inline constexpr size_t kQbs5MaxTilePayload = 1'048'576;
inline constexpr size_t kQbs5MaxFrame = 33'554'432;
inline constexpr size_t kQbs5MaxTilePositions = 4096;
inline constexpr uint32_t kQbs5FrameDurationUs = 33333;
inline constexpr size_t kQbv1HeaderSize = 128;
inline constexpr size_t kQbv1ChunkData = 65408;
inline constexpr size_t kQbv1MaxChunks = 256;

enum class Qbs5FrameKind : uint8_t { kKey = 1, kDelta = 2 };
enum class Qbs5FrameClass : uint8_t { kFullDetail = 1, kMotion = 3 };
enum class Qbs5TileKind : uint8_t {
    kRunLength = 1,
    kCopyRect = 2,
    kMotionUpdate = 3,
    kDeflate = 4,
    kSolid = 5,
    kMotionBlocks = 6,
};

// The block averages of a width x height BGRA picture: three bytes (blue, green, red) per 16 x 16
// block, rows of blocks from the top.
Bytes motionBlocks(std::span<const uint32_t> pixels, uint32_t width, uint32_t height);
// The picture the block averages stand for (alpha 255).
std::vector<uint32_t> reconstructMotion(ByteView blocks, uint32_t width, uint32_t height);

// One chunk of a QBS5 frame: `index` of ceil(frame size / 65408).
Bytes buildQbv1Chunk(ByteView frame, uint16_t index, bool key, uint64_t sequence,
                     uint64_t captureUs);

class AdaptiveScreenEncoder {
public:
    // The counters, in their published order (the derived average is not stored).
    struct Statistics {
        uint64_t adaptiveInputFrames = 0;
        uint64_t pacingSuppressedFrames = 0;  // kept by the stream controller
        uint64_t candidateStarts = 0;
        uint64_t candidateHeldFrames = 0;
        uint64_t candidateSettledSharp = 0;
        uint64_t candidateRejectedActivity = 0;
        uint64_t motionEntries = 0;
        uint64_t smallChangeSharpDecisions = 0;
        uint64_t lowActivityStarts = 0;
        uint64_t lowActivityFrames = 0;
        uint64_t lowActivityResets = 0;
        uint64_t lowActivityMotionEntries = 0;
        uint64_t observedSamples = 0;
        uint64_t observedChangedSamples = 0;
        uint32_t peakChangedPartsPerMillion = 0;
        // min(observedChanged x 1,000,000 / observed, 1,000,000); 0 before any sample.
        uint32_t averageChangedPartsPerMillion() const;
    };

    // "Invalid protocol data" for a size outside 1..16384 a side or over 4096 tile positions.
    AdaptiveScreenEncoder(uint32_t width, uint32_t height, int mode);

    // Validates and stores a new size; forgets the reference, the candidate, the motion state and
    // both trackers (the frame count stays).
    void reset(uint32_t width, uint32_t height);
    void setMode(int mode) { mode_ = mode; }
    int mode() const { return mode_; }

    // One captured frame: the QBS5 frame to send, or empty (held, or nothing changed). `nowUs` is
    // the monotonic capture time. "Invalid protocol data" for a frame of another size, an
    // exhausted frame count or a compression failure; "QBS5 packet limit" for a tile payload over
    // 1 MiB or a frame over 32 MiB. A failure leaves the encoder unusable: the caller drops it.
    Bytes encode(std::span<const uint32_t> frame, uint64_t nowUs, bool forceKey);

    const Statistics& statistics() const { return stats_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t frameCount() const { return frameCount_; }
    // A large change is held back as a candidate: it goes out with a later frame.
    bool holdsCandidate() const { return !candidate_.empty(); }
    // The last frame was block averages: a sharp frame is due once the screen calms down.
    bool afterMotion() const { return afterMotion_; }

private:
    struct Sample {
        uint64_t changed = 0;
        uint64_t total = 0;
    };
    Sample sample(std::span<const uint32_t> a, std::span<const uint32_t> b) const;
    void observe(const Sample& s);
    void resetLowActivity();
    void dropCandidate();
    Bytes fullDetail(std::span<const uint32_t> frame, uint64_t nowUs, bool forceKey);
    Bytes motion(std::span<const uint32_t> frame, uint64_t nowUs);
    // The frame coded against `reference` (all-zero for a key frame); empty for a delta without
    // tiles.
    Bytes codeTiles(std::span<const uint32_t> frame, std::span<const uint32_t> reference, bool key,
                    uint64_t sequence, uint64_t nowUs);
    void checkSize(uint32_t width, uint32_t height) const;

    Statistics stats_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int mode_ = 1;
    std::vector<uint32_t> reference_;
    std::vector<uint32_t> candidate_;
    Bytes motionBlocks_;
    uint64_t frameCount_ = 0;
    uint64_t lastKeyUs_ = 0;
    uint64_t candidateStartUs_ = 0;
    int candidateFrames_ = 0;
    uint64_t candidateSum_ = 0;
    bool lowActivity_ = false;
    uint64_t lowActivityStartUs_ = 0;
    int lowActivityFrames_ = 0;
    uint64_t lowActivitySum_ = 0;
    bool afterMotion_ = false;
    std::vector<uint8_t> ops_;  // scratch: one tile's operation stream
    std::vector<uint8_t> packed_;
};

}  // namespace qb
