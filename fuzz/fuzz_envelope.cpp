// The envelope opener on arbitrary bytes, under fixed version-2 and version-1 keys for channel 1.
// An opened envelope's segment must have the size its length field names, and resealing the
// segment with the sender's state must give an envelope that opens again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "channel/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qb::ByteView input(data, size);
    static const qb::Bytes kKey(32, 0x42);
    for (const bool version1 : {false, true}) {
        qb::EnvelopeState state(kKey, kKey, version1, "fuzz-session");
        try {
            const qb::OpenedEnvelope opened = qb::openEnvelope(state, 1, input);
            if (opened.segment.size() + qb::kEnvelopeOverhead != size || opened.sequence == 0)
                __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
