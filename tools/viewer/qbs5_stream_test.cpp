// The host's generation-5 encoder against the viewer's own decoder: whatever the encoder decides,
// the decoded picture is the one the encoder holds as the viewer's (the frame itself, or its block
// averages after a motion frame).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/errors.h"
#include "failure_message.h"
#include "qbs5_decoder.h"
#include "screen/adaptive_encoder.h"

namespace qb::viewer {
namespace {

using testing::failureOf;

constexpr uint32_t kW = 300;  // not a multiple of 128 or 16: narrow last tiles and blocks
constexpr uint32_t kH = 200;

// A page of text-like strokes on a light background, shifted up by `scroll` rows.
std::vector<uint32_t> page(uint32_t scroll, uint32_t seed = 1) {
    std::vector<uint32_t> px(size_t{kW} * kH, 0xFFF4F4F4u);
    for (uint32_t y = 0; y < kH; ++y) {
        const uint32_t line = (y + scroll) / 12;
        if ((y + scroll) % 12 >= 8)
            continue;
        std::mt19937 rng(line * 7919 + seed);
        for (uint32_t x = 10; x < kW - 10; ++x) {
            if (rng() % 3 == 0)
                px[size_t{y} * kW + x] = 0xFF101820u + (rng() % 4) * 0x00100000u;
        }
    }
    return px;
}

size_t kindCount(const Qbs5Frame& frame, uint8_t kind) {
    const auto found = frame.tilesByKind.find(kind);
    return found == frame.tilesByKind.end() ? 0 : found->second;
}

// Encodes a frame and, when one comes out, decodes it onto the canvas.
struct Stream {
    AdaptiveScreenEncoder encoder{kW, kH, 1};
    Canvas canvas;
    Qbv1Assembler chunks;
    uint64_t nowUs = 1'000'000'000;
    std::vector<Qbs5Frame> frames;

    std::optional<Qbs5Frame> send(const std::vector<uint32_t>& picture, uint64_t stepUs = 40'000,
                                  bool key = false) {
        nowUs += stepUs;
        const Bytes frame = encoder.encode(picture, nowUs, key);
        if (frame.empty())
            return std::nullopt;
        // Through the chunks as the transport carries them.
        const bool isKey = frame[5] == 1;
        const uint64_t sequence = loadBe64(frame.data() + 24);
        std::optional<Bytes> whole;
        for (uint16_t i = 0; i * kQbv1ChunkData < frame.size(); ++i)
            whole = chunks.add(parseQbv1Chunk(buildQbv1Chunk(frame, i, isKey, sequence, nowUs)));
        EXPECT_TRUE(whole.has_value());
        frames.push_back(applyQbs5Frame(*whole, canvas));
        return frames.back();
    }
    bool shows(const std::vector<uint32_t>& picture) const {
        return canvas.width == kW && canvas.height == kH && canvas.pixels == picture;
    }
};

TEST(Qbs5Stream, KeyFrameThenDeltasDecodeToTheScreen) {
    Stream s;
    const auto first = s.send(page(0), 40'000);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_TRUE(s.shows(page(0)));
    EXPECT_GT(kindCount(*first, 4) + kindCount(*first, 1), 0u);

    // A still screen sends nothing.
    EXPECT_FALSE(s.send(page(0)));
    EXPECT_FALSE(s.send(page(0)));

    // A typed character: one small delta tile.
    auto typed = page(0);
    for (uint32_t y = 150; y < 160; ++y)
        for (uint32_t x = 140; x < 146; ++x)
            typed[size_t{y} * kW + x] = 0xFF000000u;
    const auto delta = s.send(typed);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->key);
    EXPECT_FALSE(delta->motion);
    EXPECT_EQ(delta->sequence, 2u);
    EXPECT_EQ(delta->tiles, 1u);
    EXPECT_TRUE(s.shows(typed));

    // A forced key frame restarts from the all-zero picture.
    const auto key = s.send(typed, 40'000, true);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->key);
    EXPECT_TRUE(s.shows(typed));
}

TEST(Qbs5Stream, BlackKeyFrameIsSolidTilesAndNoiseIsLiteral) {
    Stream s;
    const std::vector<uint32_t> black(size_t{kW} * kH, 0);
    const auto key = s.send(black);
    ASSERT_TRUE(key);
    EXPECT_EQ(kindCount(*key, 5), 3u * 2u);  // every tile position solid
    EXPECT_EQ(key->tiles, 6u);
    EXPECT_TRUE(s.shows(black));

    std::vector<uint32_t> noise(black.size());
    std::mt19937 rng(5);
    for (auto& p : noise)
        p = rng() | 0xFF000000u;
    s.encoder.setMode(2);  // no motion handling: the change goes out as a delta at once
    ASSERT_TRUE(s.send(noise));
    EXPECT_TRUE(s.shows(noise));
}

// Sustained scrolling: held frames, then block averages (the viewer's picture is exactly the
// host's reconstruction), then a sharp frame equal to the screen once the scrolling stops.
TEST(Qbs5Stream, ScrollingGoesThroughMotionToASharpFrame) {
    Stream s;
    s.encoder.setMode(4);
    ASSERT_TRUE(s.send(page(0)));
    uint32_t scroll = 0;
    size_t held = 0;
    std::optional<Qbs5Frame> motion;
    for (int i = 0; i < 20 && !motion; ++i) {
        scroll += 12;
        const auto frame = s.send(page(scroll), 70'000);
        if (!frame)
            ++held;
        else if (frame->motion)
            motion = frame;
    }
    ASSERT_TRUE(motion) << "no motion frame";
    EXPECT_GE(held, 4u);
    EXPECT_EQ(kindCount(*motion, 6), 1u);
    const auto blocks = motionBlocks(page(scroll), kW, kH);
    EXPECT_EQ(s.canvas.pixels, reconstructMotion(blocks, kW, kH));
    EXPECT_GE(s.encoder.statistics().motionEntries, 1u);
    EXPECT_GE(s.encoder.statistics().candidateStarts, 1u);

    // The scrolling stops: the next frame makes the picture sharp again.
    const auto sharp = s.send(page(scroll), 70'000);
    ASSERT_TRUE(sharp);
    EXPECT_FALSE(sharp->motion);
    EXPECT_TRUE(s.shows(page(scroll)));
    EXPECT_FALSE(s.send(page(scroll)));
}

TEST(Qbs5Stream, ModeTwoNeverSendsMotion) {
    Stream s;
    s.encoder.setMode(2);
    for (uint32_t scroll = 0; scroll < 240; scroll += 12) {
        const auto frame = s.send(page(scroll), 70'000);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->motion);
        EXPECT_TRUE(s.shows(page(scroll)));
    }
}

TEST(Qbs5Stream, ChunksAndFramesAreChecked) {
    // 65,408 bytes go in one chunk, one more byte needs a second one holding that byte.
    Bytes frame(kQbv1ChunkData + 1, 7);
    EXPECT_EQ(parseQbv1Chunk(buildQbv1Chunk(frame, 1, false, 3, 9)).data.size(), 1u);
    frame.pop_back();
    EXPECT_EQ(parseQbv1Chunk(buildQbv1Chunk(frame, 0, false, 3, 9)).count, 1u);
    EXPECT_EQ(failureOf([&] { buildQbv1Chunk(Bytes(256 * kQbv1ChunkData + 1), 0, true, 1, 0); }),
              kInvalidProtocolData);

    // A frame given up halfway is replaced by the next one.
    Qbv1Assembler assembler;
    const Bytes two(kQbv1ChunkData * 2, 1);
    EXPECT_FALSE(assembler.add(parseQbv1Chunk(buildQbv1Chunk(two, 0, true, 1, 0))));
    const Bytes small(100, 2);
    const auto whole = assembler.add(parseQbv1Chunk(buildQbv1Chunk(small, 0, false, 2, 0)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, small);
    EXPECT_EQ(assembler.abandonedFrames(), 1u);

    // A delta before any picture, and a frame whose tiles overrun it, are refused.
    AdaptiveScreenEncoder encoder(kW, kH, 1);
    const Bytes key = encoder.encode(page(0), 1, false);
    Canvas canvas;
    Bytes delta = key;
    delta[5] = 2;
    EXPECT_NE(failureOf([&] { applyQbs5Frame(delta, canvas); }), "");
    Bytes cut = key;
    cut.pop_back();
    storeBe32(cut.data() + 44, static_cast<uint32_t>(cut.size() - kQbs5HeaderSize));
    EXPECT_NE(failureOf([&] { applyQbs5Frame(cut, canvas); }), "");
    EXPECT_TRUE(canvas.empty());

    // A delta found broken after its first tile has painted leaves the picture as it was.
    applyQbs5Frame(key, canvas);
    const std::vector<uint32_t> before = canvas.pixels;
    std::vector<uint32_t> changed = page(0);
    changed[size_t{5} * kW + 5] = 0xFF0000FFu;
    changed[size_t{190} * kW + 290] = 0xFF00FF00u;
    Bytes broken = encoder.encode(changed, 2, false);
    ASSERT_GE(loadBe16(broken.data() + 42), 2u);
    broken.pop_back();
    storeBe32(broken.data() + 44, static_cast<uint32_t>(broken.size() - kQbs5HeaderSize));
    EXPECT_NE(failureOf([&] { applyQbs5Frame(broken, canvas); }), "");
    EXPECT_TRUE(canvas.pixels == before);
    EXPECT_EQ(failureOf([&] { AdaptiveScreenEncoder(8193, 8193, 1); }), kInvalidProtocolData);
}

}  // namespace
}  // namespace qb::viewer
