// The tunnel packet parser on arbitrary bytes: an accepted packet must re-build to the same bytes.
// The same bytes then go through a tunnel's receive path (size and queue bounds); it is never
// started, so no socket is opened.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    try {
        const qb::tunnel::TunnelPacket packet = qb::tunnel::parseTunnelPacket(input);
        const qb::Bytes again = qb::tunnel::buildTunnelPacket(
            static_cast<qb::tunnel::TunnelType>(packet.type), packet.stream, packet.payload);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    static auto tunnel = std::make_unique<qb::tunnel::TunnelService>(qb::tunnel::TunnelOptions{});
    try {
        tunnel->receive(input, 1);
    } catch (const std::runtime_error&) {
        // A full queue: start over with an empty one.
        tunnel = std::make_unique<qb::tunnel::TunnelService>(qb::tunnel::TunnelOptions{});
    }
    return 0;
}
