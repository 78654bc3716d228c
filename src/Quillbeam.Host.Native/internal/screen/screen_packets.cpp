/*
 * Writes and reads QBS4 screen packets. Each packet starts with a 48-byte header; frame packets
 * follow it with tile records, each a 24-byte header plus the image bytes, and the cursor packet
 * is the header alone. buildFramePacket adds up the body before writing, so the tile count and
 * body length in the header are known up front. parseScreenPacket checks each header field, then
 * reads the tiles through readTile, whose image data points into the packet rather than being
 * copied.
 */
#include "screen/screen_packets.h"

#include <stdexcept>

#include "core/errors.h"

namespace qb {

// At kMaxSequence it throws and leaves `sequence` unchanged, so the largest value handed out is
// kMaxSequence itself; starting from 0, the first value is 1.
uint64_t nextSequence(uint64_t& sequence) {
    if (sequence >= kMaxSequence)
        throw std::runtime_error(kScreenPacketLimit);
    return ++sequence;
}

Bytes buildFramePacket(FrameType type, uint64_t sequence, uint64_t captureUnixMs, uint32_t width,
                       uint32_t height, std::span<const EncodedTile> tiles) {
    // The cursor type is refused here because it has its own builder below.
    if (tiles.empty() || tiles.size() > kMaxTiles)
        throwInvalidProtocolData();
    if (type != FrameType::kFull && type != FrameType::kPartial)
        throwInvalidProtocolData();
    // The running total is checked after each tile against the room left after the header, so an
    // oversized list fails early. For example, limitPacket's two tiles total exactly 8,388,608 −
    // 48 bytes and pass.
    size_t body = 0;
    for (const auto& tile : tiles) {
        body += kTileHeaderSize + tile.data.size();
        if (body > kMaxFramePacket - kFrameHeaderSize)
            throw std::runtime_error(kScreenPacketLimit);
    }
    ByteWriter w(kFrameHeaderSize + body);
    // Offsets: magic 0–3, version 4, type 5, zero 6–7, sequence 8–15, capture time 16–23, width
    // 24–27, height 28–31, two 0xFFFFFFFF fields 32–39, zero 40–41, tile count 42–43, body length
    // 44–47.
    w.ascii("QBS4").u8(1).u8(static_cast<uint8_t>(type)).u16(0);
    w.u64(sequence).u64(captureUnixMs).u32(width).u32(height);
    w.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u16(0).u16(static_cast<uint16_t>(tiles.size()));
    w.u32(static_cast<uint32_t>(body));
    for (const auto& tile : tiles) {
        // Tile record: x, y, width and height at 0–15, codec at 16, zeros at 17–19, image length
        // at 20–23, then the image. Rectangles and image lengths are judged by readTile when the
        // packet is parsed.
        w.u32(tile.rect.x).u32(tile.rect.y).u32(tile.rect.width).u32(tile.rect.height);
        w.u8(static_cast<uint8_t>(tile.codec)).u8(0).u16(0);
        w.u32(static_cast<uint32_t>(tile.data.size())).bytes(tile.data);
    }
    return w.take();
}

Bytes buildCursorPacket(uint64_t sequence, uint64_t unixMs, uint32_t width, uint32_t height,
                        int32_t x, int32_t y, bool visible) {
    ByteWriter w(kFrameHeaderSize);
    w.ascii("QBS4").u8(1).u8(static_cast<uint8_t>(FrameType::kCursor)).u16(0);
    w.u64(sequence).u64(unixMs).u32(width).u32(height);
    // A hidden cursor writes position 0,0, so the parsed coordinates never carry the last visible
    // position.
    w.i32(visible ? x : 0).i32(visible ? y : 0).u8(visible ? 1 : 0);
    w.u8(0).u16(0).u32(0);
    return w.take();
}

namespace {

void expectZero(uint64_t value) {
    if (value != 0)
        throwInvalidProtocolData();
}

ParsedTile readTile(ByteReader& r, uint32_t screenWidth, uint32_t screenHeight) {
    ParsedTile tile;
    tile.rect = {r.u32(), r.u32(), r.u32(), r.u32()};
    const uint8_t codec = r.u8();
    if (codec != static_cast<uint8_t>(TileCodec::kPng) &&
        codec != static_cast<uint8_t>(TileCodec::kJpeg))
        throwInvalidProtocolData();
    tile.codec = static_cast<TileCodec>(codec);
    expectZero(r.u8());
    expectZero(r.u16());
    const uint32_t length = r.u32();
    if (length == 0 || length > kMaxTileImage)
        throwInvalidProtocolData();
    tile.data = r.bytes(length);
    const ImageRect& rect = tile.rect;
    // The sums are done in 64 bits so they cannot wrap. In 32 bits, x = 0xFFFFFFFB with width 10
    // would give 5 and pass a screen width of 100; here it gives 4,294,967,301 and is refused.
    if (rect.width == 0 || rect.height == 0 || uint64_t{rect.x} + rect.width > screenWidth ||
        uint64_t{rect.y} + rect.height > screenHeight)
        throwInvalidProtocolData();
    return tile;
}

}  // namespace

ScreenPacket parseScreenPacket(ByteView packet) {
    // Over 8 MiB is refused here as protocol data, while the builder reports the same size as
    // kScreenPacketLimit.
    if (packet.size() < kFrameHeaderSize || packet.size() > kMaxFramePacket)
        throwInvalidProtocolData();
    ByteReader r(packet);
    r.expectMagic("QBS4");
    if (r.u8() != 1)
        throwInvalidProtocolData();
    const uint8_t type = r.u8();
    if (type < static_cast<uint8_t>(FrameType::kFull) ||
        type > static_cast<uint8_t>(FrameType::kCursor))
        throwInvalidProtocolData();
    expectZero(r.u16());
    ScreenPacket out;
    out.type = static_cast<FrameType>(type);
    out.sequence = r.u64();
    out.unixMs = r.u64();
    out.width = r.u32();
    out.height = r.u32();

    // A cursor packet must be exactly 48 bytes; expectEnd refuses any byte after the zero fields.
    if (out.type == FrameType::kCursor) {
        out.cursorX = r.i32();
        out.cursorY = r.i32();
        const uint8_t visible = r.u8();
        if (visible > 1)
            throwInvalidProtocolData();
        out.cursorVisible = visible == 1;
        expectZero(r.u8());
        expectZero(r.u16());
        expectZero(r.u32());
        r.expectEnd();
        return out;
    }

    r.skip(8);  // two 0xFFFFFFFF fields, not read
    expectZero(r.u16());
    const uint16_t count = r.u16();
    if (count == 0 || count > kMaxTiles)
        throwInvalidProtocolData();
    if (r.u32() != r.remaining())
        throwInvalidProtocolData();
    out.tiles.reserve(count);
    for (uint16_t i = 0; i < count; ++i)
        out.tiles.push_back(readTile(r, out.width, out.height));
    r.expectEnd();
    // This check runs after the tiles are read, and count is at least 1, so tiles[0] exists; on a
    // 100 x 80 screen the one tile must be {0, 0, 100, 80}.
    if (out.type == FrameType::kFull &&
        (count != 1 || out.tiles[0].rect != ImageRect{0, 0, out.width, out.height}))
        throwInvalidProtocolData();
    return out;
}

}  // namespace qb
