// The input packet parser on arbitrary bytes. An accepted packet must re-build to the same bytes,
// and its position must land on the display it names; synthetic Input takes it without failing
// in any other way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "input/input.h"
#include "input/input_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView bytes(data, size);
    static qb::Input* input = [] {
        auto* made = new qb::Input();
        made->enable();
        return made;
    }();
    qb::InputPacket packet;
    try {
        packet = qb::parseInputPacket(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const qb::Bytes again = qb::buildInputPacket(packet);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
        __builtin_trap();
    if (packet.positioned()) {
        const qb::DisplayRect display{100, 50, 2020, 1130};
        const qb::PointerPosition p =
            qb::mapInputPosition(packet.a, packet.b, display, {0, 0, 4000, 2000});
        if (p.x < display.left || p.x >= display.right || p.y < display.top ||
            p.y >= display.bottom)
            __builtin_trap();
    }
    // Sequences only grow; the shared Input sees every accepted packet.
    if (packet.kind == qb::InputKind::kSecureAttention) {
        input->acceptBarrier(bytes);
    } else {
        input->applyConfirmed(packet);
    }
    return 0;
}
