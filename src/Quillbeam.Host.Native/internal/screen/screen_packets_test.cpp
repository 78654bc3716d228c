/*
 * Checks parseScreenPacket against packets made by the builders, then against copies with one byte
 * or field edited at a known offset, each expected to fail with kInvalidProtocolData. The offsets
 * follow the header and tile-record layout that buildFramePacket and buildCursorPacket write. A
 * last test runs ImageCodec output through ImageDecoder for PNG and JPEG and checks the decoder's
 * refusals.
 */
#include "screen/screen_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/bytes.h"
#include "screen/image_codec.h"
#include "failure_message.h"

namespace qb {
namespace {

using testing::failureOf;

// Fills a buffer with patterned bytes that are not a real image; the parser only checks an image's
// length, so any bytes will do.
Bytes fakeImage(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// A partial update of a 100 x 80 screen with two tiles (the second touching the far corner).
Bytes partialPacket() {
    // The second tile covers columns 90–99 and rows 70–79, ending exactly on the 100 x 80 edges,
    // which readTile accepts.
    const EncodedTile tiles[] = {
        {{0, 0, 10, 10}, TileCodec::kPng, fakeImage(5, 1)},
        {{90, 70, 10, 10}, TileCodec::kJpeg, fakeImage(3, 2)},
    };
    return buildFramePacket(FrameType::kPartial, 42, 1'700'000'000'000, 100, 80, tiles);
}

// Exactly 8 MiB: two tiles whose images fill the packet to the limit.
Bytes limitPacket() {
    // The second image gets 8,388,608 − 48 − 2 × 24 − 4,194,304 = 4,194,208 bytes, so the first
    // image sits at the 4 MiB tile limit and the packet at the 8 MiB packet limit.
    const EncodedTile tiles[] = {
        {{0, 0, 1, 1}, TileCodec::kPng, Bytes(kMaxTileImage)},
        {{0, 0, 1, 1},
         TileCodec::kPng,
         Bytes(kMaxFramePacket - kFrameHeaderSize - 2 * kTileHeaderSize - kMaxTileImage)},
    };
    return buildFramePacket(FrameType::kPartial, 1, 1, 4, 4, tiles);
}

Bytes fullPacket() {
    const EncodedTile tile{{0, 0, 100, 80}, TileCodec::kPng, fakeImage(4, 3)};
    return buildFramePacket(FrameType::kFull, 1, 5, 100, 80, std::span(&tile, 1));
}

constexpr size_t kTile0 = kFrameHeaderSize;                        // first tile record
// The first record is 24 header bytes plus a 5-byte image, so the second record starts at 48 + 29
// = 77.
constexpr size_t kTile1 = kFrameHeaderSize + kTileHeaderSize + 5;  // second tile record

TEST(ScreenPacketParser, ReadsWhatTheBuildersWrite) {
    const Bytes partial = partialPacket();
    const ScreenPacket p = parseScreenPacket(partial);
    EXPECT_EQ(p.type, FrameType::kPartial);
    EXPECT_EQ(p.sequence, 42u);
    EXPECT_EQ(p.unixMs, 1'700'000'000'000u);
    EXPECT_EQ(p.width, 100u);
    EXPECT_EQ(p.height, 80u);
    ASSERT_EQ(p.tiles.size(), 2u);
    EXPECT_EQ(p.tiles[1].rect, (ImageRect{90, 70, 10, 10}));
    EXPECT_EQ(p.tiles[1].codec, TileCodec::kJpeg);
    EXPECT_EQ(Bytes(p.tiles[0].data.begin(), p.tiles[0].data.end()), fakeImage(5, 1));
    // The tile data borrows from the packet.
    EXPECT_EQ(p.tiles[1].data.data(), partial.data() + kTile1 + kTileHeaderSize);

    EXPECT_EQ(parseScreenPacket(fullPacket()).tiles.size(), 1u);
    const Bytes limit = limitPacket();
    ASSERT_EQ(limit.size(), kMaxFramePacket);
    EXPECT_EQ(parseScreenPacket(limit).tiles.size(), 2u);

    const ScreenPacket shown = parseScreenPacket(buildCursorPacket(7, 9, 100, 80, -3, 12, true));
    EXPECT_EQ(shown.type, FrameType::kCursor);
    EXPECT_EQ(shown.sequence, 7u);
    EXPECT_EQ(shown.cursorX, -3);
    EXPECT_EQ(shown.cursorY, 12);
    EXPECT_TRUE(shown.cursorVisible);
    EXPECT_TRUE(shown.tiles.empty());
    const ScreenPacket hidden = parseScreenPacket(buildCursorPacket(8, 9, 100, 80, 5, 5, false));
    EXPECT_FALSE(hidden.cursorVisible);
    // The builder writes a hidden cursor with position 0, whatever x and y were passed.
    EXPECT_EQ(hidden.cursorX, 0);

    // The two 0xFFFFFFFF header fields are not read.
    Bytes other = partialPacket();
    // Offset 32 is the first of the two fields the parser skips.
    storeBe32(other.data() + 32, 0);
    EXPECT_NO_THROW(parseScreenPacket(other));
}

TEST(ScreenPacketParser, RefusesEveryBrokenRule) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    const auto edited = [](std::function<Bytes()> base, std::function<void(Bytes&)> edit) {
        return [base, edit] {
            Bytes b = base();
            edit(b);
            return b;
        };
    };
    const auto cursor = [] { return buildCursorPacket(1, 1, 100, 80, 1, 1, true); };
    // Offsets used below: type at 5, reserved bytes at 6–7 and 40–41, tile count at 42–43, body
    // length at 44–47. Within a tile record: x at 0, y at 4, width at 8, height at 12, codec at
    // 16, reserved at 17–19. In the cursor packet, visibility is at 40 and the last zero byte is
    // at 47.
    const Case cases[] = {
        {"empty", [] { return Bytes{}; }},
        {"short header", edited(partialPacket, [](Bytes& b) { b.resize(47); })},
        {"magic", edited(partialPacket, [](Bytes& b) { b[3] = '5'; })},
        {"version", edited(partialPacket, [](Bytes& b) { b[4] = 2; })},
        {"type 0", edited(partialPacket, [](Bytes& b) { b[5] = 0; })},
        {"type 4", edited(partialPacket, [](Bytes& b) { b[5] = 4; })},
        {"reserved after type", edited(partialPacket, [](Bytes& b) { b[7] = 1; })},
        {"reserved before count", edited(partialPacket, [](Bytes& b) { b[40] = 1; })},
        {"no tiles", edited(partialPacket, [](Bytes& b) { storeBe16(b.data() + 42, 0); })},
        {"count above records", edited(partialPacket, [](Bytes& b) { storeBe16(b.data() + 42, 3); })},
        {"count below records", edited(partialPacket, [](Bytes& b) { storeBe16(b.data() + 42, 1); })},
        {"byte count high", edited(partialPacket, [](Bytes& b) { ++b[47]; })},
        {"byte count low", edited(partialPacket, [](Bytes& b) { --b[47]; })},
        {"trailing byte",
         edited(partialPacket,
                [](Bytes& b) {
                    // The body length grows with the packet, so the byte count still matches and
                    // only the leftover byte after the last tile is at fault.
                    b.push_back(0);
                    storeBe32(b.data() + 44, loadBe32(b.data() + 44) + 1);
                })},
        {"truncated tile", edited(partialPacket, [](Bytes& b) { b.pop_back(); })},
        {"codec 0", edited(partialPacket, [](Bytes& b) { b[kTile0 + 16] = 0; })},
        {"codec 3", edited(partialPacket, [](Bytes& b) { b[kTile1 + 16] = 3; })},
        {"tile reserved", edited(partialPacket, [](Bytes& b) { b[kTile1 + 19] = 1; })},
        {"tile width 0", edited(partialPacket, [](Bytes& b) { storeBe32(b.data() + kTile0 + 8, 0); })},
        {"tile height 0",
         edited(partialPacket, [](Bytes& b) { storeBe32(b.data() + kTile0 + 12, 0); })},
        {"tile past right edge",
         edited(partialPacket, [](Bytes& b) { storeBe32(b.data() + kTile1, 91); })},
        {"tile past bottom edge",
         edited(partialPacket, [](Bytes& b) { storeBe32(b.data() + kTile1 + 4, 71); })},
        {"tile position wraps",
         edited(partialPacket, [](Bytes& b) { storeBe32(b.data() + kTile1, 0xFFFFFFFBu); })},
        {"empty image",
         [] {
             // buildFramePacket accepts an empty image; the parser refuses it.
             const EncodedTile tile{{0, 0, 1, 1}, TileCodec::kPng, {}};
             return buildFramePacket(FrameType::kPartial, 1, 1, 4, 4, std::span(&tile, 1));
         }},
        {"image over 4 MiB",
         [] {
             // One byte over the 4 MiB tile limit; the builder accepts it because the whole packet
             // stays under 8 MiB.
             const EncodedTile tile{{0, 0, 1, 1}, TileCodec::kJpeg, Bytes(kMaxTileImage + 1)};
             return buildFramePacket(FrameType::kPartial, 1, 1, 4, 4, std::span(&tile, 1));
         }},
        {"513 tiles",
         [] {
             // The builder stops at 512 tiles, so the 513th is copied by hand from the last 25
             // bytes (a 24-byte record header plus its 1-byte image). The count and body length
             // are then raised to match.
             std::vector<EncodedTile> tiles(512, {{0, 0, 1, 1}, TileCodec::kPng, Bytes(1)});
             Bytes b = buildFramePacket(FrameType::kPartial, 1, 1, 4, 4, tiles);
             const Bytes record(b.end() - 25, b.end());
             b.insert(b.end(), record.begin(), record.end());
             storeBe16(b.data() + 42, 513);
             storeBe32(b.data() + 44, loadBe32(b.data() + 44) + 25);
             return b;
         }},
        {"over 8 MiB",
         [] {
             // One byte is added to the second image, and both its length field (at 48 + 24 + 4
             // MiB + 20) and the body length rise by one. The packet stays consistent and is one
             // byte over 8 MiB.
             Bytes b = limitPacket();
             b.push_back(0);
             const size_t lengthAt = kFrameHeaderSize + kTileHeaderSize + kMaxTileImage + 20;
             storeBe32(b.data() + lengthAt, loadBe32(b.data() + lengthAt) + 1);
             storeBe32(b.data() + 44, loadBe32(b.data() + 44) + 1);
             return b;
         }},
        {"full frame tile not covering",
         edited(fullPacket, [](Bytes& b) { storeBe32(b.data() + kTile0 + 8, 99); })},
        {"full frame with two tiles",
         edited(partialPacket, [](Bytes& b) { b[5] = 1; })},
        {"cursor long", edited(cursor, [](Bytes& b) { b.push_back(0); })},
        {"cursor short", edited(cursor, [](Bytes& b) { b.pop_back(); })},
        {"cursor visibility 2", edited(cursor, [](Bytes& b) { b[40] = 2; })},
        {"cursor reserved", edited(cursor, [](Bytes& b) { b[47] = 1; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packet = c.make();
        EXPECT_EQ(failureOf([&] { parseScreenPacket(packet); }), kInvalidProtocolData);
    }
}

TEST(ImageDecoder, DecodesWhatTheCodecEncodesAndRefusesMismatches) {
    constexpr uint32_t kW = 37;
    constexpr uint32_t kH = 23;
    std::vector<uint32_t> frame(kW * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            frame[y * kW + x] = 0xFF000000u | (x * 6) << 16 | (y * 10) << 8 | (x + y) * 4;
    const ImageRect inner{5, 3, 20, 15};
    ImageCodec codec;
    ImageDecoder decoder;
    std::vector<uint32_t> out;

    // PNG is checked exactly: the inner rectangle (columns 5–24, rows 3–17, read with a stride of
    // kW) must decode to the same pixels.
    ASSERT_TRUE(codec.encodePng(frame.data(), kW, inner));
    const Bytes png(codec.stream().bytes().begin(), codec.stream().bytes().end());
    ASSERT_TRUE(decoder.decodePng(png, inner.width, inner.height, out));
    for (uint32_t y = 0; y < inner.height; ++y)
        for (uint32_t x = 0; x < inner.width; ++x)
            ASSERT_EQ(out[y * inner.width + x], frame[(inner.y + y) * kW + inner.x + x]);

    ASSERT_TRUE(codec.encodeJpeg(frame.data(), kW, {0, 0, kW, kH}, 90));
    const Bytes jpeg(codec.stream().bytes().begin(), codec.stream().bytes().end());
    ASSERT_TRUE(decoder.decodeJpeg(jpeg, kW, kH, out));
    // JPEG is lossy, so it is judged by mean absolute error over the three colour channels: the
    // sum divided by pixels × 3 must stay under 12, and alpha must come back as 0xFF.
    long error = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i] >> 24, 0xFFu);
        for (int s = 0; s < 24; s += 8)
            error += std::abs(int(out[i] >> s & 0xFF) - int(frame[i] >> s & 0xFF));
    }
    EXPECT_LT(error / long(out.size() * 3), 12);

    const Bytes truncatedPng(png.begin(), png.end() - 20);
    const Bytes truncatedJpeg(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    // Decoding must fail when the requested size differs from the encoded one, when the data is
    // cut short, when it is in the other codec's format, or when it is empty.
    EXPECT_FALSE(decoder.decodePng(png, inner.width + 1, inner.height, out));
    EXPECT_FALSE(decoder.decodePng(png, inner.width, inner.height - 1, out));
    EXPECT_FALSE(decoder.decodePng(truncatedPng, inner.width, inner.height, out));
    EXPECT_FALSE(decoder.decodePng(jpeg, kW, kH, out));
    EXPECT_FALSE(decoder.decodePng({}, 1, 1, out));
    EXPECT_FALSE(decoder.decodeJpeg(jpeg, kW - 1, kH, out));
    EXPECT_FALSE(decoder.decodeJpeg(truncatedJpeg, kW, kH, out));
    EXPECT_FALSE(decoder.decodeJpeg(png, inner.width, inner.height, out));
    EXPECT_FALSE(decoder.decodeJpeg({}, 1, 1, out));
    // The decoder stays usable after a refusal.
    EXPECT_TRUE(decoder.decodeJpeg(jpeg, kW, kH, out));
}

}  // namespace
}  // namespace qb
