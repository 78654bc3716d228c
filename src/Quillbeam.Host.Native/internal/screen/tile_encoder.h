// The generation-4 tile encoder: finds what changed since the picture the viewer last received,
// chooses between a lossless partial update, a lossless full frame and a lossy full frame for
// motion, encodes PNG/JPEG tiles and builds the "QBS4" frame packet. The reference picture (the
// shadow) is replaced only after a packet was built, so a failure or a held frame leaves the next
// comparison against what the viewer really has.
//
// Threading: one encoder per capture run, used only by the session thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "screen/image_codec.h"
#include "screen/screen_packets.h"

namespace qb {

inline constexpr uint32_t kCellSize = 96;

// Damage rectangles in cell units from a row-major dirty map: runs of dirty cells per cell row,
// clipped to the frame; a run with the same x and width as the last rectangle built, starting where
// it ends, grows that rectangle downwards.
std::vector<ImageRect> buildDamageRects(const std::vector<uint8_t>& dirty, uint32_t width,
                                        uint32_t height);
// Merges overlapping or touching rectangles into their bounding boxes, working from the list's end.
std::vector<ImageRect> mergeRects(std::vector<ImageRect> rects);

enum class RelayVerdict { kNone, kHold, kMotion, kSharp, kSettled };

// Coarse screen sampling on relay connections that tells motion from text-like changes.
class RelaySampler {
public:
    static constexpr size_t kRows = 18;
    static constexpr size_t kColumns = 32;
    static constexpr size_t kSamples = kRows * kColumns;

    RelayVerdict observe(const uint32_t* pixels, uint32_t width, uint32_t height, uint64_t nowMs);
    void reset();
    bool active() const { return active_; }
    bool fewColoured() const { return fewColoured_; }

    static bool measureFewColoured(const std::array<uint32_t, kSamples>& samples);

private:
    std::array<uint32_t, kSamples> previous_{};
    bool active_ = false;
    uint64_t startMs_ = 0;
    std::optional<uint64_t> lastMotionMs_;
    uint32_t frames_ = 0;
    bool fewColoured_ = false;
};

// The relay congestion score, kept by the session beside the encoder.
class CongestionScore {
public:
    // True when the level changed. "Invalid WAN observation" for a negative or non-finite send
    // time.
    bool observe(double sendMs, uint64_t packetBytes, int64_t droppedFrames);
    int quality() const;  // 86, 80, 72 for levels 0, 1, 2
    int level() const { return level_; }
    int score() const { return score_; }
    uint32_t levelChanges() const { return changes_; }

private:
    std::optional<double> smoothed_;
    int64_t highestDropped_ = 0;
    int score_ = 0;
    int level_ = 0;
    uint32_t changes_ = 0;
};

class TileFrameEncoder {
public:
    TileFrameEncoder() = default;

    void setQuality(int level, bool relayMode);
    // After this long without a full frame the next frame is a full one.
    static constexpr uint64_t refreshAgeMs(bool relayMode) { return relayMode ? 30'000 : 8'000; }

    // One captured frame to a packet (empty: nothing to send, or the frame is held). `sequence` is
    // the producer's shared counter, raised for each packet built. relayJpegQuality is the
    // congestion score's quality, used in relay mode.
    Bytes encode(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                 uint64_t& sequence, uint64_t tickMs, uint64_t unixMs, bool force,
                 int relayJpegQuality);

    // Drops the reference picture and every decision flag (the sequence counter lives outside).
    void reset();
    // The viewer may not hold this area of the reference (its packet was given up on the way): the
    // next frame sends it again whether or not it changed.
    void invalidate(const ImageRect& rect);

    bool lastFrameLossy() const { return lastLossy_; }
    // The last frame was held back (its changes wait for a later frame).
    bool lastHeld() const { return held_; }
    uint64_t damageGeneration() const { return damageGeneration_; }

private:
    struct DamageResult {
        std::vector<ImageRect> rects;
        uint64_t changedPixels = 0;
    };
    DamageResult detectDamage(std::span<const uint32_t> pixels, bool forced);
    // Makes the encoded frame the shadow: its dirty cells (or all of it) are copied over.
    void commitShadow(std::span<const uint32_t> pixels);
    int jpegQuality(std::optional<int> hint) const;
    EncodedTile encodeImage(const uint32_t* frame, const ImageRect& rect, bool png,
                            std::optional<int> hint);
    ImageCodec& codec();

    std::vector<uint32_t> shadow_;
    uint32_t shadowWidth_ = 0;
    uint32_t shadowHeight_ = 0;
    bool allDirty_ = true;              // the last damage detection marked every cell
    uint64_t candidateGeneration_ = 0;  // the damage generation of the frame being encoded
    uint64_t damageGeneration_ = 0;
    std::vector<uint8_t> dirty_;
    std::vector<uint8_t> invalid_;  // cells invalidated since the last commit; empty: none
    RelaySampler sampler_;
    std::optional<ImageCodec> codec_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int level_ = 1;
    bool relay_ = false;
    bool fullFrameSent_ = false;
    bool lastLossy_ = false;
    std::optional<bool> lastMotionFewColoured_;
    bool haveShadow_ = false;
    bool held_ = false;
    uint64_t lastFullFrameMs_ = 0;
};

}  // namespace qb
