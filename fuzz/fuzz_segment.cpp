// The segment parser on arbitrary bytes: an accepted segment rebuilds to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "transport/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const qb::Segment segment = qb::parseSegment(qb::ByteView(data, size));
        const qb::SecretBytes rebuilt = qb::buildSegment(segment);
        if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
