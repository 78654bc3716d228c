/*
 * Exercises TileFrameEncoder through whole encode calls: each packet is read back by parse into
 * its header and tile records, and tile pixels are decoded with libpng or TurboJPEG and compared
 * with the source frame. Source frames come from desktop, a seeded text-like picture, and are
 * changed with paint, so every run sees the same pixels. The encoder keeps a shadow of what it
 * last sent, so each test feeds frames in order with rising times and checks both the packet and
 * the sequence counter it advances by reference. buildDamageRects, mergeRects and CongestionScore
 * are checked directly at the end.
 */
#include "screen/tile_encoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "core/bytes.h"

namespace qb {
namespace {

// One tile record as parse reads it: its rectangle in frame pixels, the codec byte (decode treats
// 1 as PNG and any other value as JPEG) and the compressed bytes.
struct Tile {
    ImageRect rect;
    uint8_t codec;
    Bytes data;
};
// Only the header fields the tests check are kept; parse reads and drops the rest.
struct Packet {
    uint8_t type = 0;
    uint64_t sequence = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Tile> tiles;
};

// The fixed header is 48 bytes (4+1+1+2+8+8+4+4+4+4+2+2+4), and each tile record has a 24-byte
// head (four u32, the codec byte, three skipped bytes, a u32 length) before its data. Header
// checks use EXPECT, so a wrong field fails the test while parsing carries on.
Packet parse(const Bytes& bytes) {
    ByteReader r(bytes);
    Packet p;
    r.expectMagic("QBS4");
    EXPECT_EQ(r.u8(), 1);
    p.type = r.u8();
    EXPECT_EQ(r.u16(), 0);
    p.sequence = r.u64();
    // This second 64-bit field is read only to move past it.
    r.u64();
    p.width = r.u32();
    p.height = r.u32();
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    r.u16();
    const uint16_t count = r.u16();
    // Read before comparing: the order in which function arguments are evaluated is unspecified.
    const uint32_t payloadLength = r.u32();
    // The length field counts every byte after it, that is, all tile records together.
    EXPECT_EQ(payloadLength, r.remaining());
    for (uint16_t i = 0; i < count; ++i) {
        Tile t;
        t.rect = {r.u32(), r.u32(), r.u32(), r.u32()};
        t.codec = r.u8();
        r.skip(3);
        // The inner r.u32() runs first as the argument, so the length is read before the data it
        // covers.
        const auto data = r.bytes(r.u32());
        t.data.assign(data.begin(), data.end());
        p.tiles.push_back(std::move(t));
    }
    // Fails on any bytes left after the count tiles.
    r.expectEnd();
    return p;
}

// Decodes a tile to BGRA with alpha 255.
std::vector<uint32_t> decode(const Tile& tile) {
    // One uint32 per pixel of the tile rectangle; both decoders write straight into this buffer.
    std::vector<uint32_t> out(size_t{tile.rect.width} * tile.rect.height);
    if (tile.codec == 1) {
        // The simplified libpng API needs a zeroed struct with its version set before reading
        // starts.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        EXPECT_TRUE(png_image_begin_read_from_memory(&image, tile.data.data(), tile.data.size()));
        EXPECT_EQ(image.width, tile.rect.width);
        EXPECT_EQ(image.height, tile.rect.height);
        image.format = PNG_FORMAT_BGRA;
        // A row stride of 0 means tightly packed rows of width * 4 bytes.
        EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
    } else {
        // Only the width is checked against the rectangle here; the row count written comes from
        // the JPEG header.
        tjhandle h = tjInitDecompress();
        int w = 0, hgt = 0, sub = 0, cs = 0;
        EXPECT_EQ(tjDecompressHeader3(h, tile.data.data(), tile.data.size(), &w, &hgt, &sub, &cs),
                  0);
        EXPECT_EQ(uint32_t(w), tile.rect.width);
        // A pitch of 0 means w * 4 bytes per row.
        EXPECT_EQ(
            tjDecompress2(h, tile.data.data(), tile.data.size(),
                          reinterpret_cast<unsigned char*>(out.data()), w, 0, hgt, TJPF_BGRA, 0),
            0);
        tjDestroy(h);
    }
    return out;
}

// Text-like desktop content: a light background with dark glyph strokes; deterministic.
std::vector<uint32_t> desktop(uint32_t w, uint32_t h, uint32_t seed) {
    // Background and glyph pixels both carry alpha 0xFF, so decoded pixels compare equal without
    // masking.
    std::vector<uint32_t> px(size_t{w} * h, 0xFFF0F0F0u);
    std::mt19937 rng(seed);
    // Text rows every 18 pixels from y = 8 and glyph slots every 7 pixels from x = 4; y + 10 < h
    // and x + 6 < w keep the 10-high, 5-wide glyph box inside the frame, so for h = 384 the last
    // row starts at y = 368.
    for (uint32_t y = 8; y + 10 < h; y += 18) {
        for (uint32_t x = 4; x + 6 < w; x += 7) {
            // About one slot in four stays blank.
            if (rng() % 4 == 0)
                continue;
            // The low 10 bits of one draw choose the dark pixels: bit k marks the pixel k rows
            // down and k % 5 columns across.
            const uint32_t strokes = rng();
            for (uint32_t k = 0; k < 10; ++k) {
                if (strokes >> k & 1)
                    px[size_t{y + k} * w + x + (k % 5)] = 0xFF202020u;
            }
        }
    }
    return px;
}

// Fills r with opaque pixels that vary with x and y, so a painted cell differs from desktop
// content; r must lie inside the frame, as nothing here clips it.
void paint(std::vector<uint32_t>& px, uint32_t w, ImageRect r, uint32_t colour) {
    for (uint32_t y = r.y; y < r.y + r.height; ++y)
        for (uint32_t x = r.x; x < r.x + r.width; ++x)
            px[size_t{y} * w + x] = (colour ^ (x * 2654435761u + y)) | 0xFF000000u;
}

// The expected rectangles show 96-pixel cells: 640 x 384 is 7 columns, the last 64 wide, by 4
// rows, 28 cells.
constexpr uint32_t W = 640;
constexpr uint32_t H = 384;

TEST(TileEncoder, FirstFrameIsALosslessFullFrameAndDecodesExactly) {
    TileFrameEncoder enc;
    enc.setQuality(1, false);
    uint64_t seq = 41;
    const auto frame = desktop(W, H, 1);
    // seq is advanced before the packet is built: 41 becomes 42 and the header carries 42.
    const Packet p = parse(enc.encode(frame, W, H, seq, 1000, 5, false, 86));
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.sequence, 42u);
    EXPECT_EQ(seq, 42u);
    ASSERT_EQ(p.tiles.size(), 1u);
    EXPECT_EQ(p.tiles[0].codec, 1);
    EXPECT_EQ(p.tiles[0].rect, (ImageRect{0, 0, W, H}));
    // PNG is lossless, so the decoded tile equals the desktop pixels, alpha included.
    EXPECT_EQ(decode(p.tiles[0]), frame);

    // The same picture again: nothing to send, no sequence number used.
    EXPECT_TRUE(enc.encode(frame, W, H, seq, 1100, 5, false, 86).empty());
    EXPECT_EQ(seq, 42u);
}

TEST(TileEncoder, SmallChangeIsAPartialUpdateOfMergedCells) {
    TileFrameEncoder enc;
    enc.setQuality(1, false);
    uint64_t seq = 0;
    auto frame = desktop(W, H, 2);
    // This first call only fills the shadow; its packet is not checked.
    enc.encode(frame, W, H, seq, 1000, 0, false, 86);
    // Two touching cells (one row) and one lone cell in the last, clipped column.
    paint(frame, W, {100, 100, 150, 20}, 0xFF0000FFu);
    // x 630..639 and y 370..383 fall in column 6, clipped to 64 pixels, and row 3: {576, 288, 64,
    // 96}.
    paint(frame, W, {630, 370, 10, 14}, 0xFF00FF00u);
    const Packet p = parse(enc.encode(frame, W, H, seq, 1100, 0, false, 86));
    EXPECT_EQ(p.type, 2);
    ASSERT_EQ(p.tiles.size(), 2u);
    // Merged from the end of the list: the lone cell comes first.
    EXPECT_EQ(p.tiles[0].rect, (ImageRect{576, 288, 64, 96}));
    EXPECT_EQ(p.tiles[1].rect, (ImageRect{96, 96, 192, 96}));
    // The shadow took over exactly the changed cells: the same frame again is no change, and a
    // change back touches the same cells only.
    EXPECT_TRUE(enc.encode(frame, W, H, seq, 1150, 0, false, 86).empty());
    const auto original = desktop(W, H, 2);
    const Packet back = parse(enc.encode(original, W, H, seq, 1200, 0, false, 86));
    ASSERT_EQ(back.tiles.size(), 2u);
    EXPECT_EQ(back.tiles[1].rect, (ImageRect{96, 96, 192, 96}));
    // Every pixel of each partial tile must match the changed frame; the OR adds the alpha the
    // decoder reports.
    for (const auto& t : p.tiles) {
        ASSERT_EQ(t.codec, 1);
        const auto pixels = decode(t);
        for (uint32_t y = 0; y < t.rect.height; ++y)
            for (uint32_t x = 0; x < t.rect.width; ++x)
                ASSERT_EQ(pixels[size_t{y} * t.rect.width + x],
                          frame[size_t{t.rect.y + y} * W + t.rect.x + x] | 0xFF000000u);
    }
}

TEST(TileEncoder, LargeChangeDecisionsByLevel) {
    // Repainting whole rows of the 7-by-4 grid changes 7 cells per row: one row is 7 of 28 cells
    // (25 %), two rows 50 %. Type 1 with codec 2 is a full JPEG frame, type 2 with codec 1 a
    // partial PNG update.
    struct Case {
        int level;
        uint32_t changedRows;  // rows of cells repainted (out of 4), full width
        uint8_t type;
        uint8_t codec;
    } cases[] = {
        {4, 1, 1, 2},  // 25 % at level 4: motion, JPEG
        {3, 1, 2, 1},  // 25 % at level 3 (28 %): partial
        {3, 2, 1, 2},  // 50 %: motion
        {2, 4, 2, 1},  // level 2 never sends motion
        {1, 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        TileFrameEncoder enc;
        enc.setQuality(c.level, false);
        uint64_t seq = 0;
        auto frame = desktop(W, H, 3);
        enc.encode(frame, W, H, seq, 1000, 0, false, 86);
        // Full width, changedRows * 96 pixels high from the top.
        paint(frame, W, {0, 0, W, c.changedRows * 96}, 0xFF123456u);
        const Packet p = parse(enc.encode(frame, W, H, seq, 1100, 0, false, 86));
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.tiles[0].codec, c.codec);
        if (c.codec == 2) {
            // A lossy frame is followed by a lossless full frame once the screen is calm.
            EXPECT_TRUE(enc.lastFrameLossy());
            // The unchanged frame a step later still yields a packet, because the last one was
            // lossy.
            const Packet calm = parse(enc.encode(frame, W, H, seq, 1200, 0, false, 86));
            EXPECT_EQ(calm.type, 1);
            EXPECT_EQ(calm.tiles[0].codec, 1);
            EXPECT_EQ(decode(calm.tiles[0]), frame);
        }
    }
}

TEST(TileEncoder, JpegTileStaysCloseToTheSource) {
    TileFrameEncoder enc;
    enc.setQuality(4, false);
    uint64_t seq = 0;
    // Red follows x / 3, green y / 2 and blue stays 0x40: a smooth picture that JPEG can keep
    // close.
    std::vector<uint32_t> frame(size_t{W} * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            frame[size_t{y} * W + x] = 0xFF000000u | (x / 3) << 16 | (y / 2) << 8 | 0x40;
    enc.encode(frame, W, H, seq, 1000, 0, false, 86);
    // The XOR changes every pixel, so the whole frame is new and level 4 sends it as JPEG.
    for (auto& p : frame)
        p ^= 0x00303030u;
    const Packet p = parse(enc.encode(frame, W, H, seq, 1100, 0, false, 86));
    ASSERT_EQ(p.tiles[0].codec, 2);
    const auto decoded = decode(p.tiles[0]);
    // Absolute differences over B, G and R (shifts 0, 8, 16), alpha left out; dividing by pixels *
    // 3 gives the mean error per channel, which must stay under 3.
    double error = 0;
    for (size_t i = 0; i < frame.size(); ++i)
        for (int s = 0; s < 24; s += 8)
            error += std::abs(int(frame[i] >> s & 0xFF) - int(decoded[i] >> s & 0xFF));
    EXPECT_LT(error / (frame.size() * 3.0), 3.0);
}

TEST(TileEncoder, PngOverTheBoundFallsBackToJpegAndMarksLossy) {
    // Noise does not compress: 1600 x 1000 RGB is 4.8 MB as PNG, over the 4 MiB bound.
    const uint32_t w = 1600, h = 1000;
    std::vector<uint32_t> frame(size_t{w} * h);
    std::mt19937 rng(7);
    for (auto& p : frame)
        p = rng() | 0xFF000000u;
    TileFrameEncoder enc;
    enc.setQuality(1, false);
    uint64_t seq = 0;
    // A first frame would be a lossless full frame; here only its codec falls back.
    const Packet p = parse(enc.encode(frame, w, h, seq, 1000, 0, false, 86));
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.tiles[0].codec, 2);
    EXPECT_TRUE(enc.lastFrameLossy());
}

TEST(TileEncoder, RefreshForceAndResize) {
    TileFrameEncoder enc;
    enc.setQuality(1, false);
    uint64_t seq = 0;
    auto frame = desktop(W, H, 4);
    enc.encode(frame, W, H, seq, 1000, 0, false, 86);
    // 7,999 after the first full frame the unchanged picture sends nothing; at 9,000, 8,000 after
    // it, a full frame goes out unasked.
    EXPECT_TRUE(enc.encode(frame, W, H, seq, 8999, 0, false, 86).empty());
    EXPECT_EQ(parse(enc.encode(frame, W, H, seq, 9000, 0, false, 86)).type, 1);  // 8 s refresh
    // force sends a full frame even though nothing changed.
    EXPECT_EQ(parse(enc.encode(frame, W, H, seq, 9100, 0, true, 86)).type, 1);   // forced
    const auto small = desktop(320, 200, 4);
    // A new size cannot reuse the old shadow, so a full frame at 320 x 200 follows.
    const Packet p = parse(enc.encode(small, 320, 200, seq, 9200, 0, false, 86));
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.width, 320u);
    // First frame, refresh, forced and resized frames used four numbers; the empty call used none.
    EXPECT_EQ(seq, 4u);
    // The buffer holds 320 * 200 pixels but 201 rows are declared.
    EXPECT_THROW(enc.encode(small, 320, 201, seq, 9300, 0, false, 86), std::runtime_error);
    EXPECT_THROW(enc.encode({}, 0, 0, seq, 9300, 0, false, 86), std::runtime_error);
    // A counter already at kMaxSequence cannot advance, so encode throws.
    uint64_t exhausted = kMaxSequence;
    TileFrameEncoder fresh;
    EXPECT_THROW(fresh.encode(small, 320, 200, exhausted, 0, 0, false, 86), std::runtime_error);
    // The failed call left no shadow: the next call is a full frame again.
    uint64_t ok = 0;
    EXPECT_EQ(parse(fresh.encode(small, 320, 200, ok, 0, 0, false, 86)).type, 1);
}

TEST(TileEncoder, RelayHoldsTextChangesThenSendsASharpUpdate) {
    TileFrameEncoder enc;
    // true switches on the relay behaviour this test checks.
    enc.setQuality(1, true);
    uint64_t seq = 0;
    auto frame = desktop(W, H, 5);
    enc.encode(frame, W, H, seq, 1000, 0, false, 86);
    // A large text-like change (few colours): held while it settles.
    uint64_t now = 1100;
    int held = 0;
    Bytes packet;
    // Each step swaps in a desktop of a new seed, a large change of few colours; the loop ends at
    // the first packet or after 8 steps, counting the empty calls.
    for (uint32_t step = 0; step < 8 && packet.empty(); ++step) {
        auto next = desktop(W, H, 100 + step);
        packet = enc.encode(next, W, H, seq, now, 0, false, 86);
        if (packet.empty())
            ++held;
        frame = next;
        now += 100;
    }
    // The hold lasts one to four steps of 100 each.
    EXPECT_GE(held, 1);
    EXPECT_LE(held, 4);
    ASSERT_FALSE(packet.empty());
    const Packet p = parse(packet);
    // The update that ends the hold is lossless throughout.
    for (const auto& t : p.tiles)
        EXPECT_EQ(t.codec, 1);
}

TEST(DamageRects, RunsGrowDownwardsAndMergeWhenTouching) {
    // 4 x 3 cells over a 350 x 250 frame (last column 62 wide, last row 58 high).
    const std::vector<uint8_t> dirty = {0, 1, 1, 0,  //
                                        0, 1, 1, 0,  //
                                        1, 0, 0, 1};
    // Columns start at 0, 96, 192 and 288 (the last 62 wide); rows at 0, 96 and 192 (the last 58
    // high).
    const auto rects = buildDamageRects(dirty, 350, 250);
    ASSERT_EQ(rects.size(), 3u);
    // Columns 1 and 2 dirty in rows 0 and 1 grow down into one run 192 wide and 192 high.
    EXPECT_EQ(rects[0], (ImageRect{96, 0, 192, 192}));
    // Each lone cell of row 2 becomes a rectangle of its own, clipped at the frame edge.
    EXPECT_EQ(rects[1], (ImageRect{0, 192, 96, 58}));
    EXPECT_EQ(rects[2], (ImageRect{288, 192, 62, 58}));
    // rects[1] ends at (96, 192) where rects[0] starts, and rects[2] starts at (288, 192) where
    // rects[0] ends; the merge keeps their bounding box.
    const auto merged = mergeRects(rects);
    ASSERT_EQ(merged.size(), 1u);  // corners touch
    EXPECT_EQ(merged[0], (ImageRect{0, 0, 350, 250}));
    // A 10-pixel gap between x 10 and x 20 keeps the two apart.
    EXPECT_EQ(mergeRects({{0, 0, 10, 10}, {20, 0, 10, 10}}).size(), 2u);
}

TEST(CongestionScore, RisesOnSlowSendsAndDropsSlowly) {
    CongestionScore s;
    // At score 0 the quality is 86.
    EXPECT_EQ(s.quality(), 86);
    // true is expected on each call shown here where the level moves.
    EXPECT_TRUE(s.observe(300, 1000, 0));  // +8: level 2
    EXPECT_EQ(s.level(), 2);
    EXPECT_EQ(s.quality(), 72);
    // Each calm observation lowers the score by one: six take 8 to 2, which is level 1 and quality
    // 80.
    for (int i = 0; i < 6; ++i)
        s.observe(10, 1000, 0);  // 8 -> 2
    EXPECT_EQ(s.level(), 1);
    EXPECT_EQ(s.quality(), 80);
    // Score 1 is level 0.
    s.observe(10, 1000, 0);
    EXPECT_EQ(s.level(), 0);
    EXPECT_TRUE(s.observe(10, 1000, 1));  // a rise of one: +2
    EXPECT_EQ(s.score(), 3);
    EXPECT_EQ(s.level(), 1);
    // A negative or infinite first argument and a negative third are refused.
    EXPECT_THROW(s.observe(-1, 0, 0), std::runtime_error);
    EXPECT_THROW(s.observe(std::numeric_limits<double>::infinity(), 0, 0), std::runtime_error);
    EXPECT_THROW(s.observe(1, 0, -1), std::runtime_error);
}

}  // namespace
}  // namespace qb
