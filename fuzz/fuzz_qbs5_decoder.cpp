// The viewer's generation-5 reader on arbitrary bytes: as a QBV1 chunk through the assembler, and
// as a QBS5 frame over a picture. Either it applies or it throws std::runtime_error, and a
// refused frame leaves the picture as it was.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "qbs5_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    qb::viewer::Qbv1Assembler assembler;
    try {
        assembler.add(qb::viewer::parseQbv1Chunk(input));
    } catch (const std::runtime_error&) {
    }
    qb::viewer::Canvas canvas;
    canvas.width = 40;
    canvas.height = 30;
    canvas.pixels.assign(40 * 30, 0xFF112233u);
    const qb::viewer::Canvas before = canvas;
    try {
        qb::viewer::applyQbs5Frame(input, canvas);
    } catch (const std::runtime_error&) {
        if (canvas.pixels != before.pixels || canvas.width != before.width)
            __builtin_trap();
    }
    return 0;
}
