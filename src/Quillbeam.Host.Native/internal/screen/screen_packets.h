// The generation-4 ("QBS4") frame and cursor packets the host sends on the screen channel, and the
// viewer's reader of them. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "screen/image_codec.h"

namespace qb {

inline constexpr size_t kFrameHeaderSize = 48;
inline constexpr size_t kTileHeaderSize = 24;
inline constexpr size_t kMaxFramePacket = 8'388'608;
inline constexpr size_t kMaxTiles = 512;
inline constexpr size_t kMaxTileImage = 4'194'304;
inline constexpr uint64_t kMaxSequence = 0x7FFFFFFFFFFFFFFEull;
inline constexpr const char* kScreenPacketLimit = "Screen packet limit";

enum class TileCodec : uint8_t { kPng = 1, kJpeg = 2 };
enum class FrameType : uint8_t { kFull = 1, kPartial = 2, kCursor = 3 };

struct EncodedTile {
    ImageRect rect;
    TileCodec codec = TileCodec::kPng;
    Bytes data;
};

// Raises `sequence` and returns the new value; "Screen packet limit" past kMaxSequence.
uint64_t nextSequence(uint64_t& sequence);

// A type-1 or type-2 frame packet. 1..512 tiles ("Invalid protocol data" otherwise); a packet over
// 8 MiB is "Screen packet limit".
Bytes buildFramePacket(FrameType type, uint64_t sequence, uint64_t captureUnixMs, uint32_t width,
                       uint32_t height, std::span<const EncodedTile> tiles);

Bytes buildCursorPacket(uint64_t sequence, uint64_t unixMs, uint32_t width, uint32_t height,
                        int32_t x, int32_t y, bool visible);

// One tile of a received frame packet; `data` borrows from the packet bytes.
struct ParsedTile {
    ImageRect rect;
    TileCodec codec = TileCodec::kPng;
    ByteView data;
};

// A received QBS4 packet. Frame packets (types 1 and 2) fill `tiles`; the cursor packet (type 3)
// fills the cursor fields and leaves `tiles` empty.
struct ScreenPacket {
    FrameType type = FrameType::kFull;
    uint64_t sequence = 0;
    uint64_t unixMs = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<ParsedTile> tiles;
    int32_t cursorX = 0;
    int32_t cursorY = 0;
    bool cursorVisible = false;
};

// Reads a QBS4 packet as a viewer receives it; the result borrows from `packet`. Refuses with
// "Invalid protocol data": a wrong length, magic, version, type or non-zero reserved field; a frame
// packet with 0 or more than 512 tiles, a byte count that does not match the tile records exactly,
// more than 8 MiB in all, a tile image that is empty or over 4 MiB, a codec other than PNG or
// JPEG, a tile that is empty or reaches outside the screen; a type-1 packet whose one tile does not
// cover the whole screen; a cursor packet with a visibility byte other than 0 or 1.
ScreenPacket parseScreenPacket(ByteView packet);

}  // namespace qb
