// Channel segments ("QBM1"): the plaintext inside every envelope. Big-endian layout:
//
//   0 magic "QBM1"   4 version 1   5 type   6 channel   7 reserved 0   8 sequence (8)
//   16 fragment index (2)   18 fragment count (2)   20 payload length (2)   22 payload
//
// Types: 1 path hello, 2 fragment, 3 acknowledgement, 4 keep-alive, 5 channel close, 6 path probe.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/secret.h"

namespace qb {

inline constexpr size_t kSegmentHeaderSize = 22;
inline constexpr uint16_t kMaxFragments = 8192;

enum class SegmentType : uint8_t {
    PathHello = 1,
    Fragment = 2,
    Ack = 3,
    KeepAlive = 4,
    ChannelClose = 5,
    PathProbe = 6,
};

struct Segment {
    SegmentType type = SegmentType::Fragment;
    uint8_t channel = 0;
    uint64_t sequence = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    ByteView payload;  // borrows the parsed bytes
};

// The segment's bytes (payload at most 65535 bytes). Wiped when released: fragments carry
// session data.
SecretBytes buildSegment(const Segment& segment);

// Parses and checks one received segment against the rules of its type; every violation is
// "Invalid protocol data". The payload view borrows `bytes`.
Segment parseSegment(ByteView bytes);

}  // namespace qb
