// The desktop service's answers as the host reads them, on arbitrary bytes: the first 44 bytes as
// a "QBPI" header, the rest as a capture answer's payload and as a failure report. An accepted
// header re-builds to the same bytes; an accepted capture payload re-builds to its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "input/prelogon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qb::prelogon;
    const qb::ByteView bytes(data, size);
    const size_t split = std::min(size, kBridgeHeaderSize);
    const qb::ByteView head = bytes.first(split);
    const qb::ByteView payload = bytes.subspan(split);
    try {
        const BridgeHeader header = parseBridgeHeader(head);
        if (header.length > kMaxBridgePayload)
            __builtin_trap();
        qb::Bytes zeroPayload(0);
        const qb::Bytes again = buildBridgeMessage(header, zeroPayload);
        // The length field is the payload's: compare everything else.
        if (!std::equal(again.begin(), again.begin() + 8, head.begin()) ||
            !std::equal(again.begin() + 12, again.end(), head.begin() + 12))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    try {
        const BridgePicture picture = parseCapturePayload(payload);
        const qb::Bytes again =
            buildCapturePayload(picture.width(), picture.height(), picture.pixels, picture.trailer);
        if (!std::equal(again.begin(), again.end(), payload.begin(), payload.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    try {
        parseFailureReport(payload);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
