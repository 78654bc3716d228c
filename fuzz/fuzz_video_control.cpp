// The video control readers on arbitrary bytes: the general parser and the viewer-packet reader.
// An accepted packet must re-build to the same bytes, and the viewer reader must accept exactly
// the viewer kinds of what the general parser accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "screen/screen_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    std::optional<qb::VideoControl> any;
    try {
        any = qb::parseVideoControl(input);
        const qb::Bytes again = qb::buildVideoControl(*any);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    bool viewerAccepted = false;
    try {
        viewerAccepted = qb::readViewerVideoControl(input) == any;
        if (!viewerAccepted)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    const bool viewerKind = any && any->kind >= 2 && any->kind <= 5;
    if (viewerAccepted != viewerKind)
        __builtin_trap();
    return 0;
}
