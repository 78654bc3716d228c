/*
 * Turns captured frames into frame packets by comparing each frame with a shadow copy of the last
 * encoded picture in 96-pixel cells. encode drives the flow: detectDamage marks changed cells and
 * builds damage rectangles, then the relay sampler and the change thresholds choose between a
 * lossy whole frame, a lossless whole frame and lossless partial tiles. encodeImage produces each
 * tile, and commitShadow copies the encoded cells into the shadow. A generation counter requires
 * detectDamage to run before commitShadow. CongestionScore is kept separately and reaches the
 * encoder only as the relay JPEG quality passed to encode.
 */
#include "screen/tile_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"

namespace qb {
namespace {

// Accepts 1 to 16384 pixels per side and at most 67,108,864 pixels in all, so 16384×4096 passes
// and 16384×16384 fails; the 64-bit product avoids overflow.
bool validGeometry(uint32_t width, uint32_t height) {
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384 &&
           uint64_t{width} * height <= 67'108'864;
}

// Share of changed pixels from which a frame counts as a large change; level 2 has none, so it
// never counts as large, and level 1 or any other value uses 0.35.
std::optional<double> largeThreshold(int level) {
    switch (level) {
        case 4:
            return 0.18;
        case 3:
            return 0.28;
        case 2:
            return std::nullopt;
        default:
            return 0.35;
    }
}

// Uses <= on both axes, so rectangles that only share an edge also count: {0,0,96,96} and
// {96,0,96,96} touch because 96 <= 96.
bool touches(const ImageRect& a, const ImageRect& b) {
    return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height &&
           b.y <= a.y + a.height;
}

// Smallest rectangle covering both inputs; for the pair above, {0,0,192,96}.
ImageRect boundingBox(const ImageRect& a, const ImageRect& b) {
    const uint32_t left = std::min(a.x, b.x);
    const uint32_t top = std::min(a.y, b.y);
    const uint32_t right = std::max(a.x + a.width, b.x + b.width);
    const uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

}  // namespace

std::vector<ImageRect> buildDamageRects(const std::vector<uint8_t>& dirty, uint32_t width,
                                        uint32_t height) {
    const uint32_t columns = (width + kCellSize - 1) / kCellSize;
    const uint32_t rows = (height + kCellSize - 1) / kCellSize;
    std::vector<ImageRect> rects;
    for (uint32_t cy = 0; cy < rows; ++cy) {
        const uint32_t y = cy * kCellSize;
        // The last cell row is clipped: height 1080 gives 12 rows, and the last one is 1080 - 1056
        // = 24 pixels high.
        const uint32_t h = std::min(kCellSize, height - y);
        for (uint32_t cx = 0; cx < columns;) {
            if (!dirty[size_t{cy} * columns + cx]) {
                ++cx;
                continue;
            }
            const uint32_t start = cx;
            while (cx < columns && dirty[size_t{cy} * columns + cx])
                ++cx;
            const uint32_t x = start * kCellSize;
            // Clips the run to the right edge: for width 1000, a run over cells 9 and 10 gives x
            // 864 and width 1000 - 864 = 136.
            const uint32_t w = std::min(cx * kCellSize, width) - x;
            if (!rects.empty()) {
                ImageRect& last = rects.back();
                // Only the most recently built rectangle is checked, so if the row above had two
                // runs, this row's first run can't join the left one and starts a new rectangle.
                if (last.x == x && last.width == w && last.y + last.height == y) {
                    last.height += h;
                    // The column scan resumes after the run, since cx already points past it.
                    continue;
                }
            }
            rects.push_back({x, y, w, h});
        }
    }
    return rects;
}

// Passes over the remaining list repeat until nothing touches current, because a grown box can
// reach rectangles an earlier pass skipped.
std::vector<ImageRect> mergeRects(std::vector<ImageRect> rects) {
    std::vector<ImageRect> out;
    while (!rects.empty()) {
        ImageRect current = rects.back();
        rects.pop_back();
        bool merged = true;
        while (merged) {
            merged = false;
            for (size_t i = 0; i < rects.size();) {
                if (touches(current, rects[i])) {
                    current = boundingBox(current, rects[i]);
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
                    merged = true;
                } else {
                    ++i;
                }
            }
        }
        out.push_back(current);
    }
    return out;
}

// ---- relay sampler ----

bool RelaySampler::measureFewColoured(const std::array<uint32_t, kSamples>& samples) {
    // Keeps the top four bits of each of the three low bytes, giving a 12-bit index into 4096
    // colour bins.
    std::array<uint16_t, 4096> bins{};
    for (uint32_t s : samples) {
        const uint32_t b = (s >> 4) & 0xF;
        const uint32_t g = (s >> 12) & 0xF;
        const uint32_t r = (s >> 20) & 0xF;
        ++bins[(r << 8) | (g << 4) | b];
    }
    std::vector<uint16_t> used;
    for (uint16_t c : bins) {
        if (c != 0)
            used.push_back(c);
    }
    // Only the up to 16 fullest bins are ordered and summed.
    const size_t top = std::min<size_t>(16, used.size());
    std::partial_sort(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(top), used.end(),
                      std::greater<>());
    uint32_t fullest = 0;
    for (size_t i = 0; i < top; ++i)
        fullest += used[i];
    // Few-coloured when the 16 fullest bins hold at least 260 of the 576 samples, or when at most
    // 161 bins are used at all.
    return fullest * 100 > 25'919 || used.size() * 100 < 16'132;
}

void RelaySampler::reset() {
    // previous_ and lastMotionMs_ survive; previous_ is overwritten by the next run's first frame.
    active_ = false;
    frames_ = 0;
    fewColoured_ = false;
}

RelayVerdict RelaySampler::observe(const uint32_t* pixels, uint32_t width, uint32_t height,
                                   uint64_t nowMs) {
    if (!validGeometry(width, height) || pixels == nullptr) {
        throw std::runtime_error("Invalid WAN sample surface");
    }
    std::array<uint32_t, kSamples> samples{};
    for (uint32_t i = 0; i < kRows; ++i) {
        // Samples the centres of 18 equal bands: for height 1080, row 0 is 30 and row 17 is 1050.
        const uint32_t row = std::min<uint32_t>(height * (2 * i + 1) / 36, height - 1);
        for (uint32_t j = 0; j < kColumns; ++j) {
            // Likewise the centres of 32 column bands; the mask drops the top byte, so only the
            // three low bytes are compared.
            const uint32_t column = std::min<uint32_t>(width * (2 * j + 1) / 64, width - 1);
            samples[i * kColumns + j] = pixels[size_t{row} * width + column] & 0xFFFFFFu;
        }
    }
    const bool few = measureFewColoured(samples);
    // A run's first frame only sets the baseline: a few-coloured frame waits, any other counts as
    // motion at once.
    if (!active_) {
        previous_ = samples;
        startMs_ = nowMs;
        frames_ = 1;
        active_ = true;
        fewColoured_ = few;
        if (few)
            return RelayVerdict::kHold;
        lastMotionMs_ = nowMs;
        return RelayVerdict::kMotion;
    }
    uint32_t changed = 0;
    for (size_t k = 0; k < kSamples; ++k) {
        const uint32_t a = samples[k];
        const uint32_t b = previous_[k];
        int diff = 0;
        // Sums the absolute differences of the three low bytes; a total of 48 or more, such as 16
        // in each byte, marks the sample as changed.
        for (int shift = 0; shift < 24; shift += 8) {
            diff += std::abs(static_cast<int>((a >> shift) & 0xFF) -
                             static_cast<int>((b >> shift) & 0xFF));
        }
        if (diff >= 48)
            ++changed;
    }
    previous_ = samples;
    // Stays true only while every frame of the run was few-coloured.
    fewColoured_ = fewColoured_ && few;
    ++frames_;
    // At most 11 of the 576 samples changed, so the run ends: the encoder turns kSharp into a
    // lossless refine and kSettled into a high-quality whole frame.
    if (changed <= 11) {
        const bool wasFew = fewColoured_;
        reset();
        return wasFew ? RelayVerdict::kSharp : RelayVerdict::kSettled;
    }
    if (fewColoured_) {
        // A few-coloured run is held for at least 5 frames and 250 ms from its first frame, then
        // refined losslessly.
        if (frames_ < 5 || nowMs - startMs_ < 250)
            return RelayVerdict::kHold;
        reset();
        return RelayVerdict::kSharp;
    }
    // Other runs report motion at most once per 100 ms and hold the frames in between; reset does
    // not clear lastMotionMs_.
    if (lastMotionMs_ && nowMs - *lastMotionMs_ < 100)
        return RelayVerdict::kHold;
    lastMotionMs_ = nowMs;
    return RelayVerdict::kMotion;
}

// ---- congestion score ----

bool CongestionScore::observe(double sendMs, uint64_t /*packetBytes*/, int64_t droppedFrames) {
    if (!std::isfinite(sendMs) || sendMs < 0 || droppedFrames < 0) {
        throw std::runtime_error("Invalid WAN observation");
    }
    // Exponential average giving the new send time weight 0.18; the first observation seeds it.
    smoothed_ = smoothed_ ? 0.82 * *smoothed_ + 0.18 * sendMs : sendMs;
    // Only growth past the highest drop count seen counts, so a counter that restarts lower adds
    // nothing until it passes the old peak.
    const int64_t rise = droppedFrames > highestDropped_ ? droppedFrames - highestDropped_ : 0;
    highestDropped_ = std::max(highestDropped_, droppedFrames);
    // A send of 250 ms or more, or two or more new drops, adds 8; 80 ms or one new drop adds 2; a
    // quiet observation takes 1 off; the score stays within 0 to 12.
    if (sendMs >= 250 || rise > 1) {
        score_ = std::min(12, score_ + 8);
    } else if (sendMs >= 80 || rise > 0) {
        score_ = std::min(12, score_ + 2);
    } else if (score_ > 0) {
        --score_;
    }
    // Example: one 300 ms send raises the score from 0 to 8, level 2; a quiet observation then
    // gives 7, level 1, and six more bring it to 1, level 0.
    const int level = score_ > 7 ? 2 : score_ > 1 ? 1 : 0;
    if (level == level_)
        return false;
    level_ = level;
    ++changes_;
    return true;
}

int CongestionScore::quality() const {
    return level_ == 0 ? 86 : level_ == 1 ? 80 : 72;
}

// ---- encoder ----

void TileFrameEncoder::setQuality(int level, bool relayMode) {
    level_ = std::clamp(level, 1, 4);
    relay_ = relayMode;
}

void TileFrameEncoder::invalidate(const ImageRect& rect) {
    // With no shadow the next frame is full anyway, so only non-empty areas that start inside the
    // frame are marked.
    if (!haveShadow_ || rect.width == 0 || rect.height == 0 || rect.x >= width_ ||
        rect.y >= height_)
        return;  // no reference yet: the next frame is a full one anyway
    const uint32_t columns = (width_ + kCellSize - 1) / kCellSize;
    const uint32_t rows = (height_ + kCellSize - 1) / kCellSize;
    // resize keeps marks from earlier calls since the last commit.
    invalid_.resize(size_t{columns} * rows, 0);
    const uint32_t right = std::min(width_, rect.x + rect.width);
    const uint32_t bottom = std::min(height_, rect.y + rect.height);
    // Marks every cell the clipped rectangle overlaps: {90,0,10,10} covers pixels 90 to 99, so
    // cells 0 and 1 of the first row.
    for (uint32_t cy = rect.y / kCellSize; cy <= (bottom - 1) / kCellSize; ++cy) {
        for (uint32_t cx = rect.x / kCellSize; cx <= (right - 1) / kCellSize; ++cx)
            invalid_[size_t{cy} * columns + cx] = 1;
    }
}

void TileFrameEncoder::reset() {
    invalid_.clear();
    shadow_.clear();
    allDirty_ = true;
    shadowWidth_ = shadowHeight_ = 0;
    sampler_.reset();
    fullFrameSent_ = false;
    lastLossy_ = false;
    lastMotionFewColoured_.reset();
    haveShadow_ = false;
    lastFullFrameMs_ = 0;
}

ImageCodec& TileFrameEncoder::codec() {
    // Builds the codec on first use; later calls reuse it.
    if (!codec_)
        codec_.emplace();
    return *codec_;
}

TileFrameEncoder::DamageResult TileFrameEncoder::detectDamage(std::span<const uint32_t> pixels,
                                                              bool forced) {
    if (!validGeometry(width_, height_) || pixels.size() != size_t{width_} * height_) {
        throw std::runtime_error("Invalid shadow surface");
    }
    const uint32_t columns = (width_ + kCellSize - 1) / kCellSize;
    const uint32_t rows = (height_ + kCellSize - 1) / kCellSize;
    // Every cell is dirty when forced, with no shadow, or when the shadow's size differs, since
    // there is nothing to compare against.
    const bool all = forced || !haveShadow_ || shadowWidth_ != width_ || shadowHeight_ != height_ ||
                     shadow_.size() != pixels.size();
    dirty_.assign(size_t{columns} * rows, all ? 1 : 0);
    // Invalidated cells start dirty and are sent again even when unchanged; a map sized for
    // another grid is ignored.
    if (!all && invalid_.size() == dirty_.size())
        dirty_ = invalid_;
    if (!all) {
        // Row-major: each pixel row is compared across the cells of its cell row that are still
        // clean, so memory is read in order and a dirty cell stops being compared.
        for (uint32_t cy = 0; cy < rows; ++cy) {
            uint8_t* rowDirty = dirty_.data() + size_t{cy} * columns;
            const uint32_t yEnd = std::min(height_, (cy + 1) * kCellSize);
            // Counting the clean cells lets the scan of this cell row stop once every cell in it
            // is dirty.
            auto clean = static_cast<uint32_t>(std::count(rowDirty, rowDirty + columns, 0));
            for (uint32_t y = cy * kCellSize; y < yEnd && clean > 0; ++y) {
                const uint32_t* a = pixels.data() + size_t{y} * width_;
                const uint32_t* b = shadow_.data() + size_t{y} * width_;
                for (uint32_t cx = 0; cx < columns; ++cx) {
                    if (rowDirty[cx])
                        continue;
                    const uint32_t x = cx * kCellSize;
                    const uint32_t w = std::min(kCellSize, width_ - x);
                    // Four bytes per pixel; the last column is clipped as in buildDamageRects.
                    if (std::memcmp(a + x, b + x, size_t{w} * 4) != 0) {
                        rowDirty[cx] = 1;
                        --clean;
                    }
                }
            }
        }
    }
    // The candidate is the caller's frame itself: it stays valid for the whole encode call, and the
    // commit copies only its dirty cells into the shadow.
    allDirty_ = all;
    // Ties the coming commit to this detection; commitShadow throws when the two numbers differ.
    candidateGeneration_ = ++damageGeneration_;
    DamageResult result;
    result.rects = buildDamageRects(dirty_, width_, height_);
    for (const auto& r : result.rects)
        result.changedPixels += uint64_t{r.width} * r.height;
    return result;
}

void TileFrameEncoder::commitShadow(std::span<const uint32_t> pixels) {
    if (candidateGeneration_ != damageGeneration_ || pixels.empty()) {
        throw std::runtime_error("Stale shadow candidate");
    }
    // The invalidated cells were dirty in this frame, so their marks are done with.
    invalid_.clear();
    // A full detection or a size change replaces the whole shadow; otherwise only the runs of
    // dirty cells are copied, row by row, at the same offsets in both buffers.
    if (allDirty_ || shadow_.size() != pixels.size()) {
        shadow_.assign(pixels.begin(), pixels.end());
        return;
    }
    const uint32_t columns = (width_ + kCellSize - 1) / kCellSize;
    const uint32_t rows = (height_ + kCellSize - 1) / kCellSize;
    for (uint32_t cy = 0; cy < rows; ++cy) {
        const uint32_t yEnd = std::min(height_, (cy + 1) * kCellSize);
        for (uint32_t cx = 0; cx < columns;) {
            if (!dirty_[size_t{cy} * columns + cx]) {
                ++cx;
                continue;
            }
            const uint32_t start = cx;
            while (cx < columns && dirty_[size_t{cy} * columns + cx])
                ++cx;
            const uint32_t x = start * kCellSize;
            const size_t w = std::min(cx * kCellSize, width_) - x;
            for (uint32_t y = cy * kCellSize; y < yEnd; ++y) {
                const size_t offset = size_t{y} * width_ + x;
                std::memcpy(shadow_.data() + offset, pixels.data() + offset, w * 4);
            }
        }
    }
}

int TileFrameEncoder::jpegQuality(std::optional<int> hint) const {
    if (hint) {
        const int q = *hint;
        // Maps the hint onto four steps: below 76 gives 72, below 83 gives 80, below 91 gives 86,
        // and anything else 96, so the congestion qualities 72, 80 and 86 pass through unchanged.
        return q < 76 ? 72 : q < 83 ? 80 : q < 91 ? 86 : 96;
    }
    return level_ == 4 ? 78 : level_ == 3 ? 88 : 92;
}

EncodedTile TileFrameEncoder::encodeImage(const uint32_t* frame, const ImageRect& rect, bool png,
                                          std::optional<int> hint) {
    ImageCodec& c = codec();
    bool ok = png ? c.encodePng(frame, width_, rect)
                  : c.encodeJpeg(frame, width_, rect, jpegQuality(hint));
    // Only a PNG that overflowed the stream is retried as JPEG; any other failure throws below.
    if (png && !ok && c.stream().overflow()) {
        png = false;
        ok = c.encodeJpeg(frame, width_, rect, jpegQuality(hint));
    }
    if (!ok || c.stream().bytes().empty()) {
        throw std::runtime_error("Screen region exceeds transport limit");
    }
    EncodedTile tile;
    tile.rect = rect;
    tile.codec = png ? TileCodec::kPng : TileCodec::kJpeg;
    // Copies the bytes out, since the same codec serves every tile.
    tile.data.assign(c.stream().bytes().begin(), c.stream().bytes().end());
    return tile;
}

Bytes TileFrameEncoder::encode(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                               uint64_t& sequence, uint64_t tickMs, uint64_t unixMs, bool force,
                               int relayJpegQuality) {
    if (!validGeometry(width, height) || pixels.size() != size_t{width} * height) {
        throwInvalidProtocolData();
    }
    const bool resized = width != width_ || height != height_;
    // A new size or a forced frame drops the shadow and all decision state, so this frame goes out
    // whole.
    if (resized || force)
        reset();
    width_ = width;
    height_ = height;

    const uint64_t refreshAge = refreshAgeMs(relay_);
    const bool refreshDue = !fullFrameSent_ || tickMs - lastFullFrameMs_ >= refreshAge;
    const DamageResult damage = detectDamage(pixels, !haveShadow_);
    const double changedShare =
        static_cast<double>(damage.changedPixels) / (double(width) * double(height));
    const std::optional<double> threshold = largeThreshold(level_);
    // Example at level 1 and 1920×1080: 725,760 changed pixels, 35% of 2,073,600, make a large
    // change.
    const bool largeChange =
        haveShadow_ && fullFrameSent_ && threshold && changedShare >= *threshold;

    RelayVerdict verdict = RelayVerdict::kNone;
    // The sampler runs only on relay links, outside level 2, once a full frame has gone out and no
    // refresh or reset is pending; a large change starts a run, and an active run goes on until it
    // ends. In every other case it is reset, so a later run starts from a new baseline.
    if (relay_ && level_ != 2 && haveShadow_ && fullFrameSent_ && !force && !resized &&
        !refreshDue && (largeChange || sampler_.active())) {
        verdict = sampler_.observe(pixels.data(), width, height, tickMs);
    } else {
        sampler_.reset();
    }
    held_ = verdict == RelayVerdict::kHold;
    // A held frame returns before the commit, so its changes show up again as damage next time.
    if (held_)
        return {};

    // Outside relay mode, a large change alone counts as motion.
    const bool motion = verdict == RelayVerdict::kMotion || (!relay_ && largeChange);
    bool sharpRefine = verdict == RelayVerdict::kSharp;
    bool highQualityFull = verdict == RelayVerdict::kSettled;
    // After a lossy relay frame with no sampler run in progress, this frame repairs the picture:
    // losslessly if the motion was few-coloured, otherwise as a quality-96 JPEG.
    if (relay_ && verdict == RelayVerdict::kNone && lastLossy_) {
        if (lastMotionFewColoured_.value_or(false)) {
            sharpRefine = true;
        } else {
            highQualityFull = true;
        }
    }
    const std::optional<int> relayHint =
        relay_ ? std::optional<int>(relayJpegQuality) : std::nullopt;
    const ImageRect whole{0, 0, width, height};
    const uint32_t* frame = pixels.data();

    std::vector<EncodedTile> tiles;
    FrameType type = FrameType::kFull;
    bool noPacket = false;
    // Motion and high-quality frames are whole-frame JPEGs; first, refresh and post-lossy frames
    // are whole-frame PNGs; unchanged frames send nothing.
    if (motion || highQualityFull) {
        tiles.push_back(
            encodeImage(frame, whole, false, highQualityFull ? std::optional<int>(96) : relayHint));
    } else if (!haveShadow_ || refreshDue || lastLossy_) {
        tiles.push_back(encodeImage(frame, whole, true, std::nullopt));
    } else if (damage.rects.empty()) {
        noPacket = true;
    } else {
        const auto merged = mergeRects(damage.rects);
        bool partial = false;
        // Tiles are used only when there are few enough of them and the change is below the large
        // threshold, or for a lossless refine; passing the packet limit while adding them falls
        // back to a whole frame.
        if (merged.size() <= kMaxTiles &&
            (sharpRefine || !threshold || changedShare < *threshold)) {
            partial = true;
            size_t total = kFrameHeaderSize;
            for (const auto& rect : merged) {
                tiles.push_back(encodeImage(frame, rect, true, std::nullopt));
                total += kTileHeaderSize + tiles.back().data.size();
                if (total > kMaxFramePacket) {
                    partial = false;
                    break;
                }
            }
        }
        if (partial) {
            type = FrameType::kPartial;
        } else {
            tiles.clear();
            // The whole-frame fallback stays lossless for refines and after few-coloured relay
            // motion; otherwise it is a JPEG.
            const bool png =
                sharpRefine || (relay_ && lastLossy_ && lastMotionFewColoured_.value_or(false));
            tiles.push_back(
                encodeImage(frame, whole, png, relay_ && !sharpRefine ? relayHint : std::nullopt));
        }
    }

    Bytes packet;
    if (!noPacket) {
        // The counter is advanced on a copy and written back only after the packet is built, so a
        // throw leaves it unchanged.
        uint64_t next = sequence;
        const uint64_t number = nextSequence(next);
        packet = buildFramePacket(type, number, unixMs, width, height, tiles);
        sequence = next;
        const bool anyJpeg = std::any_of(tiles.begin(), tiles.end(), [](const EncodedTile& t) {
            return t.codec == TileCodec::kJpeg;
        });
        if (type == FrameType::kFull) {
            lastFullFrameMs_ = tickMs;
            fullFrameSent_ = true;
        }
        // A quality-96 JPEG counts as not lossy, so it triggers no further repair.
        lastLossy_ = anyJpeg;
        if (highQualityFull) {
            lastLossy_ = false;
            lastMotionFewColoured_.reset();
        } else if (relay_ && motion) {
            lastMotionFewColoured_ = sampler_.fewColoured();
        }
        // A lossless partial refine completes the repair after few-coloured motion.
        if (type == FrameType::kPartial && sharpRefine && !anyJpeg)
            lastMotionFewColoured_.reset();
    }
    // Reached both for sent frames and for frames with nothing to send; held frames returned
    // earlier.
    haveShadow_ = true;

    commitShadow(pixels);
    // Recorded after the commit; detectDamage compares them with the next frame's size.
    shadowWidth_ = width;
    shadowHeight_ = height;
    return packet;
}

}  // namespace qb
