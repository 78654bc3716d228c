/*
 * Parses and builds the tunnel's wire frame: four magic bytes, a type byte and a 32-bit stream ID,
 * then the payload. Parsing rejects short, oversized or wrongly marked frames but leaves the type
 * unchecked.
 */
#include "tunnel/tunnel_packet.h"

#include <cstring>
#include <stdexcept>

#include "tunnel/tunnel_errors.h"

namespace qb::tunnel {

TunnelPacket parseTunnelPacket(ByteView bytes) {
    if (bytes.size() < kTunnelHeaderBytes || bytes.size() > kMaxTunnelPacket ||
        std::memcmp(bytes.data(), kTunnelMagic.data(), kTunnelMagic.size()) != 0) {
        throw std::runtime_error(kInvalidTunnelPacket);
    }
    // The size check above guarantees the five header bytes read after the magic.
    ByteReader reader(bytes.subspan(kTunnelMagic.size()));
    TunnelPacket packet;
    packet.type = reader.u8();
    packet.stream = reader.u32();
    packet.payload = reader.rest();
    return packet;
}

Bytes buildTunnelPacket(TunnelType type, uint32_t stream, ByteView payload) {
    ByteWriter writer(kTunnelHeaderBytes + payload.size());
    writer.ascii(kTunnelMagic).u8(static_cast<uint8_t>(type)).u32(stream).bytes(payload);
    return writer.take();
}

}  // namespace qb::tunnel
