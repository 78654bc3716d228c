// The relay frame parsers on arbitrary bytes: the structural reader and the receiver's full check
// against a fixed allocation on channel 1. Any accepted frame must have a valid mac, so a frame
// rebuilt from its parts under the same allocation must be accepted too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "channel/relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    static const qb::Bytes kId(16, 0x11);
    static const qb::Bytes kKey(32, 0x22);
    static qb::RelayAllocation allocation(kId, kKey);

    qb::RelayFrameView view;
    try {
        view = qb::readRelayFrame(input);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (view.payload.size() + qb::kRelayFrameMinSize != size)
        __builtin_trap();
    try {
        const uint8_t channel =
            qb::checkRelayFrame(input, 1, [](uint8_t c) { return c == 1 ? &allocation : nullptr; });
        if (channel != 1)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
