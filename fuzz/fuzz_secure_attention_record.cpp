// The "QBA1" record parser (the viewer's side of the host's secure attention reports) on
// arbitrary bytes: an accepted record re-builds to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "input/secure_attention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView bytes(data, size);
    try {
        const qb::SecureAttentionRecord record = qb::parseSecureAttentionRecord(bytes);
        const qb::Bytes again = qb::buildSecureAttentionRecord(record);
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
