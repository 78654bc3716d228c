// The "QBT1" tunnel packet of a tunnels-only session's channel 3: a 9-byte big-endian header
// (magic, type, stream ID) and a payload of at most 32,768 bytes. Shared by the host's tunnel
// service and the reference viewer.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace qb::tunnel {

inline constexpr std::string_view kTunnelMagic = "QBT1";
inline constexpr size_t kTunnelHeaderBytes = 9;
inline constexpr size_t kMaxTunnelPayload = 32768;
inline constexpr size_t kMaxTunnelPacket = kTunnelHeaderBytes + kMaxTunnelPayload;

enum class TunnelType : uint8_t {
    kHello = 1,         // opening → accepting, stream 0: the 2-byte target port
    kReady = 2,         // accepting → opening, stream 0: the tunnel is granted
    kStreamOpen = 3,    // opening → accepting: connect a new stream
    kStreamOpened = 4,  // accepting → opening: the local connection is up
    kStreamData = 5,    // both: 1 to 32,768 stream bytes
    kStreamCredit = 6,  // both: one data packet was written, one more may be sent
    kStreamFin = 7,     // both: no more data from the sender (half-close)
    kStreamClose = 8,   // both: the stream is gone
    kPing = 9,          // both, stream 0
    kPong = 10,         // both, stream 0
};

// A parsed packet; `payload` borrows from the parsed bytes.
struct TunnelPacket {
    uint8_t type = 0;  // not checked against TunnelType by the parser
    uint32_t stream = 0;
    ByteView payload;
};

// Checks the frame: at least the header, a payload of at most kMaxTunnelPayload, the magic.
// Throws std::runtime_error kInvalidTunnelPacket otherwise.
TunnelPacket parseTunnelPacket(ByteView bytes);

Bytes buildTunnelPacket(TunnelType type, uint32_t stream, ByteView payload = {});

}  // namespace qb::tunnel
