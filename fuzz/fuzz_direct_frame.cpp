// The direct message stream's frame header on arbitrary bytes: a header is accepted only with
// the type byte 1 and a length within the frame limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "direct/direct_message_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const uint32_t length = qb::parseDirectFrameHeader(qb::ByteView(data, size));
        if (size != 5 || data[0] != 1 || length > qb::kMaxDirectFrame)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
