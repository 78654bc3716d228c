/*
 * Turns raw 32-bit screen frames into tiled frames and chooses per frame between full-detail
 * frames (key, or delta against a reference) and motion frames of 16×16 block averages. `encode()`
 * samples one pixel per block against the reference. Large changes are held as a candidate until
 * they settle or prove busy, and sustained moderate change switches to motion. `fullDetail()`
 * codes tiles against `reference_`, or against the picture rebuilt from `motionBlocks_` right
 * after a motion frame. `FrameWriter` lays out the header and tile records, and `buildQbv1Chunk()`
 * splits a finished frame into chunks.
 */
#include "screen/adaptive_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/errors.h"

namespace qb {
namespace {

// Side of a motion block and the spacing of the sampling grid.
constexpr uint32_t kBlock = 16;
constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kKeyIntervalUs = 29'999'999;
constexpr uint64_t kSettleUs = 249'999;
constexpr size_t kCompressFrom = 64;
constexpr uint16_t kMaxRun = 65535;
constexpr std::string_view kEpochTag = "QBS5EPCH";
constexpr std::string_view kProtocolName = "qbs5.screen.v2";
constexpr uint64_t kEpoch = 4;

// Writes the 32-bit pixel lowest byte first.
void putPixel(std::vector<uint8_t>& out, uint32_t p) {
    out.push_back(static_cast<uint8_t>(p));
    out.push_back(static_cast<uint8_t>(p >> 8));
    out.push_back(static_cast<uint8_t>(p >> 16));
    out.push_back(static_cast<uint8_t>(p >> 24));
}

// Writes an op byte followed by a big-endian 16-bit count. Callers cap counts at `kMaxRun` so they
// fit.
void putOp(std::vector<uint8_t>& out, uint8_t op, size_t count) {
    out.push_back(op);
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(count));
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Each thread allocates its level-1 compressor once. If that allocation fails, every later call on
// the thread throws.
libdeflate_compressor& compressor() {
    // One per thread: the encoder of a session runs on that session's thread.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
        libdeflate_alloc_compressor(1));
    if (!c)
        throwInvalidProtocolData();
    return *c;
}

// Frame header and tile records being written.
class FrameWriter {
public:
    // Header layout, traced by size: the tile size ends at offset 42. The u16 and u32 zeros at
    // offsets 42 and 44 are placeholders that `finish()` fills with the tile count and the body
    // length.
    FrameWriter(Qbs5FrameKind kind, Qbs5FrameClass frameClass, uint64_t sequence, uint32_t width,
                uint32_t height, uint64_t captureUs) {
        ByteWriter w(kQbs5HeaderSize);
        w.ascii("QBS5")
            .u8(2)
            .u8(static_cast<uint8_t>(kind))
            .u8(static_cast<uint8_t>(frameClass))
            .u8(frameClass == Qbs5FrameClass::kMotion ? 2 : 0)
            .ascii(kEpochTag)
            .u64(kEpoch)
            .u64(sequence)
            .u32(width)
            .u32(height)
            .u16(kQbs5TileSize)
            .u16(0)
            .u32(0)
            .u64(captureUs)
            .u32(kQbs5FrameDurationUs)
            .u32(0);
        out_ = w.take();
    }

    void tile(Qbs5TileKind kind, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
              ByteView payloadHead, ByteView payload) {
        const size_t length = payloadHead.size() + payload.size();
        // Checks both the single tile's payload and the frame's running size before anything is
        // appended. Throwing leaves this writer's frame unusable.
        if (length > kQbs5MaxTilePayload ||
            out_.size() + kQbs5TileHeaderSize + length > kQbs5MaxFrame)
            throw std::runtime_error(kQbs5PacketLimit);
        // Kind goes in byte 0 with bytes 1–3 zero, then big-endian x, y, w, h, two all-ones words,
        // and the payload length at offset 28.
        uint8_t header[kQbs5TileHeaderSize] = {};
        header[0] = static_cast<uint8_t>(kind);
        storeBe32(header + 4, x);
        storeBe32(header + 8, y);
        storeBe32(header + 12, w);
        storeBe32(header + 16, h);
        storeBe32(header + 20, 0xFFFFFFFFu);
        storeBe32(header + 24, 0xFFFFFFFFu);
        storeBe32(header + 28, static_cast<uint32_t>(length));
        out_.insert(out_.end(), header, header + kQbs5TileHeaderSize);
        out_.insert(out_.end(), payloadHead.begin(), payloadHead.end());
        out_.insert(out_.end(), payload.begin(), payload.end());
        ++tiles_;
    }

    size_t tiles() const { return tiles_; }

    Bytes finish() {
        // The tile count is truncated to 16 bits and the body length excludes the header. Moving
        // `out_` out leaves the writer empty.
        storeBe16(out_.data() + 42, static_cast<uint16_t>(tiles_));
        storeBe32(out_.data() + 44, static_cast<uint32_t>(out_.size() - kQbs5HeaderSize));
        return std::move(out_);
    }

private:
    Bytes out_;
    size_t tiles_ = 0;
};

}  // namespace

// The ratio of all changed samples to all samples, in parts per million and capped at one million.
// For example, 3 changed of 40 gives 75000.
uint32_t AdaptiveScreenEncoder::Statistics::averageChangedPartsPerMillion() const {
    if (observedSamples == 0)
        return 0;
    return static_cast<uint32_t>(
        std::min<uint64_t>(observedChangedSamples * 1'000'000 / observedSamples, 1'000'000));
}

// Each block, with edge blocks narrower or shorter, is reduced to four sample points at its
// quarter and three-quarter positions. Three bytes per block hold the average of the low three
// channel bytes, and the +2 rounds to nearest. A 16-high block samples rows y0+4 and y0+12, while
// a 1-high block samples y0 twice.
Bytes motionBlocks(std::span<const uint32_t> pixels, uint32_t width, uint32_t height) {
    const uint32_t bw = (width + kBlock - 1) / kBlock;
    const uint32_t bh = (height + kBlock - 1) / kBlock;
    Bytes out;
    out.reserve(size_t{bw} * bh * 3);
    for (uint32_t by = 0; by < bh; ++by) {
        const uint32_t y0 = by * kBlock;
        const uint32_t h = std::min(kBlock, height - y0);
        const uint32_t r0 = y0 + h / 4;
        const uint32_t r1 = y0 + std::min(h * 3 / 4, h - 1);
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const uint32_t x0 = bx * kBlock;
            const uint32_t w = std::min(kBlock, width - x0);
            const uint32_t c0 = x0 + w / 4;
            const uint32_t c1 = x0 + std::min(w * 3 / 4, w - 1);
            const uint32_t s[4] = {pixels[size_t{r0} * width + c0], pixels[size_t{r0} * width + c1],
                                   pixels[size_t{r1} * width + c0],
                                   pixels[size_t{r1} * width + c1]};
            for (int shift = 0; shift <= 16; shift += 8) {
                uint32_t sum = 2;
                for (const uint32_t p : s)
                    sum += (p >> shift) & 0xFF;
                out.push_back(static_cast<uint8_t>(sum / 4));
            }
        }
    }
    return out;
}

// Rebuilds a picture by interpolating linearly between neighbouring block values, first down the
// block rows, then across. Alpha is forced to 0xFF. For y = 20: r0 = 1 and f = 4, so each row
// value is 12/16 of block row 1 plus 4/16 of block row 2.
std::vector<uint32_t> reconstructMotion(ByteView blocks, uint32_t width, uint32_t height) {
    const uint32_t bw = (width + kBlock - 1) / kBlock;
    const uint32_t bh = (height + kBlock - 1) / kBlock;
    // The block data must hold exactly three bytes per block for this size; otherwise the data is
    // rejected.
    if (blocks.size() != size_t{bw} * bh * 3)
        throwInvalidProtocolData();
    std::vector<uint32_t> out(size_t{width} * height);
    std::vector<uint32_t> row(size_t{bw} * 3);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t r0 = std::min(y / kBlock, bh - 1);
        const uint32_t r1 = std::min(r0 + 1, bh - 1);
        const uint32_t f = y % kBlock;
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = (blocks[size_t{r0} * bw * 3 + i] * (16 - f) +
                      blocks[size_t{r1} * bw * 3 + i] * f + 8) /
                     16;
        }
        uint32_t* dst = out.data() + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c0 = x / kBlock;
            const uint32_t c1 = std::min(c0 + 1, bw - 1);
            const uint32_t g = x % kBlock;
            uint32_t pixel = 0xFF000000u;
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const uint32_t v = (row[c0 * 3 + ch] * (16 - g) + row[c1 * 3 + ch] * g + 8) / 16;
                pixel |= v << (8 * ch);
            }
            dst[x] = pixel;
        }
    }
    return out;
}

Bytes buildQbv1Chunk(ByteView frame, uint16_t index, bool key, uint64_t sequence,
                     uint64_t captureUs) {
    // The chunk count is the ceiling of size / `kQbv1ChunkData`, and the last chunk carries only
    // the remainder.
    const size_t count = (frame.size() + kQbv1ChunkData - 1) / kQbv1ChunkData;
    const size_t offset = size_t{index} * kQbv1ChunkData;
    // Rejects frames under 32 bytes, frames needing too many chunks, and an index whose offset
    // lies past the end.
    if (frame.size() < 32 || count > kQbv1MaxChunks || offset >= frame.size())
        throwInvalidProtocolData();
    const size_t length = std::min(kQbv1ChunkData, frame.size() - offset);
    ByteWriter w(kQbv1HeaderSize + length);
    w.ascii("QBV1")
        .u8(1)
        .u8(key ? 1 : 0)
        .u8(static_cast<uint8_t>(kProtocolName.size()))
        .u8(0)
        .u64(kEpoch)
        .u64(sequence)
        .u64(captureUs)
        .u32(kQbs5FrameDurationUs)
        .u16(index)
        .u16(static_cast<uint16_t>(count))
        .u32(static_cast<uint32_t>(frame.size()))
        .u32(static_cast<uint32_t>(length))
        .ascii(kProtocolName);
    Bytes out = w.take();
    // Pads the header after the protocol name with zeros up to the fixed header size.
    out.resize(kQbv1HeaderSize, 0);
    out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(offset),
               frame.begin() + static_cast<ptrdiff_t>(offset + length));
    return out;
}

AdaptiveScreenEncoder::AdaptiveScreenEncoder(uint32_t width, uint32_t height, int mode)
    : mode_(mode) {
    reset(width, height);
}

// Each side must be 1..16384 and the tile grid within `kQbs5MaxTilePositions`. The grid product is
// taken in 64 bits.
void AdaptiveScreenEncoder::checkSize(uint32_t width, uint32_t height) const {
    const uint64_t positions = uint64_t{(width + kQbs5TileSize - 1) / kQbs5TileSize} *
                               ((height + kQbs5TileSize - 1) / kQbs5TileSize);
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        positions > kQbs5MaxTilePositions)
        throwInvalidProtocolData();
}

// Clearing the reference makes the next `encode()` emit a key frame.
void AdaptiveScreenEncoder::reset(uint32_t width, uint32_t height) {
    checkSize(width, height);
    width_ = width;
    height_ = height;
    reference_.clear();
    candidate_.clear();
    motionBlocks_.clear();
    afterMotion_ = false;
    dropCandidate();
    resetLowActivity();
}

// Takes one pixel per 16×16 cell at offset 8, clamped to the last row and column. At 1920×1080
// that is 120 × 68 = 8160 samples.
AdaptiveScreenEncoder::Sample AdaptiveScreenEncoder::sample(std::span<const uint32_t> a,
                                                            std::span<const uint32_t> b) const {
    Sample s;
    for (uint32_t y0 = 0; y0 < height_; y0 += kBlock) {
        const size_t row = size_t{std::min(y0 + 8, height_ - 1)} * width_;
        for (uint32_t x0 = 0; x0 < width_; x0 += kBlock) {
            const size_t i = row + std::min(x0 + 8, width_ - 1);
            s.changed += a[i] != b[i];
            ++s.total;
        }
    }
    return s;
}

void AdaptiveScreenEncoder::observe(const Sample& s) {
    if (s.total == 0)
        throwInvalidProtocolData();
    stats_.observedChangedSamples += s.changed;
    stats_.observedSamples += s.total;
    const auto ppm =
        static_cast<uint32_t>(std::min<uint64_t>(s.changed * 1'000'000 / s.total, 1'000'000));
    stats_.peakChangedPartsPerMillion = std::max(stats_.peakChangedPartsPerMillion, ppm);
}

void AdaptiveScreenEncoder::resetLowActivity() {
    lowActivity_ = false;
    lowActivityStartUs_ = 0;
    lowActivityFrames_ = 0;
    lowActivitySum_ = 0;
}

void AdaptiveScreenEncoder::dropCandidate() {
    candidate_.clear();
    candidateStartUs_ = 0;
    candidateFrames_ = 0;
    candidateSum_ = 0;
}

Bytes AdaptiveScreenEncoder::encode(std::span<const uint32_t> frame, uint64_t nowUs,
                                    bool forceKey) {
    // The frame-count bound keeps `frameCount_ + 1` from overflowing when it is used as the
    // sequence.
    if (frame.size() != size_t{width_} * height_ ||
        frameCount_ >= std::numeric_limits<uint64_t>::max() - 1)
        throwInvalidProtocolData();
    ++stats_.adaptiveInputFrames;

    // A forced or first frame clears any held candidate and low-activity run before coding a key
    // frame.
    if (forceKey || reference_.empty()) {
        dropCandidate();
        resetLowActivity();
        return fullDetail(frame, nowUs, true);
    }
    // Mode 2 codes every frame as full detail, without sampling.
    if (mode_ == 2)
        return fullDetail(frame, nowUs, false);

    const Sample s = sample(reference_, frame);
    // The change is small when under 1/4 of samples changed, or under 1/8 in mode 4. For example,
    // 1500 of 8160 is small (6000 < 8160) in the default mode, but not in mode 4 (12000).
    const bool small = s.changed * (mode_ == 4 ? 8 : 4) < s.total;

    // Right after a motion frame, at least 1/32 changed keeps motion going; with 8160 samples that
    // is 255. Fewer changes go back to full detail.
    if (afterMotion_) {
        dropCandidate();
        resetLowActivity();
        return s.changed * 32 >= s.total ? motion(frame, nowUs) : fullDetail(frame, nowUs, false);
    }
    observe(s);

    if (small) {
        if (!candidate_.empty()) {
            ++stats_.candidateSettledSharp;
            resetLowActivity();
            dropCandidate();
        } else {
            ++stats_.smallChangeSharpDecisions;
            // Under 1/32 changed counts as quiet and ends any low-activity run.
            if (s.changed * 32 < s.total) {
                if (lowActivity_)
                    ++stats_.lowActivityResets;
                resetLowActivity();
            } else {
                if (!lowActivity_) {
                    ++stats_.lowActivityStarts;
                    lowActivity_ = true;
                    lowActivityStartUs_ = nowUs;
                }
                lowActivitySum_ += s.changed;
                ++stats_.lowActivityFrames;
                ++lowActivityFrames_;
                // After more than 4 frames and more than ~250 ms, the run becomes motion only if
                // the average changes per frame reach 1/16 of the samples.
                if (lowActivityFrames_ > 4 && nowUs - lowActivityStartUs_ > kSettleUs) {
                    const bool quiet =
                        lowActivitySum_ * 16 < s.total * static_cast<uint64_t>(lowActivityFrames_);
                    resetLowActivity();
                    if (quiet) {
                        ++stats_.lowActivityResets;
                    } else {
                        ++stats_.motionEntries;
                        ++stats_.lowActivityMotionEntries;
                        return motion(frame, nowUs);
                    }
                }
            }
        }
        // Every small change ends up here, except a low-activity run that turned into motion.
        dropCandidate();
        return fullDetail(frame, nowUs, false);
    }

    if (lowActivity_) {
        ++stats_.lowActivityResets;
        resetLowActivity();
    }
    // The first large change is held, not sent: an empty result, with the reference unchanged.
    if (candidate_.empty()) {
        candidate_.assign(frame.begin(), frame.end());
        candidateStartUs_ = nowUs;
        candidateFrames_ = 1;
        candidateSum_ = 0;
        ++stats_.candidateStarts;
        ++stats_.candidateHeldFrames;
        return {};
    }
    const Sample c = sample(candidate_, frame);
    observe(c);
    // Compares the newest frame with the held one. While it still changes by at least 1/32, it is
    // held until more than 4 frames and ~250 ms have passed.
    if (c.changed * 32 >= c.total) {
        candidateSum_ += c.changed;
        ++candidateFrames_;
        if (candidateFrames_ <= 4 || nowUs - candidateStartUs_ <= kSettleUs) {
            ++stats_.candidateHeldFrames;
            candidate_.assign(frame.begin(), frame.end());
            return {};
        }
        // Averages over `candidateFrames_ - 1`, the number of comparisons actually made.
        const bool busy =
            candidateSum_ * 16 >= c.total * static_cast<uint64_t>(candidateFrames_ - 1);
        dropCandidate();
        if (busy) {
            ++stats_.motionEntries;
            return motion(frame, nowUs);
        }
        ++stats_.candidateRejectedActivity;
        return fullDetail(frame, nowUs, false);
    }
    // The candidate stopped changing, so the settled picture is sent as full detail against the
    // reference.
    ++stats_.candidateSettledSharp;
    dropCandidate();
    return fullDetail(frame, nowUs, false);
}

Bytes AdaptiveScreenEncoder::fullDetail(std::span<const uint32_t> frame, uint64_t nowUs,
                                        bool forceKey) {
    // A key frame is coded when forced, when it is the first frame, or once more than ~30 s have
    // passed since the last key frame.
    const bool key = forceKey || frameCount_ == 0 || nowUs - lastKeyUs_ > kKeyIntervalUs;
    const uint64_t sequence = frameCount_ + 1;
    Bytes out;
    if (key) {
        out = codeTiles(frame, {}, true, sequence, nowUs);
    } else {
        std::vector<uint32_t> rebuilt;
        std::span<const uint32_t> reference = reference_;
        // After a motion frame the viewer holds the rebuilt block picture, not the raw frame, so
        // the delta must be taken against that.
        if (afterMotion_) {
            rebuilt = reconstructMotion(motionBlocks_, width_, height_);
            reference = rebuilt;
        }
        out = codeTiles(frame, reference, false, sequence, nowUs);
        // The whole picture is coded as a key frame. If it wins, `lastKeyUs_` is updated below
        // through the kind byte.
        if (afterMotion_ && !out.empty()) {
            // After block averages a whole new picture may cost less than its differences.
            Bytes whole = codeTiles(frame, {}, true, sequence, nowUs);
            if (whole.size() <= out.size())
                out = std::move(whole);
        }
    }
    // The reference is updated even when the delta is empty. In that case `frameCount_` does not
    // advance and the sequence number is reused.
    reference_.assign(frame.begin(), frame.end());
    afterMotion_ = false;
    motionBlocks_.clear();
    if (out.empty())
        return out;
    ++frameCount_;
    // Offset 5 is the kind byte, right after the four magic bytes and the version byte.
    if (out[5] == static_cast<uint8_t>(Qbs5FrameKind::kKey))
        lastKeyUs_ = nowUs;
    return out;
}

Bytes AdaptiveScreenEncoder::motion(std::span<const uint32_t> frame, uint64_t nowUs) {
    // Once the key interval has run out, a key frame replaces the motion frame.
    if (nowUs - lastKeyUs_ > kKeyIntervalUs)
        return fullDetail(frame, nowUs, true);
    Bytes blocks = motionBlocks(frame, width_, height_);
    FrameWriter writer(Qbs5FrameKind::kDelta, Qbs5FrameClass::kMotion, frameCount_ + 1, width_,
                       height_, nowUs);
    // A single tile covers the whole frame and holds only the block averages.
    writer.tile(Qbs5TileKind::kMotionBlocks, 0, 0, width_, height_, {}, blocks);
    Bytes out = writer.finish();
    reference_.assign(frame.begin(), frame.end());
    motionBlocks_ = std::move(blocks);
    afterMotion_ = true;
    ++frameCount_;
    return out;
}

Bytes AdaptiveScreenEncoder::codeTiles(std::span<const uint32_t> frame,
                                       std::span<const uint32_t> reference, bool key,
                                       uint64_t sequence, uint64_t nowUs) {
    FrameWriter writer(key ? Qbs5FrameKind::kKey : Qbs5FrameKind::kDelta,
                       Qbs5FrameClass::kFullDetail, sequence, width_, height_, nowUs);
    std::vector<uint32_t> tile;
    std::vector<uint32_t> base;
    for (uint32_t ty = 0; ty < height_; ty += kQbs5TileSize) {
        const uint32_t h = std::min(kQbs5TileSize, height_ - ty);
        for (uint32_t tx = 0; tx < width_; tx += kQbs5TileSize) {
            const uint32_t w = std::min(kQbs5TileSize, width_ - tx);
            tile.resize(size_t{w} * h);
            // In key frames `base` stays all zeros, so zero pixels are coded as "equal" runs.
            base.assign(size_t{w} * h, 0);
            for (uint32_t row = 0; row < h; ++row) {
                const size_t at = size_t{ty + row} * width_ + tx;
                std::memcpy(tile.data() + size_t{row} * w, frame.data() + at, size_t{w} * 4);
                if (!key)
                    std::memcpy(base.data() + size_t{row} * w, reference.data() + at,
                                size_t{w} * 4);
            }
            // Unchanged tiles are left out of deltas entirely.
            if (!key && tile == base)
                continue;
            const uint32_t first = tile[0];
            // A uniform tile becomes a solid tile carrying one pixel, in deltas as well as key
            // frames.
            if (std::all_of(tile.begin(), tile.end(), [&](uint32_t p) { return p == first; })) {
                uint8_t pixel[4];
                for (int i = 0; i < 4; ++i)
                    pixel[i] = static_cast<uint8_t>(first >> (8 * i));
                writer.tile(Qbs5TileKind::kSolid, tx, ty, w, h, {}, ByteView(pixel, 4));
                continue;
            }
            // The operation stream: runs equal to the reference, runs of one changed value,
            // literal changed pixels.
            ops_.clear();
            const size_t n = tile.size();
            // Counts changed pixels equal to the pixel at `j`, up to `kMaxRun`.
            const auto changedRun = [&](size_t j) {
                size_t k = j;
                while (k < n && k - j < kMaxRun && tile[k] != base[k] && tile[k] == tile[j])
                    ++k;
                return k - j;
            };
            for (size_t i = 0; i < n;) {
                if (tile[i] == base[i]) {
                    size_t k = i;
                    while (k < n && k - i < kMaxRun && tile[k] == base[k])
                        ++k;
                    putOp(ops_, 0, k - i);
                    i = k;
                    continue;
                }
                const size_t run = changedRun(i);
                // A repeat of 3 or more costs 7 bytes as op 2, against 3 + 4 × run as literals.
                if (run >= 3) {
                    putOp(ops_, 2, run);
                    putPixel(ops_, tile[i]);
                    i += run;
                    continue;
                }
                size_t k = i + 1;
                // Literals are collected until an unchanged pixel or the start of a repeat of 3 or
                // more.
                while (k < n && k - i < kMaxRun && tile[k] != base[k] && changedRun(k) < 3)
                    ++k;
                putOp(ops_, 1, k - i);
                for (size_t j = i; j < k; ++j)
                    putPixel(ops_, tile[j]);
                i = k;
            }
            // Only streams of at least 64 bytes are compressed. The output buffer is sized to the
            // largest of three bounds.
            if (ops_.size() >= kCompressFrom) {
                const size_t len = ops_.size();
                const size_t bound = std::max({len + len / 31744 * 5 + 133, len * 110 / 100 + 128,
                                               libdeflate_zlib_compress_bound(&compressor(), len)});
                packed_.resize(bound);
                const size_t packed = libdeflate_zlib_compress(&compressor(), ops_.data(), len,
                                                               packed_.data(), packed_.size());
                if (packed == 0)
                    throwInvalidProtocolData();
                // The compressed form is kept only when its 4-byte length head plus 16 still beats
                // the raw stream. For example, len 200 and packed 170 give 190 < 200, so it is
                // kept.
                if (4 + packed + 16 < len) {
                    uint8_t head[4];
                    storeBe32(head, static_cast<uint32_t>(len));
                    writer.tile(Qbs5TileKind::kDeflate, tx, ty, w, h, ByteView(head, 4),
                                ByteView(packed_.data(), packed));
                    continue;
                }
            }
            writer.tile(Qbs5TileKind::kRunLength, tx, ty, w, h, {}, ops_);
        }
    }
    // A delta with no changed tiles yields empty bytes, so nothing is sent.
    if (!key && writer.tiles() == 0)
        return {};
    return writer.finish();
}

}  // namespace qb
