// The data channel's frame parser on arbitrary bytes: an accepted frame must re-build to the same
// bytes. The same bytes then go through a data channel's receive path (validation, capability and
// replay rules, queueing); it is never started, so nothing is handled and no file is touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "data/data_frame.h"
#include "data/data_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    try {
        const qb::data::DataFrame frame = qb::data::parseDataFrame(input);
        const qb::Bytes again =
            qb::data::buildDataFrame(frame.type, frame.id, frame.sequence, frame.payload);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    static const auto session = [] {
        qb::data::DataSessionOptions options;
        options.capabilities = 12;
        return std::make_unique<qb::data::DataSession>(std::move(options));
    }();
    try {
        session->receive(input, 1);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
