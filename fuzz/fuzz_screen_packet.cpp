// The viewer's QBS4 reader on arbitrary bytes, then the tile decoders on what it accepts. An
// accepted packet must lie within the input, keep its tiles inside the screen, and come out of
// the builders again byte for byte (apart from the two header fields the reader skips).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "screen/image_codec.h"
#include "screen/screen_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    qb::ScreenPacket packet;
    try {
        packet = qb::parseScreenPacket(input);
    } catch (const std::runtime_error&) {
        return 0;
    }

    qb::Bytes rebuilt;
    if (packet.type == qb::FrameType::kCursor) {
        if (!packet.cursorVisible && (packet.cursorX != 0 || packet.cursorY != 0))
            return 0;  // the builder writes a hidden cursor at 0, 0
        rebuilt = qb::buildCursorPacket(packet.sequence, packet.unixMs, packet.width, packet.height,
                                        packet.cursorX, packet.cursorY, packet.cursorVisible);
    } else {
        std::vector<qb::EncodedTile> tiles;
        for (const qb::ParsedTile& tile : packet.tiles) {
            if (tile.data.data() < data || tile.data.data() + tile.data.size() > data + size)
                __builtin_trap();
            if (uint64_t{tile.rect.x} + tile.rect.width > packet.width ||
                uint64_t{tile.rect.y} + tile.rect.height > packet.height)
                __builtin_trap();
            tiles.push_back({tile.rect, tile.codec, qb::Bytes(tile.data.begin(), tile.data.end())});
        }
        rebuilt = qb::buildFramePacket(packet.type, packet.sequence, packet.unixMs, packet.width,
                                       packet.height, tiles);
        std::memcpy(rebuilt.data() + 32, data + 32, 8);
    }
    if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0)
        __builtin_trap();

    static qb::ImageDecoder decoder;
    std::vector<uint32_t> pixels;
    for (const qb::ParsedTile& tile : packet.tiles) {
        if (uint64_t{tile.rect.width} * tile.rect.height > (1u << 20))
            continue;
        const bool ok =
            tile.codec == qb::TileCodec::kPng
                ? decoder.decodePng(tile.data, tile.rect.width, tile.rect.height, pixels)
                : decoder.decodeJpeg(tile.data, tile.rect.width, tile.rect.height, pixels);
        if (ok && pixels.size() != size_t{tile.rect.width} * tile.rect.height)
            __builtin_trap();
    }
    return 0;
}
