// The screen settings parser on arbitrary bytes. An accepted packet must re-build to the same
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "screen/screen_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    try {
        const qb::ScreenSettings settings = qb::parseScreenSettings(input);
        const qb::Bytes again = qb::buildScreenSettings(settings);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
