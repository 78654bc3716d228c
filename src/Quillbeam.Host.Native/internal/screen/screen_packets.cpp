#include "screen/screen_packets.h"

#include <stdexcept>

#include "core/errors.h"

namespace qb {

uint64_t nextSequence(uint64_t& sequence) {
    if (sequence >= kMaxSequence)
        throw std::runtime_error(kScreenPacketLimit);
    return ++sequence;
}

Bytes buildFramePacket(FrameType type, uint64_t sequence, uint64_t captureUnixMs, uint32_t width,
                       uint32_t height, std::span<const EncodedTile> tiles) {
    if (tiles.empty() || tiles.size() > kMaxTiles)
        throwInvalidProtocolData();
    if (type != FrameType::kFull && type != FrameType::kPartial)
        throwInvalidProtocolData();
    size_t body = 0;
    for (const auto& tile : tiles) {
        body += kTileHeaderSize + tile.data.size();
        if (body > kMaxFramePacket - kFrameHeaderSize)
            throw std::runtime_error(kScreenPacketLimit);
    }
    ByteWriter w(kFrameHeaderSize + body);
    w.ascii("QBS4").u8(1).u8(static_cast<uint8_t>(type)).u16(0);
    w.u64(sequence).u64(captureUnixMs).u32(width).u32(height);
    w.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u16(0).u16(static_cast<uint16_t>(tiles.size()));
    w.u32(static_cast<uint32_t>(body));
    for (const auto& tile : tiles) {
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
    w.i32(visible ? x : 0).i32(visible ? y : 0).u8(visible ? 1 : 0);
    w.u8(0).u16(0).u32(0);
    return w.take();
}

}  // namespace qb
