// The generation-4 ("QBS4") frame and cursor packets the host sends on the screen channel.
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

}  // namespace qb
